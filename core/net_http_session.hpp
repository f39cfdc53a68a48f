#pragma once
// One HTTP connection of the API and the web-app server: reads one request
// (header and body limits, idle time-out; the body only once its length fits
// the gate's byte budget, or "503" and a close), hands it to the request
// handler, then writes whatever bytes the handler sends, exactly as given,
// through its ConnectionWriter. A reply is sendAndClose(bytes).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/net_connection_writer.hpp"
#include "core/net_listener.hpp"

namespace net {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  using Ptr = std::shared_ptr<HttpSession>;
  using Request = http::request<http::string_body>;
  // Runs on the connection's strand. The session lives as long as someone
  // holds the pointer or a write is pending.
  using RequestHandler = std::function<void(const Ptr& session, const Request& request)>;

  HttpSession(tcp::socket&& socket, const Limits& limits, ConnectionBudget budget, RequestHandler onRequest,
              ClosedHandler onClosed);
  ~HttpSession();

  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  void run();

  std::uint64_t id() const { return m_id; }
  // The path of the request; set before the request handler runs.
  const std::string& path() const { return m_path; }
  // The connection's strand: run timers and other waits of this request here.
  asio::any_io_executor executor() { return m_stream.get_executor(); }

  // Thread-safe. Bytes are written in order, unchanged.
  void send(std::string bytes);
  void sendAndClose(std::string bytes);
  // Closes once the queued writes are written.
  void close();
  // Writes queued and not yet completed.
  std::size_t queuedWrites() const { return m_writer.queued(); }

 private:
  void do_read();
  void on_read_header(beast::error_code ec, std::size_t bytes);
  void on_read(beast::error_code ec, std::size_t bytes);
  bool refusedForLimit(const beast::error_code& ec);
  void enqueue(std::string bytes, bool closeAfter);
  void closeOnce();
  void on_closed();

  const std::uint64_t m_id;
  const Limits m_limits;
  ConnectionBudget m_budget;
  LoadGate::Bytes m_bodyBytes;  // the body's share of the gate's budget
  beast::tcp_stream m_stream;
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::string_body>> m_parser;
  RequestHandler m_onRequest;
  ClosedHandler m_onClosed;
  std::string m_path;
  ConnectionWriter m_writer;
};

struct HttpHandlers {
  HttpSession::RequestHandler request;
  ClosedHandler closed;  // may be empty
};

// Binds, listens and starts accepting; throws ListenError.
std::shared_ptr<Listener> listenHttp(TcpService& service, const ListenerSettings& settings, HttpHandlers handlers);

}  // namespace net
