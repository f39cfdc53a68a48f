// Production serial port: libserialport.
#include <fcntl.h>
#include <libserialport.h>

#include "link/serial_port.hpp"

namespace {

class LibSerialPort final : public SerialPort {
 public:
  explicit LibSerialPort(sp_port* port) : m_port(port) {
    if (sp_get_port_handle(m_port, &m_fd) != SP_OK) m_fd = -1;
  }
  ~LibSerialPort() override { close(); }

  // Read through the descriptor: a hung-up USB port gives end of input and
  // POLLHUP, which must read as a failure, not as "nothing yet".
  int read(uint8_t* buffer, size_t capacity, std::chrono::milliseconds timeout) override {
    if (m_port == nullptr) return -1;
    return readSerialDescriptor(m_fd, buffer, capacity, timeout);
  }

  int descriptor() const override { return m_port == nullptr ? -1 : m_fd; }

  int write(const uint8_t* data, size_t size, std::chrono::milliseconds timeout) override {
    if (m_port == nullptr) return -1;
    const sp_return r = sp_blocking_write(m_port, data, size, static_cast<unsigned>(timeout.count()));
    return r < 0 ? -1 : static_cast<int>(r);
  }

  void setBaudrate(uint32_t baudrate) override {
    if (m_port != nullptr) sp_set_baudrate(m_port, static_cast<int>(baudrate));
  }

  void flush() override {
    if (m_port != nullptr) sp_flush(m_port, SP_BUF_BOTH);
  }

  void discardOutput() override {
    if (m_port != nullptr) sp_flush(m_port, SP_BUF_OUTPUT);
  }

  void close() override {
    if (m_port == nullptr) return;
    if (m_fd >= 0) releaseSerialDescriptor(m_fd);
    m_fd = -1;
    sp_close(m_port);
    sp_free_port(m_port);
    m_port = nullptr;
  }

 private:
  sp_port* m_port;
  int m_fd = -1;
};

}  // namespace

SerialPortFactory libserialportFactory() {
  return [](const std::string& name, const Configuration::Device::portInfo& info) -> std::unique_ptr<SerialPort> {
    sp_port* port = nullptr;
    if (sp_get_port_by_name(name.c_str(), &port) != SP_OK) return nullptr;
    if (sp_open(port, SP_MODE_READ_WRITE) != SP_OK) {
      sp_free_port(port);
      return nullptr;
    }
    // libserialport opens the device shared: claim it for this process.
    int fd = -1;
    if (sp_get_port_handle(port, &fd) != SP_OK || fd < 0 || !claimSerialDescriptor(fd)) {
      sp_close(port);
      sp_free_port(port);
      return nullptr;
    }
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    // The results of the settings are not judged: the open decides.
    sp_set_baudrate(port, static_cast<int>(info.baudrate));
    sp_set_bits(port, static_cast<int>(info.bitCount));
    sp_set_parity(port, SP_PARITY_NONE);
    sp_set_stopbits(port, static_cast<int>(info.stopBits));
    sp_set_flowcontrol(port, SP_FLOWCONTROL_NONE);
    return std::make_unique<LibSerialPort>(port);
  };
}
