// The main road end to end in one process: the HTTP gateway, the link
// registry, discovery on a scripted port list naming emulated dongles, and
// the link and bundle handlers it creates; and the road under a flood.

#include <atomic>
#include <cstdio>
#include <optional>

#include "tests/gateway/gateway_test_support.hpp"
#include "tests/discovery/registry_rig.hpp"
#include "tests/support/dfu_stub_tool.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/heap_usage.hpp"
#include "tests/support/protocol_replies.hpp"

namespace registrytest {
namespace {

using testsupport::Bytes;
using testsupport::DeviceStatusWire;
using testsupport::DongleEmulator;

using testsupport::devicePacket;

std::string received(const DongleEmulator& emu) {
  std::string out;
  char byte[4];
  for (const auto& r : emu.received()) {
    for (uint8_t x : r.payload) {
      std::snprintf(byte, sizeof byte, "%02X ", x);
      out += byte;
    }
    out += "| ";
  }
  return out;
}

// A pan/tilt head behind the dongle.
DeviceStatusWire headStatus() {
  DeviceStatusWire w;
  w.deviceCount = 1;
  w.devices[0] = {1, 102, 0, 80};
  w.supportedAxesMask = 0x0B;
  w.realTimeAxesMask = 0x03;
  w.timestamp = 4242;
  return w;
}

class MainRoad : public ::testing::Test {
 protected:
  void TearDown() override {
    m_registry.reset();
    m_lister->runFree();
  }

  // POSTs `body` to `path`; the reply body, or "<no reply>".
  std::string post(const std::string& path, const json& body) {
    const auto result =
        gatewaytest::httpExchange(m_gateway.httpPort(), gatewaytest::httpRequest("POST", path, body.dump()));
    const auto split = result.bytes.find("\r\n\r\n");
    return split == std::string::npos ? "<no reply>" : result.bytes.substr(split + 4);
  }
  json postJson(const std::string& path, const json& body) {
    const std::string text = post(path, body);
    return json::parse(text, nullptr, false);
  }
  // The link's entry in "linkStatus" through the gateway, or null.
  json listed(const std::string& id) {
    const json list = postJson("/v1/device", {{"command", "linkStatus"}});
    if (!list.is_object() || !list.contains("data")) return nullptr;
    for (const auto& e : list.at("data")) {
      if (e.value("linkID", "") == id) return e;
    }
    return nullptr;
  }
  bool waitUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& pred) {
    return testsupport::eventuallyBy(deadline, pred, 5ms);  // each look is a request
  }

  // Pairs over CAN through "/v1/link/<id>" and waits until the bundle reports
  // the devices' status; then a joystick move reaches `emu` as the exact packet.
  void pairAndMove(DongleEmulator& emu, const std::string& id, std::chrono::steady_clock::time_point deadline) {
    const std::string link = "/v1/link/" + id;
    const std::string bundle = "/v1/bundle/" + id;
    ASSERT_TRUE(waitUntil(deadline, [&] { return post(link, {{"command", "checkLinkVersionUpdate"}}) == "true"; }));
    ASSERT_EQ(post(link, {{"command", "link2PairingConnect"}}), R"({"result":"ok"})");
    ASSERT_TRUE(waitUntil(deadline, [&] {
      const json e = listed(id);
      return !e.is_null() && e.value("isPairingDone", false) && e.value("linkConnectionType", "") == "canbus";
    })) << "paired over CAN, as \"linkStatus\" shows";
    const json status = postJson(bundle + "/status", json::object());
    ASSERT_TRUE(status.is_object()) << status.dump();
    EXPECT_EQ(status.value("result", ""), "ok");
    ASSERT_FALSE(status.value("data", json()).is_null()) << "status reads back";
    EXPECT_TRUE(status.at("data").value("readings", json::object()).contains("headPan")) << status.dump();
    emu.clearReceived();
    ASSERT_EQ(post(bundle, {{"command", "joystickMove"}, {"headPan", 0.4}, {"headTilt", -0.2}}), R"({"result":"ok"})");
    Bytes expected{0x18};
    const Bytes packet = devicePacket(0x0A, {0x32, 0x00, 0xE7, 0x00});  // 12800, -6400
    expected.insert(expected.end(), packet.begin(), packet.end());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    EXPECT_TRUE(emu.waitFor(expected, 1, std::max(left, std::chrono::milliseconds(1))))
        << "the joystick packet over CAN; received: " << received(emu);
  }

