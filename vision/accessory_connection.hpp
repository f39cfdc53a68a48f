#pragma once
// AccessoryConnection: one HTTP connection of the accessory listener. It
// reads one request (header and body limits, idle time-out) and hands its
// path to the request handler; it never parses another. From then on it
// writes what it is given through its net::ConnectionWriter, and reads only
// to notice the peer going away (whatever it sends is dropped).
//
// As an MjpegViewer it carries one accessory's stream: parts are shared
// buffers, counted while unwritten so the dispatcher can skip pictures for a
// slow viewer. A write that fails or does not finish within the idle time-out
// closes the connection.
//
// The closed handler runs exactly once, on the connection's strand, when the
// connection closes for any reason; closed() is true from then on and sends
// are dropped. Every public operation is thread-safe.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/connection_writer.hpp"
#include "net/listener.hpp"
#include "vision/mjpeg_viewer.hpp"

class AccessoryConnection : public MjpegViewer, public std::enable_shared_from_this<AccessoryConnection> {
 public:
  using Ptr = std::shared_ptr<AccessoryConnection>;
  using RequestHandler = std::function<void(const Ptr& connection, const std::string& path)>;
  using ClosedHandler = std::function<void(const Ptr& connection, const std::string& path)>;

  AccessoryConnection(net::tcp::socket&& socket, const net::Limits& limits, net::ConnectionBudget budget,
                      RequestHandler onRequest, ClosedHandler onClosed);
  ~AccessoryConnection() override;

  void run();
  // The path of the request (empty before one has been read).
  std::string path() const;

  // MjpegViewer
  void send(Part part) override;
  std::size_t queuedWrites() const override { return m_writer.queued(); }
  bool closed() const override { return m_writer.closed(); }
  void disconnect() override;
  void shutdown() override;

  void send(std::string bytes) { send(std::make_shared<const std::string>(std::move(bytes))); }
  // Writes the bytes, then closes.
  void sendAndClose(std::string bytes);

 private:
  void do_read();
  void on_read(net::beast::error_code ec, std::size_t bytes);
  void do_drain();
  void enqueue(Part part, bool closeAfter);
  void closeOnce();

  const net::Limits m_limits;
  net::ConnectionBudget m_budget;  // the connection's place in the listener's gate
  net::Stream m_stream;
  net::beast::flat_buffer m_buffer;
  std::optional<net::http::request_parser<net::http::string_body>> m_parser;
  RequestHandler m_onRequest;
  ClosedHandler m_onClosed;
  std::string m_path;  // strand only
  std::atomic<bool> m_haveRequest{false};
  net::ConnectionWriter m_writer;
  std::array<char, 512> m_drain{};
};

// Binds, listens and starts accepting; throws net::ListenError.
std::shared_ptr<net::Listener> listenAccessoryHttp(net::TcpService& service, const net::ListenerSettings& settings,
                                                   AccessoryConnection::RequestHandler onRequest,
                                                   AccessoryConnection::ClosedHandler onClosed);
