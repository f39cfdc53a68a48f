#pragma once
// LinkTransport: one exchange at a time with the device behind a link's
// serial port. An exchange drains the response channel, writes its bytes,
// and waits for a reply of the expected shape, over a number of attempts.
//
// Replies never come from the port directly: the link's serial reader
// decodes frames and its dispatcher pushes the answers into the response
// channel, a PULL socket that only the thread holding the exchange lock
// reads. Every public operation takes that lock for its whole length.
//
// Late replies. A write whose reply did not come within its wait still owes
// one. The transport keeps a short, bounded list of these (per reply shape,
// in write order, forgotten after `lateReplyHorizon`); a reply that settles
// one of another exchange is dropped instead of being taken as the answer,
// so a late reply of one exchange is never the answer to the next. The
// dongle answers in order, so the oldest owed reply of a shape is the one a
// message settles. Only the last unanswered write of an exchange stays
// owed: a reply that was lost for good costs the next exchange of its shape
// one attempt at most.
//
// Stale output. A failed exchange (no reply after all its attempts, or its
// deadline passed) discards what the port still holds for the device, and
// so does a retry before it writes again: a device that stalls gets no
// backlog of old commands when it comes back.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>
#include <zmq.hpp>

#include "core/bus.hpp"
#include "link/serial_port.hpp"

// A reply taken from the response channel: `data` is the zero-filled reply
// buffer (255 bytes, or its tail once route bytes are removed), so fields
// are read by position; `length` is how many of those bytes the message
// actually carried (a message longer than the buffer is cut).
struct LinkReply {
  std::vector<uint8_t> data;
  size_t length = 0;
};

// What a waiting exchange takes as its answer: a message that starts with
// `prefix` (empty: any message) and carries at least `minLength` bytes. The
// first `routeBytes` bytes are removed from the reply handed back.
struct ExpectedReply {
  std::vector<uint8_t> prefix;
  size_t minLength = 0;
  size_t routeBytes = 0;
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

struct LinkTransportTimings {
  std::chrono::milliseconds responseWait{125};
  std::chrono::milliseconds lateReplyHorizon{500};
};

class LinkTransport {
 public:
  static constexpr size_t kReplyBufferSize = 255;

  struct Exchange {
    const uint8_t* data = nullptr;
    size_t size = 0;
    // No value: nothing is awaited; every attempt counts as timed out.
    std::optional<ExpectedReply> expect;
    int attempts = 1;
    int waitsPerWrite = 1;  // a blocking send writes once and waits long
    std::chrono::milliseconds writeTimeout{5};
    bool logAttempts = true;  // "Response received." and the time-out lines
    Deadline deadline;        // no write and no wait after it
  };

  // `responses` is the response channel's PULL socket; `port` the link's
  // serial port. Both outlive the transport.
  LinkTransport(SerialPort& port, zmq::socket_t& responses, const bus::StopSignal& stop,
                LinkTransportTimings timings);

  std::optional<LinkReply> exchange(const Exchange& x);

  // Drains the channel and writes without waiting (unless past `deadline`).
  void send(const uint8_t* data, size_t size, std::chrono::milliseconds writeTimeout, Deadline deadline = {});

  // Set by the serial reader while the port fails or is hung up: waits end
  // at once.
  void setPortFailed(bool failed) { m_portFailed = failed; }
  bool portFailed() const { return m_portFailed; }

 private:
  struct Owed {
    std::vector<uint8_t> prefix;
    size_t minLength;
    uint64_t exchange;
    std::chrono::steady_clock::time_point writtenAt;
  };

  void drain();
  void write(const uint8_t* data, size_t size, std::chrono::milliseconds timeout);
  std::optional<LinkReply> waitForReply(const ExpectedReply& expect, uint64_t exchange, Deadline deadline);
  // Removes and returns the oldest owed reply that `message` settles.
  std::optional<Owed> settle(const uint8_t* message, size_t size);
  void forgetExpired();
  void keepLastOwed(uint64_t exchange);
  bool stopped() const { return m_stop.raised(); }

  SerialPort& m_port;
  zmq::socket_t& m_responses;
  const bus::StopSignal& m_stop;
  const LinkTransportTimings m_timings;
  std::atomic<bool> m_portFailed{false};

  std::mutex m_mutex;  // the exchange lock; guards everything below
  uint64_t m_exchangeCount = 0;
  std::deque<Owed> m_owed;
};
