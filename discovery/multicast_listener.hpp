#pragma once
// Reads the announcements that camera tracking accessories send to a UDP
// multicast group. Bytes 6 onwards of a datagram are the accessory's
// address, one unsigned byte per number:
//
//   offset  size  meaning
//   0       6     not interpreted
//   6       n-6   address bytes (four in a real announcement)

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class MulticastListener {
 public:
  // `interfaceAddress` is the local interface that joins the group; any
  // interface ("0.0.0.0") in the program, loopback in tests.
  MulticastListener(std::string groupAddress = "224.1.1.1", int port = 8201,
                    std::string interfaceAddress = "0.0.0.0");
  ~MulticastListener();

  MulticastListener(const MulticastListener&) = delete;
  MulticastListener& operator=(const MulticastListener&) = delete;

  // Creates the socket, binds the port on any address, joins the group and
  // asks for room for a burst of datagrams (kReceiveBuffer; the system may
  // give less, which is no failure). False at the first step that fails;
  // the socket is then closed and every later read gives nothing.
  bool listen();

  static constexpr size_t kMaxDatagram = 255;
  static constexpr size_t kHeaderSize = 6;
  static constexpr int kReceiveBuffer = 1 << 20;

  // A datagram as read (at most kMaxDatagram bytes of it), with the IPv4
  // address it came from.
  struct Datagram {
    std::uint32_t sender = 0;  // network byte order
    size_t size = 0;           // at most kMaxDatagram
    unsigned char bytes[kMaxDatagram];

    // Its address bytes: none for a datagram of kHeaderSize bytes or less.
    std::string_view address() const {
      return size > kHeaderSize ? std::string_view(reinterpret_cast<const char*>(bytes) + kHeaderSize,
                                                   size - kHeaderSize)
                                : std::string_view();
    }
  };
  // The datagrams waiting, up to `count` of them and at most kBatch, without
  // waiting (one call into the system for all). 0 when nothing is waiting or
  // the read failed.
  size_t receive(Datagram* datagrams, size_t count);
  static constexpr size_t kBatch = 64;

  // Readable while datagrams wait; -1 when the listener does not listen.
  int fd() const { return m_socket; }

  // Address bytes as dotted decimal text ("" for none).
  static std::string dottedText(std::string_view address);

 private:
  std::string m_groupAddress;
  int m_port;
  std::string m_interfaceAddress;
  sockaddr_in m_localAddress{};
  int m_socket = -1;
};
