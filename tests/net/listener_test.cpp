// Listeners sharing one gate at its cap; the addresses a configured address
// is listened on.
#include "net/listener.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "net/http_session.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/raw_http_client.hpp"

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

// Listeners that answer every request with "program", started as the
// program starts its own.
class AnsweringListeners {
 public:
  AnsweringListeners(const std::string& address, const std::string& port) {
    m_group = net::listenAndLog("Test API", address, port, [this](const std::string& ip, std::uint16_t at) {
      return net::listenHttp(m_service, net::ListenerSettings{ip, at, {}, m_gate},
                             {[](const net::HttpSession::Ptr& session, const net::HttpSession::Request&) {
                                session->sendAndClose(net::httpResponse("program"));
                              },
                              {}});
    });
  }
  ~AnsweringListeners() {
    if (m_group) m_group->stop();
    m_service.stop();
  }
  const std::shared_ptr<net::ListenerGroup>& group() const { return m_group; }

 private:
  net::TcpService m_service{1, "t-net"};
  std::shared_ptr<net::LoadGate> m_gate = net::makeGate({});
  std::shared_ptr<net::ListenerGroup> m_group;
};

// Whether a client of `ip` at `port` gets the answering listeners' answer.
bool programAnswers(const std::string& ip, std::uint16_t port) {
  try {
    testsupport::RawHttpClient client(port, ip);
    client.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    return client.readUntil("program", 5s);
  } catch (const std::exception&) {
    return false;
  }
}

// Where a configured address stands for the loopback (or all addresses) of
// one family, the other family's is listened on as well.
TEST(ListeningAddresses, LoopbackAndWildcardAddressesBringTheOtherFamilys) {
  struct Case {
    std::string address;
    std::vector<std::pair<std::string, bool>> expected;  // address, added for the other family
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", {{"0.0.0.0", false}, {"::", true}}},
      {"::", {{"::", false}, {"0.0.0.0", true}}},
      {"127.0.0.1", {{"127.0.0.1", false}, {"::1", true}}},
      {"::1", {{"::1", false}, {"127.0.0.1", true}}},
      {"::ffff:127.0.0.1", {{"127.0.0.1", false}, {"::1", true}}},
      {"127.0.0.2", {{"127.0.0.2", false}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& a : net::listeningAddresses(c.address)) got.emplace_back(a.ip, a.counterpart);
    EXPECT_EQ(got, c.expected) << c.address;
  }
}

// An IPv4 or IPv6 address, or a host name: each address it stands for
// answers, on one port, and the log names each.
TEST(ListenAndLog, AnAddressIsServedOnEveryAddressItStandsFor) {
  struct Case {
    std::string address;
    std::vector<std::string> served;
    std::vector<std::string> notServed;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", {"127.0.0.1", "::1"}, {}},
      {"::1", {"::1", "127.0.0.1"}, {}},
      {"localhost", {"127.0.0.1", "::1"}, {}},
      {"127.0.0.2", {"127.0.0.2"}, {"::1", "127.0.0.1"}},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture log;
    AnsweringListeners listeners(c.address, "0");
    ASSERT_TRUE(listeners.group()) << c.address << " listens nowhere";
    const std::uint16_t port = listeners.group()->port();
    for (const auto& ip : c.served) {
      EXPECT_TRUE(programAnswers(ip, port)) << c.address << ": " << ip;
      EXPECT_TRUE(log.contains("Test API listening on " + net::endpointText(ip, port) + ".")) << c.address << ": "
                                                                                               << ip;
    }
    for (const auto& ip : c.notServed) EXPECT_FALSE(programAnswers(ip, port)) << c.address << ": " << ip;
  }
}

// An address of no interface here is listened on nowhere: start-up takes it
// for an error, and a listener started with it says why.
TEST(ListenAndLog, AnAddressNoListenerCanTakeIsRefusedWithTheReason) {
  for (const std::string address : {"192.0.2.1", "2001:db8::1"}) {
    std::string reason;
    try {
      net::listeningAddresses(address);
    } catch (const net::AddressError& e) {
      reason = e.what();
    }
    EXPECT_EQ(reason, "Cannot assign requested address") << address;

    testsupport::LogCapture log;
    AnsweringListeners listeners(address, "32222");
    EXPECT_FALSE(listeners.group()) << address;
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"HTTP Server Error: could not bind to given port. ",
                                                      "Test API could not listen on " + address +
                                                          ":32222: Cannot assign requested address."}))
        << address;
  }
}

// Another local user on the IPv6 loopback at the program's port would answer
// the clients of "localhost" that try IPv6 first. Once the program listens
// there, no other user can; had the other user been there first, the
// program serves IPv4 and the log names the IPv6 address it could not take.
TEST(ListenAndLog, AnotherUserCannotAnswerTheLocalhostClientsInThePlaceOfTheProgram) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user takes root";
  {
    AnsweringListeners listeners("127.0.0.1", "0");
    ASSERT_TRUE(listeners.group());
    const std::uint16_t port = listeners.group()->port();
    testsupport::OtherUserHold other({"", true, "", "", port});
    EXPECT_FALSE(other.ready()) << "another user listens on [::1]:" << port;
    EXPECT_EQ(other.why(), "binding [::1]: Address already in use");
    // A client of localhost, trying each family in turn.
    for (const std::string ip : {"::1", "127.0.0.1"}) EXPECT_TRUE(programAnswers(ip, port)) << ip;
  }
  {
    const auto port = static_cast<std::uint16_t>(testsupport::freeLoopbackPort());
    testsupport::OtherUserHold other({"", true, "", "", port});
    ASSERT_TRUE(other.ready()) << other.why();
    testsupport::LogCapture log;
    AnsweringListeners listeners("127.0.0.1", std::to_string(port));
    ASSERT_TRUE(listeners.group());
    EXPECT_TRUE(programAnswers("127.0.0.1", port));
    EXPECT_TRUE(log.contains("Test API could not listen on [::1]:" + std::to_string(port) +
                             " (IPv6 beside 127.0.0.1): Address already in use."))
        << testing::PrintToString(log.texts());
  }
}

}  // namespace
