// Link handler against the emulator: lifecycle, version rules, commands
// with their exact frames and replies, gates, pairing.
#include "link/link_handler.hpp"

#include <gtest/gtest.h>

#include "bus/message_queue_controller.hpp"
#include "tests/link/link_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace linktest;
using testsupport::EmulatedRoute;

// The reply every successful command returns.
const std::string kOk = R"({"result":"ok"})";
// The reply when a request goes unanswered through all of its attempts.
const std::string kNoAnswer = R"({"result":"could not get response"})";
// The reply to a gated command on a paired link. The result is still "ok"; only the message tells
// that nothing was sent.
const std::string kAlreadyPaired =
    R"({"message":"Link command is ignored. Link is already paired. Unpair the corvan if you want to send a link related command.","result":"ok"})";

// The constructor must throw this exact text for a port that cannot open, and it must leave no
// request endpoint registered under the link id.
TEST(LinkLifecycle, UnknownPortFailsAndLeavesNothingOpen) {
  const std::string id = testsupport::uniqueName("noport");
  LinkHandlerOptions options;
  options.timings = fastTimings();
  try {
    LinkHandler handler(makeLink(id, "/dev/does-not-exist-belvantor", LinkType::corvan), termiosFactory(), nullptr,
                        options);
    FAIL() << "constructed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Serial Port could not open.");
  }
  EXPECT_FALSE(MessageQueueController::getInstance().getSocketStatus("inproc://v1/link/" + id));
}

// The counting factory ignores the requested port name and opens the other emulator's port. Watch
// forwards every call to that port and records close(), so the test sees the failed handler
// release what it opened.
TEST(LinkLifecycle, FailureAfterOpeningReleasesPortAndNames) {
  // A second handler for the same link id cannot bind: it must release its
  // port, and the first one must keep working.
  LinkRig rig;
  ASSERT_TRUE(testsupport::waitForEndpointState(rig.endpoint(), true, std::chrono::seconds(2)));
  bool released = false;
  int opened = 0;
  // A port of its own: the link's port is held by the first handler alone.
  DongleEmulator other;
  SerialPortFactory counting = [&](const std::string&, const Configuration::Device::portInfo& info) {
    ++opened;
    auto port = termiosFactory()(other.portName(), info);
    struct Watch : SerialPort {
      std::unique_ptr<SerialPort> inner;
      bool* released;
      int read(uint8_t* b, size_t c, std::chrono::milliseconds t) override { return inner->read(b, c, t); }
      int descriptor() const override { return inner->descriptor(); }
      void discardOutput() override { inner->discardOutput(); }
      int write(const uint8_t* d, size_t s, std::chrono::milliseconds t) override { return inner->write(d, s, t); }
      void setBaudrate(uint32_t b) override { inner->setBaudrate(b); }
      void flush() override { inner->flush(); }
      void close() override {
        *released = true;
        inner->close();
      }
    };
    auto watch = std::make_unique<Watch>();
    watch->inner = std::move(port);
    watch->released = &released;
    return std::unique_ptr<SerialPort>(std::move(watch));
  };
  // Binding the endpoint already held by the first handler throws zmq::error_t out of the
  // constructor. It opened exactly one port and closed it, while the first handler stays
  // registered and still answers.
  EXPECT_THROW(LinkHandler(makeLink(rig.id, rig.emu.portName(), LinkType::corvan), counting, nullptr, rig.options),
               zmq::error_t);
  EXPECT_EQ(opened, 1);
  EXPECT_TRUE(released);
  EXPECT_TRUE(MessageQueueController::getInstance().getSocketStatus(rig.endpoint()));
  EXPECT_EQ(rig.cmd("checkLinkVersionUpdate"), "true");
}

// The handler registers both its command endpoint and "/detect" as request endpoints, and
// registers nothing under "/pull_response". stop() withdraws both.
TEST(LinkLifecycle, AnnouncesAndWithdrawsBothRequestEndpoints) {
  LinkRig rig;
  auto& registry = MessageQueueController::getInstance();
  ASSERT_TRUE(testsupport::waitForEndpointState(rig.endpoint(), true, std::chrono::seconds(2)));
  ASSERT_TRUE(testsupport::waitForEndpointState(rig.endpoint() + "/detect", true, std::chrono::seconds(2)));
  EXPECT_TRUE(registry.isRequestEndpoint(rig.endpoint()));
  EXPECT_TRUE(registry.isRequestEndpoint(rig.endpoint() + "/detect"));
  EXPECT_FALSE(registry.getSocketStatus(rig.endpoint() + "/pull_response"));
  rig.handler->stop();
  EXPECT_TRUE(testsupport::waitForEndpointState(rig.endpoint(), false, std::chrono::seconds(2)));
  EXPECT_TRUE(testsupport::waitForEndpointState(rig.endpoint() + "/detect", false, std::chrono::seconds(2)));
}

