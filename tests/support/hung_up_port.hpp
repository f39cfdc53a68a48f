#pragma once
// A serial port that has been hung up, as a USB serial port is when its
// device goes away under it: its descriptor polls as hung up and every read
// gives nothing at once, for ever. Counts the reads.

#include <atomic>

#include "link/serial_port.hpp"

namespace testsupport {

class HungUpPort : public SerialPort {
 public:
  HungUpPort();  // a pipe whose writing end is closed
  ~HungUpPort() override;

  int read(uint8_t*, size_t, std::chrono::milliseconds) override {
    ++m_reads;
    return 0;
  }
  int descriptor() const override { return m_fd; }
  int write(const uint8_t*, size_t size, std::chrono::milliseconds) override { return static_cast<int>(size); }
  void setBaudrate(uint32_t) override {}
  void flush() override {}
  void discardOutput() override {}
  void close() override {}

  // Shared by every port this process made: the link handler owns its port.
  static int reads() { return m_reads.load(); }

 private:
  int m_fd = -1;
  static std::atomic<int> m_reads;
};

}  // namespace testsupport
