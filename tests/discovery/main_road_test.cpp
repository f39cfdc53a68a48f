// The main road end to end in one process: the HTTP gateway, the link
// registry, discovery on a scripted port list naming emulated dongles, and
// the link and bundle handlers it creates.

#include "tests/gateway/gateway_test_support.hpp"
#include "tests/discovery/registry_rig.hpp"
#include "tests/support/eventually.hpp"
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

}  // namespace
}  // namespace registrytest
