/*
 * Joins an IPv4 multicast group on one UDP port and reads the waiting datagrams in batches without
 * blocking, noting each sender's address. receive() yields nothing until listen() has succeeded.
 * The socket is owned here and closed on destruction. dottedText turns the address bytes of a
 * datagram into text.
 */
#include "discovery/multicast_listener.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/uio.h>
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
  // A second call on an already open socket does nothing and reports success.
  if (m_socket >= 0) return true;
  m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (m_socket < 0) return false;
  // Every failure after the socket exists closes it and resets it to -1, so fd() reports no
  // listener and receive() returns 0.
  const auto fail = [this] {
    ::close(m_socket);
    m_socket = -1;
    return false;
  };
  const int reuse = 1;
  // Address reuse lets other sockets on this machine bind the same port and receive the group too.
  if (setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) return fail();
  if (bind(m_socket, reinterpret_cast<const sockaddr*>(&m_localAddress), sizeof m_localAddress) != 0) return fail();
  ip_mreq membership{};
  if (inet_pton(AF_INET, m_groupAddress.c_str(), &membership.imr_multiaddr) != 1) return fail();
  if (inet_pton(AF_INET, m_interfaceAddress.c_str(), &membership.imr_interface) != 1) return fail();
  if (setsockopt(m_socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) return fail();
  // Announcements that come in a burst wait here until read; the system caps
  // the size at its own limit.
  const int room = kReceiveBuffer;
  (void)setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  return true;
}

size_t MulticastListener::receive(Datagram* datagrams, size_t count) {
  if (m_socket < 0 || count == 0) return 0;
  mmsghdr headers[kBatch];
  iovec parts[kBatch];
  sockaddr_in senders[kBatch];
  // The header arrays live on the stack with kBatch slots, so one call reads at most kBatch
  // datagrams: a count of 100 reads up to 64.
  const size_t n = count < kBatch ? count : kBatch;
  for (size_t i = 0; i < n; ++i) {
    parts[i] = {datagrams[i].bytes, kMaxDatagram};
    headers[i] = {};
    headers[i].msg_hdr.msg_iov = &parts[i];
    headers[i].msg_hdr.msg_iovlen = 1;
    headers[i].msg_hdr.msg_name = &senders[i];
    headers[i].msg_hdr.msg_namelen = sizeof senders[i];
  }
  const int got = ::recvmmsg(m_socket, headers, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  if (got <= 0) return 0;
  for (int i = 0; i < got; ++i) {
    datagrams[i].size = headers[i].msg_len;
    // A sender address shorter than sockaddr_in is recorded as 0.
    datagrams[i].sender = headers[i].msg_hdr.msg_namelen >= sizeof(sockaddr_in) ? senders[i].sin_addr.s_addr : 0;
  }
  return static_cast<size_t>(got);
}

std::string MulticastListener::dottedText(std::string_view address) {
  std::string text;
  for (size_t i = 0; i < address.size(); ++i) {
    if (i > 0) text += '.';
    text += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(address[i])));
  }
  return text;
}
