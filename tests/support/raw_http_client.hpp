#pragma once
// A TCP client on loopback (127.0.0.1 unless told another address) that
// sends bytes as given and keeps every byte it reads, for checking HTTP
// responses and streams byte for byte.

#include <chrono>
#include <cstddef>
#include <string>

namespace testsupport {

class RawHttpClient {
 public:
  // Connects at once to `host` (an IPv4 or IPv6 address); throws
  // std::runtime_error when it cannot.
  explicit RawHttpClient(int port, const std::string& host = "127.0.0.1");
  ~RawHttpClient();
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  void send(const std::string& bytes);
  // Reads until `text` has been received (true), the peer closes or the
  // time-out passes (false).
  bool readUntil(const std::string& text, std::chrono::milliseconds timeout);
  // Reads until at least `count` bytes have been received in all.
  bool readAtLeast(std::size_t count, std::chrono::milliseconds timeout);
  // Reads until the peer closes (true) or the time-out passes.
  bool waitForClose(std::chrono::milliseconds timeout);
  const std::string& received() const { return m_received; }
  // Forgets what has been received so far (long streams).
  void clearReceived() { m_received.clear(); }
  bool peerClosed() const { return m_peerClosed; }
  void close();

 private:
  // One read waiting up to `timeout`; false on time-out or close.
  bool readSome(std::chrono::milliseconds timeout);

  int m_fd = -1;
  bool m_peerClosed = false;
  std::string m_received;
};

}  // namespace testsupport
