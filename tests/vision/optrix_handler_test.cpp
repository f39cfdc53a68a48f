// One accessory handler against the camera emulator on loopback: its
// endpoints, the quality bytes, the fixed identity, the frame loop's pictures
// and subscription, the orderly stop when the accessory falls silent or
// babbles, and what a forged accessory's messages cost.

#include "vision/optrix_handler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "tests/support/bus_client.hpp"
#include "tests/support/camera_emulator.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_viewer.hpp"
#include "tests/support/forged_accessory.hpp"
#include "tests/support/h264_test_encoder.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stallable_relay.hpp"
#include "vision/placeholders.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testsupport::CameraEmulator;
using testsupport::CameraStatus;
using testsupport::eventually;
using testsupport::FakeViewer;
using testsupport::ForgedAccessory;
using testsupport::StallableRelay;
using Clock = std::chrono::steady_clock;

// The identity every status of the emulator carries here.
CameraStatus cameraStatus(uint8_t last, uint8_t hdmi = 1) {
  CameraStatus s;
  s.identity = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, last};
  s.hdmiState = hdmi;
  return s;
}

Vision::status recordOf(const CameraStatus& s) {
  const auto bytes = testsupport::statusMessage(s);
  return *Vision::parseStatus(bytes.data(), bytes.size());
}

struct Fixture {
  explicit Fixture(uint8_t last, uint8_t hdmi = 1, std::chrono::milliseconds statusTimeout = 250ms,
                   const std::function<void(OptrixHandlerOptions&)>& adjust = {})
      : status(cameraStatus(last, hdmi)) {
    emulator.startStatus(status, 20ms);
    OptrixHandlerOptions options;
    options.ports = {emulator.statusPort(), emulator.videoPort(), emulator.qualityPort()};
    options.statusTimeout = statusTimeout;
    if (adjust) adjust(options);
    handler = std::make_unique<OptrixHandler>(
        recordOf(status),
        [this](const std::string& id) {
          std::lock_guard<std::mutex> lock(mutex);
          lost.push_back(id);
        },
        [this](const Vision::status& s) {
          stoppedId = s.linkID;
          stopped = true;
        },
        "127.0.0.1", options);
  }

  std::string id() const { return handler->id(); }
  std::vector<std::string> lostIds() {
    std::lock_guard<std::mutex> lock(mutex);
    return lost;
  }

  CameraStatus status;
  CameraEmulator emulator;
  std::mutex mutex;
  std::vector<std::string> lost;
  std::string stoppedId;
  std::atomic<bool> stopped{false};
  std::unique_ptr<OptrixHandler> handler;
};

bool isPlaceholder(const MjpegViewer::Part& part, Vision::Placeholder which) {
  return *part == MjpegDispatcher::buildPart(std::string(Vision::placeholderBytes(which)));
}

// A part made of a frame: none of the placeholders, which are shared parts
// built once (PlaceholdersAreOneSharedPart).
bool isPicture(const MjpegViewer::Part& part) {
  for (const auto which : {Vision::Placeholder::notConnected, Vision::Placeholder::resolutionNotSupported,
                           Vision::Placeholder::poorNetwork, Vision::Placeholder::gettingImage}) {
    if (part.get() == Vision::placeholderPart(which).get()) return false;
  }
  return true;
}

std::size_t countIf(const FakeViewer& viewer, std::size_t from, const std::function<bool(const MjpegViewer::Part&)>& pred) {
  const auto parts = viewer.parts();
  std::size_t n = 0;
  for (std::size_t i = from; i < parts.size(); ++i) n += pred(parts[i]) ? 1 : 0;
  return n;
}

std::size_t pictureCount(const FakeViewer& viewer, std::size_t from = 0) { return countIf(viewer, from, isPicture); }

// Waits until a poor-network picture comes after the first `from` parts.
bool poorNetworkAfter(const FakeViewer& viewer, std::size_t from, std::chrono::steady_clock::time_point deadline) {
  return testsupport::eventuallyBy(deadline, [&] {
    return countIf(viewer, from, [](const MjpegViewer::Part& p) {
             return p.get() == Vision::placeholderPart(Vision::Placeholder::poorNetwork).get();
           }) > 0;
  });
}

// Small video, quick to encode and decode: 320 x 240, a key frame in five.
testsupport::VideoOptions smallVideo() {
  testsupport::VideoOptions video;
  video.encoder.width = 320;
  video.encoder.height = 240;
  video.encoder.keyInterval = 5;
  return video;
}

// A clock on which frames are 33 ms apart whatever the machine does; a test
// moves it on by adding to `ticks`.
std::function<void(OptrixHandlerOptions&)> frameClock(const std::shared_ptr<std::atomic<int64_t>>& ticks) {
  return [ticks](OptrixHandlerOptions& o) {
    o.now = [ticks] { return FrameGapHistory::Clock::time_point(std::chrono::milliseconds(*ticks += 33)); };
  };
}

