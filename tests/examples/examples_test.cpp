// The examples of the run tree, run as a client developer runs them: the
// curl walk-through and the two Python clients against the gateways and the
// registry with an emulated dongle, the accessory page in headless Chromium
// against an emulated camera accessory.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <fstream>

#include "tests/gateway/gateway_test_support.hpp"
#include "tests/discovery/registry_rig.hpp"
#include "tests/support/camera_emulator.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/protocol_replies.hpp"
#include "tests/support/raw_http_client.hpp"
#include "vision/optrix_controller.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Bytes;
using testsupport::ChildProcess;
using testsupport::DongleEmulator;

const std::string kExamples = BELVANTOR_EXAMPLES;

// A pan/tilt head behind the dongle.
testsupport::DeviceStatusWire headStatus() {
  testsupport::DeviceStatusWire w;
  w.deviceCount = 1;
  w.devices[0] = {1, 102, 0, 80};
  w.supportedAxesMask = 0x0B;
  w.realTimeAxesMask = 0x03;
  return w;
}

// What the radio scan finds: the head, at 0A:1B:2C:3D:4E:5F.
testsupport::RadioScanEntry headFound() {
  testsupport::RadioScanEntry found;
  found.type = 1;
  found.rssi = -40;
  found.mac = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
  return found;
}

// Head joystick packets the emulator received over the radio: the radio
// wrapper (11 0A, length) around the device packet (length 6, command 0A,
// then pan and tilt, 16 bits each). A packet the link resent (its answer
// came late) is counted again.
std::vector<Bytes> headJoysticks(const DongleEmulator& emu) {
  std::vector<Bytes> moves;
  for (const Bytes& p : emu.receivedWith({0x11, 0x0A})) {
    if (p.size() >= 9 && p[3] == 0x06 && p[4] == 0x0A) moves.emplace_back(p.begin() + 5, p.begin() + 9);
  }
  return moves;
}

// At least `moves` joystick packets and the stop, the pan taking several
// values, the stop (both axes 0) last.
void expectMovesThenStop(const DongleEmulator& emu, std::size_t moves) {
  const auto packets = headJoysticks(emu);
  ASSERT_FALSE(packets.empty()) << "no joystick packet reached the head";
  EXPECT_EQ(packets.back(), Bytes({0, 0, 0, 0})) << "the stop came last";
  std::set<Bytes> moving;
  for (const auto& p : packets)
    if (p != Bytes({0, 0, 0, 0})) moving.insert(p);
  EXPECT_GE(packets.size(), moves + 1);
  EXPECT_GE(moving.size(), std::max<std::size_t>(moves / 4, 1)) << "the pan moved through its values";
}

// Runs an example to its end; its output, and its wait status in `status`.
std::string run(const std::vector<std::string>& argv, int& status, std::chrono::seconds timeout = 60s) {
  ChildProcess child(argv);
  status = child.waitForExit(timeout);
  return child.output();
}
bool succeeded(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// The gateways and the registry as the program wires them, with discovery
// on a port list the tests fill with emulated dongles.
class Examples : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gateway = new gatewaytest::Gateway();
    lister = std::make_shared<testsupport::ScriptedPortLister>();
    opener = new registrytest::PortOpener();
    registry = new registrytest::Registry(lister, *opener);
  }
  static void TearDownTestSuite() {
    delete registry;
    lister->runFree();
    delete opener;
    delete gateway;
  }
  void TearDown() override {
    lister->setPorts({});
    for (const auto& id : m_ids) testsupport::eventually([&] { return !registrytest::listedValid(id); }, 10s);
  }

  // A dongle with a head behind it, listed valid under a new id.
  std::string plugIn(DongleEmulator& emu) {
    emu.setStatus(headStatus());
    const std::string id = testsupport::uniqueName("EXAMPLE");
    m_ids.push_back(id);
    lister->setPorts({registrytest::dongle(emu.portName(), id)});
    EXPECT_TRUE(testsupport::eventually([&] { return registrytest::listedValid(id); }, 20s)) << id;
    return id;
  }
  // A dongle already paired over the radio, its bundle holding the status.
  std::string plugInPaired(DongleEmulator& emu) {
    emu.setPairedRoute(testsupport::EmulatedRoute::radio);
    const std::string id = plugIn(emu);
    EXPECT_TRUE(testsupport::eventually(
        [&] {
          emu.pushStatus();
          const auto e = registrytest::entryOf(id);
          return !e.is_null() && e.value("isPairingDone", false);
        },
        20s));
    return id;
  }
  static std::string httpPort() { return std::to_string(gateway->httpPort()); }
  static std::string wsPort() { return std::to_string(gateway->wsPort()); }

  static inline gatewaytest::Gateway* gateway = nullptr;
  static inline std::shared_ptr<testsupport::ScriptedPortLister> lister;
  static inline registrytest::PortOpener* opener = nullptr;
  static inline registrytest::Registry* registry = nullptr;
  std::vector<std::string> m_ids;
};

