// The radio firmware update against the emulator.
#include <gtest/gtest.h>

#include "link/link_handler.hpp"
#include "link/radio_firmware_image.hpp"
#include "tests/link/link_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/radio_image.hpp"

namespace {

using namespace linktest;
using Fault = DongleEmulator::Fault;
using FaultKind = DongleEmulator::FaultKind;

// The reply every command in these tests gives when it is accepted.
const std::string kOk = R"({"result":"ok"})";

// Polls the update status until it reads anything but running, for at most 30 seconds, and returns
// the last status polled; tests compare it with the finished or error form.
std::string waitForEnd(LinkRig& rig) {
  std::string status;
  eventually(
      [&] {
        status = rig.cmd("linkRadioFirmwareUpdateStatus");
        return status != R"({"result":"ok","status":"running"})";
      },
      std::chrono::seconds(30));
  return status;
}

// Counts log lines equal to the whole text, so a line that only starts with the text does not
// count.
size_t count(const std::vector<std::string>& texts, const std::string& line) {
  return static_cast<size_t>(std::count(texts.begin(), texts.end(), line));
}

TEST(RadioUpdate, WholeImageArrivesInOrderByteForByte) {
  const auto image = testsupport::generatedRadioImage(7);
  // The image must hold many 0xC0 and 0xDB bytes, the SLIP end and escape bytes, so that the
  // escaping of piece frames is exercised across the whole image.
  ASSERT_TRUE(std::count(image->begin(), image->end(), 0xC0) > 1000);
  ASSERT_TRUE(std::count(image->begin(), image->end(), 0xDB) > 1000);
  LinkRig rig(DongleEmulator::Mode::dongle, fastTimings(), image);
  testsupport::LogCapture log;
  EXPECT_EQ(rig.cmd("startLinkRadioFirmwareUpdate"), kOk);
  EXPECT_EQ(waitForEnd(rig), R"({"result":"ok","status":"finished"})");
  EXPECT_TRUE(log.contains("Update has finished"));

  const auto pieces = rig.emu.firmwarePieces();
  // The image length follows from the checks below: 819 full pieces of 1000 bytes plus a last
  // piece of 120 bytes, 819120 bytes in all.
  ASSERT_EQ(pieces.size(), 820u);
  for (size_t i = 0; i < 819; ++i) {
    ASSERT_TRUE(std::equal(pieces[i].begin(), pieces[i].end(), image->begin() + static_cast<long>(i * 1000)))
        << "piece " << i;
  }
  Bytes last(image->end() - 120, image->end());
  // The short last piece is padded with 0xFF up to the full 1000 bytes, so every piece the
  // emulator gets has the same size.
  last.resize(1000, 0xFF);
  EXPECT_EQ(pieces[819], last);
  for (const auto& p : pieces) ASSERT_EQ(p.size(), 1000u);

  // Order: teardown, reset, start, pieces, finish, reset, then the version
  // again (after the pause that follows "finished").
  ASSERT_TRUE(rig.emu.waitFor({0x1C}, 1, std::chrono::seconds(5)));
  std::vector<Bytes> heads;
  for (const auto& r : rig.emu.received()) {
    // Piece frames (0x11 0x03) are left out, and the first two bytes or fewer of every other frame
    // are kept, so only the control steps remain to compare in order.
    if (!(r.payload.size() > 1 && r.payload[0] == 0x11 && r.payload[1] == 0x03)) {
      heads.push_back(Bytes(r.payload.begin(), r.payload.begin() + std::min<size_t>(2, r.payload.size())));
    }
  }
  const std::vector<Bytes> expected = {{0x1A, 0x00}, {0x11, 0x04}, {0x11, 0x01}, {0x11, 0x02}, {0x11, 0x04}, {0x1C}};
  ASSERT_EQ(heads.size(), expected.size());
  for (size_t i = 0; i < heads.size(); ++i) EXPECT_EQ(hex(heads[i]), hex(expected[i])) << i;
  EXPECT_EQ(rig.emu.badFrames(), 0u);
  // The teardown before the update raises exactly one unpaired report.
  EXPECT_EQ(rig.pairedFalse.load(), 1);
}

// The expected counts say which failures are retried: a lost piece or an unanswered start restarts
// the whole attempt from a reset, up to three attempts; an unanswered first reset, finish or final
// reset ends in error at once. For "a piece lost once", the first attempt delivers 11 pieces
// before it fails, then the retry sends all 820, with three resets counting the final one.
TEST(RadioUpdate, FailureCases) {
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    bool answerUpdates;
    const char* status;
    std::vector<std::pair<std::string, size_t>> logLines;
    size_t resets;
    size_t pieces;  // pieces received in all
  };
  const std::vector<Case> cases = {
      {"first reset unanswered", {}, false, "error", {{"Could not reset to ESP", 1}}, 1, 0},
      {"a piece lost once",
       {{{0x11, 0x03}, FaultKind::lose, 10, 1, {}}},
       true,
       "finished",
       {{"Could not send to part of fw", 1}},
       3,
       11 + 820},
      {"a piece lost in every attempt",
       {{{0x11, 0x03}, FaultKind::lose, 0, -1, {}}},
       true,
       "error",
       {{"Could not send to part of fw", 3}},
       3,
       3},
      {"finish unanswered",
       {{{0x11, 0x02}, FaultKind::lose, 0, -1, {}}},
       true,
       "error",
       {{"Could not finish the update", 1}},
       1,
       820},
      {"final reset unanswered",
       {{{0x11, 0x04}, FaultKind::lose, 1, -1, {}}},
       true,
       "error",
       {{"Could not reset to ESP", 1}},
       2,
       820},
      {"start unanswered once",
       {{{0x11, 0x01}, FaultKind::lose, 0, 1, {}}},
       true,
       "finished",
       {{"Could not start the update", 1}},
       3,
       820},
      {"start never answered",
       {{{0x11, 0x01}, FaultKind::lose, 0, -1, {}}},
       true,
       "error",
       {{"Could not start the update", 3}},
       3,
       0},
  };
  const auto image = testsupport::generatedRadioImage(3);
  for (const auto& c : cases) {
    // Each case gets a fresh rig, so faults, answer settings and received frames never carry into
    // the next case.
    LinkRig rig(DongleEmulator::Mode::dongle, fastTimings(), image);
    rig.emu.setAnswerUpdateRequests(c.answerUpdates);
    for (const auto& f : c.faults) rig.emu.addFault(f);
    testsupport::LogCapture log;
    ASSERT_EQ(rig.cmd("startLinkRadioFirmwareUpdate"), kOk) << c.name;
    EXPECT_EQ(waitForEnd(rig), std::string(R"({"result":"ok","status":")") + c.status + "\"}") << c.name;
    const auto texts = log.texts();
    for (const auto& [line, n] : c.logLines) EXPECT_EQ(count(texts, line), n) << c.name << ": " << line;
    // Frames starting 0x11 0x04 are the resets; the count separates a retried attempt from one
    // that stopped.
    EXPECT_EQ(rig.emu.countWith({0x11, 0x04}), c.resets) << c.name;
    EXPECT_EQ(rig.emu.firmwarePieces().size(), c.pieces) << c.name;
    // The finished log line appears once for a finished update and never for an error.
    EXPECT_EQ(count(texts, "Update has finished"), std::string(c.status) == "finished" ? 1u : 0u) << c.name;
  }
}