// LinkTimings{} carries the production pauses. Stopping and destroying must wake the sleeping
// threads instead of waiting them out, for both emulator modes.
TEST(LinkLifecycle, StopAndDestroyWithProductionTimingsEndPromptly) {
  // Production pauses (2 s sleeps, 10 s window) must not delay the end.
  for (auto mode : {DongleEmulator::Mode::dongle, DongleEmulator::Mode::stopMotion}) {
    LinkRig rig(mode, LinkTimings{});
    const auto t0 = std::chrono::steady_clock::now();
    rig.handler->stop();
    rig.handler.reset();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(1)) << "stop and destruction waited for a sleeping thread";
  }
}

// Unparseable text and a non-string command both get "{}". Each one logs a single warning starting
// with the parser's "[json.exception." text. The /detect endpoint takes any payload and sends
// frame 19 once, just as the corvan_detect command does.
TEST(LinkLifecycle, InvalidJsonGetsEmptyObjectAndDetectRunsDetect) {
  LinkRig rig;
  testsupport::LogCapture log;
  EXPECT_EQ(testsupport::busRequest(rig.endpoint(), "not json").value_or("-"), "{}");
  EXPECT_EQ(testsupport::busRequest(rig.endpoint(), R"({"command":5})").value_or("-"), "{}");
  // Each failure is told once, with the parser's own text, as a warning.
  std::vector<spdlog::level::level_enum> levels;
  for (const auto& line : log.lines()) {
    if (line.text.rfind("[json.exception.", 0) == 0) levels.push_back(line.level);
  }
  EXPECT_EQ(levels, std::vector<spdlog::level::level_enum>(2, spdlog::level::warn));
  rig.emu.clearReceived();
  EXPECT_EQ(testsupport::busRequest(rig.endpoint() + "/detect", "anything at all").value_or("-"), kOk);
  EXPECT_EQ(rig.emu.countWith({0x19}), 1u);
  EXPECT_EQ(rig.cmd("corvan_detect"), kOk);
  // The detect probe is a dongle request: exactly the frame 19, never wrapped.
  const auto frames = rig.emu.received();
  // The first frame came from the /detect request and the second from corvan_detect; neither is
  // preceded by a route select.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].payload, Bytes({0x19}));
}

// ---- Version check ----

TEST(LinkVersion, RulesTable) {
  struct Case {
    const char* name;
    uint8_t mainLow;
    uint8_t radioLow;
    bool devRequired, radioRequired, devAvailable, radioAvailable;
  };
  const std::vector<Case> cases = {
      {"all current", 5, 2, false, false, false, false},
      {"radio 0", 5, 0, false, true, false, true},
      {"radio 1", 5, 1, false, false, false, true},
      {"main 3 radio 0", 3, 0, true, true, true, true},
      {"main 0", 0, 9, true, false, true, false},
      {"main 4", 4, 2, false, false, true, false},
      {"main 255 radio 255", 255, 255, false, false, false, false},
  };
  for (const auto& c : cases) {
    LinkRig rig;
    rig.emu.setVersions(7, c.mainLow, 7, c.radioLow);
    // Before any version check, status answers with an empty string.
    EXPECT_EQ(rig.cmd("status"), "") << c.name << ": status before the check";
    EXPECT_EQ(rig.cmd("checkLinkVersionUpdate"), "true") << c.name;
    const auto s = rig.statusJson();
    EXPECT_EQ(s["isDeviceFirmwareUpdateRequired"], c.devRequired) << c.name;
    EXPECT_EQ(s["isRadioFirmwareUpdateRequired"], c.radioRequired) << c.name;
    EXPECT_EQ(s["isDeviceFirmwareUpdateAvailable"], c.devAvailable) << c.name;
    EXPECT_EQ(s["isRadioFirmwareUpdateAvailable"], c.radioAvailable) << c.name;
    EXPECT_EQ(s.contains("deviceFirmwareChangelog"), c.devAvailable || c.devRequired) << c.name;
    EXPECT_EQ(s.contains("radioFirmwareChangelog"), c.radioAvailable || c.radioRequired) << c.name;
    if (s.contains("radioFirmwareChangelog")) {
      EXPECT_EQ(s["radioFirmwareChangelog"], "Gorvel v2 integration.");
    }
    const bool gated = c.devRequired || c.radioRequired;
    EXPECT_EQ(rig.cmd("disconnect"), gated ? R"({"result":"firmwareUpdateRequired"})" : kOk) << c.name;
    EXPECT_EQ(rig.emu.countWith({0x1C}), 1u) << c.name;
  }
}

