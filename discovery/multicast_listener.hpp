#pragma once
// Reads the announcements that camera tracking accessories send to a UDP
// multicast group. Bytes 6 onwards of a datagram are the accessory's
// address, one unsigned byte per number:
//
//   offset  size  meaning
//   0       6     not interpreted
//   6       n-6   address bytes (four in a real announcement)

#include <netinet/in.h>

#include <string>

class MulticastListener {
 public:
  // `interfaceAddress` is the local interface that joins the group; any
  // interface ("0.0.0.0") in the program, loopback in tests.
  MulticastListener(std::string groupAddress = "224.1.1.1", int port = 8201,
                    std::string interfaceAddress = "0.0.0.0");
  ~MulticastListener();

  MulticastListener(const MulticastListener&) = delete;
  MulticastListener& operator=(const MulticastListener&) = delete;

  // Creates the socket, binds the port on any address and joins the group.
  // False at the first step that fails; the socket is then closed and every
  // later getMessage() gives the empty text.
  bool listen();

  // One datagram without waiting: its address bytes as dotted decimal text,
  // or the empty text when nothing is waiting, the receive failed or the
  // datagram has no address bytes. At most 255 bytes of a datagram are read.
  std::string getMessage();

  // The address text of a datagram, or the empty text for 6 bytes or less.
  static std::string addressText(const unsigned char* data, size_t size);

  static constexpr size_t kMaxDatagram = 255;
  static constexpr size_t kHeaderSize = 6;

 private:
  std::string m_groupAddress;
  int m_port;
  std::string m_interfaceAddress;
  sockaddr_in m_localAddress{};
  int m_socket = -1;
};