// The most this process has had resident since the last reset, in KiB.
long peakResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
// Starts the peak over from what is resident now.
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST(OptrixHandler, QualityCommandsPublishTheExactBytes) {
  Fixture f(0x01);
  const std::string endpoint = OptrixHandler::commandEndpoint(f.id());
  EXPECT_EQ(endpoint, "inproc://v1/vision/001a2b3c4d01");
  ASSERT_TRUE(testsupport::waitForEndpointState(endpoint, true, 5s));
  // The publisher's connection comes up in the background: a message sent
  // before it is lost, so the first command is repeated until one arrives.
  ASSERT_TRUE(eventually(
      [&] {
        testsupport::busRequest(endpoint, R"({"command":"quality","value":"high"})", 1s);
        return f.emulator.waitForQualityMessages(1, 50ms);
      },
      5s));
  const std::size_t before = f.emulator.qualityMessages().size();
  const struct {
    const char* request;
    testsupport::Bytes bytes;
  } cases[] = {
      {R"({"command":"quality","value":"high"})", {0x01, 0x00, 0x98, 0x96, 0x80}},
      {R"({"command":"quality","value":"medium"})", {0x01, 0x00, 0x1E, 0x84, 0x80}},
      {R"({"command":"quality","value":"low"})", {0x01, 0x00, 0x01, 0x86, 0xA0}},
      {R"({"command":"quality"})", {0x01, 0x00, 0x01, 0x86, 0xA0}},
      {R"({"command":"quality","value":"HIGH"})", {0x01, 0x00, 0x01, 0x86, 0xA0}},
      {R"({"command":"quality","value":7})", {0x01, 0x00, 0x01, 0x86, 0xA0}},
  };
  std::size_t n = before;
  for (const auto& c : cases) {
    EXPECT_EQ(testsupport::busRequest(endpoint, c.request).value_or(""), R"({"result":"ok"})") << c.request;
    ASSERT_TRUE(f.emulator.waitForQualityMessages(++n, 5s)) << c.request;
    EXPECT_EQ(f.emulator.qualityMessages().back(), c.bytes) << c.request;
  }
  // Anything else gets one error reply and publishes nothing; the socket
  // takes the next request.
  for (const char* other : {R"({"command":"bitrate"})", "not json", "{}"}) {
    const auto reply = testsupport::busRequest(endpoint, other);
    ASSERT_TRUE(reply.has_value()) << other;
    EXPECT_TRUE(json::parse(*reply).contains("result")) << other;
  }
  EXPECT_EQ(f.emulator.qualityMessages().size(), n);
}

TEST(OptrixHandler, StatusIsFreshAndItsIdentityFixed) {
  Fixture f(0x02);
  const std::string endpoint = OptrixHandler::statusEndpoint(f.id());
  ASSERT_TRUE(testsupport::waitForEndpointState(endpoint, true, 5s));
  auto ask = [&] { return json::parse(testsupport::busRequest(endpoint, "{}").value_or("null")); };
  // Fresh status: a new group id shows up in the reply.
  CameraStatus changed = f.status;
  changed.groupID = 77;
  f.emulator.setStatus(changed);
  ASSERT_TRUE(eventually([&] { return ask()["data"]["groupID"] == 77; }, 5s));
  const json reply = ask();
  EXPECT_EQ(reply["result"], "ok");
  EXPECT_EQ(reply["data"]["linkID"], "001a2b3c4d02");
  EXPECT_EQ(reply["data"]["isValid"], true);

  // A foreign identity and records of other lengths are dropped: the
  // identity stays, and only records of this accessory keep it alive.
  f.emulator.stopStatus();
  CameraStatus foreign = changed;
  foreign.identity = {9, 9, 9, 9, 9, 9};
  foreign.groupID = 5;
  CameraStatus other = changed;
  other.groupID = 6;
  auto longer = testsupport::statusMessage(other);
  longer.push_back(0);
  // The reader keeps only the newest message: each wrong one is sent again
  // and again, a few milliseconds apart, while the status is watched. Then
  // comes a marker, a record of this accessory with a group id of its own.
  // Once the status shows the marker, the reader has gone past every wrong
  // message, and no status seen until then may have come from one.
  const std::vector<testsupport::Bytes> wrong = {testsupport::statusMessage(foreign), {0x01, 0x02, 0x03}, longer};
  uint16_t before = 77;
  for (const auto& bytes : wrong) {
    std::vector<json> seen;
    const auto watch = [&] {
      seen.push_back(ask()["data"]);
      return seen.back();
    };
    const uint64_t sent = f.emulator.statusSent();
    f.emulator.startStatusBytes(bytes, 2ms);
    ASSERT_TRUE(eventually(
        [&] {
          watch();
          return f.emulator.statusSent() >= sent + 20;
        },
        10s));
    f.emulator.stopStatus();
    CameraStatus marker = changed;
    marker.groupID = static_cast<uint16_t>(before + 1);
    f.emulator.publishStatusBytes(testsupport::statusMessage(marker));
    ASSERT_TRUE(eventually([&] { return watch()["groupID"] == marker.groupID; }, 5s))
        << "the marker after wrong message " << before - 76;
    for (const json& data : seen) {
      EXPECT_EQ(data["linkID"], "001a2b3c4d02") << data.dump();
      EXPECT_TRUE(data["groupID"] == before || data["groupID"] == marker.groupID) << data.dump();
    }
    before = marker.groupID;
  }
  EXPECT_EQ(f.handler->id(), "001a2b3c4d02");
}