// A silent dongle makes the check send 1C three times, once per attempt. Each attempt logs a retry
// line, and the check answers "false". A later status reports its 11 keys without marking an
// update as required.
TEST(LinkVersion, SilentDongleAnswersFalseAndChangesNoFlag) {
  LinkRig rig;
  rig.emu.setSilent(true);
  testsupport::LogCapture log;
  EXPECT_EQ(rig.cmd("checkLinkVersionUpdate"), "false");
  EXPECT_EQ(rig.emu.countWith({0x1C}), 3u);
  const auto texts = log.texts();
  for (const char* line : {"Command response time out,  retrying : 1", "Command response time out,  retrying : 2",
                           "Command response time out,  retrying : 3"}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << line;
  }
  const auto s = rig.statusJson();  // checked now, so the record is reported
  EXPECT_EQ(s.size(), 11u);
  EXPECT_EQ(s["isDeviceFirmwareUpdateRequired"], false);
  // Two unanswered requests of three attempts each.
  EXPECT_EQ(rig.cmd({{"command", "wirelessPairingScanStop"}}, 8 * kReplyWait), kNoAnswer);
}

// With a 10 ms pause and a 5 s window, the background check succeeds on its first pass. Status
// becomes non-empty and only one 1C is sent.
TEST(LinkVersion, CheckThreadPassesOnFirstPass) {
  auto t = fastTimings();
  t.versionCheckPause = std::chrono::milliseconds(10);
  t.versionCheckWindow = std::chrono::seconds(5);
  LinkRig rig(DongleEmulator::Mode::dongle, t);
  ASSERT_TRUE(eventually([&] { return rig.cmd("status") != ""; }));
  EXPECT_EQ(rig.emu.countWith({0x1C}), 1u);
  EXPECT_EQ(rig.statusJson()["isDeviceFirmwareUpdateRequired"], false);
}

// The emulator is silenced before the handler opens, so the background check never hears back.
// Once its 30 ms window has passed, the handler marks the device update as required and the
// firmware as corrupted, and "disconnect" is gated.
TEST(LinkVersion, CheckThreadGivesUpWhenNothingAnswersInItsWindow) {
  // A silent dongle keeps the command loop busy longer than the window.
  auto t = fastTimings();
  t.versionCheckPause = std::chrono::milliseconds(10);
  t.versionCheckWindow = std::chrono::milliseconds(30);
  t.selfRequestListen = std::chrono::milliseconds(20);
  t.responseWait = std::chrono::milliseconds(100);
  LinkRig rig(DongleEmulator::Mode::dongle, t, nullptr, false);
  rig.emu.setSilent(true);
  rig.open();
  ASSERT_TRUE(eventually([&] {
    const std::string s = rig.cmd("status");
    return !s.empty() && nlohmann::json::parse(s)["isDeviceFirmwareUpdateRequired"] == true;
  }));
  EXPECT_EQ(rig.cmd("disconnect"), R"({"result":"firmwareUpdateRequired"})");
  EXPECT_EQ(rig.handler->linkSnapshot().isFirmwareCorrupted, true);
}

// A stop-motion link has no versions to check: it answers "true" without sending any frame.
TEST(LinkVersion, StopMotionLinkAnswersTrueAtOnce) {
  LinkRig rig(DongleEmulator::Mode::stopMotion);
  EXPECT_EQ(rig.cmd("checkLinkVersionUpdate"), "true");
  EXPECT_TRUE(rig.emu.received().empty());
}

// ---- Commands: exact frames and replies ----

struct CommandCase {
  const char* name;
  nlohmann::json request;
  std::string reply;               // exact reply, or empty to skip
  std::vector<Bytes> frames;       // payloads received, in order
};