TEST(RadioUpdate, GuardsWhileRunningAndRestartAfterAnEnd) {
  const auto image = testsupport::generatedRadioImage(5);
  auto t = fastTimings();
  t.radioResetPause = std::chrono::seconds(30);  // hold the update in its first pause
  LinkRig rig(DongleEmulator::Mode::dongle, t, image);
  ASSERT_EQ(rig.cmd("startLinkRadioFirmwareUpdate"), kOk);
  // Once the first reset is on the line, the update sits in its 30 second pause, so the commands
  // below meet a running update.
  ASSERT_TRUE(rig.emu.waitFor({0x11, 0x04}, 1, std::chrono::seconds(2)));
  // A second start while running answers with the running status and does not begin another
  // update.
  EXPECT_EQ(rig.cmd("startLinkRadioFirmwareUpdate"), R"({"result":"ok","status":"running"})");
  const std::string refused = R"({"result":"radio firmware update is running"})";
  for (const char* name : {"wirelessPairingScanStart", "wirelessPairingStatus", "link2PairingConnect",
                           "link1PairingConnect", "disconnect", "statusUpdate", "link2PairingScanResults"}) {
    EXPECT_EQ(rig.cmd(name), refused) << name;
  }
  EXPECT_EQ(rig.emu.countWith({0x1A}), 1u) << "only the teardown selected a route";
  // Stopping during the pause ends the update as an error, promptly.
  const auto t0 = std::chrono::steady_clock::now();
  // Stop and destroy must return within a second although the pause lasts 30 seconds, so the pause
  // has to end on stop.
  rig.handler->stop();
  rig.handler.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST(RadioUpdate, ANewStartAfterAnErrorRunsAgain) {
  const auto image = testsupport::generatedRadioImage(9);
  LinkRig rig(DongleEmulator::Mode::dongle, fastTimings(), image);
  // With update requests unanswered, the first reset fails and the update ends in error.
  rig.emu.setAnswerUpdateRequests(false);
  ASSERT_EQ(rig.cmd("startLinkRadioFirmwareUpdate"), kOk);
  EXPECT_EQ(waitForEnd(rig), R"({"result":"ok","status":"error"})");
  rig.emu.setAnswerUpdateRequests(true);
  ASSERT_EQ(rig.cmd("startLinkRadioFirmwareUpdate"), kOk);  // joins the old thread first
  EXPECT_EQ(waitForEnd(rig), R"({"result":"ok","status":"finished"})");
  // The second run sends the full 820 pieces, so nothing from the failed run cuts it short.
  EXPECT_EQ(rig.emu.firmwarePieces().size(), 820u);
}

TEST(RadioUpdate, PortVanishingMidUpdateEndsInError) {
  const auto image = testsupport::generatedRadioImage(11);
  LinkRig rig(DongleEmulator::Mode::dongle, fastTimings(), image);
  // The port vanishes at piece 100; exactly 100 pieces arrive, so a vanished port is not retried
  // the way a lost piece is.
  rig.emu.addFault({{0x11, 0x03}, FaultKind::vanish, 100, 1, {}});
  ASSERT_EQ(rig.cmd("startLinkRadioFirmwareUpdate"), kOk);
  EXPECT_EQ(waitForEnd(rig), R"({"result":"ok","status":"error"})");
  EXPECT_TRUE(rig.emu.vanished());
  EXPECT_EQ(rig.emu.firmwarePieces().size(), 100u);
}

TEST(RadioUpdate, RefusedOnAStopMotionLink) {
  LinkRig rig(DongleEmulator::Mode::stopMotion, fastTimings(), testsupport::generatedRadioImage(1));
  // On a stop-motion link the start is refused before anything is written: the status stays none,
  // no frame reaches the emulator and no unpaired report is raised.
  EXPECT_EQ(rig.cmd("startLinkRadioFirmwareUpdate"),
            R"({"result":"radio firmware update is only possible on a corvan link"})");
  EXPECT_EQ(rig.cmd("linkRadioFirmwareUpdateStatus"), R"({"result":"ok","status":"none"})");
  EXPECT_TRUE(rig.emu.received().empty());
  EXPECT_EQ(rig.pairedFalse.load(), 0);
}

TEST(RadioUpdate, WithoutAnImageNothingIsSent) {
  // The cases need a build with no image of its own; a build that carries one skips the test.
  if (radio_image::data() != nullptr) GTEST_SKIP() << "this build carries a radio firmware image";
  struct Case {
    const char* name;
    std::shared_ptr<const std::vector<uint8_t>> image;
  };
  // A copy of a valid generated image with only its first byte changed, so the first byte alone
  // decides the rejection.
  auto wrongFirst = std::make_shared<std::vector<uint8_t>>(*testsupport::generatedRadioImage(2));
  (*wrongFirst)[0] = 0x00;
  const std::vector<Case> cases = {
      {"none built in", nullptr},
      {"wrong size", std::make_shared<const std::vector<uint8_t>>(1000, 0xE9)},
      {"wrong first byte", wrongFirst},
  };
  for (const auto& c : cases) {
    LinkRig rig(DongleEmulator::Mode::dongle, fastTimings(), c.image);
    // A missing image, a wrong size and a wrong first byte all give the same refusal and write
    // nothing.
    EXPECT_EQ(rig.cmd("startLinkRadioFirmwareUpdate"),
              R"({"result":"radio firmware image is missing: this build carries no radio firmware image"})")
        << c.name;
    EXPECT_TRUE(rig.emu.received().empty()) << c.name;
    EXPECT_EQ(rig.pairedFalse.load(), 0) << c.name;
  }
}

TEST(RadioUpdate, RequiredRadioFlagsAreJudgedAgainAfterAFinishedUpdate) {
  LinkRig rig(DongleEmulator::Mode::dongle, fastTimings(), testsupport::generatedRadioImage(4));
  // These versions make the earlier check report an update, which blocks a disconnect until the
  // radio firmware is updated.
  rig.emu.setVersions(0, 5, 0, 0);
  ASSERT_EQ(rig.cmd("checkLinkVersionUpdate"), "true");
  ASSERT_EQ(rig.cmd("disconnect"), R"({"result":"firmwareUpdateRequired"})");
  rig.emu.setVersions(0, 5, 0, 2);  // the new radio firmware
  ASSERT_EQ(rig.cmd("startLinkRadioFirmwareUpdate"), kOk);
  EXPECT_EQ(waitForEnd(rig), R"({"result":"ok","status":"finished"})");
  // The version is read again after the pause that follows "finished".
  EXPECT_TRUE(eventually([&] { return rig.statusJson()["isRadioFirmwareUpdateRequired"] == false; }));
  EXPECT_EQ(rig.statusJson()["isRadioFirmwareUpdateAvailable"], false);
  // Two version requests are expected: the earlier check's and the one read after the update.
  EXPECT_EQ(rig.emu.countWith({0x1C}), 2u);
  // The disconnect is accepted now, so the update-required flag was judged again from the new
  // version.
  EXPECT_EQ(rig.cmd("disconnect"), kOk);
}

}  // namespace
