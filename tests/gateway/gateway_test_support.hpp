#pragma once
// Doubles for the gateway tests: a temporary configuration, fake bus
// endpoints, loopback HTTP and WebSocket clients and a running gateway.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "tests/support/bus_client.hpp"
#include "tests/support/process_runner.hpp"
#include "bus/bus.hpp"
#include "core/configuration_controller.hpp"
#include "bus/message_queue_controller.hpp"
#include "gateway/server.hpp"
#include "core/stdin_watcher.hpp"

namespace gatewaytest {

using namespace std::chrono_literals;

// A port nobody listens on right now (the kernel's choice for port 0).
inline std::uint16_t freePort() { return static_cast<std::uint16_t>(testsupport::freeLoopbackPort()); }

class ConfigFolder {
 public:
  ConfigFolder() {
    char pattern[] = "/tmp/belvantor-gateway-XXXXXX";
    m_path = mkdtemp(pattern);
  }
  ~ConfigFolder() { std::filesystem::remove_all(m_path); }
  std::string folder() const { return m_path + "/"; }
  void write(const std::string& text) const { std::ofstream(m_path + "/config.ini", std::ios::binary) << text; }

 private:
  std::string m_path;
};

// Waits until the registry shows `open` for `name`.
inline bool registrySettles(const std::string& name, bool open) {
  return testsupport::waitForEndpointState(name, open, std::chrono::seconds(2));
}

// A bus endpoint served from its own thread. As a request endpoint it is a
// ROUTER, so it can hold several requests unanswered at once: the handler
// returns the reply, or nothing to hold the request for good. As a private
// endpoint it is a PULL that only records what it receives.
class FakeEndpoint {
 public:
  using Handler = std::function<std::optional<std::string>(const std::string& request)>;

  FakeEndpoint(std::string name, Handler handler, bus::EndpointKind kind = bus::EndpointKind::request)
      : m_name(std::move(name)), m_kind(kind), m_handler(std::move(handler)) {
    auto context = MessageQueueController::getInstance().getSocketContext();
    m_socket = zmq::socket_t(*context, kind == bus::EndpointKind::request ? zmq::socket_type::router
                                                                          : zmq::socket_type::pull);
    m_socket.set(zmq::sockopt::linger, 0);
    // A name closed a moment ago is released by the bus's own thread.
    for (int attempt = 0;; ++attempt) {
      try {
        m_socket.bind(m_name);
        break;
      } catch (const zmq::error_t& e) {
        if (e.num() != EADDRINUSE || attempt >= 400) throw;
        std::this_thread::sleep_for(5ms);
      }
    }
    m_thread = std::thread([this] { serve(); });
  }
  ~FakeEndpoint() {
    m_running = false;
    m_thread.join();
    if (m_announced) bus::announceClosed({{m_name, m_kind}});
    m_socket.close();
  }

  // Announces the endpoint and waits until the registry shows it open.
  bool announce() {
    m_announced = true;
    bus::announceOpen({{m_name, m_kind}});
    return registrySettles(m_name, true);
  }

  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
  }
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout = 5000ms) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
  }

  static Handler echo() {
    return [](const std::string& r) { return std::optional<std::string>(r); };
  }
  static Handler fixed(std::string reply) {
    return [reply](const std::string&) { return std::optional<std::string>(reply); };
  }
  static Handler hold() {
    return [](const std::string&) { return std::optional<std::string>(); };
  }

 private:
  void serve() {
    zmq::pollitem_t item{m_socket.handle(), 0, ZMQ_POLLIN, 0};
    while (m_running) {
      if (zmq::poll(&item, 1, std::chrono::milliseconds(10)) == 0) continue;
      std::vector<zmq::message_t> parts;
      do {
        zmq::message_t part;
        if (!m_socket.recv(part, zmq::recv_flags::dontwait)) break;
        parts.push_back(std::move(part));
      } while (m_socket.get(zmq::sockopt::rcvmore));
      if (parts.empty()) continue;
      const std::string request = parts.back().to_string();
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(request);
        m_changed.notify_all();
      }
      if (m_kind != bus::EndpointKind::request || parts.size() < 3) continue;
      if (auto reply = m_handler(request)) {
        // As an intake does: the whole envelope (every part up to the empty
        // one) goes back before the reply; a deadline after it does not.
        size_t envelope = 1;
        while (envelope < parts.size() && parts[envelope].size() != 0) ++envelope;
        for (size_t i = 0; i <= envelope && i + 1 < parts.size(); ++i) m_socket.send(parts[i], zmq::send_flags::sndmore);
        m_socket.send(zmq::buffer(*reply), zmq::send_flags::none);
      }
    }
  }

  std::string m_name;
  bus::EndpointKind m_kind;
  Handler m_handler;
  zmq::socket_t m_socket;
  std::atomic<bool> m_running{true};
  bool m_announced = false;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::vector<std::string> m_requests;
  std::thread m_thread;
};