// Each dongle command is preceded by a route select 1A with the route byte: 03 radio, 02 CAN, 01
// rj45, 00 for disconnect. A CAN connect without a master sends FF, and tarvik sends 01. A bundle
// sends 11 09, the count, the master and then each MAC's six bytes. Refused or malformed requests
// send nothing, and the update status is answered without a frame.
TEST(LinkCommands, FramesAndReplies) {
  std::vector<CommandCase> cases = {
      {"scan start", {{"command", "wirelessPairingScanStart"}}, kOk, {{0x1A, 0x03}, {0x11, 0x06}, {0x11, 0x05}}},
      {"scan stop", {{"command", "wirelessPairingScanStop"}}, kOk, {{0x1A, 0x03}, {0x11, 0x06}}},
      {"radio status",
       {{"command", "wirelessPairingStatus"}},
       R"({"data":{"lastPairError":"alreadyGroupMember","wirelessPairState":"connectionOk"},"result":"ok"})",
       {{0x1A, 0x03}, {0x11, 0x00}}},
      {"can status",
       {{"command", "link2PairingStatus"}},
       R"({"data":{"canbusPairState":"connecting","lastPairError":"unknown"},"result":"ok"})",
       {{0x1A, 0x02}, {0x16}}},
      {"can connect default master", {{"command", "link2PairingConnect"}}, kOk, {{0x1A, 0x02}, {0x15, 0xFF}}},
      {"can connect tarvik",
       {{"command", "link2PairingConnect"}, {"forcedMasterDevice", "tarvik"}},
       kOk,
       {{0x1A, 0x02}, {0x15, 0x01}}},
      {"rj45 connect", {{"command", "link1PairingConnect"}}, kOk, {{0x1A, 0x01}, {0x12, 0x02, 0xE6, 0x00, 0xE8}}},
      {"attach colon",
       {{"command", "wirelessPairingAttachToBundle"}, {"mac", "AA:BB:CC:DD:EE:FF"}},
       kOk,
       {{0x1A, 0x03}, {0x11, 0x08, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}}},
      {"attach dash lower",
       {{"command", "wirelessPairingAttachToBundle"}, {"mac", "aa-bb-cc:dd-ee-ff"}},
       kOk,
       {{0x1A, 0x03}, {0x11, 0x08, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}}},
      {"attach short mac",
       {{"command", "wirelessPairingAttachToBundle"}, {"mac", "AA:BB:CC:DD:EE"}},
       R"({"result":"mac pattern not compatible"})",
       {}},
      {"attach missing mac", {{"command", "wirelessPairingAttachToBundle"}}, "{}", {}},
      {"create bundle",
       {{"command", "wirelessPairingCreateBundle"},
        {"deviceCount", 2},
        {"forcedMasterDevice", "none"},
        {"macList", {"01:02:03:04:05:06", "0a:0b:0c:0d:0e:0f"}}},
       kOk,
       {{0x1A, 0x03}, {0x11, 0x09, 0x02, 0xFF, 1, 2, 3, 4, 5, 6, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}}},
      {"create bundle bad list",
       {{"command", "wirelessPairingCreateBundle"}, {"deviceCount", 1}, {"forcedMasterDevice", "none"}},
       "{}",
       {}},
      {"disconnect on no route", {{"command", "disconnect"}}, kOk, {{0x1A, 0x00}}},
      {"detect", {{"command", "corvan_detect"}}, kOk, {{0x19}}},
      {"invalid", {{"command", "noSuchCommand"}}, R"({"result":"invalid command"})", {}},
      {"update status", {{"command", "linkRadioFirmwareUpdateStatus"}}, R"({"result":"ok","status":"none"})", {}},
  };
  LinkRig rig;
  // Pairing pushes stay off, so no case leaves the link paired and gates the cases after it. The
  // radio and CAN status values feed the two status replies.
  rig.emu.setPushStatusOnPair(false);
  rig.emu.setRadioStatus(2, 0x55, 7);
  rig.emu.setCanStatus(2, 3);
  for (const auto& c : cases) {
    rig.emu.clearReceived();
    EXPECT_EQ(rig.cmd(c.request), c.reply) << c.name;
    // A send without waiting may still be on its way when the reply comes.
    eventually([&] { return rig.emu.received().size() >= c.frames.size(); }, std::chrono::seconds(2));
    std::vector<Bytes> got;
    for (const auto& r : rig.emu.received()) got.push_back(r.payload);
    ASSERT_EQ(got.size(), c.frames.size()) << c.name;
    // Comparing hex text makes a mismatch print readable bytes.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(hex(got[i]), hex(c.frames[i])) << c.name << " frame " << i;
  }
}

