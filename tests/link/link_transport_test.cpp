// Send-and-wait against the emulator: each form, the faults of the line,
// two threads at once, a vanishing port, stop.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <future>
#include <thread>

#include "link/link_handler.hpp"
#include "link/link_transport.hpp"
#include "tests/link/link_fixture.hpp"
#include "tests/support/hung_up_port.hpp"
#include "protocol/device_status.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace linktest;
using testsupport::EmulatedRoute;
using Fault = DongleEmulator::Fault;
using FaultKind = DongleEmulator::FaultKind;

proto::SlipFrame versionRequest() {
  proto::SlipFrame f;
  libBelvantorApi_versionGet(&f);
  return f;
}

const std::vector<uint8_t> kVersionPrefix = {0x00, 0x03};

// Pairs the rig over the given route without the link commands.
void pairOver(LinkRig& rig, EmulatedRoute route) {
  ASSERT_EQ(rig.cmd("checkLinkVersionUpdate"), "true");  // the cable route pairs only after it
  rig.emu.setPairedRoute(route);
  rig.emu.pushStatus();
  ASSERT_TRUE(eventually([&] { return rig.pairedTrue.load() == 1; }));
}

TEST(LinkTransport, DongleRequestFaultsOfTheLine) {
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    DongleEmulator::Delivery delivery;
    bool answered;
    int timeoutLines;  // "retrying" lines before the answer
  };
  const std::vector<Case> cases = {
      {"prompt", std::nullopt, DongleEmulator::Delivery::whole, true, 0},
      {"first lost", Fault{{0x1C}, FaultKind::lose, 0, 1, {}}, DongleEmulator::Delivery::whole, true, 1},
      {"two lost", Fault{{0x1C}, FaultKind::lose, 0, 2, {}}, DongleEmulator::Delivery::whole, true, 2},
      {"all lost", Fault{{0x1C}, FaultKind::lose, 0, -1, {}}, DongleEmulator::Delivery::whole, false, 3},
      {"first corrupt", Fault{{0x1C}, FaultKind::corrupt, 0, 1, {}}, DongleEmulator::Delivery::whole, true, 1},
      {"late within the wait", Fault{{0x1C}, FaultKind::late, 0, 1, std::chrono::milliseconds(10)},
       DongleEmulator::Delivery::whole, true, 0},
      {"duplicate", Fault{{0x1C}, FaultKind::duplicate, 0, 1, {}}, DongleEmulator::Delivery::whole, true, 0},
      {"split bytes", std::nullopt, DongleEmulator::Delivery::split, true, 0},
      {"merged frames", std::nullopt, DongleEmulator::Delivery::merged, true, 0},
  };
  for (const auto& c : cases) {
    // A fresh link per case: a lost reply is still owed for a while, and
    // costs the next exchange of its kind an attempt.
    LinkRig rig;
    rig.emu.setVersions(1, 6, 2, 7);
    rig.emu.setDelivery(c.delivery);
    if (c.fault) rig.emu.addFault(*c.fault);
    testsupport::LogCapture log;
    const auto reply = rig.handler->sendPacketWait(versionRequest(), kVersionPrefix);
    ASSERT_EQ(reply.has_value(), c.answered) << c.name;
    int retries = 0;
    for (const auto& t : log.texts()) retries += t.rfind("Command response time out,  retrying : ", 0) == 0;
    EXPECT_EQ(retries, c.timeoutLines) << c.name;
    if (reply) {
      EXPECT_EQ(reply->data.size(), LinkHandler::kReplyBufferSize) << c.name;
      EXPECT_EQ(reply->length, 6u) << c.name;
      EXPECT_EQ(Bytes(reply->data.begin(), reply->data.begin() + 6), Bytes({0x00, 0x03, 1, 6, 2, 7})) << c.name;
      EXPECT_TRUE(log.contains("Response received.")) << c.name;
    }
    // Whatever is left over must not answer the next exchange of another kind.
    proto::SlipFrame status;
    libBelvantorApi_radioStatusGet(&status);
    const auto next = rig.handler->sendPacketWait(status, {0x01, 0x00});
    ASSERT_TRUE(next.has_value()) << c.name;
    EXPECT_EQ(next->data[0], 0x01) << c.name;
    EXPECT_EQ(rig.emu.badFrames(), 0u) << c.name << ": the handler wrote a frame the emulator could not read";
  }
}

