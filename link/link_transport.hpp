#pragma once
// LinkTransport: one exchange at a time with the device behind a link's
// serial port. An exchange drains the response channel, writes its bytes,
// and waits for a reply of the expected shape, over a number of attempts.
//
// Replies never come from the port directly: the link's serial reader
// decodes frames and its dispatcher pushes the answers into the response
// channel, a PULL socket that only the thread holding the exchange lock
// reads. Every public operation takes that lock for its whole length. The
// reader also tells the transport of every frame it dispatched (`heard`), so
// a wait knows when the line speaks even if nothing reaches the channel: a
// device status that acknowledges nothing (its counter unchanged, so no
// acknowledgement is pushed) answers an exchange that takes any answer, as a
// status request is answered, when it is heard after the exchange's write.
//
// Late replies. A write whose reply did not come within its wait still owes
// one. The transport keeps a short, bounded list of these (per reply shape,
// in write order, forgotten after `lateReplyHorizon`); a reply that settles
// one of another exchange is dropped instead of being taken as the answer,
// so a late reply of one exchange is never the answer to the next. The
// dongle answers in order, so the oldest owed reply of a shape is the one a
// message settles. Only the last unanswered write of an exchange stays
// owed: a reply that was lost for good costs the next exchange of its shape
// one attempt at most. A write that takes any answer owes one too (a device
// acknowledges each command, a copy included, in order): while its exchange
// runs, and after it, the copy of an answered command for about as long as
// the command took, so the copy's acknowledgement is not taken as the next
// command's; the writes of a failed command owe nothing.
//
// A silent line. Bytes written to a device that has stopped reading (a hung
// dongle, a stalled adapter) are not lost: they wait on the line and are
// acted on when it reads again, however old by then. The line counts as
// silent once nothing at all has come from it since a write whose wait ended
// unanswered, or that is older than one response wait (a write nobody waits
// for). While it is silent, a write that carries a command to the
// devices (`heldWhileSilent`) is not made: the transport first asks the line
// a harmless question (the link's probe, at most once per `silentLineProbe`)
// and writes only once the line has said anything. A device that stalls
// therefore finds, when it reads again, the command it stalled on and some
// probes, not a backlog of stale commands, and the exchanges in between fail
// at once instead of answering for commands that never arrived.
//
// Stale output. A failed exchange (no reply after all its attempts, or its
// deadline passed) discards what the port still holds for the device, and
// so does a retry before it writes again.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "bus/bus.hpp"
#include "link/serial_port.hpp"

// A reply taken from the response channel: `data` is the zero-filled reply
// buffer (255 bytes, or its tail once route bytes are removed), so fields
// are read by position; `length` is how many of those bytes the message
// actually carried (a message longer than the buffer is cut). An exchange
// that takes any answer and was answered by a device status alone gets the
// buffer with length 0.
struct LinkReply {
  std::vector<uint8_t> data;
  size_t length = 0;
};

// What a waiting exchange takes as its answer: a message that starts with
// `prefix` (empty: any message) and carries at least `minLength` bytes. The
// first `routeBytes` bytes are removed from the reply handed back. An
// expectation without prefix and length takes any answer, a device status
// heard after the write included.
struct ExpectedReply {
  std::vector<uint8_t> prefix;
  size_t minLength = 0;
  size_t routeBytes = 0;

  bool takesAnyAnswer() const { return prefix.empty() && minLength == 0; }
};

// The question that tells whether a silent line still listens: a request the
// far end answers at once and that changes nothing there (the dongle's
// version request, a stop-motion accessory's status request).
struct LineProbe {
  std::vector<uint8_t> bytes;
  ExpectedReply expect;  // its reply, so that a late one answers no exchange
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

struct LinkTransportTimings {
  std::chrono::milliseconds responseWait{125};
  std::chrono::milliseconds lateReplyHorizon{500};
  // While the line is silent, the least time between two probes.
  std::chrono::milliseconds silentLineProbe{250};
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
    // A command for the devices: not written while the line is silent.
    bool heldWhileSilent = false;
  };

  // `responses` is the response channel's PULL socket; `port` the link's
  // serial port. Both outlive the transport. `linkID` names the link in the
  // log.
  LinkTransport(SerialPort& port, zmq::socket_t& responses, const bus::StopSignal& stop,
                LinkTransportTimings timings, LineProbe probe, std::string linkID);

