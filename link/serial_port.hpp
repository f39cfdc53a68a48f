#pragma once
// The seam between the link handler and a serial port. Production opens
// ports through libserialport; tests open the slave side of a
// pseudo-terminal through termios (libserialport cannot open one).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/configuration.hpp"

class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Reads what is available, up to `capacity` bytes, waiting at most
  // `timeout` for the first byte. Returns the count read (0 when nothing
  // came in time) or -1 when the port failed (vanished, closed) or was hung
  // up (end of input: a hung-up port reads nothing, for ever).
  virtual int read(uint8_t* buffer, size_t capacity, std::chrono::milliseconds timeout) = 0;

  // The descriptor a reader can wait on in poll (readable, hang-up), or -1.
  virtual int descriptor() const = 0;

  // Writes all bytes, waiting at most `timeout` for room. Returns the count
  // written, or -1 on failure.
  virtual int write(const uint8_t* data, size_t size, std::chrono::milliseconds timeout) = 0;

  virtual void setBaudrate(uint32_t baudrate) = 0;

  // Drops what is pending in both directions.
  virtual void flush() = 0;

  // Drops what was written but has not gone out to the device yet.
  virtual void discardOutput() = 0;

  // Releases the port; further reads and writes fail. Idempotent.
  virtual void close() = 0;
};

// Reads from a port's descriptor as SerialPort::read says: waits at most
// `timeout` in poll; a hang-up, an error or end of input is -1.
int readSerialDescriptor(int fd, uint8_t* buffer, size_t capacity, std::chrono::milliseconds timeout);

// Keeps a terminal to its opener: while claimed, every further open of the
// device fails (EBUSY; the system administrator excepted), so no other
// program reads a link's bytes. False when the descriptor is no terminal.
// Released before the descriptor is closed, so the device is free again.
bool claimSerialDescriptor(int fd);
void releaseSerialDescriptor(int fd);

// Opens a port by name with the given settings (baud rate, data bits, stop
// bits; parity none, flow control none), for this process alone (see
// claimSerialDescriptor). Returns nullptr when the port cannot be looked up,
// opened or claimed; the settings' own results are not judged.
using SerialPortFactory =
    std::function<std::unique_ptr<SerialPort>(const std::string& portName, const Configuration::Device::portInfo&)>;

// Production factory (libserialport).
SerialPortFactory libserialportFactory();

// POSIX termios factory: any character device that takes terminal
// settings, pseudo-terminals included.
SerialPortFactory termiosFactory();
