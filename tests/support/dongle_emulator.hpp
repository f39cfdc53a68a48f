#pragma once
// Emulates a link dongle with up to five devices behind it, or a
// stop-motion accessory, on the master side of a pseudo-terminal. The code
// under test opens portName() as its serial port.
//
// Dongle mode: SLIP frames in (its own codec), dongle requests answered,
// the radio (11 0A L packet), CAN (18 / 1B packet) and RJ45 (12 packet)
// routes unwrapped, device packets answered through the device model.
// Once paired, statuses (79 bytes) go out on the paired route.
// Stop-motion mode: raw device packets in, SLIP replies out (12 ... an
// answer, 18 ... a status). Every command is acknowledged by a status with
// a new counter; only commands given a reply also answer.
//
// Every frame received is recorded; faults can be injected per request.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/protocol_replies.hpp"
#include "tests/support/pseudo_terminal.hpp"

namespace testsupport {

// The emulator's own SLIP codec: independent of the one under test.
namespace emuslip {
Bytes encode(const Bytes& payload);
class Decoder {
 public:
  // Appends the frames completed by `bytes` (sum checked and removed).
  void feed(const uint8_t* bytes, size_t n, std::vector<Bytes>& frames);
  size_t badFrames() const { return m_bad; }

 private:
  Bytes m_buffer;
  bool m_escape = false;
  size_t m_bad = 0;
};
}  // namespace emuslip

enum class EmulatedRoute { none, radio, canbus, rj45 };

class DongleEmulator {
 public:
  enum class Mode { dongle, stopMotion };

  // What happens to the reply of a matching request (for a device command
  // without a reply of its own: to the status that acknowledges it).
  enum class FaultKind {
    lose,       // no reply
    late,       // reply after `delay`
    duplicate,  // reply twice
    corrupt,    // reply with a wrong sum (the receiver must drop it)
    wrongNode,  // CAN device reply from another node
    vanish,     // the port vanishes instead of answering
    truncated,  // only the reply's first two bytes (source and type)
  };
  struct Fault {
    Bytes requestPrefix;  // matches the request payload's first bytes
    FaultKind kind = FaultKind::lose;
    int skip = 0;     // let this many matching requests pass first
    int times = 1;    // then apply to this many (-1: forever)
    std::chrono::milliseconds delay{0};
  };

  // How reply bytes reach the port.
  enum class Delivery {
    whole,   // one write per frame
    split,   // every byte written on its own, with short pauses
    merged,  // each reply written in one go with an unsolicited frame in front
  };

  struct Received {
    Bytes payload;  // dongle mode: the SLIP payload; stop-motion: the raw packet
    std::chrono::steady_clock::time_point at;
  };

  explicit DongleEmulator(Mode mode = Mode::dongle);
  ~DongleEmulator();
  DongleEmulator(const DongleEmulator&) = delete;
  DongleEmulator& operator=(const DongleEmulator&) = delete;

  const std::string& portName() const { return m_pty.slaveName(); }

  // ---- Dongle state (all setters thread-safe) ----
  void setVersions(uint8_t mainHigh, uint8_t mainLow, uint8_t radioHigh, uint8_t radioLow);
  void setSilent(bool silent);  // answers nothing at all
  void setRadioScan(std::vector<RadioScanEntry> entries, int count = -1);
  void setCanScan(std::vector<CanScanEntry> entries, int count = -1);
  void setRadioStatus(uint8_t state, uint8_t byte3, uint8_t error);
  void setCanStatus(uint8_t state, uint8_t error);
  void setCanNode(uint8_t node);  // node that devices answer from over CAN
  // Answer radio update requests (reset, start, pieces, finish).
  void setAnswerUpdateRequests(bool answer);