// Both radio pairing commands read a MAC by one rule: six two-digit
// hexadecimal groups separated by ':' or '-'. Any other text is refused by
// both, and neither sends anything for it; an accepted text reaches the
// dongle as the same six bytes from both.
TEST(LinkCommands, BothRadioPairingCommandsReadAMacByOneRule) {
  // The six bytes every accepted spelling must produce in both frames.
  const Bytes bytes = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
  const std::vector<std::string> accepted = {"0A:1B:2C:3D:4E:5F", "0a:1b:2c:3d:4e:5f", "0A-1B-2C-3D-4E-5F",
                                             "0a-1B:2c-3D:4e-5F"};
  const std::vector<std::string> refused = {
      "ZZ:1B:2C:3D:4E:5F",     // not hexadecimal: read as 00 before
      "0A:1B:2C:3D:4E:5G",     "0A:1B:2C:3D:4E",        "0A:1B:2C:3D:4E:5F:60", "A:1B:2C:3D:4E:5F",
      "0A:1B:2C:3D:4E:5",      "00A:1B:2C:3D:4E:5F",    "0A:1B:2C:3D:4E:5F:",   " 0A:1B:2C:3D:4E:5F",
      "0A:1B:2C:3D:4E:5F ",    "+A:1B:2C:3D:4E:5F",     "0x:1B:2C:3D:4E:5F",    "0A 1B 2C 3D 4E 5F",
      "0A::1B:2C:3D:4E:5F",    "0A.1B.2C.3D.4E.5F",     "",
  };
  LinkRig rig;
  rig.emu.setPushStatusOnPair(false);  // the link stays unpaired: both commands stay open
  const auto create = [](const std::string& mac) {
    return nlohmann::json{{"command", "wirelessPairingCreateBundle"},
                          {"deviceCount", 1},
                          {"forcedMasterDevice", "none"},
                          {"macList", {mac}}};
  };
  const auto attach = [](const std::string& mac) {
    return nlohmann::json{{"command", "wirelessPairingAttachToBundle"}, {"mac", mac}};
  };
  for (const auto& mac : accepted) {
    rig.emu.clearReceived();
    EXPECT_EQ(rig.cmd(create(mac)), kOk) << mac;
    EXPECT_EQ(rig.cmd(attach(mac)), kOk) << mac;
    const auto created = rig.emu.receivedWith({0x11, 0x09});
    const auto attached = rig.emu.receivedWith({0x11, 0x08});
    ASSERT_EQ(created.size(), 1u) << mac;
    ASSERT_EQ(attached.size(), 1u) << mac;
    // The create frame carries 11 09, the count and the master before the MAC, so the MAC starts
    // at offset 4. The attach frame has only 11 08 in front, so its MAC starts at offset 2.
    EXPECT_EQ(hex(Bytes(created[0].begin() + 4, created[0].end())), hex(bytes)) << mac;
    EXPECT_EQ(hex(Bytes(attached[0].begin() + 2, attached[0].end())), hex(bytes)) << mac;
  }
  // A refused MAC gets "{}" from create and the pattern message from attach. Not even a route
  // select may be sent for it.
  for (const auto& mac : refused) {
    rig.emu.clearReceived();
    EXPECT_EQ(rig.cmd(create(mac)), "{}") << "create bundle with \"" << mac << "\"";
    EXPECT_EQ(rig.cmd(attach(mac)), R"({"result":"mac pattern not compatible"})") << "attach to \"" << mac << "\"";
    EXPECT_TRUE(rig.emu.received().empty()) << "\"" << mac << "\": something was sent";
  }
}

// A dongle that answers late, in order: every reply of the faulted requests
// comes `delay` after its request, longer than one wait, and is still
// expected when it comes.
LinkTimings lateDongleTimings() {
  // The horizon of four waits keeps a reply that comes one wait plus 200 ms late matched to its
  // own request, so it is not taken for the answer to the next request.
  auto t = fastTimings();
  t.lateReplyHorizon = 4 * kReplyWait;
  return t;
}

// Each fault delays, drops or shortens the replies to requests starting with the given bytes. A
// late reply arrives after the first wait has given up, well within the retry's wait. A stale
// reply must never be counted as the answer to a different request.
TEST(LinkCommands, ALateAcknowledgementIsNeverTheNextAnswer) {
  using Fault = DongleEmulator::Fault;
  using FaultKind = DongleEmulator::FaultKind;
  // After the first wait, well inside the second.
  const auto late = kReplyWait + std::chrono::milliseconds(200);
  struct Case {
    const char* name;
    nlohmann::json request;
    std::vector<Fault> faults;
    std::string reply;
  };
  const std::vector<Case> cases = {
      // The select is answered late twice; its second acknowledgement 00 00
      // comes while the CAN pairing status is awaited.
      {"can status after a late select",
       {{"command", "link2PairingStatus"}},
       {{{0x1A}, FaultKind::late, 0, -1, late}, {{0x16}, FaultKind::late, 0, -1, late}},
       R"({"data":{"canbusPairState":"connectionOk","lastPairError":"cantAppendDevice"},"result":"ok"})"},
      {"radio status after a late select",
       {{"command", "wirelessPairingStatus"}},
       {{{0x1A}, FaultKind::late, 0, -1, late}, {{0x11, 0x00}, FaultKind::late, 0, -1, late}},
       R"({"data":{"lastPairError":"alreadyGroupMember","wirelessPairState":"connectionOk"},"result":"ok"})"},
      // The scan stop is acknowledged late, the scan start never: the stop's
      // second acknowledgement must not count for the start.
      {"scan start after a late stop",
       {{"command", "wirelessPairingScanStart"}},
       {{{0x11, 0x06}, FaultKind::late, 0, -1, late}, {{0x11, 0x05}, FaultKind::lose, 0, -1, {}}},
       R"({"result":"could not get response"})"},
      // Replies too short for what they answer are no answer.
      {"short can status",
       {{"command", "link2PairingStatus"}},
       {{{0x16}, FaultKind::truncated, 0, -1, {}}},
       R"({"result":"could not get response"})"},
      {"short radio status",
       {{"command", "wirelessPairingStatus"}},
       {{{0x11, 0x00}, FaultKind::truncated, 0, -1, {}}},
       R"({"result":"could not get response"})"},
      {"short versions", {{"command", "checkLinkVersionUpdate"}}, {{{0x1C}, FaultKind::truncated, 0, -1, {}}}, "false"},
  };
  for (const auto& c : cases) {
    // A fresh rig per case keeps one case's injected faults and late replies away from the next.
    LinkRig rig(DongleEmulator::Mode::dongle, lateDongleTimings());
    rig.emu.setPushStatusOnPair(false);
    rig.emu.setRadioStatus(2, 0x55, 7);
    rig.emu.setCanStatus(3, 4);
    for (const auto& f : c.faults) rig.emu.addFault(f);
    EXPECT_EQ(rig.cmd(c.request), c.reply) << c.name;
  }
}

