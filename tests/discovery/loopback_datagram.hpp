#pragma once
// Sends test datagrams that never leave the machine: to a multicast group
// through the loopback interface only (time to live 0), or to 127.0.0.1.
// A flood of announcements sent as fast as one host can send them, and one
// from hundreds of hosts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class LoopbackDatagramSender {
 public:
  // `source`: the loopback address the datagrams come from (another host
  // than 127.0.0.1, as the receiver sees it); empty: the system's choice.
  explicit LoopbackDatagramSender(const std::string& source = "") {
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
    if (!source.empty()) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 || (ntohl(from.sin_addr.s_addr) >> 24) != 127 ||
          ::bind(m_socket, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
        ::close(m_socket);
        throw std::runtime_error("no loopback source " + source);
      }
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

// Announcements of `addresses` forged addresses (127.1.x.y, where nothing
// answers), one after the other and over again, sent from `source` to
// `group`:`port` as fast as the host sends them, on a thread of its own
// until stop() (at most `limit`).
class AnnouncementFlood {
 public:
  AnnouncementFlood(const std::string& source, const std::string& group, int port, int addresses,
                    std::chrono::seconds limit = std::chrono::seconds(30))
      : m_sender(source) {
    m_thread = std::thread([this, group, port, addresses, limit] {
      const auto end = std::chrono::steady_clock::now() + limit;
      std::vector<uint8_t> bytes = announcement({127, 1, 0, 1});
      for (long n = 0; !m_stop.load(std::memory_order_relaxed); ++n) {
        const int i = static_cast<int>(n % addresses);
        bytes[8] = static_cast<uint8_t>(i / 250);
        bytes[9] = static_cast<uint8_t>(1 + i % 250);
        if (m_sender.send(group, port, bytes)) m_sent.fetch_add(1, std::memory_order_relaxed);
        if (n % 1024 == 0 && std::chrono::steady_clock::now() > end) break;
      }
    });
  }
  ~AnnouncementFlood() { stop(); }
  AnnouncementFlood(const AnnouncementFlood&) = delete;
  AnnouncementFlood& operator=(const AnnouncementFlood&) = delete;

  void stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  long sent() const { return m_sent.load(); }

 private:
  LoopbackDatagramSender m_sender;
  std::atomic<bool> m_stop{false};
  std::atomic<long> m_sent{0};
  std::thread m_thread;
};

// Announcements from `hosts` loopback addresses, 127.2.x.y (where nothing
// answers), each announcing itself `perSecond` times a second, to `group`:
// `port`, on a thread of their own until stop() (at most `limit`).
class HostsFlood {
 public:
  HostsFlood(int hosts, int perSecond, const std::string& group, int port,
             std::chrono::seconds limit = std::chrono::seconds(60)) {
    for (int i = 0; i < hosts; ++i) m_senders.push_back(std::make_unique<LoopbackDatagramSender>(host(i)));
    m_thread = std::thread([this, perSecond, group, port, limit] {
      const auto end = std::chrono::steady_clock::now() + limit;
      const auto period = std::chrono::microseconds(1000000 / perSecond);
      auto next = std::chrono::steady_clock::now();
      while (!m_stop.load() && next < end) {
        for (size_t i = 0; i < m_senders.size(); ++i) {
          const int n = static_cast<int>(i);
          const auto bytes = announcement({127, 2, static_cast<uint8_t>(n / 250), static_cast<uint8_t>(1 + n % 250)});
          if (m_senders[i]->send(group, port, bytes)) m_sent.fetch_add(1, std::memory_order_relaxed);
        }
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~HostsFlood() { stop(); }
  HostsFlood(const HostsFlood&) = delete;
  HostsFlood& operator=(const HostsFlood&) = delete;

  static std::string host(int i) { return "127.2." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); }
  void stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  long sent() const { return m_sent.load(); }

 private:
  std::vector<std::unique_ptr<LoopbackDatagramSender>> m_senders;
  std::atomic<bool> m_stop{false};
  std::atomic<long> m_sent{0};
  std::thread m_thread;
};

}  // namespace testsupport
