// The accessory controller against the camera emulator on loopback, through
// its own HTTP listener (raw bytes and curl) and its bus endpoint.

#include "vision/optrix_controller.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/support/bus_client.hpp"
#include "tests/support/camera_emulator.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/forged_accessory.hpp"
#include "tests/support/open_descriptors.hpp"
#include "tests/support/held_port.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/raw_http_client.hpp"
#include "vision/placeholders.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testsupport::CameraEmulator;
using testsupport::CameraStatus;
using testsupport::eventually;
using testsupport::RawHttpClient;

// A key source that never delivers a key: the controller is ended by stop().
struct Keys {
  Keys() {
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
  }
  ~Keys() {
    close(fds[0]);
    close(fds[1]);
  }
  int fds[2];
};

class ControllerTest : public ::testing::Test {
 protected:
  void start(const std::string& port = "0", std::chrono::milliseconds statusTimeout = 250ms) {
    OptrixControllerOptions options;
    options.keys = &m_watcher;
    options.lostAccessoriesListed = m_lostListed;
    options.workerThreads = 2;
    options.statusReadTimeout = m_readTimeout;
    options.handler.ports = {m_statusPort > 0 ? m_statusPort : m_emulator.statusPort(), m_emulator.videoPort(),
                             m_emulator.qualityPort()};
    options.handler.statusTimeout = statusTimeout;
    m_controller = std::make_unique<OptrixController>("127.0.0.1", port, options);
    ASSERT_TRUE(m_controller->waitUntilListening(5s));
  }
  void TearDown() override { m_controller.reset(); }

