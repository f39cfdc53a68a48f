#include "discovery/multicast_listener.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

MulticastListener::MulticastListener(std::string groupAddress, int port, std::string interfaceAddress)
    : m_groupAddress(std::move(groupAddress)), m_port(port), m_interfaceAddress(std::move(interfaceAddress)) {
  m_localAddress.sin_family = AF_INET;
  m_localAddress.sin_addr.s_addr = htonl(INADDR_ANY);
  m_localAddress.sin_port = htons(static_cast<uint16_t>(m_port));
}

MulticastListener::~MulticastListener() {
  if (m_socket >= 0) ::close(m_socket);
}

bool MulticastListener::listen() {
  if (m_socket >= 0) return true;
  m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (m_socket < 0) return false;
  const auto fail = [this] {
    ::close(m_socket);
    m_socket = -1;
    return false;
  };
  const int reuse = 1;
  if (setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) return fail();
  if (bind(m_socket, reinterpret_cast<const sockaddr*>(&m_localAddress), sizeof m_localAddress) != 0) return fail();
  ip_mreq membership{};
  if (inet_pton(AF_INET, m_groupAddress.c_str(), &membership.imr_multiaddr) != 1) return fail();
  if (inet_pton(AF_INET, m_interfaceAddress.c_str(), &membership.imr_interface) != 1) return fail();
  if (setsockopt(m_socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) return fail();
  timeval timeout{10, 0};
  if (setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return fail();
  return true;
}

std::string MulticastListener::getMessage() {
  if (m_socket < 0) return {};
  unsigned char buffer[kMaxDatagram];
  const ssize_t n = ::recv(m_socket, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n <= 0) return {};
  return addressText(buffer, static_cast<size_t>(n));
}

std::string MulticastListener::addressText(const unsigned char* data, size_t size) {
  std::string text;
  for (size_t i = kHeaderSize; i < size; ++i) {
    if (!text.empty()) text += '.';
    text += std::to_string(static_cast<unsigned>(data[i]));
  }
  return text;
}
