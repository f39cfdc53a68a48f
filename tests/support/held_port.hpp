#pragma once
// A TCP port on 127.0.0.1 held by a listening socket of the test, so that
// anyone else who tries to listen on it fails.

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
  int m_port = 0;
};

}  // namespace testsupport
