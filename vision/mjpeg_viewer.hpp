#pragma once
// MjpegViewer: one viewer of an MJPEG stream, as the dispatcher sees it. The
// accessory listener's HTTP connections implement it; tests use a fake that
// can stall (tests/support/fake_viewer.hpp).
//
// Every operation returns at once and is safe from any thread: send() only
// queues the bytes, which the connection writes in order.

#include <cstddef>
#include <memory>
#include <string>

class MjpegViewer {
 public:
  using Part = std::shared_ptr<const std::string>;

  virtual ~MjpegViewer() = default;
  // Queues one whole part for writing. The part is shared by every viewer.
  virtual void send(Part part) = 0;
  // Parts queued and not yet written.
  virtual std::size_t queuedWrites() const = 0;
  // The connection has gone; sends are dropped.
  virtual bool closed() const = 0;
  // Closes the connection at once; queued parts are dropped.
  virtual void disconnect() = 0;
  // Writes the queued parts, then closes the connection.
  virtual void shutdown() = 0;
};
