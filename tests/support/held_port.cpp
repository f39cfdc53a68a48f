/*
 * Holds one loopback TCP port on both address families. The kernel picks a free IPv4 port, then
 * the same number is bound with an IPv6-only socket on ::1. Both listening sockets stay open until
 * destruction.
 */
#include "tests/support/held_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

HeldLoopbackPort::HeldLoopbackPort() {
  // A port free on IPv4 may be taken on IPv6: a few tries.
  for (int attempt = 0; attempt < 20 && m_port == 0; ++attempt) {
    const int four = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 in addr lets bind pick a free port, and getsockname reads the choice back. Any IPv4
    // failure gives up at once and leaves port() at 0.
    if (four < 0 || bind(four, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(four, 1) != 0 ||
        getsockname(four, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (four >= 0) close(four);
      return;
    }
    const int six = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addrSix{};
    addrSix.sin6_family = AF_INET6;
    addrSix.sin6_addr = in6addr_loopback;
    addrSix.sin6_port = addr.sin_port;
    const int only = 1;
    const bool heldSix = six >= 0 && setsockopt(six, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) == 0 &&
                         bind(six, reinterpret_cast<sockaddr*>(&addrSix), sizeof addrSix) == 0 && listen(six, 1) == 0;
    // EADDRNOTAVAIL or EAFNOSUPPORT means there is no IPv6 loopback to hold, so the IPv4 socket
    // alone is kept. Any other failure, such as the number being taken on ::1, closes both sockets
    // and retries with a new port.
    const bool noSix = six < 0 || errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT;
    if (heldSix || noSix) {
      m_fd = four;
      m_fdSix = heldSix ? six : -1;
      if (!heldSix && six >= 0) close(six);
      m_port = ntohs(addr.sin_port);
      return;
    }
    close(four);
    close(six);
  }
}

HeldLoopbackPort::~HeldLoopbackPort() {
  if (m_fd >= 0) close(m_fd);
  if (m_fdSix >= 0) close(m_fdSix);
}

}  // namespace testsupport