// A connected loopback TCP socket (blocking), or -1.
inline int connectLoopback(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  timeval timeout{5, 0};  // no read or write of a test waits longer
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return fd;
}

struct HttpResult {
  std::string bytes;
  bool closedByServer = false;  // EOF seen before the client gave up
};

// Sends raw bytes to 127.0.0.1:port and reads until the server closes (at
// most `timeout`).
inline HttpResult httpExchange(std::uint16_t port, const std::string& request,
                               std::chrono::milliseconds timeout = 5000ms) {
  HttpResult result;
  const int fd = connectLoopback(port);
  if (fd < 0) return result;
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      result.closedByServer = true;
      break;
    }
    result.bytes.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return result;
}

inline std::string httpRequest(const std::string& method, const std::string& target, const std::string& body,
                               const std::string& extraHeaders = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline bool connectionRefused(std::uint16_t port) {
  const int fd = connectLoopback(port);
  if (fd >= 0) close(fd);
  return fd < 0;
}

inline bool sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The bytes of an upgrade request for `path`.
inline std::string upgradeRequest(const std::string& path) {
  return "GET " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A client frame (FIN set, masked with the key 0, so the payload reads as
// it is).
inline std::string clientFrame(const std::string& payload, unsigned char opcode = 0x1) {
  std::string frame(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xff);
  }
  frame += std::string(4, '\0');
  return frame + payload;
}

// Reads exactly `count` bytes; false on close, error or time-out.
inline bool readExactly(int fd, std::string& out, size_t count) {
  out.resize(count);
  size_t got = 0;
  while (got < count) {
    const ssize_t n = recv(fd, &out[got], count - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// The payload of the next server frame (unmasked, as servers send), or
// nothing on close, error or time-out.
inline std::optional<std::string> readServerFrame(int fd) {
  std::string head;
  if (!readExactly(fd, head, 2)) return std::nullopt;
  uint64_t length = static_cast<unsigned char>(head[1]) & 0x7f;
  if (length >= 126) {
    std::string ext;
    if (!readExactly(fd, ext, length == 126 ? 2 : 8)) return std::nullopt;
    length = 0;
    for (char c : ext) length = (length << 8) | static_cast<unsigned char>(c);
  }
  std::string payload;
  if (!readExactly(fd, payload, static_cast<size_t>(length))) return std::nullopt;
  return payload;
}

// Reads the server's handshake answer up to its empty line.
inline bool readHandshake(int fd) {
  std::string answer;
  char c = 0;
  while (answer.size() < 4096 && answer.find("\r\n\r\n") == std::string::npos) {
    if (recv(fd, &c, 1, 0) != 1) return false;
    answer += c;
  }
  return answer.rfind("HTTP/1.1 101", 0) == 0;
}

// A WebSocket opened with plain system calls, one descriptor per client (for
// tests that need hundreds); -1 if the upgrade failed. `afterRequest` goes
// out in the same write as the upgrade request.
inline int rawWebSocket(std::uint16_t port, const std::string& path, const std::string& afterRequest = "") {
  const int fd = connectLoopback(port);
  if (fd < 0) return -1;
  if (!sendAll(fd, upgradeRequest(path) + afterRequest) || !readHandshake(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Descriptors this process has open.
inline size_t openDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A WebSocket client on loopback whose every operation is bounded in time.
class WsClient {
 public:
  struct Frame {
    bool ok = false;
    std::string text;
    bool isText = false;
    boost::beast::error_code error;
  };

  bool connect(std::uint16_t port, const std::string& target) {
    boost::beast::error_code ec;
    bool done = false;
    boost::beast::get_lowest_layer(m_ws).async_connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port),
        [&](boost::beast::error_code e) {
          ec = e;
          if (e) {
            done = true;
            return;
          }
          // Frames go out whole at once: a masked frame is written in
          // pieces, and with Nagle's algorithm each large one would wait for
          // the gateway's delayed acknowledgement (about 40 ms).
          boost::beast::error_code ignored;
          boost::beast::get_lowest_layer(m_ws).socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
          m_ws.async_handshake("127.0.0.1", target, [&](boost::beast::error_code h) {
            ec = h;
            done = true;
          });
        });
    run(done, 5000ms);
    return done && !ec;
  }

  bool write(const std::string& text, bool binary = false) {
    m_ws.binary(binary);
    boost::beast::error_code ec;
    bool done = false;
    m_ws.async_write(boost::asio::buffer(text), [&](boost::beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    run(done, 5000ms);
    return done && !ec;
  }

  Frame read(std::chrono::milliseconds timeout = 5000ms) {
    Frame frame;
    bool done = false;
    m_buffer.consume(m_buffer.size());
    m_ws.async_read(m_buffer, [&](boost::beast::error_code e, size_t) {
      frame.error = e;
      done = true;
    });
    run(done, timeout);
    if (!done) {
      frame.error = boost::asio::error::timed_out;
      return frame;
    }
    frame.ok = !frame.error;
    frame.isText = m_ws.got_text();
    frame.text = boost::beast::buffers_to_string(m_buffer.data());
    return frame;
  }

  void close() {
    bool done = false;
    m_ws.async_close(boost::beast::websocket::close_code::normal, [&](boost::beast::error_code) { done = true; });
    run(done, 2000ms);
  }

 private:
  // Runs the context until `done`; on time-out cancels and lets the handler run.
  void run(bool& done, std::chrono::milliseconds timeout) {
    m_context.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < deadline && !m_context.stopped()) m_context.run_for(10ms);
    if (!done) {
      boost::beast::error_code ignored;
      boost::beast::get_lowest_layer(m_ws).socket().cancel(ignored);
      m_context.restart();
      m_context.run_for(1000ms);
    }
  }

  boost::asio::io_context m_context;
  boost::beast::websocket::stream<boost::beast::tcp_stream> m_ws{m_context};
  boost::beast::flat_buffer m_buffer;
};

// Options of a gateway that takes at most `connections` at once, on two
// workers.
inline ServerOptions cappedAt(std::size_t connections) {
  ServerOptions options;
  options.limits.maxConnections = connections;
  options.workerThreads = 2;
  return options;
}

// A running gateway on free loopback ports, with its configuration service
// and a pipe in place of standard input.
class Gateway {
 public:
  // Ports 0: free ones.
  explicit Gateway(ServerOptions options = {}, std::uint16_t httpPort = 0, std::uint16_t wsPort = 0)
      : m_httpPort(httpPort ? httpPort : freePort()), m_wsPort(wsPort ? wsPort : freePort()) {
    m_dir.write("[httpserver]\naddress = 127.0.0.1\nport = " + std::to_string(m_httpPort) +
                "\nvision_port = 32225\n[webserver]\naddress = 127.0.0.1\nport = 32223\n"
                "[websocket]\naddress = 127.0.0.1\nport = " +
                std::to_string(m_wsPort) + "\n");
    m_config = std::make_unique<ConfigurationController>(m_dir.folder());
    if (pipe2(m_keyPipe, O_CLOEXEC) != 0) std::abort();
    m_keys = std::make_unique<StdinWatcher>(m_keyPipe[0]);
    options.keys = m_keys.get();
    options.webServerExecutable.clear();
    m_server = std::make_unique<Server>(ConfigurationController::kEndpoint, std::move(options));
    m_thread = std::thread([this] { m_server->listenForDevice(); });
    m_server->waitUntilServing(5000ms);
  }
  ~Gateway() {
    m_server->stop();
    if (m_thread.joinable()) m_thread.join();
    m_server.reset();
    m_keys.reset();
    close(m_keyPipe[0]);
    close(m_keyPipe[1]);
    m_config.reset();
  }

  std::uint16_t httpPort() const { return m_httpPort; }
  std::uint16_t wsPort() const { return m_wsPort; }
  Server& server() { return *m_server; }
  void pressKey() { [[maybe_unused]] auto n = ::write(m_keyPipe[1], "q", 1); }
  // Joins the listener thread; true if it ended within the time.
  bool listenerEnds(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_keys->keyPressed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    if (!m_keys->keyPressed()) return false;
    m_thread.join();
    return true;
  }

 private:
  ConfigFolder m_dir;
  std::uint16_t m_httpPort;
  std::uint16_t m_wsPort;
  std::unique_ptr<ConfigurationController> m_config;
  int m_keyPipe[2] = {-1, -1};
  std::unique_ptr<StdinWatcher> m_keys;
  std::unique_ptr<Server> m_server;
  std::thread m_thread;
};

}  // namespace gatewaytest
