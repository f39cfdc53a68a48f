/*
 * Opens one blocking TCP connection to a numeric address, writes whole strings to it and appends
 * every byte read to m_received. All the read methods share one loop, readFor, which calls
 * readSome until a condition holds, the peer closes or the deadline passes. Received bytes are
 * dropped only when the test calls clearReceived.
 */
#include "tests/support/raw_http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

RawHttpClient::RawHttpClient(int port, const std::string& host) {
  sockaddr_storage addr{};
  socklen_t length = 0;
  auto* four = reinterpret_cast<sockaddr_in*>(&addr);
  auto* six = reinterpret_cast<sockaddr_in6*>(&addr);
  // Tries the text as IPv4 first, then as IPv6. No name lookup is made, so a host name such as
  // localhost is rejected. sockaddr_storage holds either form.
  if (inet_pton(AF_INET, host.c_str(), &four->sin_addr) == 1) {
    four->sin_family = AF_INET;
    four->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof *four;
  } else if (inet_pton(AF_INET6, host.c_str(), &six->sin6_addr) == 1) {
    six->sin6_family = AF_INET6;
    six->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof *six;
  } else {
    throw std::runtime_error("no IP address: " + host);
  }
  m_fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  if (connect(m_fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    // errno is saved before close, since close may overwrite it.
    const std::string error = std::strerror(errno);
    ::close(m_fd);
    throw std::runtime_error("connect: " + error);
  }
}

RawHttpClient::~RawHttpClient() { close(); }

void RawHttpClient::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

void RawHttpClient::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an
    // error here, instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

bool RawHttpClient::readSome(std::chrono::milliseconds timeout) {
  if (m_fd < 0 || m_peerClosed) return false;
  pollfd p{m_fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buffer[65536];
  const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
  // A recv of 0 (an orderly close) and an error both count as the peer closing, and every later
  // read returns false at once.
  if (n <= 0) {
    m_peerClosed = true;
    return false;
  }
  m_received.append(buffer, static_cast<std::size_t>(n));
  return true;
}

// readSome is passed as a member pointer because it is private: the member functions below can
// name it and hand it in.
template <typename Done>
static bool readFor(RawHttpClient& client, std::chrono::milliseconds timeout, Done done,
                    bool (RawHttpClient::*readSome)(std::chrono::milliseconds)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Returns done() rather than false, so bytes that arrived together with the close can still
    // satisfy the condition.
    if (left.count() <= 0 || client.peerClosed()) return done();
    (client.*readSome)(left);
  }
  return true;
}

bool RawHttpClient::readUntil(const std::string& text, std::chrono::milliseconds timeout) {
  return readFor(*this, timeout, [&] { return m_received.find(text) != std::string::npos; }, &RawHttpClient::readSome);
}

bool RawHttpClient::readAtLeast(std::size_t count, std::chrono::milliseconds timeout) {
  return readFor(*this, timeout, [&] { return m_received.size() >= count; }, &RawHttpClient::readSome);
}

bool RawHttpClient::waitForClose(std::chrono::milliseconds timeout) {
  // Succeeds only once a read has seen the close; data that arrives meanwhile is still appended.
  return readFor(*this, timeout, [&] { return m_peerClosed; }, &RawHttpClient::readSome);
}

}  // namespace testsupport