TEST_F(Examples, CurlWalkThroughListsChecksPairsMovesAndStops) {
  DongleEmulator emu;
  emu.setRadioScan({headFound()});
  const std::string id = plugIn(emu);

  int status = 0;
  const std::string out = run({"/bin/sh", kExamples + "/curl_walkthrough.sh", "127.0.0.1", httpPort()}, status);
  ASSERT_TRUE(succeeded(status)) << out;
  EXPECT_NE(out.find("using link " + id), std::string::npos) << out;
  EXPECT_NE(out.find("\"mac\":\"0A:1B:2C:3D:4E:5F\""), std::string::npos) << "the scan found the head\n" << out;
  EXPECT_NE(out.find("\"isPairingDone\":true"), std::string::npos) << "the link reports the pairing\n" << out;
  EXPECT_NE(out.find("\"linkConnectionType\":\"wireless\""), std::string::npos) << out;
  EXPECT_NE(out.find("done"), std::string::npos);
  EXPECT_EQ(emu.pairedRoute(), testsupport::EmulatedRoute::radio) << "paired over the radio";
  expectMovesThenStop(emu, 1);
  EXPECT_TRUE(registrytest::entryOf(id).value("isPairingDone", false));
}

// A link that was paired and is no longer: its bundle still shows the old
// devices in its status and answers "ok" to every command without carrying
// it out. When the devices do not pair again, the walk-through says so and
// fails; it sends no move.
TEST_F(Examples, CurlWalkThroughFailsWhenTheDevicesDoNotPairAgain) {
  DongleEmulator emu;
  emu.setRadioScan({headFound()});
  const std::string id = plugInPaired(emu);
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        const auto status = testsupport::busRequest("inproc://v1/bundle/" + id + "/status", "{}");
        return status && nlohmann::json::parse(*status).at("data").contains("deviceInfo");
      },
      20s))
      << "the bundle holds the devices' status";
  ASSERT_EQ(testsupport::busRequest("inproc://v1/link/" + id, R"({"command":"disconnect"})", 10s).value_or(""),
            R"({"result":"ok"})");
  ASSERT_FALSE(registrytest::entryOf(id).value("isPairingDone", true));
  emu.setPushStatusOnPair(false);  // the pairing is acknowledged, the devices never answer
  emu.clearReceived();

  int status = 0;
  const std::string out = run({"/bin/sh", kExamples + "/curl_walkthrough.sh", "127.0.0.1", httpPort(), id}, status);
  EXPECT_FALSE(succeeded(status)) << out;
  EXPECT_EQ(out.find("done"), std::string::npos) << out;
  EXPECT_NE(out.find("nothing is paired: the link " + id + " does not report \"isPairingDone\":true"),
            std::string::npos)
      << out;
  EXPECT_FALSE(emu.receivedWith({0x11, 0x09}).empty()) << "the walk-through asked to pair\n" << out;
  EXPECT_TRUE(headJoysticks(emu).empty()) << "no move reached the head";
  EXPECT_EQ(out.find("joystickMove"), std::string::npos) << "no move was asked for\n" << out;
}

TEST_F(Examples, PythonHttpClientListsTheLinksThenMovesAndStops) {
  DongleEmulator emu;
  const std::string id = plugInPaired(emu);
  emu.clearReceived();

  int status = 0;
  const std::string out = run({"/usr/bin/python3", kExamples + "/http_client.py", "--address", "127.0.0.1",
                               "--http-port", httpPort(), "--seconds", "0.2"},
                              status);
  ASSERT_TRUE(succeeded(status)) << out;
  EXPECT_NE(out.find("link " + id + ": corvan on " + emu.portName() + ", paired True, valid True"), std::string::npos)
      << out;
  EXPECT_NE(out.find("joystickMove: {\"result\": \"ok\"}"), std::string::npos) << out;
  EXPECT_NE(out.find("stop: {\"result\": \"ok\"}"), std::string::npos) << out;
  expectMovesThenStop(emu, 1);
}

TEST_F(Examples, PythonWebSocketClientStreamsAt20HzOverOneConnection) {
  DongleEmulator emu;
  const std::string id = plugInPaired(emu);
  emu.clearReceived();

  int status = 0;
  const std::string out = run({"/usr/bin/python3", kExamples + "/websocket_joystick.py", "--address", "127.0.0.1",
                               "--ws-port", wsPort(), "--link", id, "--seconds", "2"},
                              status);
  ASSERT_TRUE(succeeded(status)) << out;
  EXPECT_NE(out.find("sent 40 moves in"), std::string::npos) << out;
  EXPECT_NE(out.find("0 refused; stop: {\"result\": \"ok\"}"), std::string::npos) << out;
  expectMovesThenStop(emu, 40);
}