  std::optional<LinkReply> exchange(const Exchange& x);

  // Drains the channel and writes without waiting: not past `deadline`, and,
  // for a held write, not while the line is silent. True when all bytes were
  // written.
  bool send(const uint8_t* data, size_t size, std::chrono::milliseconds writeTimeout, Deadline deadline = {},
            bool heldWhileSilent = false);

  // Told by the serial reader of a device status for which no
  // acknowledgement goes into the channel, before anybody else hears of the
  // status: an exchange that writes after that (its owner told of a pairing,
  // say) does not take it as its answer.
  void heardUnacknowledgedStatus() { ++m_statusesHeard; }
  // Told by the serial reader after each frame it dispatched.
  void heard();

  // Set by the serial reader while the port fails or is hung up: waits end
  // at once, a wait in progress included.
  void setPortFailed(bool failed);
  bool portFailed() const { return m_portFailed; }

 private:
  struct Owed {
    std::vector<uint8_t> prefix;
    size_t minLength;
    uint64_t exchange;
    std::chrono::steady_clock::time_point writtenAt;
    std::chrono::steady_clock::time_point expires;
    bool probe;
  };
  // How a wait ended: a reply (the exchange's own), or, for a wait that asks
  // only whether the line speaks, `heard`; neither when it timed out.
  struct Wait {
    std::optional<LinkReply> reply;
    bool heard = false;
  };

  std::optional<LinkReply> exchangeLocked(const Exchange& x, uint64_t id);
  void drain();
  bool write(const uint8_t* data, size_t size, std::chrono::milliseconds timeout);
  void owe(const ExpectedReply& expect, uint64_t exchange, bool probe = false);
  // Waits for the exchange's reply (`expect`; none: no message is its
  // reply). A device status heard after `statusesAfter` is a reply too, and
  // any frame heard after `framesAfter` ends the wait as `heard`.
  Wait waitFor(const ExpectedReply* expect, uint64_t exchange, Deadline deadline,
               std::optional<uint64_t> statusesAfter, std::optional<uint64_t> framesAfter);
  bool lineSilent() const;
  bool isProbeReply(const uint8_t* message, size_t size) const;
  // The line is silent: probes it, unless a probe went out less than
  // `silentLineProbe` ago, and waits for it to speak.
  Wait askTheLine(const ExpectedReply* expect, uint64_t exchange, Deadline deadline);
  // Removes and returns the owed reply that `message` settles.
  std::optional<Owed> settle(const uint8_t* message, size_t size);
  // The exchange's oldest owed reply came by another way (a status).
  void settleOwn(uint64_t exchange);
  // The exchange was answered `latency` after its first write: its copies
  // are expected as late.
  void expectCopiesAsLate(uint64_t exchange, std::chrono::steady_clock::duration latency);
  void forgetExpired();
  void keepLastOwed(uint64_t exchange);
  bool stopped() const { return m_stop.raised(); }

  SerialPort& m_port;
  zmq::socket_t& m_responses;
  const bus::StopSignal& m_stop;
  const LinkTransportTimings m_timings;
  const LineProbe m_probe;
  const std::string m_linkID;
  std::atomic<bool> m_portFailed{false};

  // Written by the serial reader; a wait sleeps on `m_lineEvent`, notified
  // with every frame heard and when the port fails.
  std::atomic<uint64_t> m_framesHeard{0};
  std::atomic<uint64_t> m_statusesHeard{0};
  bus::Wakeup m_lineEvent;

  std::mutex m_mutex;  // the exchange lock; guards everything below
  uint64_t m_exchangeCount = 0;
  std::deque<Owed> m_owed;
  // The frames heard as far as the transport knows: their count read before
  // the channel was last emptied, so their answers are no longer in it.
  // Whether the line spoke is judged by this count alone: a write made
  // because it did never finds the answer of a frame already heard still
  // waiting in the channel, to take it for its own.
  uint64_t m_framesDrained = 0;
  // The oldest write that nothing heard has followed yet: when it was made,
  // and the count of frames known (m_framesDrained) then. No value before
  // the first write.
  std::optional<std::chrono::steady_clock::time_point> m_unheardSince;
  uint64_t m_unheardMark = 0;
  bool m_unheardWaitEnded = false;  // a wait after it ended unanswered
  std::optional<std::chrono::steady_clock::time_point> m_lastProbe;
  bool m_silenceReported = false;
};
