#pragma once
// A serial port whose device can stall: while stalled, what is written stays
// in the port's output queue (as it does in a USB serial driver when the
// device stops taking data) and goes out when the stall ends, unless the
// writer discarded it meanwhile. Wraps another port; a StallSwitch shared
// with the test drives it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "link/serial_port.hpp"

namespace testsupport {

class StallablePort;

class StallSwitch {
 public:
  void stall();
  // Ends the stall: the queued bytes go out now.
  void release();
  size_t queued() const;

 private:
  friend class StallablePort;
  mutable std::mutex m_mutex;
  bool m_stalled = false;
  std::vector<uint8_t> m_queue;
  SerialPort* m_inner = nullptr;  // of the live port
};

class StallablePort : public SerialPort {
 public:
  StallablePort(std::unique_ptr<SerialPort> inner, std::shared_ptr<StallSwitch> control);
  ~StallablePort() override;

  // Opens through `open` and wraps each port in a StallablePort driven by `control`.
  static SerialPortFactory factory(SerialPortFactory open, std::shared_ptr<StallSwitch> control);

  int read(uint8_t* buffer, size_t capacity, std::chrono::milliseconds timeout) override;
  int descriptor() const override;
  int write(const uint8_t* data, size_t size, std::chrono::milliseconds timeout) override;
  void setBaudrate(uint32_t baudrate) override;
  void flush() override;
  void discardOutput() override;
  void close() override;

 private:
  std::unique_ptr<SerialPort> m_inner;
  std::shared_ptr<StallSwitch> m_control;
};

}  // namespace testsupport