  gatewaytest::Gateway m_gateway;
  std::shared_ptr<testsupport::ScriptedPortLister> m_lister = std::make_shared<testsupport::ScriptedPortLister>();
  PortOpener m_opener;
  std::unique_ptr<Registry> m_registry;
};

TEST_F(MainRoad, FoundPairedDrivenUnpluggedAndBackOnANewName) {
  m_registry = std::make_unique<Registry>(m_lister, m_opener);
  auto first = std::make_unique<DongleEmulator>();
  DongleEmulator second;  // made now, so its terminal gets another name
  first->setStatus(headStatus());
  second.setStatus(headStatus());
  const std::string id = testsupport::uniqueName("DONGLE");

  // Plugged in: listed at "/v1/device".
  m_lister->setPorts({dongle(first->portName(), id)});
  ASSERT_TRUE(waitUntil(std::chrono::steady_clock::now() + 10s, [&] {
    const json e = listed(id);
    return !e.is_null() && e.at("isValid") == true;
  }));
  EXPECT_EQ(listed(id).at("portName"), first->portName());

  pairAndMove(*first, id, std::chrono::steady_clock::now() + 10s);

  // Unplugged: invalid, its endpoints offline.
  m_lister->setPorts({});
  first->vanishNow();
  ASSERT_TRUE(waitUntil(std::chrono::steady_clock::now() + 10s, [&] {
    const json e = listed(id);
    return !e.is_null() && e.at("isValid") == false;
  }));
  EXPECT_TRUE(waitUntil(std::chrono::steady_clock::now() + 5s, [&] {
    return post("/v1/bundle/" + id, {{"command", "joystickMove"}}) == R"({"result":"offline"})";
  }));

  // Back under a new name: a move works again within five seconds.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  m_lister->setPorts({dongle(second.portName(), id)});
  ASSERT_TRUE(waitUntil(deadline, [&] {
    const json e = listed(id);
    return !e.is_null() && e.at("isValid") == true;
  }));
  EXPECT_EQ(listed(id).at("portName"), second.portName());
  pairAndMove(second, id, deadline);
}

// The registry is slow while a listed link is busy: each "linkStatus" waits
// for the link's status, as long as the registry waits for a link. 32
// clients POST requests of 1 MiB to it, far more than it can take, for
// longer than the gateway waits, and meanwhile another client starts a
// device firmware update. What waits for the registry stays bounded (the
// heap holds little once the flood is over); a request whose client got the
// time-out's empty body is never carried out; and once the flood is over,
// the registry answers a small request within a second or two.
TEST(MainRoadFlood, LargeSlowRequestsPastTheirClientsWaitAreBoundedAndNeverRunLate) {
  testsupport::DfuStubTool dfu;
  dfu.exitWith(0);
  gatewaytest::Gateway gateway;
  auto lister = std::make_shared<testsupport::ScriptedPortLister>();
  PortOpener opener;
  DeviceManagerOptions registryOptions;
  registryOptions.dfuToolPath = dfu.path();
  Registry registry(lister, opener, registryOptions);
  // A dongle that answers nothing, kept busy: each command written to it
  // waits out its attempts.
  DongleEmulator silent;
  silent.setSilent(true);
  const std::string link = "inproc://v1/link/" + testsupport::uniqueName("SILENT");
  lister->setPorts({dongle(silent.portName(), link.substr(std::string("inproc://v1/link/").size()))});
  ASSERT_TRUE(testsupport::waitForEndpointState(link, true, 10s));
  struct Busy {
    std::atomic<bool> on{true};
    std::thread thread;
    void end() {
      on = false;
      if (thread.joinable()) thread.join();
    }
    ~Busy() { end(); }
  } busy;
  busy.thread = std::thread([&] {
    while (busy.on) testsupport::busRequest(link, R"({"command":"checkLinkVersionUpdate"})", 10s);
  });

  const auto post = [&](const std::string& request, std::chrono::milliseconds timeout) -> std::optional<std::string> {
    const auto result = gatewaytest::httpExchange(gateway.httpPort(), request, timeout);
    const auto split = result.bytes.find("\r\n\r\n");
    if (split == std::string::npos) return std::nullopt;
    return result.bytes.substr(split + 4);
  };
  const auto isList = [](const std::optional<std::string>& reply) {
    return reply && reply->rfind(R"({"data":[)", 0) == 0 && reply->find(R"("result":"ok"})") != std::string::npos;
  };
  const std::string small = gatewaytest::httpRequest("POST", "/v1/device", R"({"command":"linkStatus"})");
  ASSERT_TRUE(eventually([&] { return isList(post(small, 2s)); }, 10s));

  // A valid request of about 1 MiB.
  const std::string large = gatewaytest::httpRequest(
      "POST", "/v1/device", R"({"command":"linkStatus","pad":")" + std::string(1000 * 1000, 'x') + R"("})");
  const std::size_t heapBefore = testsupport::heapBytesInUse();
  std::atomic<bool> flooding{true};
  std::atomic<int> emptyBodies{0};
  // The most the heap held above its count before, looked at every 50 ms.
  std::atomic<std::size_t> peak{0};
  std::thread sampler([&] {
    while (flooding) {
      const std::size_t now = testsupport::heapBytesInUse();
      if (now > heapBefore && now - heapBefore > peak) peak = now - heapBefore;
      std::this_thread::sleep_for(50ms);
    }
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&] {
      while (flooding) {
        if (post(large, 30s) == "") ++emptyBodies;
        std::this_thread::sleep_for(50ms);  // a client refused at once asks again, not at once
      }
    });
  }
  // Started during the flood, an update after another until one is
  // answered with the empty body: a run for each "ok" (while a run is in
  // progress it says "running").
  const std::string update =
      gatewaytest::httpRequest("POST", "/v1/device", R"({"command":"startLinkDeviceFirmwareUpdate"})");
  const auto floodEnd = std::chrono::steady_clock::now() + 8s;
  std::this_thread::sleep_for(1s);
  int runsStarted = 0;
  bool toldNoReply = false;
  while (!toldNoReply && std::chrono::steady_clock::now() < floodEnd) {
    const auto reply = post(update, 30s);
    toldNoReply = reply == "";
    if (reply == R"({"result":"ok"})") ++runsStarted;
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_until(floodEnd);
  flooding = false;
  for (auto& client : clients) client.join();
  sampler.join();
  const auto ended = std::chrono::steady_clock::now();
  const std::size_t heapAfter = testsupport::heapBytesInUse();
  const std::size_t held = heapAfter > heapBefore ? heapAfter - heapBefore : 0;
  EXPECT_GT(emptyBodies.load(), 0) << "the flood outlasted its clients' wait";
  EXPECT_TRUE(toldNoReply) << "an update was answered with the empty body";
  EXPECT_LT(held, 16u * 1024 * 1024) << held / (1024 * 1024) << " MiB held once the flood is over";

  // Soon after, a small request is answered, the link still busy.
  std::optional<std::chrono::steady_clock::duration> answeredAfter;
  while (!answeredAfter && std::chrono::steady_clock::now() - ended < 90s) {
    if (isList(post(small, 2s))) answeredAfter = std::chrono::steady_clock::now() - ended;
  }
  busy.end();
  ASSERT_TRUE(answeredAfter.has_value()) << "no small request answered within 90 s of the flood";
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(*answeredAfter);
  EXPECT_LT(after, 3s) << after.count() << " ms after the flood";
  // Every request before it has had its turn: the updates that ran are the
  // ones that said "ok"; the one told no reply did not run, nor does later.
  EXPECT_FALSE(eventually([&] { return dfu.runs() > runsStarted; }, 2s))
      << dfu.runs() << " runs of the tool, " << runsStarted << " started";
  std::printf(
      "%d empty bodies; at most %zu MiB held during the flood, %zu MiB once it was over; a small request answered %lld "
      "ms after it\n",
      emptyBodies.load(), peak.load() / (1024 * 1024), held / (1024 * 1024), static_cast<long long>(after.count()));
}

}  // namespace
}  // namespace registrytest
