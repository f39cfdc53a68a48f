// The write half shared by the API's HTTP sessions and the accessory
// connections, against a loopback peer: the order of the bytes, closing once
// after the writes, a reader that stops reading, and what closing drops.

#include "net/connection_writer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
namespace asio = net::asio;
using net::tcp;

// The owner the writer serves, as a session or a connection would hold it.
struct Owner : std::enable_shared_from_this<Owner> {
  Owner(tcp::socket&& socket, std::chrono::seconds idleTimeout)
      : stream(std::move(socket)), writer(stream, idleTimeout, "test write", [this] { ++closes; }) {}
  net::Stream stream;
  net::ConnectionWriter writer;
  std::atomic<int> closes{0};
};

// One connection over loopback: the writer's side runs on one I/O thread,
// the peer is a plain blocking socket with a receive time-out, so a writer
// that never closes fails the test instead of hanging it.
class Rig {
 public:
  explicit Rig(std::chrono::seconds idleTimeout = 30s) : m_peer(m_io) {
    tcp::acceptor acceptor(m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    m_peer.connect(acceptor.local_endpoint());
    timeval tv{10, 0};
    ::setsockopt(m_peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    owner = std::make_shared<Owner>(acceptor.accept(), idleTimeout);
    m_thread = std::thread([this] { m_io.run(); });
  }
  ~Rig() {
    m_work.reset();
    post([this] { owner->writer.close(); });
    m_thread.join();
    owner.reset();  // before the I/O context its stream uses
  }

  // Runs `f` on the writer's thread and waits for it.
  template <typename F>
  void run(F f) {
    std::promise<void> done;
    post([&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
  void enqueue(std::string bytes, bool closeAfter = false) { run([&] { queue(std::move(bytes), closeAfter); }); }
  // On the writer's thread only.
  void queue(std::string bytes, bool closeAfter = false) {
    owner->writer.enqueue(std::make_shared<const std::string>(std::move(bytes)), closeAfter, owner);
  }

  // Everything the peer receives until the end of the stream (or the
  // receive time-out).
  std::string readToEnd() {
    std::string all;
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::recv(m_peer.native_handle(), buf, sizeof(buf), 0);
      if (n <= 0) return all;
      all.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::shared_ptr<Owner> owner;

 private:
  template <typename F>
  void post(F f) {
    asio::post(m_io, std::move(f));
  }

  asio::io_context m_io;
  asio::executor_work_guard<asio::io_context::executor_type> m_work{m_io.get_executor()};
  tcp::socket m_peer;
  std::thread m_thread;
};

TEST(ConnectionWriter, WritesInOrderUnchangedThenClosesOnce) {
  Rig rig;
  // Queued in one go, before any write can complete.
  rig.run([&] {
    rig.queue("first ");
    rig.queue(std::string("\0\r\n", 3));
    rig.queue("last", true);
    rig.queue(", and what comes before the close");
  });
  EXPECT_EQ(rig.readToEnd(), std::string("first \0\r\nlast", 13) + ", and what comes before the close");
  ASSERT_TRUE(eventually([&] { return rig.owner->closes.load() == 1; }));
  EXPECT_TRUE(rig.owner->writer.closed());
  EXPECT_EQ(rig.owner->writer.queued(), 0u);
  rig.enqueue("dropped");
  rig.run([&] { rig.owner->writer.close(); });
  rig.run([&] { rig.owner->writer.closeAfterWrites(); });
  EXPECT_EQ(rig.owner->closes.load(), 1) << "the closed handler runs once";
  EXPECT_EQ(rig.owner->writer.queued(), 0u);
}

TEST(ConnectionWriter, CloseAfterWritesWithNothingQueuedClosesAtOnce) {
  Rig rig;
  rig.run([&] { rig.owner->writer.closeAfterWrites(); });
  EXPECT_EQ(rig.owner->closes.load(), 1);
  EXPECT_EQ(rig.readToEnd(), "");
}

TEST(ConnectionWriter, ClosingDropsTheQueueButNotTheWriteInFlight) {
  Rig rig;
  // More than loopback buffers hold: the first write stays in flight while
  // the peer does not read.
  const std::string big(32 * 1024 * 1024, 'a');
  rig.enqueue(big);
  rig.enqueue(std::string(1024, 'b'));
  rig.enqueue(std::string(1024, 'c'));
  EXPECT_EQ(rig.owner->writer.queued(), 3u);
  rig.run([&] { rig.owner->writer.close(); });
  EXPECT_EQ(rig.owner->writer.queued(), 0u);
  EXPECT_TRUE(rig.owner->writer.closed());
  EXPECT_EQ(rig.owner->closes.load(), 1);
  rig.enqueue("d");
  EXPECT_EQ(rig.owner->writer.queued(), 0u) << "nothing is queued once closed";
  const std::string received = rig.readToEnd();
  EXPECT_LT(received.size(), big.size());
  EXPECT_EQ(received.find_first_not_of('a'), std::string::npos) << "only a prefix of the write in flight arrives";
}

TEST(ConnectionWriter, AReaderThatStopsReadingIsClosedAfterTheIdleTimeOut) {
  Rig rig(1s);
  const std::string big(32 * 1024 * 1024, 'a');
  rig.enqueue(big);
  rig.enqueue("b");
  EXPECT_EQ(rig.owner->writer.queued(), 2u);
  ASSERT_TRUE(eventually([&] { return rig.owner->closes.load() == 1; }, 20s));
  EXPECT_TRUE(rig.owner->writer.closed());
  EXPECT_EQ(rig.owner->writer.queued(), 0u);
}

}  // namespace