  // ---- Device model ----
  // Devices behind the dongle (up to five) as they appear in the status.
  void setDevices(const std::vector<DeviceStatusWire::Entry>& devices);
  void setStatus(const DeviceStatusWire& status);
  DeviceStatusWire status() const;
  // Reply (from its type byte) to a device command byte; default replies:
  // E6 the status, B3 the limits below; others bump the status counter and
  // push a status (an acknowledgement).
  void setDeviceReply(uint8_t command, Bytes reply);
  void setLimits(uint8_t setup, uint8_t flags, int16_t jibCode, std::vector<uint8_t> types);
  // Push one status on the paired route (stop-motion: always) now.
  void pushStatus();
  // Statuses follow pairing at once (default on).
  void setPushStatusOnPair(bool push);
  // Pairs as if a pairing request had been answered (no status pushed).
  void setPairedRoute(EmulatedRoute route);
  EmulatedRoute pairedRoute() const;
  // Sends raw bytes (a SLIP frame is built from `payload`) unsolicited.
  void sendFrame(const Bytes& payload);
  void sendRaw(const Bytes& bytes);

  // ---- Faults and delivery ----
  void addFault(Fault fault);
  void clearFaults();
  void setDelivery(Delivery delivery);
  void vanishNow();  // the port vanishes (from the emulator's thread)
  bool vanished() const;
  // The dongle stops reading and writing, as when its process is stopped:
  // what is written to it waits in the line. resume() lets it go on with
  // everything that waited, as a continued process does; it returns the
  // time it resumed.
  void stall();
  std::chrono::steady_clock::time_point resume();

  // ---- Recording ----
  std::vector<Received> received() const;
  // Requests whose payload starts with `prefix`.
  std::vector<Bytes> receivedWith(const Bytes& prefix) const;
  size_t countWith(const Bytes& prefix) const;
  void clearReceived();
  // Waits until at least `count` requests start with `prefix`.
  bool waitFor(const Bytes& prefix, size_t count, std::chrono::milliseconds timeout) const;
  // Radio update: the 1000-byte pieces received, in order.
  std::vector<Bytes> firmwarePieces() const;
  size_t badFrames() const;

 private:
  struct Outgoing {
    std::chrono::steady_clock::time_point due;
    Bytes bytes;
  };

  void run();
  void handleDongleFrame(const Bytes& payload);
  void handleStopMotionBytes(const uint8_t* bytes, size_t n);
  void handleDevicePacket(const Bytes& packet, EmulatedRoute via, bool broadcast);
  Bytes deviceReplyFor(uint8_t command, bool& pushAck);
  Bytes wrapDeviceReply(const Bytes& reply, EmulatedRoute via, uint8_t node) const;
  void reply(const Bytes& request, const Bytes& payload, bool isDeviceReply = false);
  void queueFrame(const Bytes& payload, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  void queueStatus(EmulatedRoute via, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  void flushOutgoing();
  void writeAll(const Bytes& bytes);
  std::optional<Fault> takeFault(const Bytes& request);
  void paired(EmulatedRoute via);

  const Mode m_mode;
  PseudoTerminal m_pty;

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_receivedCv;
  // State.
  uint8_t m_versions[4] = {0, 5, 0, 2};
  bool m_silent = false;
  std::vector<RadioScanEntry> m_radioScan;
  int m_radioScanCount = -1;
  std::vector<CanScanEntry> m_canScan;
  int m_canScanCount = -1;
  uint8_t m_radioStatus[3] = {0, 0, 0};
  uint8_t m_canStatus[2] = {0, 0};
  uint8_t m_canNode = 0x11;
  bool m_answerUpdate = true;
  DeviceStatusWire m_status;
  std::map<uint8_t, Bytes> m_deviceReplies;
  Bytes m_limits;
  bool m_pushOnPair = true;
  EmulatedRoute m_route = EmulatedRoute::none;
  // Faults and delivery.
  struct FaultState {
    Fault fault;
    int seen = 0;
    int applied = 0;
  };
  std::vector<FaultState> m_faults;
  Delivery m_delivery = Delivery::whole;
  bool m_vanishRequested = false;
  bool m_stalled = false;
  bool m_parked = false;  // the emulator thread waits out a stall
  bool m_vanished = false;
  std::optional<Fault> m_currentFault;  // emulator thread only
  // Recording.
  std::vector<Received> m_received;
  std::vector<Bytes> m_pieces;
  // Output queue (emulator thread writes; others enqueue).
  std::deque<Outgoing> m_outgoing;

  emuslip::Decoder m_decoder;  // emulator thread only
  Bytes m_rawBuffer;           // stop-motion framing, emulator thread only
  bool m_stop = false;
  std::thread m_thread;
};

}  // namespace testsupport