// All 20 entries are tarvik with device firmware 100, below the table's current STM version, and
// radio firmware 32. So each entry is offered a device update with the tarvik changelog and no
// radio update.
TEST(LinkCommands, ScanResultsAreAnnotatedAndCutSafely) {
  LinkRig rig;
  rig.emu.setPushStatusOnPair(false);
  std::vector<testsupport::RadioScanEntry> entries(20);
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].type = 1;  // tarvik
    entries[i].rssi = -60;
    entries[i].mac = {0x10, 0x20, 0x30, 0x40, 0x50, static_cast<uint8_t>(i)};
    entries[i].advertisement[0] = 0x23;  // setup 3, pairing active
    entries[i].advertisement[1] = static_cast<uint8_t>(100 << 1);  // device firmware 100
    entries[i].advertisement[2] = 32;                              // radio firmware 32
  }
  // 20 entries are 403 bytes: only the first 255 arrive, 12 whole entries.
  rig.emu.setRadioScan(entries);
  const auto radio = nlohmann::json::parse(rig.cmd("wirelessPairingScanResults"));
  EXPECT_EQ(radio["result"], "ok");
  // Entry 11, the twelfth, is the last whole entry in the 255 bytes; a partial thirteenth must be
  // dropped rather than read.
  ASSERT_EQ(radio["data"].size(), 12u);
  EXPECT_EQ(radio["data"][11]["mac"], "10:20:30:40:50:0B");
  EXPECT_EQ(radio["data"][0]["isDeviceFirmwareUpdateAvailable"], true);
  EXPECT_EQ(radio["data"][0]["deviceChangelog"],
            "Finer movement resolution and bug fixes in 360 Mode.\nTarget Mode bug fixes");
  EXPECT_EQ(radio["data"][0]["isRadioFirmwareUpdateAvailable"], false);
  EXPECT_EQ(radio["data"][0]["setup"], "panTilt");
  EXPECT_EQ(radio["data"][0]["rssi"], -60.0);

  // A count byte far above the entries sent.
  rig.emu.setCanScan({{10, 0, 60}, {1, 0, 101}}, 200);
  const auto can = nlohmann::json::parse(rig.cmd("link2PairingScanResults"));
  ASSERT_EQ(can["data"].size(), 2u);
  EXPECT_EQ(can["data"][0].dump(),
            R"({"changelog":"Bug fixes and improvements.","isDeviceFirmwareUpdateAvailable":true,"type":"gorvel"})");
  EXPECT_EQ(can["data"][1].dump(), R"({"isDeviceFirmwareUpdateAvailable":false,"type":"tarvik"})");
}

// A required main update gates every command except the local update status and status itself, and
// the gate covers even unknown commands and detect.
TEST(LinkCommands, GateOfARequiredUpdate) {
  LinkRig rig;
  rig.emu.setVersions(0, 3, 0, 0);
  ASSERT_EQ(rig.cmd("checkLinkVersionUpdate"), "true");
  const std::string gate = R"({"result":"firmwareUpdateRequired"})";
  for (const char* name : {"disconnect", "corvan_detect", "wirelessPairingScanStart", "noSuchCommand"}) {
    EXPECT_EQ(rig.cmd(name), gate) << name;
  }
  EXPECT_EQ(rig.cmd("linkRadioFirmwareUpdateStatus"), R"({"result":"ok","status":"none"})");
  EXPECT_NE(rig.cmd("status"), gate);
}

