#include "discovery/multicast_listener.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/discovery/loopback_datagram.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process_runner.hpp"

namespace {

using testsupport::announcement;
using testsupport::LoopbackDatagramSender;

constexpr const char* kTestGroup = "239.255.77.1";

// A datagram as the listener reads it, from its bytes.
MulticastListener::Datagram datagramOf(const std::vector<uint8_t>& bytes) {
  MulticastListener::Datagram d;
  d.size = std::min(bytes.size(), MulticastListener::kMaxDatagram);
  std::copy_n(bytes.begin(), d.size, d.bytes);
  return d;
}

TEST(MulticastListener, AddressTextOfADatagram) {
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"four address bytes", announcement({192, 0, 2, 20}), "192.0.2.20"},
      {"bytes of 128 and more are unsigned", announcement({128, 200, 255, 129}), "128.200.255.129"},
      {"zero bytes", announcement({0, 0, 0, 0}), "0.0.0.0"},
      {"seven bytes: one number, no dot", announcement({7}), "7"},
      {"twelve bytes: six numbers", announcement({1, 2, 3, 4, 5, 6}), "1.2.3.4.5.6"},
      {"exactly six bytes", {1, 2, 3, 4, 5, 6}, ""},
      {"shorter than the header", {1, 2}, ""},
      {"empty", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MulticastListener::dottedText(datagramOf(c.datagram).address()), c.expected) << c.name;
  }
}

class LoopbackListener : public ::testing::Test {
 protected:
  void SetUp() override {
    m_port = testsupport::freeLoopbackPort();
    m_listener = std::make_unique<MulticastListener>(kTestGroup, m_port, "127.0.0.1");
    ASSERT_TRUE(m_listener->listen()) << "joining a group on the loopback interface";
  }

  // One datagram without waiting: its address as text, or the empty text
  // when nothing waits or it has no address bytes.
  std::string readOne() {
    MulticastListener::Datagram d;
    return m_listener->receive(&d, 1) == 1 ? MulticastListener::dottedText(d.address()) : std::string();
  }
  // Reads until a text comes or the time-out passes (the datagram may still
  // be on its way through the loopback interface).
  std::string nextMessage(std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    std::string text;
    testsupport::eventually(
        [&] {
          text = readOne();
          return !text.empty();
        },
        timeout);
    return text;
  }

  int m_port = 0;
  std::unique_ptr<MulticastListener> m_listener;
  LoopbackDatagramSender m_sender;
};

TEST_F(LoopbackListener, EmptyQueueGivesTheEmptyTextAtOnce) {
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(readOne(), "");
  // Not a timing assertion on performance: a read never waits.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

TEST_F(LoopbackListener, GroupDatagramOnLoopbackIsRead) {
  ASSERT_TRUE(m_sender.send(kTestGroup, m_port, announcement({192, 0, 2, 20})));
  EXPECT_EQ(nextMessage(), "192.0.2.20");
  EXPECT_EQ(readOne(), "");
}

TEST_F(LoopbackListener, DatagramsComeOnePerCallInArrivalOrder) {
  ASSERT_TRUE(m_sender.send("127.0.0.1", m_port, announcement({10, 0, 0, 1})));
  ASSERT_TRUE(m_sender.send(kTestGroup, m_port, announcement({10, 0, 0, 2})));
  ASSERT_TRUE(m_sender.send("127.0.0.1", m_port, announcement({10, 0, 0, 3})));
  EXPECT_EQ(nextMessage(), "10.0.0.1");
  EXPECT_EQ(nextMessage(), "10.0.0.2");
  EXPECT_EQ(nextMessage(), "10.0.0.3");
  EXPECT_EQ(readOne(), "") << "a fourth call finds nothing";
}

TEST_F(LoopbackListener, ShortAndLongDatagrams) {
  // A header-only datagram is consumed and gives the empty text; the next
  // call reads the one behind it.
  ASSERT_TRUE(m_sender.send("127.0.0.1", m_port, {1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(m_sender.send("127.0.0.1", m_port, announcement({172, 16, 0, 9})));
  EXPECT_EQ(nextMessage(), "172.16.0.9");

  // Longer than 255 bytes: cut there, so 249 address numbers.
  std::vector<uint8_t> longDatagram(300, 7);
  ASSERT_TRUE(m_sender.send("127.0.0.1", m_port, longDatagram));
  const std::string text = nextMessage();
  size_t numbers = text.empty() ? 0 : 1;
  for (const char c : text) numbers += c == '.' ? 1 : 0;
  EXPECT_EQ(numbers, MulticastListener::kMaxDatagram - MulticastListener::kHeaderSize);
}

// The socket asks for room for a burst (the system grants at most its
// limit, and counts twice what it was asked for its bookkeeping); a burst
// from two hosts is read back in batches with each datagram's sender.
TEST_F(LoopbackListener, ABurstWaitsAndIsReadInBatchesWithItsSenders) {
  long systemLimit = MulticastListener::kReceiveBuffer;
  if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
    if (std::fscanf(f, "%ld", &systemLimit) != 1) systemLimit = MulticastListener::kReceiveBuffer;
    std::fclose(f);
  }
  int room = 0;
  socklen_t size = sizeof room;
  ASSERT_EQ(getsockopt(m_listener->fd(), SOL_SOCKET, SO_RCVBUF, &room, &size), 0);
  EXPECT_GE(room, 2 * std::min<long>(MulticastListener::kReceiveBuffer, systemLimit));

  LoopbackDatagramSender other("127.0.0.2");
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE((i % 2 == 0 ? m_sender : other)
                    .send(kTestGroup, m_port, announcement({10, 0, static_cast<uint8_t>(i % 2), static_cast<uint8_t>(i / 2)})));
  }
  pollfd readable{m_listener->fd(), POLLIN, 0};
  ASSERT_EQ(poll(&readable, 1, 2000), 1);
  std::vector<MulticastListener::Datagram> batch(64);
  std::vector<std::string> fromFirst, fromOther;
  for (int reads = 0; reads < 100 && fromFirst.size() + fromOther.size() < 200; ++reads) {
    const size_t n = m_listener->receive(batch.data(), batch.size());
    for (size_t i = 0; i < n; ++i) {
      const std::string text = MulticastListener::dottedText(batch[i].address());
      (ntohl(batch[i].sender) == 0x7F000002u ? fromOther : fromFirst).push_back(text);
    }
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(fromFirst.size(), 100u);
  ASSERT_EQ(fromOther.size(), 100u);
  EXPECT_EQ(fromFirst.front(), "10.0.0.0");
  EXPECT_EQ(fromFirst.back(), "10.0.0.99");
  EXPECT_EQ(fromOther.back(), "10.0.1.99");
  EXPECT_EQ(m_listener->receive(batch.data(), batch.size()), 0u) << "nothing more waits";
}

TEST(MulticastListener, FailedListenReadsNothing) {
  MulticastListener listener("not-an-address", testsupport::freeLoopbackPort(), "127.0.0.1");
  EXPECT_FALSE(listener.listen());
  MulticastListener::Datagram d;
  EXPECT_EQ(listener.receive(&d, 1), 0u);
}

}  // namespace