TEST(OptrixHandler, ASilentAccessoryIsLostAndItsThreadsJoined) {
  testsupport::LogCapture log;
  Fixture f(0x03, 1, 60ms);
  const std::string status = OptrixHandler::statusEndpoint(f.id());
  const std::string command = OptrixHandler::commandEndpoint(f.id());
  ASSERT_TRUE(testsupport::waitForEndpointState(command, true, 5s));
  auto viewer = std::make_shared<FakeViewer>();
  f.handler->addWatcher(viewer);
  // Statuses keep it: well past 16 time-outs of 60 ms.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(f.handler->lost());
  EXPECT_TRUE(f.lostIds().empty());

  f.emulator.stopStatus();
  ASSERT_TRUE(eventually([&] { return f.stopped.load(); }, 5s));
  EXPECT_EQ(f.lostIds(), std::vector<std::string>{"001a2b3c4d03"});
  EXPECT_EQ(f.stoppedId, "001a2b3c4d03");
  EXPECT_TRUE(testsupport::waitForEndpointState(status, false, 5s));
  EXPECT_TRUE(testsupport::waitForEndpointState(command, false, 5s));
  std::vector<std::string> releases;
  for (const auto& line : log.texts()) {
    if (line == "Thread released" || line == "All threads are released") releases.push_back(line);
  }
  EXPECT_EQ(releases, (std::vector<std::string>{"Thread released", "Thread released", "Thread released",
                                                "Thread released", "All threads are released"}));
  // The names are free at once: a successor binds them while the old
  // handler still exists.
  Fixture again(0x03);
  EXPECT_TRUE(testsupport::waitForEndpointState(command, true, 5s));
  f.handler.reset();
  EXPECT_EQ(viewer->shutdowns(), 1);
}

TEST(OptrixHandler, FramesBecomePicturesAfterTheFirstKeyFrame) {
  Fixture f(0x04, 1);
  auto first = std::make_shared<FakeViewer>();
  auto second = std::make_shared<FakeViewer>();
  // No viewer: no subscription.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.emulator.videoSubscriptionsSeen(), 0u);
  f.handler->addWatcher(first);
  f.handler->addWatcher(second);
  f.handler->addWatcher(first);  // a second attach changes nothing
  EXPECT_EQ(f.handler->watcherCount(), 2u);
  ASSERT_TRUE(eventually([&] { return f.emulator.videoSubscribers() == 1; }));
  testsupport::VideoOptions video;
  video.encoder.keyInterval = 10;
  video.skipFirst = 3;  // starts mid-GOP: 7 frames before the next key frame
  f.emulator.startVideo(video);
  ASSERT_TRUE(eventually([&] { return first->partCount() >= 12; }, 10s));
  const auto parts = first->parts();
  // The poor-network picture may stand in while no frame has come yet.
  std::size_t start = 0;
  while (start < parts.size() && isPlaceholder(parts[start], Vision::Placeholder::poorNetwork)) ++start;
  std::size_t getting = start;
  while (getting < parts.size() && isPlaceholder(parts[getting], Vision::Placeholder::gettingImage)) ++getting;
  EXPECT_GE(getting, start + 1);
  ASSERT_LT(getting, parts.size());
  for (std::size_t i = getting; i < parts.size(); ++i) {
    ASSERT_FALSE(isPlaceholder(parts[i], Vision::Placeholder::gettingImage)) << i;
    EXPECT_NE(parts[i]->find("\r\n\r\n\xFF\xD8"), std::string::npos) << i;
  }
  EXPECT_EQ(f.emulator.videoSubscriptionsSeen(), 1u);

  // The first leaves: the second goes on; the last leaves: unsubscribed.
  f.handler->removeWatcher(first.get());
  EXPECT_EQ(first->disconnects(), 1);
  const std::size_t had = second->partCount();
  ASSERT_TRUE(eventually([&] { return second->partCount() > had + 3; }, 5s));
  EXPECT_EQ(f.emulator.videoSubscribers(), 1);
  f.handler->removeWatcher(second.get());
  ASSERT_TRUE(eventually([&] { return !f.handler->streaming(); }));
  ASSERT_TRUE(eventually([&] { return f.emulator.videoSubscribers() == 0; }));

  // A new viewer starts again at a key frame.
  auto third = std::make_shared<FakeViewer>();
  f.handler->addWatcher(third);
  ASSERT_TRUE(eventually([&] { return third->partCount() >= 1; }, 5s));
  f.emulator.stopVideo();
  EXPECT_EQ(f.emulator.videoSubscriptionsSeen(), 2u);
}

TEST(OptrixHandler, HdmiStatesAndSlowFramesGiveTheirPlaceholders) {
  Fixture f(0x05, 0);
  auto viewer = std::make_shared<FakeViewer>();
  f.handler->addWatcher(viewer);
  ASSERT_TRUE(eventually([&] { return viewer->partCount() >= 5; }));
  for (const auto& p : viewer->parts()) EXPECT_TRUE(isPlaceholder(p, Vision::Placeholder::notConnected));

  CameraStatus unsupported = f.status;
  unsupported.hdmiState = 3;
  f.emulator.setStatus(unsupported);
  ASSERT_TRUE(eventually([&] {
    return isPlaceholder(viewer->parts().back(), Vision::Placeholder::resolutionNotSupported);
  }));

  // 1080p at 6 frames a second: the gaps average above 100 ms.
  CameraStatus hd = f.status;
  hd.hdmiState = 2;
  f.emulator.setStatus(hd);
  testsupport::VideoOptions video;
  video.encoder.frameRate = 6.0F;
  video.encoder.keyInterval = 1;
  f.emulator.startVideo(video);
  // Judged by the gaps between the frames that come (no time without
  // frames that long).
  ASSERT_TRUE(eventually([&] { return f.emulator.framesSent() >= 10; }, 20s));
  EXPECT_TRUE(poorNetworkAfter(*viewer, viewer->partCount(), Clock::now() + 10s));
  f.emulator.stopVideo();
}

