// The camera emulator that the video tests stand on: what it sends is what
// an accessory sends, and what it records is what reached it.

#include "tests/support/camera_emulator.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zmq.hpp>

#include "tests/support/eventually.hpp"
#include "vision/decoder.hpp"
#include "vision/vision_status.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Bytes;
using testsupport::CameraEmulator;
using testsupport::eventually;

// Copies the message's bytes, so they outlive the zmq message.
Bytes toBytes(const zmq::message_t& m) {
  const auto* p = static_cast<const uint8_t*>(m.data());
  return Bytes(p, p + m.size());
}

// Linger 0 keeps closing from blocking the context's teardown. The 5 s receive timeout makes recv
// return false instead of hanging. The empty subscription takes every message.
zmq::socket_t subscriber(zmq::context_t& ctx, const std::string& endpoint) {
  zmq::socket_t s(ctx, zmq::socket_type::sub);
  s.set(zmq::sockopt::linger, 0);
  s.set(zmq::sockopt::rcvtimeo, 5000);
  s.set(zmq::sockopt::subscribe, "");
  s.connect(endpoint);
  return s;
}

TEST(CameraEmulator, PublishesStatusRecordsAndWrongLengths) {
  CameraEmulator emulator;
  zmq::context_t ctx;
  auto sub = subscriber(ctx, emulator.endpoint(emulator.statusPort()));
  testsupport::CameraStatus status;
  status.hdmiState = 1;
  status.identity = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01};
  status.upTime = 7;
  emulator.startStatus(status, 10ms);
  zmq::message_t m;
  ASSERT_TRUE(sub.recv(m));
  // A status record is 25 bytes; the wrong-length case below sends 24.
  ASSERT_EQ(m.size(), 25u);
  const Bytes bytes = toBytes(m);
  const auto parsed = Vision::parseStatus(bytes.data(), bytes.size());
  ASSERT_TRUE(parsed.has_value());
  // The link ID is the six identity bytes written as lowercase hex.
  EXPECT_EQ(parsed->linkID, "deadbeef0001");
  EXPECT_EQ(parsed->hdmiState, Vision::HDMIState::hd720p);
  EXPECT_EQ(parsed->bitRate, 10000000u);
  // The check is GE rather than EQ, so the test still passes if the uptime has grown past the 7 it
  // started from.
  EXPECT_GE(parsed->upTime, 7);
  // A pause: once what was in flight is drained, nothing more comes.
  emulator.stopStatus();
  // A short timeout lets the loop drain what was already queued, and the loop is capped at 1000
  // messages.
  sub.set(zmq::sockopt::rcvtimeo, 100);
  for (int i = 0; i < 1000 && sub.recv(m); ++i) {
  }
  // The count is read only after draining, so a further send would show up both as a message and
  // as a changed count.
  const auto sent = emulator.statusSent();
  EXPECT_FALSE(sub.recv(m));
  EXPECT_EQ(emulator.statusSent(), sent);
  // Then a wrong-length message comes alone.
  sub.set(zmq::sockopt::rcvtimeo, 5000);
  // This is one byte short of a status record; it must arrive unchanged and alone.
  emulator.publishStatusBytes(Bytes(24, 0x11));
  ASSERT_TRUE(sub.recv(m));
  EXPECT_EQ(toBytes(m), Bytes(24, 0x11));
}