TEST(LinkTransport, MergedDeliveryLogsTheUnsolicitedFrame) {
  LinkRig rig;
  rig.emu.setDelivery(DongleEmulator::Delivery::merged);
  testsupport::LogCapture log;
  ASSERT_TRUE(rig.handler->sendPacketWait(versionRequest(), kVersionPrefix).has_value());
  EXPECT_TRUE(log.waitFor("Unknown packet type.", std::chrono::seconds(2)));
}

TEST(LinkTransport, TypedWaitOnEachRoute) {
  struct Case {
    const char* name;
    EmulatedRoute route;
    Bytes wrappedPrefix;  // what the emulator must receive
  };
  const std::vector<Case> cases = {
      {"radio", EmulatedRoute::radio, {0x11, 0x0A, 0x04, 0x02, 0xB3, 0x00, 0xB5}},
      {"can", EmulatedRoute::canbus, {0x18, 0x02, 0xB3, 0x00, 0xB5}},
      {"rj45", EmulatedRoute::rj45, {0x12, 0x02, 0xB3, 0x00, 0xB5}},
  };
  for (const auto& c : cases) {
    LinkRig rig;
    rig.emu.setCanNode(0x21);
    rig.emu.setLimits(3, 0x01, 0, {1});
    pairOver(rig, c.route);
    rig.emu.clearReceived();
    const auto reply = rig.handler->sendPacketWait(simplePacket(0xB3), 0x1A, 0x21);
    ASSERT_TRUE(reply.has_value()) << c.name;
    EXPECT_EQ(reply->data[0], 0x1A) << c.name;
    EXPECT_EQ(reply->data[1], 3) << c.name;
    EXPECT_EQ(reply->length, 7u) << c.name;
    ASSERT_EQ(rig.emu.received().size(), 1u) << c.name;
    EXPECT_EQ(hex(rig.emu.received()[0].payload), hex(c.wrappedPrefix)) << c.name;
  }
}

TEST(LinkTransport, TypedWaitOverCanIgnoresAnotherNode) {
  LinkRig rig;
  rig.emu.setCanNode(0x21);
  pairOver(rig, EmulatedRoute::canbus);
  rig.emu.addFault({{0x18}, FaultKind::wrongNode, 0, -1, {}});
  rig.emu.clearReceived();
  EXPECT_FALSE(rig.handler->sendPacketWait(simplePacket(0xB3), 0x1A, 0x21).has_value());
  EXPECT_EQ(rig.emu.countWith({0x18}), 3u);
  rig.emu.clearFaults();
  EXPECT_TRUE(rig.handler->sendPacketWait(simplePacket(0xB3), 0x1A, 0x21).has_value());
}

TEST(LinkTransport, TypedWaitOnNoRouteWritesUnwrappedWithoutWaiting) {
  LinkRig rig;
  testsupport::LogCapture log;
  EXPECT_FALSE(rig.handler->sendPacketWait(simplePacket(0xB3), 0x1A, 0x21).has_value());
  int retries = 0;
  for (const auto& t : log.texts()) retries += t.rfind("Command response time out", 0) == 0;
  EXPECT_EQ(retries, 3);
}

TEST(LinkTransport, AnyAnswerTakesTheAcknowledgement) {
  LinkRig rig;
  pairOver(rig, EmulatedRoute::radio);
  // Command 0x70 has no reply of its own: the devices answer with a new
  // status counter, which the dispatcher turns into {"result":"ok"}.
  const auto reply = rig.handler->sendPacketWait(simplePacket(0x70));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(std::string(reply->data.begin(), reply->data.begin() + reply->length), R"({"result":"ok"})");
}