// Records that are not records of this accessory do not keep it alive:
// after the usual silence it is lost as if it had said nothing, however
// often they come.
TEST(OptrixHandler, ABabblingOrChangedAccessoryIsLost) {
  CameraStatus other = cameraStatus(0x07);
  other.identity = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
  const struct {
    const char* name;
    std::function<void(CameraEmulator&)> babble;
  } cases[] = {
      {"short records", [](CameraEmulator& e) { e.startStatusBytes({0x01, 0x02, 0x03, 0x04, 0x05}, 10ms); }},
      {"another identity", [&](CameraEmulator& e) { e.startStatus(other, 10ms); }},
  };
  for (const auto& c : cases) {
    // Status waits of 150 ms: many records of the babble come in each.
    Fixture f(0x07, 1, 150ms);
    const std::string endpoint = OptrixHandler::statusEndpoint(f.id());
    ASSERT_TRUE(testsupport::waitForEndpointState(endpoint, true, 5s)) << c.name;
    const auto upTime = f.handler->status().upTime;
    c.babble(f.emulator);
    EXPECT_TRUE(eventually([&] { return f.stopped.load(); }, 10s)) << c.name;
    EXPECT_EQ(f.lostIds(), std::vector<std::string>{"001a2b3c4d07"}) << c.name;
    EXPECT_EQ(f.handler->status().linkID, "001a2b3c4d07") << c.name;
    EXPECT_LE(f.handler->status().upTime, upTime + 1) << c.name;
  }
}

// A forged accessory's oversized messages are refused before they are
// stored; each costs at most one new connection, and the accessory's own
// messages go on as before.
TEST(OptrixHandler, OversizedMessagesAreRefusedBeforeTheyTakeMemory) {
  Fixture f(0x08, 1);
  const std::string endpoint = OptrixHandler::statusEndpoint(f.id());
  ASSERT_TRUE(testsupport::waitForEndpointState(endpoint, true, 5s));
  auto viewer = std::make_shared<FakeViewer>();
  f.handler->addWatcher(viewer);
  ASSERT_TRUE(eventually([&] { return f.emulator.videoSubscribers() == 1; }));
  ASSERT_TRUE(eventually([&] { return f.emulator.statusConnections() == 1 && f.emulator.videoConnections() == 1; }));
  auto groupId = [&] {
    return json::parse(testsupport::busRequest(endpoint, "{}").value_or("null"))["data"]["groupID"];
  };
  constexpr long kBoundKiB = 48 * 1024;
  // The status subscription is through: a record of its own has come.
  CameraStatus marked = f.status;
  marked.groupID = 98;
  f.emulator.setStatus(marked);
  ASSERT_TRUE(eventually([&] { return groupId() == 98; }, 5s));

  // Status messages of 500,000,000 bytes.
  resetPeakResident();
  const long statusBase = peakResidentKiB();
  for (int i = 0; i < 2; ++i) f.emulator.publishOversizedStatus(500'000'000);
  ASSERT_TRUE(eventually([&] { return f.emulator.statusConnections() >= 2; }, 10s)) << "dropped and connected again";
  CameraStatus changed = f.status;
  changed.groupID = 99;
  f.emulator.setStatus(changed);
  ASSERT_TRUE(eventually([&] { return groupId() == 99; }, 5s)) << "its own records still come";
  EXPECT_LT(peakResidentKiB() - statusBase, kBoundKiB);
  EXPECT_LE(f.emulator.statusConnections(), 3u) << "no more connections than refused messages";
  EXPECT_FALSE(f.handler->lost());

  // Frame messages of 100,000,000 bytes.
  resetPeakResident();
  const long frameBase = peakResidentKiB();
  for (int i = 0; i < 3; ++i) f.emulator.publishOversizedFrame(100'000'000);
  ASSERT_TRUE(eventually([&] { return f.emulator.videoConnections() >= 2; }, 10s)) << "dropped and connected again";
  ASSERT_TRUE(eventually([&] { return f.emulator.videoSubscribers() == 1; }));
  f.emulator.startVideo(smallVideo());
  ASSERT_TRUE(eventually([&] { return pictureCount(*viewer) > 0; }, 10s)) << "pictures come after the refused messages";
  f.emulator.stopVideo();
  EXPECT_LT(peakResidentKiB() - frameBase, kBoundKiB);
  EXPECT_LE(f.emulator.videoConnections(), 4u) << "no more connections than refused messages";
}

