/*
 * Lets a test hold back serial writes. StallablePort wraps a real port, and while the shared
 * StallSwitch is stalled it appends written bytes to the switch's queue instead of writing them.
 * release() sends the queue through the port most recently constructed on that switch, if it still
 * exists. One mutex in the switch guards the flag, the queue and the port pointer.
 */
#include "tests/support/stallable_port.hpp"

namespace testsupport {

void StallSwitch::stall() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stalled = true;
}

void StallSwitch::release() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stalled = false;
  // The queue goes out in one write with a one-second limit, all under the lock, so no new write
  // can slip in ahead of it.
  if (m_inner != nullptr && !m_queue.empty()) m_inner->write(m_queue.data(), m_queue.size(), std::chrono::seconds(1));
  m_queue.clear();
}

size_t StallSwitch::queued() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_queue.size();
}

StallablePort::StallablePort(std::unique_ptr<SerialPort> inner, std::shared_ptr<StallSwitch> control)
    : m_inner(std::move(inner)), m_control(std::move(control)) {
  std::lock_guard<std::mutex> lock(m_control->m_mutex);
  // Each new port takes over the switch, so release() writes to the latest one.
  m_control->m_inner = m_inner.get();
}

StallablePort::~StallablePort() {
  std::lock_guard<std::mutex> lock(m_control->m_mutex);
  // Clears the pointer only if it is still this port's, which leaves a newer port registered.
  if (m_control->m_inner == m_inner.get()) m_control->m_inner = nullptr;
}

SerialPortFactory StallablePort::factory(SerialPortFactory open, std::shared_ptr<StallSwitch> control) {
  return [open = std::move(open), control](const std::string& name,
                                           const Configuration::Device::portInfo& info) -> std::unique_ptr<SerialPort> {
    auto inner = open(name, info);
    // A failed open stays a failure and is not wrapped.
    if (!inner) return nullptr;
    return std::make_unique<StallablePort>(std::move(inner), control);
  };
}

int StallablePort::read(uint8_t* buffer, size_t capacity, std::chrono::milliseconds timeout) {
  return m_inner->read(buffer, capacity, timeout);
}

int StallablePort::descriptor() const { return m_inner->descriptor(); }

int StallablePort::write(const uint8_t* data, size_t size, std::chrono::milliseconds timeout) {
  {
    std::lock_guard<std::mutex> lock(m_control->m_mutex);
    // While stalled, the full size is reported as written, so the writer cannot tell that the
    // bytes are held back.
    if (m_control->m_stalled) {
      m_control->m_queue.insert(m_control->m_queue.end(), data, data + size);
      return static_cast<int>(size);  // taken into the output queue
    }
  }
  return m_inner->write(data, size, timeout);
}

void StallablePort::setBaudrate(uint32_t baudrate) { m_inner->setBaudrate(baudrate); }

void StallablePort::flush() {
  {
    std::lock_guard<std::mutex> lock(m_control->m_mutex);
    // Dropping the queue means queued bytes are never sent on release, just as a driver discards
    // pending output.
    m_control->m_queue.clear();
  }
  m_inner->flush();
}

void StallablePort::discardOutput() {
  {
    std::lock_guard<std::mutex> lock(m_control->m_mutex);
    m_control->m_queue.clear();
  }
  m_inner->discardOutput();
}

void StallablePort::close() { m_inner->close(); }

}  // namespace testsupport
