#pragma once
// One HTTP connection of the API and the web-app server: reads one request
// (header and body limits; an idle time-out, which a byte of the request
// renews, however slowly they come; the body's bytes held as they
// arrive, through the gate: beyond what it allows, "503" and a close), hands
// it to the request handler, then writes whatever bytes the handler sends,
// exactly as given, through its ConnectionWriter. Until its request is
// complete the connection may be closed to make room for a new one. A reply
// is sendAndClose(bytes).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/connection_writer.hpp"
#include "net/listener.hpp"

namespace net {

// A request body held in the gate's pieces as its bytes arrive: nothing is
// set aside for the length a header announces, and a growing body never
// moves. Its `gate` is set before a byte is read.
struct ArrivingBody {
  static constexpr std::size_t kPiece = LoadGate::kPieceSize;

  struct value_type {
    std::shared_ptr<LoadGate> gate;
    std::vector<LoadGate::Piece> pieces;
    std::size_t size = 0;
    // What the pieces take, whole.
    std::size_t held() const { return pieces.size() * kPiece; }
    std::string joined() const {
      std::string text;
      text.reserve(size);
      for (std::size_t i = 0; i < pieces.size(); ++i) text.append(pieces[i].data(), std::min(kPiece, size - i * kPiece));
      return text;
    }
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : m_body(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t taken = 0;
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        const char* bytes = static_cast<const char*>(buffer.data());
        for (std::size_t left = buffer.size(); left > 0;) {
          const std::size_t offset = m_body.size % kPiece;
          if (offset == 0 && m_body.size == m_body.held()) m_body.pieces.push_back(m_body.gate->takePiece());
          const std::size_t n = std::min(left, kPiece - offset);
          std::memcpy(m_body.pieces.back().data() + offset, bytes, n);
          m_body.size += n;
          bytes += n;
          left -= n;
        }
        taken += buffer.size();
      }
      ec = {};
      return taken;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& m_body;
  };
};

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
  void do_read_body();
  void on_read_body(beast::error_code ec, std::size_t bytes);
  void on_request();
  // Closes the connection once its client has sent nothing for the idle
  // time-out, while its request is read; looks again when it is due.
  void watchIdle(std::chrono::steady_clock::time_point due);
  void stopReading();
  bool refusedForLimit(const beast::error_code& ec);
  void enqueue(std::string bytes, bool closeAfter);
  void closeOnce();
  void on_closed();

  const std::uint64_t m_id;
  const Limits m_limits;
  ConnectionBudget m_budget;
  LoadGate::Bytes m_bodyBytes;  // the body's share of the gate's budget
  Stream m_stream;
  asio::steady_timer m_idle;
  std::chrono::steady_clock::time_point m_readingSince;
  bool m_reading = false;
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<ArrivingBody>> m_parser;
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
