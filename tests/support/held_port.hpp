#pragma once
// A TCP port held on both loopback addresses (127.0.0.1 and, where this
// machine has one, ::1) by listening sockets of the test, so that anyone
// else who tries to listen on it at either fails.

namespace testsupport {

class HeldLoopbackPort {
 public:
  HeldLoopbackPort();
  ~HeldLoopbackPort();
  HeldLoopbackPort(const HeldLoopbackPort&) = delete;
  HeldLoopbackPort& operator=(const HeldLoopbackPort&) = delete;

  int port() const { return m_port; }  // 0 if nothing could be held

 private:
  int m_fd = -1;
  int m_fdSix = -1;  // -1 also where there is no IPv6 loopback
  int m_port = 0;
};

}  // namespace testsupport