// A paired link refuses the radio-chip commands and unknown ones, but not
// the dongle's own; a required update answers before the pairing does.
TEST(LinkCommands, GatesOfAPairedLink) {
  // The rig starts unopened so pairing pushes can be disabled first. The link then pairs only when
  // the test pushes a radio-route status.
  LinkRig rig(DongleEmulator::Mode::dongle, fastTimings(), nullptr, false);
  rig.emu.setPushStatusOnPair(false);
  rig.open();
  rig.emu.setPairedRoute(EmulatedRoute::radio);
  rig.emu.pushStatus();
  ASSERT_TRUE(eventually([&] { return rig.pairedTrue.load() == 1; }));
  const char* const gated[] = {"wirelessPairingScanStart", "wirelessPairingStatus", "link2PairingConnect",
                               "link1PairingConnect",      "link2PairingScanResults", "noSuchCommand"};
  // Paired, the radio-chip commands and unknown names get the already-paired reply, while update
  // status and detect still run.
  for (const char* name : gated) EXPECT_EQ(rig.cmd(name), kAlreadyPaired) << name;
  EXPECT_EQ(rig.cmd("linkRadioFirmwareUpdateStatus"), R"({"result":"ok","status":"none"})");
  EXPECT_EQ(rig.cmd("corvan_detect"), kOk);

  rig.emu.setVersions(0, 3, 0, 0);
  ASSERT_EQ(rig.cmd("checkLinkVersionUpdate"), "true");
  ASSERT_TRUE(rig.handler->isPairingDone());
  // Once an update is required, its gate answers before the pairing gate, and this time detect is
  // refused too. No 11 frame reaches the radio chip at any point.
  for (const char* name : gated) EXPECT_EQ(rig.cmd(name), R"({"result":"firmwareUpdateRequired"})") << name;
  EXPECT_EQ(rig.cmd("corvan_detect"), R"({"result":"firmwareUpdateRequired"})");
  EXPECT_EQ(rig.emu.countWith({0x11}), 0u) << "no gated command reached the radio chip";
}

// ---- Pairing ----

TEST(LinkPairing, AllThreeRoutesAndTheBundlePush) {
  // For each route, the pairing command is followed by a status, which pairs the link and sets its
  // connection type.
  struct Case {
    const char* name;
    nlohmann::json request;
    const char* connection;
    EmulatedRoute route;
  };
  const std::vector<Case> cases = {
      {"radio",
       {{"command", "wirelessPairingCreateBundle"},
        {"deviceCount", 1},
        {"forcedMasterDevice", "none"},
        {"macList", {"01:02:03:04:05:06"}}},
       "wireless",
       EmulatedRoute::radio},
      {"can", {{"command", "link2PairingConnect"}}, "canbus", EmulatedRoute::canbus},
      {"rj45", {{"command", "link1PairingConnect"}}, "rj45", EmulatedRoute::rj45},
  };
  for (const auto& c : cases) {
    LinkRig rig(DongleEmulator::Mode::dongle, fastTimings(), nullptr, false);
    auto context = MessageQueueController::getInstance().getSocketContext();
    zmq::socket_t bundle(*context, zmq::socket_type::pull);
    // The pull socket for the bundle's update status is bound before the handler opens, so the
    // first forwarded status is caught.
    bundle.bind("inproc://v1/bundle/" + rig.id + "/update_status");
    rig.open();
    ASSERT_EQ(rig.cmd("checkLinkVersionUpdate"), "true") << c.name;
    EXPECT_EQ(rig.cmd(c.request), kOk) << c.name;
    ASSERT_TRUE(eventually([&] { return rig.pairedTrue.load() == 1; })) << c.name;
    const auto s = rig.statusJson();
    EXPECT_EQ(s["isPairingDone"], true) << c.name;
    EXPECT_EQ(s["linkConnectionType"], c.connection) << c.name;
    zmq::pollitem_t item{bundle.handle(), 0, ZMQ_POLLIN, 0};
    ASSERT_EQ(zmq::poll(&item, 1, std::chrono::milliseconds(2000)), 1) << c.name;
    zmq::message_t m;
    ASSERT_TRUE(bundle.recv(m, zmq::recv_flags::dontwait));
    // The forwarded status is 79 bytes long and starts with 18.
    ASSERT_EQ(m.size(), 79u) << c.name;
    EXPECT_EQ(static_cast<const uint8_t*>(m.data())[0], 0x18) << c.name;
    // A second status forwards again but pairs no more.
    rig.emu.pushStatus();
    ASSERT_EQ(zmq::poll(&item, 1, std::chrono::milliseconds(2000)), 1) << c.name;
    EXPECT_EQ(rig.pairedTrue.load(), 1) << c.name;
    // Paired: link commands are ignored, "disconnect" still works.
    EXPECT_EQ(rig.cmd("wirelessPairingScanStart"), kAlreadyPaired) << c.name;
    EXPECT_EQ(rig.cmd("noSuchCommand"), kAlreadyPaired) << c.name;
    rig.emu.clearReceived();
    // Disconnect on a paired link unpairs it once and resets the connection type. The radio route
    // also gets a teardown 11 0C, and every route gets exactly one select 00.
    EXPECT_EQ(rig.cmd("disconnect"), kOk) << c.name;
    EXPECT_EQ(rig.pairedFalse.load(), 1) << c.name;
    EXPECT_EQ(rig.statusJson()["linkConnectionType"], "none") << c.name;
    if (std::string(c.name) == "radio") {
      EXPECT_EQ(rig.emu.countWith({0x11, 0x0C}), 1u);
    }
    EXPECT_EQ(rig.emu.countWith({0x1A, 0x00}), 1u) << c.name;
    // After "disconnect" statuses do not pair until a pairing command works.
    rig.emu.setPairedRoute(c.route);
    rig.emu.pushStatus();
    ASSERT_EQ(zmq::poll(&item, 1, std::chrono::milliseconds(2000)), 1) << c.name;
    EXPECT_EQ(rig.pairedTrue.load(), 1) << c.name;
    rig.handler.reset();
  }
}