// A frame is one part: a message of a thousand parts is one malformed
// message, not a thousand pictures; its connection is dropped and made again.
TEST(OptrixHandler, AMultipartFrameMessageIsDroppedAsMalformed) {
  // Ten refusals in a row: the pause before the next connection doubles up
  // to a short longest one here.
  Fixture f(0x09, 1, 250ms, [](OptrixHandlerOptions& o) { o.connection.maxReconnectPause = 400ms; });
  auto viewer = std::make_shared<FakeViewer>();
  f.handler->addWatcher(viewer);
  ASSERT_TRUE(eventually([&] { return f.emulator.videoSubscribers() == 1; }));
  // Frame messages as the accessory sends them: a key frame, then others.
  testsupport::EncoderOptions small;
  small.width = 320;
  small.height = 240;
  testsupport::H264TestEncoder encoder(small);
  const testsupport::Bytes key = testsupport::frameMessage(encoder.next());
  const testsupport::Bytes next = testsupport::frameMessage(encoder.next());
  for (uint64_t i = 0; i < 10; ++i) {
    // Each on a connection of its own: the one before it was dropped.
    ASSERT_TRUE(eventually(
        [&] { return f.emulator.videoSubscriptionsSeen() == i + 1 && f.emulator.videoSubscribers() == 1; }, 5s))
        << i;
    std::vector<testsupport::Bytes> parts(1000, next);
    parts.front() = key;
    f.emulator.publishFrameParts(parts);
  }
  ASSERT_TRUE(eventually([&] { return f.handler->malformedFrames() == 10; }, 10s)) << f.handler->malformedFrames();
  EXPECT_EQ(f.handler->refusedConnections(), 10u);
  EXPECT_EQ(pictureCount(*viewer), 0u) << "no picture for any part";
  ASSERT_TRUE(eventually(
      [&] { return f.emulator.videoSubscriptionsSeen() == 11 && f.emulator.videoSubscribers() == 1; }, 5s));
  // The video goes on.
  f.emulator.publishFrame(key);
  ASSERT_TRUE(eventually([&] { return pictureCount(*viewer) >= 1; }, 5s));
  EXPECT_EQ(f.handler->malformedFrames(), 10u);
}

// The gaps between frames are measured while the video is subscribed: a
// viewer who comes after a time without viewers gets the healthy stream,
// not the poor-network picture.
TEST(OptrixHandler, ANewViewerAfterAnIdlePeriodGetsNoPoorNetworkPicture) {
  // The time without viewers passes at once on this clock.
  auto ticks = std::make_shared<std::atomic<int64_t>>(0);
  Fixture f(0x0A, 1, 250ms, frameClock(ticks));
  f.emulator.startVideo(smallVideo());
  auto first = std::make_shared<FakeViewer>();
  f.handler->addWatcher(first);
  ASSERT_TRUE(eventually([&] { return first->partCount() >= 20; }, 10s));
  f.handler->removeWatcher(first.get());
  ASSERT_TRUE(eventually([&] { return !f.handler->streaming(); }));
  *ticks += 10'000;  // ten seconds without viewers

  auto second = std::make_shared<FakeViewer>();
  f.handler->addWatcher(second);
  ASSERT_TRUE(eventually([&] { return second->partCount() >= 20; }, 10s));
  f.emulator.stopVideo();
  const auto parts = second->parts();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_FALSE(isPlaceholder(parts[i], Vision::Placeholder::poorNetwork)) << i;
  }
  for (const auto& p : first->parts()) EXPECT_FALSE(isPlaceholder(p, Vision::Placeholder::poorNetwork));
}

// A placeholder is built once: every picture of it, for every viewer, is
// the same immutable part.
TEST(OptrixHandler, PlaceholdersAreOneSharedPart) {
  Fixture f(0x0B, 0);
  auto first = std::make_shared<FakeViewer>();
  auto second = std::make_shared<FakeViewer>();
  f.handler->addWatcher(first);
  f.handler->addWatcher(second);
  ASSERT_TRUE(eventually([&] { return first->partCount() >= 5 && second->partCount() >= 5; }));
  const MjpegViewer::Part& shared = Vision::placeholderPart(Vision::Placeholder::notConnected);
  EXPECT_TRUE(isPlaceholder(shared, Vision::Placeholder::notConnected));
  for (const auto& viewer : {first, second}) {
    for (const auto& p : viewer->parts()) EXPECT_EQ(p.get(), shared.get());
  }
}

// A status message of a thousand parts, each a record of this accessory,
// neither brings the program down nor stops the status: the records that
// follow still come.
TEST(OptrixHandler, StatusMessagesOfAThousandPartsAreDropped) {
  Fixture f(0x0C, 1);
  const std::string endpoint = OptrixHandler::statusEndpoint(f.id());
  ASSERT_TRUE(testsupport::waitForEndpointState(endpoint, true, 5s));
  const std::vector<testsupport::Bytes> parts(1000, testsupport::statusMessage(f.status));
  // Each ends its connection, which is made again: five of them, each sent
  // until one has reached the handler.
  for (uint64_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(testsupport::eventuallyBy(
        std::chrono::steady_clock::now() + 10s,
        [&] {
          f.emulator.publishStatusParts(parts);
          return f.handler->refusedConnections() > i;
        },
        20ms))
        << i;
  }
  CameraStatus changed = f.status;
  changed.groupID = 31;
  f.emulator.setStatus(changed);
  ASSERT_TRUE(eventually(
      [&] {
        return json::parse(testsupport::busRequest(endpoint, "{}").value_or("null"))["data"]["groupID"] == 31;
      },
      10s));
  EXPECT_FALSE(f.handler->lost());
}