TEST(LinkTransport, AStatusRequestIsAnsweredByTheStatus) {
  LinkRig rig;
  pairOver(rig, EmulatedRoute::radio);
  rig.emu.clearReceived();
  // The status comes with the counter it had: it acknowledges no command,
  // yet it is the answer.
  EXPECT_TRUE(rig.handler->sendPacketWait(libBelvantorApi_statusRequest()).has_value());
  EXPECT_EQ(rig.emu.countWith({0x11, 0x0A, 0x04, 0x02, 0xE6}), 1u) << "a copy written after the status came";
}

// The status that pairs the link came before the command was written, so it
// answers no command, even when the command is written while the reader is
// still busy with that status (here: held in the pairing callback until the
// command is on the line). Its acknowledgement is lost.
TEST(LinkTransport, AStatusHeardBeforeTheWriteAcknowledgesNoCommand) {
  LinkRig rig(DongleEmulator::Mode::dongle, fastTimings(), nullptr, false);
  const Bytes command = {0x11, 0x0A, 0x04, 0x02, 0x70};
  std::promise<void> pairing;
  rig.onPairing = [&](bool paired) {
    if (!paired) return;
    pairing.set_value();
    rig.emu.waitFor(command, 1, std::chrono::seconds(10));
  };
  rig.open();
  ASSERT_EQ(rig.cmd("checkLinkVersionUpdate"), "true");
  rig.emu.setPairedRoute(EmulatedRoute::radio);
  rig.emu.addFault({command, FaultKind::lose, 0, -1, {}});
  proto::SlipFrame frame;
  ASSERT_EQ(libBelvantorApi_radioTransferData(&frame, simplePacket(0x70)), 0);
  rig.emu.pushStatus();
  ASSERT_EQ(pairing.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(rig.handler->sendPacketWait(frame).has_value()) << "the pairing status answered the command";
  EXPECT_EQ(rig.emu.countWith(command), 3u);
}

// A port that hears every write and answers through `onWrite`.
class ScriptedPort : public SerialPort {
 public:
  std::function<void(const Bytes&)> onWrite;
  std::vector<Bytes> written;

  int read(uint8_t*, size_t, std::chrono::milliseconds) override { return 0; }
  int descriptor() const override { return -1; }
  int write(const uint8_t* data, size_t size, std::chrono::milliseconds) override {
    written.emplace_back(data, data + size);
    if (onWrite) onWrite(written.back());
    return static_cast<int>(size);
  }
  void setBaudrate(uint32_t) override {}
  void flush() override {}
  void discardOutput() override {}
  void close() override {}
};

// The acknowledgement of a command that failed on a silent line comes while
// the next command starts: pushed into the channel just after the channel
// was emptied, and counted as heard just before the line is judged. The line
// has spoken, yet that acknowledgement is no answer to the command written
// because it did. The transport is driven here as the serial reader drives
// it: the answer into the channel first, then `heard`.
TEST(LinkTransport, AnAnswerCountedAfterTheChannelWasEmptiedIsNoAnswerToTheNextWrite) {
  zmq::context_t context;
  zmq::socket_t responses(context, zmq::socket_type::pull);
  zmq::socket_t reader(context, zmq::socket_type::push);
  responses.bind("inproc://transport-test");
  reader.connect("inproc://transport-test");
  bus::StopSignal stop;
  ScriptedPort port;
  LinkTransport transport(port, responses, stop,
                          {std::chrono::milliseconds(100), std::chrono::milliseconds(400), std::chrono::minutes(1)},
                          {{0x1C}, {{0x00, 0x03}, 0, 0}}, "scripted");
  const auto readerHears = [&](const std::string& answer) {
    reader.send(zmq::buffer(answer));
    transport.heard();
  };
  const Bytes first = {0x70};
  const Bytes second = {0x71};
  LinkTransport::Exchange x;
  x.expect = ExpectedReply{};
  x.heldWhileSilent = true;
  x.data = first.data();
  x.size = first.size();
  ASSERT_FALSE(transport.exchange(x).has_value());  // the line is silent now

  testsupport::LogCapture log;
  bool steppedIn = false;
  log.onLine("Socket flushed.", [&] {
    if (steppedIn) return;
    steppedIn = true;
    readerHears("acknowledges the first");
  });
  port.onWrite = [&](const Bytes& bytes) {
    if (bytes == second) readerHears("acknowledges the second");
  };
  x.data = second.data();
  x.size = second.size();
  const auto reply = transport.exchange(x);
  ASSERT_TRUE(steppedIn);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(std::string(reply->data.begin(), reply->data.begin() + static_cast<std::ptrdiff_t>(reply->length)),
            "acknowledges the second");
  EXPECT_EQ(std::count(port.written.begin(), port.written.end(), second), 1);
}

// A dongle slower than the reply wait, answering in order: a command gets a
// copy, and the copy's acknowledgement, coming after the command's, is no
// answer to the next command.
TEST(LinkTransport, TheCopyOfALateCommandDoesNotAnswerTheNextOne) {
  auto t = fastTimings();
  // One wait ends before the acknowledgement comes, so one copy goes out;
  // the line is asked in between, and its answer has 200 ms to come before
  // the command's own acknowledgement, on a loaded machine too.
  t.responseWait = std::chrono::milliseconds(400);
  LinkRig rig(DongleEmulator::Mode::dongle, t);
  pairOver(rig, EmulatedRoute::radio);
  const auto late = std::chrono::milliseconds(600);
  rig.emu.addFault({{0x11, 0x0A}, FaultKind::late, 0, -1, late});
  rig.emu.clearReceived();
  const Bytes second = {0x11, 0x0A, 0x04, 0x02, 0x71};
  ASSERT_TRUE(rig.handler->sendPacketWait(simplePacket(0x70)).has_value());
  ASSERT_GE(rig.emu.countWith({0x11, 0x0A, 0x04, 0x02, 0x70}), 2u) << "the late command got no copy";
  ASSERT_TRUE(rig.handler->sendPacketWait(simplePacket(0x71)).has_value());
  const auto answeredAt = std::chrono::steady_clock::now();
  ASSERT_GE(rig.emu.countWith(second), 1u);
  std::chrono::steady_clock::time_point received{};
  for (const auto& r : rig.emu.received()) {
    if (r.payload.size() >= second.size() && std::equal(second.begin(), second.end(), r.payload.begin())) {
      received = r.at;
      break;
    }
  }
  EXPECT_GE(answeredAt - received, late) << "answered before its own acknowledgement could come";
}

// A dongle that stops reading: the command it stalled on waits on the line;
// the commands after it are not written, only probes ask whether it reads
// again. Once it does, commands go out again.
TEST(LinkTransport, ASilentLineGetsProbesNotCopiesOfCommands) {
  auto t = fastTimings();
  t.silentLineProbe = std::chrono::minutes(1);  // one probe for the whole stall
  LinkRig rig(DongleEmulator::Mode::dongle, t);
  pairOver(rig, EmulatedRoute::radio);
  rig.emu.clearReceived();
  const auto radio = [](uint8_t command) { return Bytes{0x11, 0x0A, 0x04, 0x02, command}; };
  rig.emu.stall();
  EXPECT_FALSE(rig.handler->sendPacketWait(simplePacket(0x70)).has_value());
  for (uint8_t command = 0x71; command < 0x76; ++command) {
    EXPECT_FALSE(rig.handler->sendPacketWait(simplePacket(command)).has_value());
  }
  EXPECT_FALSE(rig.handler->sendPacketWait(simplePacket(0xB3), 0x1A, 0).has_value());
  EXPECT_FALSE(rig.handler->sendPacketToBroadCast(simplePacket(0x76)));
  rig.emu.resume();
  ASSERT_TRUE(rig.emu.waitFor(radio(0x70), 1, std::chrono::seconds(5)));
  ASSERT_TRUE(eventually([&] { return rig.handler->sendPacketWait(simplePacket(0x77)).has_value(); },
                         std::chrono::seconds(10)));
  EXPECT_EQ(rig.emu.countWith(radio(0x70)), 1u) << "copies of the command the dongle stalled on";
  for (uint8_t command : {0x71, 0x72, 0x73, 0x74, 0x75, 0xB3, 0x76}) {
    EXPECT_EQ(rig.emu.countWith(radio(command)), 0u) << "a command written while the line was silent: "
                                                     << static_cast<int>(command);
  }
  EXPECT_EQ(rig.emu.countWith({0x1C}), 1u) << "one probe while the line was silent";
  EXPECT_GE(rig.emu.countWith(radio(0x77)), 1u);
}

TEST(LinkTransport, StopMotionTypedWaitIsNotSwallowedByTheAcknowledgement) {
  LinkRig rig(DongleEmulator::Mode::stopMotion);
  rig.emu.setDeviceReply(0x41, {0x12, 0x41, 0x07, 0x08});
  // The accessory acknowledges first (a new status counter), then answers.
  const auto reply = rig.handler->sendPacketWait(simplePacket(0x41), 0x12, 0);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(Bytes(reply->data.begin(), reply->data.begin() + 4), Bytes({0x12, 0x41, 0x07, 0x08}));
  EXPECT_EQ(reply->data.size(), LinkHandler::kReplyBufferSize);
  EXPECT_EQ(rig.emu.received().back().payload, Bytes({0x02, 0x41, 0x00, 0x43}));
}

TEST(LinkTransport, BroadcastAndSendDoNotWait) {
  LinkRig rig;
  pairOver(rig, EmulatedRoute::canbus);
  rig.emu.clearReceived();
  rig.handler->sendPacketToBroadCast(simplePacket(0x8A));
  rig.handler->sendPacket(simplePacket(0x71));
  ASSERT_TRUE(rig.emu.waitFor({0x18}, 1, std::chrono::seconds(2)));
  const auto frames = rig.emu.received();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload, Bytes({0x1B, 0x02, 0x8A, 0x00, 0x8C}));
  EXPECT_EQ(frames[1].payload, Bytes({0x18, 0x02, 0x71, 0x00, 0x73}));
}

