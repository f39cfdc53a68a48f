// Listeners sharing one gate at its cap.
#include "net/listener.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "tests/support/eventually.hpp"

namespace {

using namespace std::chrono_literals;

// A loopback client that has sent its first byte (a listener takes a
// connection once its first bytes are in), or -1.
int connectAndSend(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || send(fd, "x", 1, MSG_NOSIGNAL) != 1) {
    close(fd);
    return -1;
  }
  return fd;
}

// The connections the listeners handed over, in order, each holding its
// place in the gate until the test lets it go.
class Taken {
 public:
  net::Listener::Accepted from(char listener) {
    return [this, listener](net::tcp::socket&& socket, net::ConnectionBudget budget) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_taken.push_back({listener, std::make_unique<net::tcp::socket>(std::move(socket)), std::move(budget)});
    };
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_taken.size();
  }
  char listenerOf(std::size_t i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_taken.at(i).listener;
  }
  // Closes the connection taken `i`-th: its place is free.
  void release(std::size_t i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_taken.at(i).budget = {};
    m_taken.at(i).socket.reset();
  }

 private:
  struct Connection {
    char listener;
    std::unique_ptr<net::tcp::socket> socket;
    net::ConnectionBudget budget;
  };
  std::mutex m_mutex;
  std::vector<Connection> m_taken;
};

TEST(Listener, APlaceFreedAtTheCapGoesToTheListenerThatHasWaitedLongest) {
  net::TcpService service(1, "t-net");
  net::Limits limits;
  limits.maxConnections = 4;
  const auto gate = net::makeGate(limits);
  Taken taken;
  const auto flooded = std::make_shared<net::Listener>(service, net::ListenerSettings{"127.0.0.1", 0, limits, gate},
                                                       taken.from('F'));
  const auto other = std::make_shared<net::Listener>(service, net::ListenerSettings{"127.0.0.1", 0, limits, gate},
                                                     taken.from('O'));
  flooded->run();
  other->run();
  // The cap is taken on one listener, and 40 more wait in its queue; then
  // one client comes to the other listener.
  std::vector<int> clients;
  for (int i = 0; i < 44; ++i) {
    clients.push_back(connectAndSend(flooded->port()));
    ASSERT_GE(clients.back(), 0);
  }
  ASSERT_TRUE(testsupport::eventually([&] { return taken.count() == 4; }));
  clients.push_back(connectAndSend(other->port()));
  ASSERT_GE(clients.back(), 0);

  // Places free one at a time: the other listener's client is let in within
  // a few, not after the whole queue of the first.
  std::size_t freed = 0;
  while (freed < 40 && taken.listenerOf(taken.count() - 1) != 'O') {
    const std::size_t before = taken.count();
    taken.release(freed++);
    ASSERT_TRUE(testsupport::eventually([&] { return taken.count() == before + 1; })) << "place " << freed;
  }
  EXPECT_EQ(taken.listenerOf(taken.count() - 1), 'O');
  EXPECT_LE(freed, 4u) << "places freed before the other listener's client was let in";

  flooded->stop();
  other->stop();
  service.stop();  // no connection is handed over any more
  for (const int fd : clients) close(fd);
}

}  // namespace