// Whatever an accessory sends on any of its ports, however many parts and
// however fast, the program takes no more than its messages can hold: it
// closes a connection that carries more long before the forged accessory
// has sent all it would (128 MiB a connection), and it goes on.
TEST(OptrixHandler, MessagesNoAccessoryCanSendAreCutOff) {
  const testsupport::Bytes record = testsupport::statusMessage(cameraStatus(0x0D));
  const struct {
    const char* name;
    ForgedAccessory::Options forged;
    char port;  // 's' status, 'v' video, 'q' quality
  } cases[] = {
      {"status: records in parts without end", {ForgedAccessory::Script::endlessParts, "PUB", record}, 's'},
      {"status: empty parts without end", {ForgedAccessory::Script::endlessParts, "PUB", {}}, 's'},
      {"status: empty parts without end, 1 MiB/s",
       {ForgedAccessory::Script::endlessParts, "PUB", {}, 1, 0, 128ull << 20, 1ull << 20}, 's'},
      {"status: 1000-part messages", {ForgedAccessory::Script::manyParts, "PUB", record, 1000}, 's'},
      {"status: one part of 1 GiB", {ForgedAccessory::Script::oversized, "PUB", {}, 1, 1ull << 30}, 's'},
      {"video: 1 MiB parts without end",
       {ForgedAccessory::Script::endlessParts, "PUB", testsupport::Bytes(1 << 20, 0)}, 'v'},
      {"video: empty parts without end", {ForgedAccessory::Script::endlessParts, "PUB", {}}, 'v'},
      {"video: one part of 1 GiB", {ForgedAccessory::Script::oversized, "PUB", {}, 1, 1ull << 30}, 'v'},
      {"quality: subscriptions in parts without end", {ForgedAccessory::Script::endlessParts, "SUB", {0x01}}, 'q'},
      {"quality: empty parts without end", {ForgedAccessory::Script::endlessParts, "SUB", {}}, 'q'},
      {"quality: empty parts without end, 1 MiB/s",
       {ForgedAccessory::Script::endlessParts, "SUB", {}, 1, 0, 128ull << 20, 1ull << 20}, 'q'},
      {"quality: one part of 1 GiB", {ForgedAccessory::Script::oversized, "SUB", {}, 1, 1ull << 30}, 'q'},
  };
  for (const auto& c : cases) {
    ForgedAccessory forged(c.forged);
    Fixture f(0x0D, 1, 250ms, [&](OptrixHandlerOptions& o) {
      (c.port == 's' ? o.ports.status : c.port == 'v' ? o.ports.video : o.ports.quality) = forged.port();
    });
    auto viewer = std::make_shared<FakeViewer>();
    if (c.port == 'v') f.handler->addWatcher(viewer);
    EXPECT_TRUE(forged.waitForClosed(1, 10s)) << c.name << ": " << forged.capped() << " connections took all";
    EXPECT_LT(forged.mostSentBeforeClose(), 64ull << 20) << c.name;
    // Counted once the loop that read it is back from the drop.
    EXPECT_TRUE(eventually([&] { return f.handler->refusedConnections() >= 1; })) << c.name;
    if (c.port != 's') {
      // The accessory's own status keeps it.
      EXPECT_FALSE(f.handler->lost()) << c.name;
      EXPECT_TRUE(testsupport::waitForEndpointState(OptrixHandler::statusEndpoint(f.id()), true, 5s)) << c.name;
    }
  }
}

// While there is no HDMI signal, frames that still come are dropped: when
// the signal is back, the viewer gets what the accessory sends from then on,
// not the backlog, and the pause is no gap between frames.
TEST(OptrixHandler, AfterHdmiReturnsNoOldFramesAndThePauseIsNoGap) {
  auto ticks = std::make_shared<std::atomic<int64_t>>(0);
  Fixture f(0x0E, 1, 250ms, frameClock(ticks));
  f.emulator.startVideo(smallVideo());
  auto viewer = std::make_shared<FakeViewer>();
  f.handler->addWatcher(viewer);
  const auto pictures = [&] {
    std::size_t n = 0;
    for (const auto& p : viewer->parts()) {
      n += isPlaceholder(p, Vision::Placeholder::gettingImage) ||
                   isPlaceholder(p, Vision::Placeholder::notConnected) ||
                   isPlaceholder(p, Vision::Placeholder::poorNetwork)
               ? 0
               : 1;
    }
    return n;
  };
  ASSERT_TRUE(eventually([&] { return pictures() >= 70; }, 20s)) << "a full history of short gaps";

  // HDMI off for a while; the accessory goes on sending frames meanwhile.
  CameraStatus off = f.status;
  off.hdmiState = 0;
  f.emulator.setStatus(off);
  ASSERT_TRUE(eventually([&] { return isPlaceholder(viewer->parts().back(), Vision::Placeholder::notConnected); }));
  const uint64_t sentBefore = f.emulator.framesSent();
  ASSERT_TRUE(eventually([&] { return f.emulator.framesSent() >= sentBefore + 60; }, 20s));
  f.emulator.stopVideo();
  std::this_thread::sleep_for(300ms);  // the last frames sent have come
  *ticks += 8'000;  // eight seconds without HDMI

  // Back, with no frame sent any more: nothing made of a frame comes (a
  // picture, or the getting-picture placeholder in its place), and with no
  // frame at all the poor-network picture stands in.
  const auto madeOfFrames = [&] {
    return countIf(*viewer, 0, [](const MjpegViewer::Part& p) {
      return isPicture(p) || p.get() == Vision::placeholderPart(Vision::Placeholder::gettingImage).get();
    });
  };
  const std::size_t madeBefore = madeOfFrames();
  const std::size_t picturesBefore = pictures();
  const std::size_t offParts = viewer->partCount();
  f.emulator.setStatus(f.status);
  EXPECT_TRUE(poorNetworkAfter(*viewer, offParts, Clock::now() + 10s)) << "no frame comes";
  EXPECT_EQ(madeOfFrames(), madeBefore) << "frames sent while HDMI was off";

  // Live video again: pictures, and once they come no poor-network
  // placeholder (the time without frames is no gap).
  f.emulator.startVideo(smallVideo());
  ASSERT_TRUE(eventually([&] { return pictures() >= picturesBefore + 30; }, 20s));
  const auto parts = viewer->parts();
  f.emulator.stopVideo();
  std::size_t first = offParts;
  while (first < parts.size() && !isPicture(parts[first])) ++first;
  for (std::size_t i = first; i < parts.size(); ++i) {
    EXPECT_FALSE(isPlaceholder(parts[i], Vision::Placeholder::poorNetwork)) << i - first;
  }
}