  int port() const { return m_controller->listeningPort(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  std::string busList() { return testsupport::busRequest(OptrixController::kEndpoint, R"({"command":"visionStatus"})").value_or("<none>"); }
  // The emulator announces itself with this status; its id is 001a2b3c4d5e.
  bool connect() {
    Link link;
    link.linkID = "127.0.0.1";
    return m_controller->addDevice(link);
  }
  static std::string curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--max-time", "5"};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::ChildProcess child(argv);
    child.waitForExit(10s);
    return child.output();
  }
  // Sends a request and reads the whole answer up to the close.
  std::string exchange(const std::string& request) {
    RawHttpClient client(port());
    client.send(request);
    EXPECT_TRUE(client.waitForClose(5s)) << request;
    return client.received();
  }

  testsupport::LogCapture m_log;
  Keys m_keys;
  StdinWatcher m_watcher{m_keys.fds[0]};
  CameraEmulator m_emulator;
  std::size_t m_lostListed = OptrixControllerOptions().lostAccessoriesListed;
  CameraStatus m_status;
  std::chrono::milliseconds m_readTimeout = 3s;
  int m_statusPort = 0;  // 0: the emulator's
  std::unique_ptr<OptrixController> m_controller;
};

const std::string kId = "001a2b3c4d5e";

std::string listResponse(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: application/json\r\nallow: GET, POST, HEAD\r\nConnection: close\r\n\r\n" + body;
}

std::string part(Vision::Placeholder which) { return *Vision::placeholderPart(which); }

TEST_F(ControllerTest, WithoutAccessoriesListsNothingAndAnswers404) {
  start();
  const std::string empty = R"({"data":[],"result":"ok"})";
  EXPECT_EQ(busList(), empty);
  EXPECT_EQ(exchange("GET /v1/vision?x=1 HTTP/1.1\r\nHost: a\r\n\r\n"), listResponse(empty));
  EXPECT_EQ(curl({url("/v1/vision")}), empty);
  EXPECT_EQ(exchange("POST /001a2b3c4d5e HTTP/1.1\r\nHost: a\r\n\r\n"), "HTTP/1.1 404 NOT FOUND\r\n\r\n");
  EXPECT_TRUE(m_log.contains("There is not any connected optrix."));
  // Other bus requests get one reply each, and the endpoint goes on.
  for (const char* other : {R"({"command":"status"})", "[1,2", "{}"}) {
    const auto reply = testsupport::busRequest(OptrixController::kEndpoint, other);
    ASSERT_TRUE(reply.has_value()) << other;
    EXPECT_TRUE(json::parse(*reply).contains("result")) << other;
  }
  EXPECT_EQ(busList(), empty);
  // A connection that leaves before any request costs nothing and logs
  // nothing about a viewer.
  for (int i = 0; i < 20; ++i) RawHttpClient(port()).close();
  EXPECT_EQ(busList(), empty);
  for (const auto& line : m_log.texts()) EXPECT_EQ(line.find("vision disconnected"), std::string::npos) << line;
}

// The controller announces its endpoint and withdraws it when it ends, so the
// gateway answers "offline" instead of waiting on a name nobody serves.
TEST_F(ControllerTest, EndingWithdrawsTheBusEndpoint) {
  start();
  ASSERT_TRUE(testsupport::waitForEndpointState(OptrixController::kEndpoint, true, 5s));
  m_controller.reset();
  EXPECT_TRUE(testsupport::waitForEndpointState(OptrixController::kEndpoint, false, 5s));
}

TEST_F(ControllerTest, ATakenPortLeavesTheBusEndpointServing) {
  testsupport::HeldLoopbackPort held;
  ASSERT_NE(held.port(), 0);
  start(std::to_string(held.port()));
  EXPECT_TRUE(m_log.contains("HTTP Server Error: could not bind to given port. "));
  EXPECT_EQ(m_controller->listeningPort(), 0);
  EXPECT_EQ(busList(), R"({"data":[],"result":"ok"})");
}

TEST_F(ControllerTest, AnAccessoryIsListedStreamedLostAndBack) {
  m_status.hdmiState = 1;
  m_status.groupID = 4;
  m_emulator.startStatus(m_status, 20ms);
  start();
  ASSERT_TRUE(connect());
  ASSERT_TRUE(connect());  // again: nothing new
  int found = 0;
  for (const auto& line : m_log.texts()) found += line == "Found device: 127.0.0.1" ? 1 : 0;
  EXPECT_EQ(found, 1);
  EXPECT_TRUE(m_controller->holdsAccessory("127.0.0.1"));

  // Fresh status in both lists.
  CameraStatus changed = m_status;
  changed.groupID = 9;
  m_emulator.setStatus(changed);
  ASSERT_TRUE(eventually([&] { return json::parse(busList())["data"][0]["groupID"] == 9; }));
  const json list = json::parse(curl({url("/v1/vision")}));
  ASSERT_EQ(list["data"].size(), 1u);
  EXPECT_EQ(list["data"][0]["linkID"], kId);
  EXPECT_EQ(list["data"][0]["isValid"], true);
  EXPECT_EQ(list["data"][0]["groupID"], 9);
  EXPECT_TRUE(testsupport::waitForEndpointState("inproc://v1/vision/" + kId, true, 5s));

  // Paths that name no accessory.
  for (const char* path : {"/", "/v1/vision/", "/001a2b3c4d5f"}) {
    EXPECT_EQ(exchange(std::string("GET ") + path + " HTTP/1.1\r\n\r\n"), "HTTP/1.1 404 NOT FOUND\r\n\r\n") << path;
  }
  EXPECT_TRUE(m_log.contains("Requested optrix not found"));

  // A stream: the exact head, the getting-picture placeholder until the
  // key frame, then pictures. A pipelined second request attaches nothing.
  testsupport::VideoOptions video;
  video.encoder.keyInterval = 10;
  video.skipFirst = 4;
  m_emulator.startVideo(video);
  RawHttpClient viewer(port());
  viewer.send("GET /" + kId + " HTTP/1.1\r\nHost: a\r\n\r\nGET /" + kId + " HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(viewer.readAtLeast(OptrixController::kStreamHead.size(), 5s));
  EXPECT_EQ(viewer.received().substr(0, OptrixController::kStreamHead.size()), OptrixController::kStreamHead);
  const std::string getting = part(Vision::Placeholder::gettingImage);
  ASSERT_TRUE(viewer.readUntil(getting, 5s));
  EXPECT_EQ(viewer.received().find(getting), OptrixController::kStreamHead.size());
  // A part after the placeholders that is no placeholder: a JPEG.
  ASSERT_TRUE(eventually([&] {
    viewer.readAtLeast(viewer.received().size() + 1, 100ms);
    const std::string& r = viewer.received();
    const std::size_t last = r.rfind("--mjpegstream\r\n");
    return last != std::string::npos && r.compare(last, getting.size(), getting) != 0 &&
           r.size() > last + 200;
  }, 10s));
  EXPECT_EQ(m_controller->viewerCount(kId), 1u) << "the pipelined request attached nothing";
  // A second viewer shares the one subscription.
  RawHttpClient second(port());
  second.send("GET /" + kId + " HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(second.readUntil("--mjpegstream", 5s));
  EXPECT_EQ(m_controller->viewerCount(kId), 2u);
  EXPECT_EQ(m_emulator.videoSubscribers(), 1);
  EXPECT_EQ(m_emulator.videoSubscriptionsSeen(), 1u);

  // Viewers leave: logged, detached, the last one ends the subscription.
  second.close();
  ASSERT_TRUE(m_log.waitFor("vision disconnected: " + kId, 5s));
  ASSERT_TRUE(eventually([&] { return m_controller->viewerCount(kId) == 1; }));
  viewer.close();
  ASSERT_TRUE(eventually([&] { return m_emulator.videoSubscribers() == 0 && m_controller->viewerCount(kId) == 0; }));

  // Viewers that leave at once, before or after their request is read, are
  // all detached; none streams on.
  for (int i = 0; i < 20; ++i) {
    RawHttpClient quick(port());
    if (i % 2 == 0) quick.send("GET /" + kId + " HTTP/1.1\r\n\r\n");
  }
  ASSERT_TRUE(eventually([&] { return m_emulator.videoSubscribers() == 0 && m_controller->viewerCount(kId) == 0; }));
  m_emulator.stopVideo();

  // Silent: lost after about four seconds, shown with its first status.
  RawHttpClient watching(port());
  watching.send("GET /" + kId + " HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(watching.readUntil("\r\n\r\n", 5s));
  m_emulator.stopStatus();
  const auto silentSince = std::chrono::steady_clock::now();
  ASSERT_TRUE(m_log.waitFor("All threads are released", 10s));
  const auto took = std::chrono::steady_clock::now() - silentSince;
  EXPECT_GT(took, 3s);
  EXPECT_LT(took, 7s);
  EXPECT_TRUE(watching.waitForClose(5s)) << "the viewer's connection is closed";
  EXPECT_TRUE(testsupport::waitForEndpointState("inproc://v1/vision/" + kId, false, 5s));
  EXPECT_TRUE(testsupport::waitForEndpointState("inproc://v1/vision/" + kId + "/status", false, 5s));
  ASSERT_TRUE(eventually([&] { return !m_controller->holdsAccessory("127.0.0.1"); }));
  const json lost = json::parse(busList());
  ASSERT_EQ(lost["data"].size(), 1u);
  EXPECT_EQ(lost["data"][0]["isValid"], false);
  EXPECT_EQ(lost["data"][0]["groupID"], 4) << "the first status read";

  // Back: a new handler.
  m_emulator.startStatus(m_status, 20ms);
  ASSERT_TRUE(connect());
  const json back = json::parse(busList());
  ASSERT_EQ(back["data"].size(), 1u);
  EXPECT_EQ(back["data"][0]["isValid"], true);
  EXPECT_TRUE(testsupport::waitForEndpointState("inproc://v1/vision/" + kId, true, 5s));
}

// An accessory that takes one identity after another leaves each old one
// lost: the list keeps the connected accessories and only the most recently
// lost ones, in the order first seen.
TEST_F(ControllerTest, TheListForgetsTheOldestLostAccessories) {
  m_lostListed = 2;
  m_emulator.startStatus(m_status, 20ms);
  start("0", 50ms);
  std::vector<std::string> ids;
  for (std::uint8_t i = 0; i < 6; ++i) {
    CameraStatus changed = m_status;
    changed.identity[5] = static_cast<std::uint8_t>(0x60 + i);
    m_emulator.setStatus(changed);
    ids.push_back("001a2b3c4d6" + std::to_string(i));
    ASSERT_TRUE(eventually(
        [&] {
          connect();
          return busList().find(ids.back()) != std::string::npos;
        },
        5s))
        << ids.back();
  }
  const std::string expected = R"(["001a2b3c4d63",false],["001a2b3c4d64",false],["001a2b3c4d65",true])";
  const auto listed = [&] {
    std::string out;
    const json list = json::parse(busList());
    for (const auto& e : list.at("data")) {
      out += (out.empty() ? "" : ",") + json::array({e.at("linkID"), e.at("isValid")}).dump();
    }
    return out;
  };
  EXPECT_TRUE(eventually([&] { return listed() == expected; }, 10s)) << listed();
}

TEST_F(ControllerTest, AKeyEndsTheListenerAndLetsItsViewersGo) {
  m_emulator.startStatus(m_status, 20ms);
  start();
  ASSERT_TRUE(connect());
  RawHttpClient viewer(port());
  viewer.send("GET /" + kId + " HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(viewer.readUntil("\r\n\r\n", 5s));  // the head; no video comes
  ASSERT_EQ(::write(m_keys.fds[1], "q", 1), 1);
  EXPECT_TRUE(viewer.waitForClose(5s));
  ASSERT_TRUE(eventually([&] { return m_controller->viewerCount(kId) == 0; }));
  EXPECT_THROW(RawHttpClient{port()}, std::runtime_error) << "nobody listens any more";
  // The accessory and the bus endpoint stay.
  EXPECT_EQ(json::parse(busList())["data"][0]["isValid"], true);
}

TEST_F(ControllerTest, AnAccessoryWithoutStatusIsNotTaken) {
  m_readTimeout = 300ms;
  start();
  m_emulator.publishStatusBytes({1, 2, 3});
  EXPECT_FALSE(connect());  // nothing within the read time
  EXPECT_EQ(busList(), R"({"data":[],"result":"ok"})");
}

// The first status read says when the address answers, and a cancel ends
// it at once, answered or not.
TEST_F(ControllerTest, AStatusReadSaysWhenTheAddressAnswersAndEndsOnCancel) {
  m_readTimeout = 20s;
  start();
  struct Read {
    std::atomic<bool> answered{false};
    bus::StopSignal cancel;
    std::optional<Vision::status> result;
    std::thread thread;
  };
  const auto begin = [this](Read& r, const std::string& ip) {
    r.thread = std::thread([this, &r, ip] {
      r.result = m_controller->getStatus(ip, {&r.cancel, [&r] { r.answered = true; }});
    });
  };
  // The accessory takes the connection but says nothing yet; nothing
  // listens at the other address.
  Read quiet, silent;
  begin(quiet, "127.0.0.1");
  begin(silent, "127.1.2.3");
  ASSERT_TRUE(eventually([&] { return quiet.answered.load(); }));
  const auto cancelled = std::chrono::steady_clock::now();
  quiet.cancel.raise();
  silent.cancel.raise();
  quiet.thread.join();
  silent.thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 10s) << "not the whole status read";
  EXPECT_FALSE(quiet.result.has_value());
  EXPECT_FALSE(silent.result.has_value());
  EXPECT_FALSE(silent.answered.load());

  // A status ends the read with its record.
  m_emulator.startStatus(m_status, 20ms);
  Read talking;
  begin(talking, "127.0.0.1");
  talking.thread.join();
  ASSERT_TRUE(talking.result.has_value());
  EXPECT_EQ(talking.result->linkID, kId);
  EXPECT_TRUE(talking.answered.load());
}

// Status reads cancelled a moment after they began, before or after the
// accessory took the connection, leave nothing behind: after many of them
// the process holds the descriptors it held before, and the next read works.
TEST_F(ControllerTest, CancelledStatusReadsLeaveNothingBehind) {
  m_readTimeout = 20s;
  start();
  const int before = testsupport::openDescriptors();
  for (int round = 0; round < 1500; ++round) {
    bus::StopSignal cancel;
    if (round % 2 == 0) cancel.raise();  // at once
    const auto result = m_controller->getStatus("127.0.0.1", {&cancel, [&cancel] { cancel.raise(); }});
    ASSERT_FALSE(result.has_value()) << round;
  }
  EXPECT_TRUE(eventually([&] { return testsupport::openDescriptors() <= before; }, 10s))
      << testsupport::openDescriptors() << " open, " << before << " before";
  m_emulator.startStatus(m_status, 20ms);
  bus::StopSignal never;
  const auto status = m_controller->getStatus("127.0.0.1", {&never, {}});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->linkID, kId);
}

// An address that takes the connection and never publishes gives up its
// status read within a few seconds, not after the whole read time.
TEST_F(ControllerTest, AnAddressThatAnswersButNeverPublishesIsLeftSoon) {
  m_readTimeout = 20s;
  start();
  std::atomic<bool> answered{false};
  const auto begin = std::chrono::steady_clock::now();
  const auto result = m_controller->getStatus("127.0.0.1", {nullptr, [&] { answered = true; }});
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(answered.load());
  EXPECT_LT(took, 5s);
}

// A status read takes nothing that no status record can be: a message of
// many parts, parts without end or one huge part ends the read, and the
// connection, long before the forged accessory has sent all it would.
TEST_F(ControllerTest, AStatusReadTakesNothingThatIsNoRecord) {
  const testsupport::Bytes record = testsupport::statusMessage(m_status);
  const struct {
    const char* name;
    testsupport::ForgedAccessory::Options forged;
  } cases[] = {
      {"1000-part messages of records", {testsupport::ForgedAccessory::Script::manyParts, "PUB", record, 1000}},
      {"records in parts without end", {testsupport::ForgedAccessory::Script::endlessParts, "PUB", record}},
      {"empty parts without end", {testsupport::ForgedAccessory::Script::endlessParts, "PUB", {}}},
      {"empty parts without end, 1 MiB/s",
       {testsupport::ForgedAccessory::Script::endlessParts, "PUB", {}, 1, 0, 128ull << 20, 1ull << 20}},
      {"one part of 1 GiB", {testsupport::ForgedAccessory::Script::oversized, "PUB", {}, 1, 1ull << 30}},
  };
  m_readTimeout = 20s;
  for (const auto& c : cases) {
    testsupport::ForgedAccessory forged(c.forged);
    m_statusPort = forged.port();
    start();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_controller->getStatus("127.0.0.1").has_value()) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s) << c.name;
    EXPECT_TRUE(forged.waitForClosed(1, 10s)) << c.name;
    EXPECT_EQ(forged.capped(), 0u) << c.name;
    EXPECT_LT(forged.mostSentBeforeClose(), 64ull << 20) << c.name;
    m_controller.reset();
  }
}

// An address that trickles its greeting, a byte now and then, never gets
// through the handshake's time limit: its status read ends then, long before
// the whole read time, and gives its thread and descriptors back.
TEST_F(ControllerTest, AProbeOfATricklingAddressEndsAtItsHandshakeLimit) {
  testsupport::ForgedAccessory trickling(
      {testsupport::ForgedAccessory::Script::silent, "PUB", {}, 1, 0, 128ull << 20, 4});
  m_statusPort = trickling.port();
  m_readTimeout = 20s;
  start();
  const int before = testsupport::openDescriptors();
  const auto begin = std::chrono::steady_clock::now();
  std::atomic<bool> answered{false};
  EXPECT_FALSE(m_controller->getStatus("127.0.0.1", {nullptr, [&] { answered = true; }}).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s) << "not the whole read time";
  EXPECT_FALSE(answered.load());
  EXPECT_TRUE(trickling.waitForClosed(1, 10s));
  EXPECT_TRUE(eventually([&] { return testsupport::openDescriptors() <= before; }, 10s))
      << testsupport::openDescriptors() << " open, " << before << " before";
}

}  // namespace
