#pragma once
// One connection of a WebSocket listener: reads the upgrade request (a plain
// HTTP request gets no bytes back and is closed), accepts the upgrade (bytes
// the client sent behind the request are its first frames), then delivers
// one message at a time: the next message is read only after the handler
// calls readNext(), shutdown() or sendAndShutdown(), and only once every
// frame sent so far is written, so a client that never reads holds one
// reply at most. A message's bytes are held through the gate as they
// arrive; beyond what it allows, the connection is closed. Until the
// upgrade is done, and once it is shut down, the connection may be closed to
// make room for a new one. An upgrade takes one of the places the gate keeps
// for WebSockets (refused with "503" when none is free); an upgraded client
// may be closed only for another WebSocket, once it has sent no message for
// a while. Every frame sent is a single final text frame; one write in
// flight at a time.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "net/listener.hpp"

namespace net {

struct WebSocketHandlers;

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
 public:
  using Ptr = std::shared_ptr<WebSocketSession>;

  WebSocketSession(tcp::socket&& socket, const Limits& limits, ConnectionBudget budget,
                   const WebSocketHandlers& handlers);
  ~WebSocketSession();

  WebSocketSession(const WebSocketSession&) = delete;
  WebSocketSession& operator=(const WebSocketSession&) = delete;

  void run();

  std::uint64_t id() const { return m_id; }
  // The path of the upgrade request; set before the connected handler runs.
  const std::string& path() const { return m_path; }
  asio::any_io_executor executor() { return m_ws.get_executor(); }

  // All thread-safe.
  void send(std::string text);
  void readNext();
  // Closes the sending side (no close frame) after the queued frames; what
  // the client still sends is read and dropped until it closes.
  void shutdown();
  void sendAndShutdown(std::string text);

 private:
  void do_read_request();
  void on_read_request(beast::error_code ec, std::size_t bytes);
  void on_accept(beast::error_code ec);
  void do_read();
  void on_read(beast::error_code ec, std::size_t bytes);
  void acceptUpgrade(const http::request<http::string_body>& request);
  void refuseUpgrade();
  void enqueue(std::string text);
  void do_write();
  void on_write(beast::error_code ec, std::size_t bytes);
  void startShutdown();
  void closeOnce();

  const std::uint64_t m_id;
  const Limits m_limits;
  ConnectionBudget m_budget;
  LoadGate::Bytes m_messageBytes;
  websocket::stream<Stream> m_ws;
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::string_body>> m_parser;
  std::shared_ptr<const WebSocketHandlers> m_handlers;
  asio::steady_timer m_linger;
  std::string m_path;
  std::deque<std::string> m_writes;
  bool m_upgraded = false;
  bool m_reading = false;
  bool m_readWanted = false;  // read once the writes are done
  bool m_shutdownAfterWrites = false;
  bool m_shutDown = false;
  bool m_closed = false;
};

struct WebSocketHandlers {
  // After the upgrade; may refuse with session->shutdown().
  std::function<void(const WebSocketSession::Ptr& session)> connected;
  // One complete message; must end with readNext(), shutdown() or
  // sendAndShutdown() on the session (possibly later, from a completion).
  std::function<void(const WebSocketSession::Ptr& session, std::string payload, bool binary)> message;
  ClosedHandler closed;  // every connection, upgraded or not
};

std::shared_ptr<Listener> listenWebSocket(TcpService& service, const ListenerSettings& settings,
                                          WebSocketHandlers handlers);

}  // namespace net
