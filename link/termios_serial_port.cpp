// Serial port through POSIX termios: opens any terminal device, the slave
// side of a pseudo-terminal included.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>

#include "link/serial_port.hpp"

namespace {

// Any rate not listed falls back to B115200, so 14400 and 115200 both give B115200.
speed_t speedOf(uint32_t baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B115200;
  }
}

// Owns a descriptor that the factory opened non-blocking and claimed. m_fd is atomic so that close
// can take it exactly once.
class TermiosSerialPort final : public SerialPort {
 public:
  explicit TermiosSerialPort(int fd) : m_fd(fd) {}
  ~TermiosSerialPort() override { close(); }

  int read(uint8_t* buffer, size_t capacity, std::chrono::milliseconds timeout) override {
    return readSerialDescriptor(m_fd, buffer, capacity, timeout);
  }

  int descriptor() const override { return m_fd; }

  // The descriptor is non-blocking, so partial writes and EAGAIN are normal. The loop polls for
  // room with whatever time is left. When the time runs out it returns the count written so far,
  // which may fall short of size. An error or hang-up gives -1.
  int write(const uint8_t* data, size_t size, std::chrono::milliseconds timeout) override {
    const int fd = m_fd;
    if (fd < 0) return -1;
    size_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (done < size) {
      const ssize_t w = ::write(fd, data + done, size - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno != EAGAIN && errno != EINTR) return -1;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      if (p.revents & (POLLERR | POLLHUP)) return -1;
    }
    return static_cast<int>(done);
  }

  // Does nothing on a closed port or when the current settings cannot be read.
  void setBaudrate(uint32_t baudrate) override {
    const int fd = m_fd;
    if (fd < 0) return;
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    cfsetispeed(&t, speedOf(baudrate));
    cfsetospeed(&t, speedOf(baudrate));
    tcsetattr(fd, TCSANOW, &t);
  }

  void flush() override {
    const int fd = m_fd;
    if (fd >= 0) tcflush(fd, TCIOFLUSH);
  }

  void discardOutput() override {
    const int fd = m_fd;
    if (fd >= 0) tcflush(fd, TCOFLUSH);
  }

  // Called only once no other thread reads or writes.
  void close() override {
    // Swapping in -1 makes a second close a no-op. It also makes later reads and writes fail.
    const int fd = m_fd.exchange(-1);
    if (fd < 0) return;
    // The exclusive claim is dropped first so the device can be opened again after close.
    releaseSerialDescriptor(fd);
    ::close(fd);
  }

 private:
  std::atomic<int> m_fd;
};

}  // namespace

// EINTR from poll or read counts as nothing read (0), not as a failure.
int readSerialDescriptor(int fd, uint8_t* buffer, size_t capacity, std::chrono::milliseconds timeout) {
  if (fd < 0) return -1;
  pollfd p{fd, POLLIN, 0};
  const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (n < 0) return errno == EINTR ? 0 : -1;
  if (n == 0) return 0;
  // Readiness without POLLIN means a hang-up or an error with no data left.
  if ((p.revents & POLLIN) == 0) return -1;  // hang-up or error without data
  const ssize_t r = ::read(fd, buffer, capacity);
  if (r < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
  if (r == 0) return -1;  // end of input: the port was hung up
  return static_cast<int>(r);
}

bool claimSerialDescriptor(int fd) { return ::ioctl(fd, TIOCEXCL) == 0; }

void releaseSerialDescriptor(int fd) { ::ioctl(fd, TIOCNXCL); }

SerialPortFactory termiosFactory() {
  return [](const std::string& name, const Configuration::Device::portInfo& info) -> std::unique_ptr<SerialPort> {
    // O_NONBLOCK is why write and read go through poll. O_NOCTTY keeps the device from becoming
    // the process's controlling terminal.
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    termios t{};
    // tcgetattr doubles as the terminal check. An open that cannot be claimed is closed and
    // refused.
    if (tcgetattr(fd, &t) != 0 || !claimSerialDescriptor(fd)) {
      ::close(fd);
      return nullptr;
    }
    // Raw mode first, then size, parity, stop bits and hardware flow control are cleared. Any bit
    // count other than 5 to 7, such as 9, gives CS8.
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    switch (info.bitCount) {
      case 5: t.c_cflag |= CS5; break;
      case 6: t.c_cflag |= CS6; break;
      case 7: t.c_cflag |= CS7; break;
      default: t.c_cflag |= CS8; break;
    }
    if (info.stopBits == 2) t.c_cflag |= CSTOPB;
    // CLOCAL ignores modem lines; CREAD enables the receiver.
    t.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&t, speedOf(info.baudrate));
    cfsetospeed(&t, speedOf(info.baudrate));
    tcsetattr(fd, TCSANOW, &t);  // result not judged, as with the production port
    return std::make_unique<TermiosSerialPort>(fd);
  };
}