// When frames stop coming, whatever the reason, the viewer gets the
// poor-network picture within a second or two of the last one, not a frozen
// last picture: the accessory stops sending video while its status goes on,
// or the path stalls with the connection up. A stall's backlog is not
// played afterwards: once the path is back, the viewer gets what the
// accessory sends from then on, at most about a second of older frames.
TEST(OptrixHandler, AViewerSeesThePoorNetworkPictureSoonAfterFramesStop) {
  {
    Fixture f(0x10, 1);
    f.emulator.startVideo(smallVideo());
    auto viewer = std::make_shared<FakeViewer>();
    f.handler->addWatcher(viewer);
    ASSERT_TRUE(eventually([&] { return pictureCount(*viewer) >= 10; }, 20s));
    f.emulator.stopVideo();
    const auto stopped = Clock::now();
    const std::size_t had = viewer->partCount();
    EXPECT_TRUE(poorNetworkAfter(*viewer, had, stopped + 2s)) << "video paused, status going on";
    EXPECT_FALSE(f.handler->lost());
  }

  std::unique_ptr<StallableRelay> relay;
  Fixture f(0x11, 1, 250ms, [&](OptrixHandlerOptions& o) {
    relay = std::make_unique<StallableRelay>(o.ports.video);
    o.ports.video = relay->port();
  });
  f.emulator.startVideo(smallVideo());
  auto viewer = std::make_shared<FakeViewer>();
  f.handler->addWatcher(viewer);
  ASSERT_TRUE(eventually([&] { return pictureCount(*viewer) >= 10; }, 20s));
  relay->stall();
  const auto stalled = Clock::now();
  EXPECT_TRUE(poorNetworkAfter(*viewer, viewer->partCount(), stalled + 2s)) << "a stalled connection";
  // Three seconds of frames pile up behind the stall.
  std::this_thread::sleep_until(stalled + 3s);
  const std::size_t partsBefore = viewer->partCount();
  const uint64_t sentBefore = f.emulator.framesSent();
  relay->release();
  std::this_thread::sleep_for(2s);
  const std::size_t pictures = pictureCount(*viewer, partsBefore);
  const uint64_t sent = f.emulator.framesSent() - sentBefore;
  EXPECT_LE(pictures, sent + 30) << "pictures after the stall, of " << sent << " frames sent since";
  ASSERT_TRUE(eventually([&] { return pictureCount(*viewer, partsBefore) >= 10; }, 10s)) << "the video is back";
  f.emulator.stopVideo();
}

// The same when the video port never gives a frame: half a frame and then
// nothing, a greeting trickled, a port that takes the connection and says
// nothing, another version of the framing. The stuck connections are dropped
// and made again.
TEST(OptrixHandler, AVideoPortThatGivesNoFrameShowsThePoorNetworkPicture) {
  using Script = ForgedAccessory::Script;
  ForgedAccessory::Options otherVersion{Script::silent, "PUB", {}, 1, 0, 128ull << 20, 0};
  otherVersion.version = 2;
  const struct {
    const char* name;
    ForgedAccessory::Options forged;
  } cases[] = {
      {"half a frame, then nothing", {Script::oversized, "PUB", {}, 1, 100000, 50000}},
      {"a greeting trickled", {Script::silent, "PUB", {}, 1, 0, 128ull << 20, 8}},
      {"takes the connection and says nothing", {Script::silent, "PUB", {}, 1, 0, 0}},
      {"another version", otherVersion},
  };
  for (const auto& c : cases) {
    ForgedAccessory forged(c.forged);
    // Short time limits for a handshake or a frame, so the connection is
    // dropped and made again soon; the placeholder does not wait for them.
    Fixture f(0x12, 1, 250ms, [&](OptrixHandlerOptions& o) {
      o.ports.video = forged.port();
      o.connection.handshakeLimit = 500ms;
      o.connection.messageLimit = 500ms;
    });
    auto viewer = std::make_shared<FakeViewer>();
    const auto attached = Clock::now();
    f.handler->addWatcher(viewer);
    EXPECT_TRUE(poorNetworkAfter(*viewer, 0, attached + 2s)) << c.name;
    EXPECT_TRUE(eventually([&] { return forged.closedByPeer() >= 1; }, 10s)) << c.name << ": the connection is dropped";
    EXPECT_TRUE(eventually([&] { return forged.connections() >= 2; }, 20s)) << c.name << ": and made again";
    EXPECT_EQ(pictureCount(*viewer), 0u) << c.name;
  }
}