// The pairing callback blocks until the radio teardown 11 0C arrives, for at most 300 ms, so
// "disconnect" runs while pairing is still in progress. Over three rounds, the owner must hear
// "unpaired" last, and both the handler and its snapshot must end unpaired.
TEST(LinkPairing, AStatusDuringDisconnectNeverLeavesTheOwnerPaired) {
  for (int round = 0; round < 3; ++round) {
    LinkRig rig(DongleEmulator::Mode::dongle, fastTimings(), nullptr, false);
    rig.emu.setPushStatusOnPair(false);
    std::atomic<bool> pairing{false};
    rig.onPairing = [&](bool paired) {
      if (!paired) return;
      pairing = true;
      // Keep the pairing step open until "disconnect" has torn the radio
      // route down, or for a while when "disconnect" waits for this step.
      rig.emu.waitFor({0x11, 0x0C}, 1, std::chrono::milliseconds(300));
    };
    rig.open();
    rig.emu.setPairedRoute(EmulatedRoute::radio);
    rig.emu.pushStatus();
    ASSERT_TRUE(eventually([&] { return pairing.load(); })) << round;
    EXPECT_EQ(rig.cmd("disconnect"), R"({"result":"ok"})") << round;
    ASSERT_TRUE(eventually([&] { return rig.pairedTrue.load() == 1 && rig.pairedFalse.load() == 1; })) << round;
    EXPECT_FALSE(rig.lastPaired.load()) << "the owner heard \"paired\" last, round " << round;
    EXPECT_FALSE(rig.handler->isPairingDone()) << round;
    EXPECT_FALSE(rig.handler->linkSnapshot().isPairingDone) << round;
  }
}

// An rj45 status that arrives before any version check must not pair. The later check is an
// exchange that happens after the status has been processed.
TEST(LinkPairing, Rj45StatusBeforeTheVersionCheckDoesNotPair) {
  LinkRig rig;
  EXPECT_EQ(rig.cmd("link1PairingConnect"), kOk);
  ASSERT_TRUE(rig.emu.waitFor({0x12}, 1, std::chrono::seconds(2)));
  rig.emu.pushStatus();
  EXPECT_EQ(rig.cmd("checkLinkVersionUpdate"), "true");  // an exchange after the status
  EXPECT_EQ(rig.pairedTrue.load(), 0);
  EXPECT_EQ(rig.statusJson()["isPairingDone"], false);
}

// statusUpdate sends the stop-motion request 02 E6 00 E8, and the link pairs from the first
// status. The connection type stays "none". After disconnect, the next status pairs again, giving
// a second pairing call.
TEST(LinkPairing, StopMotionPairsFromItsFirstStatusEvenAfterDisconnect) {
  LinkRig rig(DongleEmulator::Mode::stopMotion);
  EXPECT_EQ(rig.cmd("statusUpdate"), kOk);
  ASSERT_TRUE(eventually([&] { return rig.pairedTrue.load() == 1; }));
  EXPECT_EQ(rig.emu.received().front().payload, Bytes({0x02, 0xE6, 0x00, 0xE8}));
  EXPECT_EQ(rig.cmd("checkLinkVersionUpdate"), "true");
  EXPECT_EQ(rig.statusJson()["linkConnectionType"], "none");
  EXPECT_EQ(rig.cmd("disconnect"), kOk);
  EXPECT_EQ(rig.pairedFalse.load(), 1);
  rig.emu.pushStatus();
  EXPECT_TRUE(eventually([&] { return rig.pairedTrue.load() == 2; }));
}

// Even with a 10 ms pause, the stop-motion status poll sends its request only once, and the link
// pairs from that single reply.
TEST(LinkPairing, StopMotionStatusPollAsksOnce) {
  auto t = fastTimings();
  t.versionCheckPause = std::chrono::milliseconds(10);
  LinkRig rig(DongleEmulator::Mode::stopMotion, t);
  ASSERT_TRUE(eventually([&] { return rig.pairedTrue.load() == 1; }));
  EXPECT_EQ(rig.emu.countWith({0x02, 0xE6, 0x00, 0xE8}), 1u);
}

}  // namespace