TEST(LinkTransport, TwoThreadsNeverInterleaveAndEachGetsItsOwnReply) {
  LinkRig rig;
  rig.emu.setDeviceReply(0xA1, {0x31, 0x01});
  rig.emu.setDeviceReply(0xA2, {0x32, 0x02});
  pairOver(rig, EmulatedRoute::radio);
  rig.emu.clearReceived();
  constexpr int kRounds = 40;
  std::atomic<int> wrong{0};
  auto worker = [&](uint8_t command, uint8_t type) {
    for (int i = 0; i < kRounds; ++i) {
      const auto r = rig.handler->sendPacketWait(simplePacket(command), type, 0);
      if (!r || r->data[0] != type) ++wrong;
    }
  };
  std::thread a(worker, 0xA1, 0x31);
  std::thread b(worker, 0xA2, 0x32);
  // The command loop makes exchanges at the same time.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(rig.cmd("linkRadioFirmwareUpdateStatus"), R"({"result":"ok","status":"none"})");
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(rig.emu.received().size(), 2u * kRounds);
  EXPECT_EQ(rig.emu.badFrames(), 0u);
}

TEST(LinkTransport, PortVanishingMidExchangeEndsWithoutBusyLoop) {
  LinkRig rig;
  rig.emu.setPushStatusOnPair(false);
  rig.emu.addFault({{0x11, 0x07}, FaultKind::vanish, 0, 1, {}});
  EXPECT_EQ(rig.cmd("wirelessPairingScanResults"), R"({"result":"could not get response"})");
  ASSERT_TRUE(rig.emu.vanished());
  // Later exchanges end at once.
  EXPECT_FALSE(rig.handler->sendPacketWait(versionRequest(), kVersionPrefix).has_value());
  // A vanished port fails every read: the reader must pause, not spin.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  auto cpu = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
  };
  EXPECT_LT(cpu(after) - cpu(before), wall.count() / 2) << "a thread spins on the vanished port";
  const auto s0 = std::chrono::steady_clock::now();
  rig.handler.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - s0, std::chrono::seconds(1));
}