TEST(CameraEmulator, StreamsDecodableVideoToEachSubscriptionItCounts) {
  CameraEmulator emulator;
  zmq::context_t ctx;
  EXPECT_EQ(emulator.videoSubscribers(), 0);
  {
    auto sub = subscriber(ctx, emulator.endpoint(emulator.videoPort()));
    // The SUB connection's subscription reaches the emulator asynchronously, so the test waits for
    // it before starting the video.
    ASSERT_TRUE(eventually([&] { return emulator.videoSubscribers() == 1; }));
    testsupport::VideoOptions video;
    video.encoder.width = 320;
    video.encoder.height = 180;
    video.encoder.frameRate = 200;
    video.encoder.keyInterval = 4;
    // With a key interval of 4 and one frame skipped, the first three frames received are non-key
    // frames and the IDR arrives fourth.
    video.skipFirst = 1;  // starts mid-GOP
    video.frames = 8;
    emulator.startVideo(video);
    Decoder decoder;
    bool waitKeyFrame = true;
    std::vector<Decoder::Status> statuses;
    for (int i = 0; i < 8; ++i) {
      zmq::message_t m;
      ASSERT_TRUE(sub.recv(m)) << "frame " << i;
      const Bytes b = toBytes(m);
      const auto jpeg = decoder.decode(b.data(), b.size(), waitKeyFrame);
      // Once a picture has come out, later frames are decoded without waiting for a key frame.
      if (jpeg) waitKeyFrame = false;
      statuses.push_back(decoder.getStatus());
    }
    // Frames 1, 2, 3 of the GOP are skipped; the IDR at 4 starts the pictures.
    constexpr auto waiting = Decoder::Status::waitingForKeyFrame;
    constexpr auto picture = Decoder::Status::picture;
    EXPECT_EQ(statuses, (std::vector<Decoder::Status>{waiting, waiting, waiting, picture, picture, picture, picture,
                                                      picture}));
    // The count goes up once the send has returned, so it may trail the
    // last frame received.
    EXPECT_TRUE(eventually([&] { return emulator.framesSent() == 8u; }));
  }
  // The subscriber closed at the end of the block, so the live count returns to 0 while the total
  // seen stays at 1.
  ASSERT_TRUE(eventually([&] { return emulator.videoSubscribers() == 0; }));
  EXPECT_EQ(emulator.videoSubscriptionsSeen(), 1u);
}

TEST(CameraEmulator, CutsEveryNthFrameShort) {
  CameraEmulator emulator;
  zmq::context_t ctx;
  auto sub = subscriber(ctx, emulator.endpoint(emulator.videoPort()));
  ASSERT_TRUE(eventually([&] { return emulator.videoSubscribers() == 1; }));
  testsupport::VideoOptions video;
  video.encoder.width = 160;
  video.encoder.height = 96;
  video.encoder.frameRate = 200;
  video.frames = 6;
  video.malformedEvery = 3;
  emulator.startVideo(video);
  for (int i = 0; i < 6; ++i) {
    zmq::message_t m;
    ASSERT_TRUE(sub.recv(m));
    const Bytes b = toBytes(m);
    // With malformedEvery = 3, frames 2 and 5 (i % 3 == 2) are cut short and fail to split; every
    // other frame splits.
    EXPECT_EQ(splitFrameMessage(b.data(), b.size()).has_value(), i % 3 != 2) << "frame " << i;
  }
}

TEST(CameraEmulator, RecordsQualityMessages) {
  CameraEmulator emulator;
  zmq::context_t ctx;
  zmq::socket_t pub(ctx, zmq::socket_type::pub);
  pub.set(zmq::sockopt::linger, 0);
  pub.connect(emulator.endpoint(emulator.qualityPort()));
  const Bytes high = {0x01, 0x00, 0x98, 0x96, 0x80};
  // A new PUB connection drops what it sends before the subscription arrives.
  ASSERT_TRUE(eventually([&] {
    // Each retry sends again, because early sends are dropped; only one message is awaited.
    pub.send(zmq::buffer(high), zmq::send_flags::dontwait);
    return emulator.waitForQualityMessages(1, 5ms);
  }));
  EXPECT_EQ(emulator.qualityMessages().front(), high);
}

TEST(CameraEmulator, AnnouncesItselfOnLoopbackOnly) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the kernel pick a free loopback port, and getsockname then reads it
  // back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  CameraEmulator emulator;
  emulator.announce("127.0.0.1", port, "192.0.2.20");
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  uint8_t buf[64];
  const auto n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  // The announcement is 10 bytes, and its last four bytes hold the advertised IPv4 address.
  ASSERT_EQ(n, 10);
  EXPECT_EQ(Bytes(buf + 6, buf + 10), (Bytes{192, 0, 2, 20}));

  // A non-loopback target host is refused, and so is a non-loopback bind address below.
  EXPECT_THROW(emulator.announce("192.0.2.1", port, "192.0.2.20"), std::invalid_argument);
  testsupport::CameraEmulatorOptions elsewhere;
  elsewhere.address = "0.0.0.0";
  EXPECT_THROW(CameraEmulator{elsewhere}, std::invalid_argument);
}

}  // namespace