// Without --link, the client finds the paired link over a WebSocket of
// /v1/device.
TEST_F(Examples, PythonWebSocketClientFindsThePairedLink) {
  DongleEmulator emu;
  plugInPaired(emu);
  emu.clearReceived();
  int status = 0;
  const std::string out = run({"/usr/bin/python3", kExamples + "/websocket_joystick.py", "--address", "127.0.0.1",
                               "--ws-port", wsPort(), "--seconds", "0.5"},
                              status);
  ASSERT_TRUE(succeeded(status)) << out;
  expectMovesThenStop(emu, 10);
}

// The accessory page in a real browser: it lists the accessory and shows
// its stream in an <img> at the accessory's picture size.
TEST(ExamplePage, CameraViewerShowsEachAccessorysStream) {
  int keys[2];
  ASSERT_EQ(pipe(keys), 0);
  auto watcher = std::make_unique<StdinWatcher>(keys[0]);
  testsupport::CameraEmulator camera;
  testsupport::CameraStatus cameraStatus;
  cameraStatus.hdmiState = 1;
  camera.startStatus(cameraStatus, 50ms);
  testsupport::VideoOptions video;
  video.encoder.width = 640;
  video.encoder.height = 360;
  video.encoder.keyInterval = 15;
  camera.startVideo(video);
  OptrixControllerOptions options;
  options.keys = watcher.get();
  options.workerThreads = 2;
  options.statusReadTimeout = 5s;
  options.handler.ports = {camera.statusPort(), camera.videoPort(), camera.qualityPort()};
  auto controller = std::make_unique<OptrixController>("127.0.0.1", "0", options);
  ASSERT_TRUE(controller->waitUntilListening(5s));
  Link link;
  link.linkID = "127.0.0.1";
  ASSERT_TRUE(controller->addDevice(link));
  // A first viewer holds the stream until decoded pictures flow, so that
  // the page joins a running stream, not its first placeholder alone.
  testsupport::RawHttpClient holder(controller->listeningPort());
  holder.send("GET /001a2b3c4d5e HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        holder.readAtLeast(holder.received().size() + 1, 100ms);
        // A few pictures have come: the placeholder and decoded ones.
        const auto& r = holder.received();
        int parts = 0;
        for (auto at = r.find("Content-Length: "); at != std::string::npos; at = r.find("Content-Length: ", at + 1))
          ++parts;
        return parts >= 5;
      },
      20s));
  // It keeps reading, as a viewer that keeps up does, while the page loads.
  std::atomic<bool> pageDone{false};
  std::thread reader([&] {
    for (int i = 0; i < 600 && !pageDone; ++i) {
      holder.readAtLeast(holder.received().size() + 1, 100ms);
      if (holder.received().size() > (1u << 20)) holder.clearReceived();
    }
  });

  const auto artifacts = std::filesystem::path(BELVANTOR_TEST_ARTIFACTS) / "examples";
  std::filesystem::create_directories(artifacts);
  const auto profile = artifacts / ("chromium-profile-" + std::to_string(getpid()));
  std::filesystem::remove_all(profile);
  const std::string url = "file://" + kExamples + "/camera_viewer.html?address=127.0.0.1&vision_port=" +
                          std::to_string(controller->listeningPort());
  const std::vector<std::string> chromium = {
      "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--user-data-dir=" + profile.string(), "--window-size=1000,700", "--virtual-time-budget=8000", "--timeout=15000"};
  auto dumpArgs = chromium;
  dumpArgs.insert(dumpArgs.end(), {"--dump-dom", url});
  int status = 0;
  const std::string dom = run(dumpArgs, status);
  std::ofstream(artifacts / "camera_viewer_dom.html") << dom;
  auto shotArgs = chromium;
  shotArgs.insert(shotArgs.end(), {"--screenshot=" + (artifacts / "camera_viewer.png").string(), url});
  run(shotArgs, status);
  std::filesystem::remove_all(profile);
  pageDone = true;
  reader.join();

  EXPECT_NE(dom.find("id=\"stream-001a2b3c4d5e\""), std::string::npos) << dom;
  EXPECT_NE(dom.find("data-size=\"640x360\""), std::string::npos) << "the stream's pictures arrived\n" << dom;
  EXPECT_NE(dom.find("1 accessory at http://127.0.0.1:"), std::string::npos) << dom;

  controller.reset();
  watcher.reset();
  close(keys[0]);
  close(keys[1]);
}

}  // namespace