TEST(LinkTransport, AHungUpPortFailsExchangesAndDoesNotSpinTheReader) {
  testsupport::LogCapture log;
  const int readsBefore = testsupport::HungUpPort::reads();
  LinkHandlerOptions options;
  options.timings = fastTimings();
  // Long enough that an exchange which waited would stand out from one that
  // ended at once, however loaded the machine.
  options.timings.responseWait = std::chrono::seconds(2);
  options.timings.lateReplyHorizon = std::chrono::seconds(3);
  const std::string id = testsupport::uniqueName("hung");
  const std::string report = "Link id: " + id + " serial port is gone or hung up.";
  auto handler = std::make_unique<LinkHandler>(
      makeLink(id, "/dev/hung-up", LinkType::corvan),
      [](const std::string&, const Configuration::Device::portInfo&) {
        return std::unique_ptr<SerialPort>(new testsupport::HungUpPort());
      },
      nullptr, options);
  ASSERT_TRUE(log.waitFor(report, std::chrono::seconds(2)));
  // Exchanges end at once instead of waiting out their attempts.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(handler->sendPacketWait(versionRequest(), kVersionPrefix).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, options.timings.responseWait / 2);
  // The reader pauses between looks at the port (5 ms here): a few dozen
  // reads in 300 ms, not a spinning loop of them.
  const int readsAt = testsupport::HungUpPort::reads();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(testsupport::HungUpPort::reads() - readsAt, 150);
  EXPECT_GT(testsupport::HungUpPort::reads(), readsBefore);
  int reports = 0;
  for (const auto& t : log.texts()) reports += t == report;
  EXPECT_EQ(reports, 1) << "reported once, not on every read";
  // Ending it waits for no reply either.
  const auto s0 = std::chrono::steady_clock::now();
  handler.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - s0, options.timings.responseWait);
}