// An accessory that sends faster than the program decodes: the program
// skips to key frames instead of working through a backlog, so once the
// accessory stops, pictures end within about a second.
TEST(OptrixHandler, FallingBehindALiveSourceSkipsToTheNextKeyFrame) {
  Fixture f(0x13, 1);
  // 720p, a key frame in ten, sent as fast as they go (the program decodes
  // a few dozen a second).
  std::vector<testsupport::Bytes> clip;
  {
    testsupport::EncoderOptions e;
    e.keyInterval = 10;
    testsupport::H264TestEncoder encoder(e);
    for (int i = 0; i < 20; ++i) clip.push_back(testsupport::frameMessage(encoder.next()));
  }
  auto viewer = std::make_shared<FakeViewer>();
  f.handler->addWatcher(viewer);
  ASSERT_TRUE(eventually([&] { return f.emulator.videoSubscribers() == 1; }));
  const auto sendUntil = Clock::now() + 4s;
  for (std::size_t i = 0; Clock::now() < sendUntil; ++i) {
    f.emulator.publishFrame(clip[i % clip.size()]);
    std::this_thread::sleep_for(1ms);
  }
  const auto lastSent = Clock::now();
  // The last picture: the moment the count of pictures last changed, once
  // it has stood still for two seconds.
  std::size_t seen = pictureCount(*viewer);
  auto lastPicture = lastSent;
  testsupport::eventuallyBy(
      lastSent + 60s,
      [&] {
        const std::size_t n = pictureCount(*viewer);
        if (n != seen) {
          seen = n;
          lastPicture = Clock::now();
        }
        return Clock::now() - lastPicture >= 2s;
      },
      5ms);
  EXPECT_GT(seen, 0u);
  EXPECT_LT(lastPicture - lastSent, 2s) << "pictures went on for "
                                        << std::chrono::duration_cast<std::chrono::milliseconds>(lastPicture - lastSent).count()
                                        << " ms after the last frame";
  EXPECT_GT(f.handler->skippedFrames(), 0u);
}

// Placeholders come no faster than live video, 30 a second at most,
// however frames come: while HDMI is off or unsupported, and for frame
// messages that are no picture.
TEST(OptrixHandler, PlaceholdersComeNoFasterThanLiveVideo) {
  const struct {
    const char* name;
    uint8_t hdmi;
    bool emptyFrames;
  } cases[] = {
      {"no HDMI signal", 0, false},
      {"an unsupported signal", 3, false},
      {"empty frame messages", 1, true},
  };
  for (const auto& c : cases) {
    Fixture f(0x14, c.hdmi);
    std::atomic<bool> sending{c.emptyFrames};
    std::thread sender([&] {
      while (sending) {
        f.emulator.publishFrame({});
        std::this_thread::sleep_for(1ms);
      }
    });
    auto viewer = std::make_shared<FakeViewer>();
    f.handler->addWatcher(viewer);
    ASSERT_TRUE(eventually([&] { return viewer->partCount() >= 3; }, 10s)) << c.name;
    const std::size_t from = viewer->partCount();
    const auto begin = Clock::now();
    std::this_thread::sleep_for(2s);
    const std::size_t parts = viewer->partCount() - from;
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    sending = false;
    sender.join();
    EXPECT_LE(parts, static_cast<std::size_t>(30 * seconds) + 2) << c.name << ": " << parts << " in " << seconds << " s";
    EXPECT_GE(parts, 10u) << c.name;
    EXPECT_EQ(pictureCount(*viewer), 0u) << c.name;
  }
}

// The last quality chosen is sent again on every new connection to the
// accessory's quality port: a restarted accessory gets it without being
// asked again, and a command that came before the connection was up reaches
// the accessory once it is.
TEST(OptrixHandler, TheChosenQualityIsSentOnEveryNewConnection) {
  Fixture f(0x15);
  const std::string endpoint = OptrixHandler::commandEndpoint(f.id());
  ASSERT_TRUE(testsupport::waitForEndpointState(endpoint, true, 5s));
  const testsupport::Bytes high = {0x01, 0x00, 0x98, 0x96, 0x80};
  EXPECT_EQ(testsupport::busRequest(endpoint, R"({"command":"quality","value":"high"})").value_or(""),
            R"({"result":"ok"})");
  ASSERT_TRUE(f.emulator.waitForQualityMessages(1, 10s));
  EXPECT_EQ(f.emulator.qualityMessages().back(), high);
  for (std::size_t restart = 1; restart <= 2; ++restart) {
    f.emulator.restartQuality();
    ASSERT_TRUE(f.emulator.waitForQualityMessages(1 + restart, 10s)) << "after restart " << restart;
    EXPECT_EQ(f.emulator.qualityMessages().back(), high) << "after restart " << restart;
  }
  // A newer choice takes its place.
  const testsupport::Bytes medium = {0x01, 0x00, 0x1E, 0x84, 0x80};
  EXPECT_EQ(testsupport::busRequest(endpoint, R"({"command":"quality","value":"medium"})").value_or(""),
            R"({"result":"ok"})");
  ASSERT_TRUE(f.emulator.waitForQualityMessages(4, 10s));
  EXPECT_EQ(f.emulator.qualityMessages().back(), medium);
  f.emulator.restartQuality();
  ASSERT_TRUE(f.emulator.waitForQualityMessages(5, 10s));
  EXPECT_EQ(f.emulator.qualityMessages().back(), medium);
  EXPECT_EQ(f.emulator.qualityMessages().size(), 5u);
}

}  // namespace
