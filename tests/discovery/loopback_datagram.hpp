#pragma once
// Sends test datagrams that never leave the machine: to a multicast group
// through the loopback interface only (time to live 0), or to 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

class LoopbackDatagramSender {
 public:
  LoopbackDatagramSender() {
    m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0) throw std::runtime_error("no UDP socket");
    in_addr loopback{};
    inet_pton(AF_INET, "127.0.0.1", &loopback);
    const unsigned char loop = 1;
    const unsigned char ttl = 0;
    if (setsockopt(m_socket, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback) != 0 ||
        setsockopt(m_socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
        setsockopt(m_socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
      ::close(m_socket);
      throw std::runtime_error("multicast options refused");
    }
  }
  ~LoopbackDatagramSender() { ::close(m_socket); }
  LoopbackDatagramSender(const LoopbackDatagramSender&) = delete;
  LoopbackDatagramSender& operator=(const LoopbackDatagramSender&) = delete;

  // `to` must be 127.0.0.1 or a multicast group (sent on loopback only).
  bool send(const std::string& to, int port, const std::vector<uint8_t>& bytes) const {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, to.c_str(), &address.sin_addr) != 1) return false;
    const uint32_t host = ntohl(address.sin_addr.s_addr);
    const bool loopback = host == 0x7F000001u;
    const bool multicast = (host >> 28) == 0xE;
    if (!loopback && !multicast) throw std::logic_error("test traffic stays on loopback");
    return ::sendto(m_socket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                    sizeof address) == static_cast<ssize_t>(bytes.size());
  }

 private:
  int m_socket = -1;
};

// An announcement: six header bytes, then the address bytes.
inline std::vector<uint8_t> announcement(const std::vector<uint8_t>& addressBytes) {
  std::vector<uint8_t> bytes = {0x42, 0x56, 0x54, 0x00, 0x01, 0x02};
  bytes.insert(bytes.end(), addressBytes.begin(), addressBytes.end());
  return bytes;
}

}  // namespace testsupport