TEST(LinkTransport, APortThatFailsEndsTheExchangeWaitingOnIt) {
  auto t = fastTimings();
  t.responseWait = std::chrono::seconds(20);
  LinkRig rig(DongleEmulator::Mode::dongle, t);
  rig.emu.setSilent(true);
  std::optional<LinkReply> reply = LinkReply{};
  std::chrono::steady_clock::time_point ended;
  std::thread waiter([&] {
    reply = rig.handler->sendPacketWait(versionRequest(), kVersionPrefix);
    ended = std::chrono::steady_clock::now();
  });
  ASSERT_TRUE(rig.emu.waitFor({0x1C}, 1, std::chrono::seconds(2)));
  const auto t0 = std::chrono::steady_clock::now();
  rig.emu.vanishNow();
  waiter.join();
  EXPECT_FALSE(reply.has_value());
  EXPECT_LT(ended - t0, std::chrono::seconds(5)) << "the exchange waited out its reply wait on a port that is gone";
}

TEST(LinkTransport, StopEndsAWaitingExchange) {
  auto t = fastTimings();
  t.responseWait = std::chrono::seconds(20);
  LinkRig rig(DongleEmulator::Mode::dongle, t);
  rig.emu.setSilent(true);
  std::optional<LinkReply> reply;
  std::thread waiter([&] { reply = rig.handler->sendPacketWait(versionRequest(), kVersionPrefix); });
  ASSERT_TRUE(rig.emu.waitFor({0x1C}, 1, std::chrono::seconds(2)));
  const auto t0 = std::chrono::steady_clock::now();
  rig.handler->stop();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_FALSE(reply.has_value());
  EXPECT_EQ(rig.emu.countWith({0x1C}), 1u) << "no further attempt after stop";
}

}  // namespace
