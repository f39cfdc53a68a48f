/*
 * Emulates a serial dongle, or in stopMotion mode a stop-motion accessory, on the master side of a
 * pseudo-terminal, driven by one background thread started in the constructor. In dongle mode,
 * incoming bytes are cut into SLIP frames whose last two bytes are a big-endian sum of the
 * payload. In stopMotion mode they are cut into length-prefixed packets. Each request is recorded,
 * matched against the configured faults and answered by queueing encoded bytes with a due time in
 * m_outgoing, which flushOutgoing writes once they are due. Test-side setters and the emulator
 * thread share all state under m_mutex, and m_receivedCv signals new requests as well as the stall
 * and resume handshake.
 */
#include "tests/support/dongle_emulator.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace testsupport {

namespace emuslip {

// The byte sum wraps at 16 bits, so {0xFF, 0x02} gives 0x0101 and 65536 bytes of 0xFF give 0xFF00.
uint16_t sumOf(const Bytes& payload) {
  uint32_t s = 0;
  for (uint8_t b : payload) s += b;
  return static_cast<uint16_t>(s);
}

// Every queued frame takes its wire form from here, except corrupt replies, which use
// slipFrameWithSum with the sum off by one.
Bytes encode(const Bytes& payload) { return slipFrame(payload); }

// m_escape and m_buffer persist across calls, so a frame split over several reads is rebuilt
// intact. For example, the buffered bytes {0x1C, 0x00, 0x1C} followed by 0xC0 give body 1 and want
// 0x001C, and the payload {0x1C} sums to 0x1C, so it is kept.
void Decoder::feed(const uint8_t* bytes, size_t n, std::vector<Bytes>& frames) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = bytes[i];
    // After the escape byte, 0xDC stands for 0xC0 and 0xDD for 0xDB; any other byte is kept as it
    // is.
    if (m_escape) {
      m_escape = false;
      m_buffer.push_back(b == 0xDC ? 0xC0 : b == 0xDD ? 0xDB : b);
    } else if (b == 0xC0) {
      // A frame needs at least one payload byte plus the two sum bytes. One- or two-byte frames
      // count as bad, while an empty buffer (two 0xC0 in a row) is ignored without counting.
      if (m_buffer.size() >= 3) {
        const size_t body = m_buffer.size() - 2;
        const uint16_t want = static_cast<uint16_t>(m_buffer[body] << 8 | m_buffer[body + 1]);
        Bytes payload(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(body));
        if (sumOf(payload) == want) {
          frames.push_back(std::move(payload));
        } else {
          ++m_bad;
        }
      } else if (!m_buffer.empty()) {
        ++m_bad;
      }
      // The buffer is cleared whether the frame was kept or rejected, so a bad frame never spills
      // into the next one.
      m_buffer.clear();
    } else if (b == 0xDB) {
      m_escape = true;
    } else {
      m_buffer.push_back(b);
    }
  }
}

}  // namespace emuslip

namespace {

// Acknowledgements are two bytes, as the dongle sends them: only the length
// tells a dongle acknowledgement from a CAN pairing status, or a radio one
// from a radio pairing status.
const Bytes kRadioAck = {0x01, 0x00};
const Bytes kDongleAck = {0x00, 0x00};

// An empty prefix matches every payload, so receivedWith({}) returns everything recorded.
bool startsWith(const Bytes& b, const Bytes& prefix) {
  return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

// p[0] is the count of bytes the sum covers, itself included, and two big-endian sum bytes follow
// them. For example, {0x02, 0xE6, 0x00, 0xE8} is valid because 0x02 + 0xE6 = 0xE8. Bytes past len
// + 2 are allowed and ignored.
bool devicePacketValid(const Bytes& p) {
  if (p.size() < 4) return false;
  const size_t len = p[0];
  if (len < 2 || p.size() < len + 2) return false;
  uint32_t s = 0;
  for (size_t i = 0; i < len; ++i) s += p[i];
  return static_cast<uint16_t>(s) == static_cast<uint16_t>(p[len] << 8 | p[len + 1]);
}

}  // namespace

DongleEmulator::DongleEmulator(Mode mode) : m_mode(mode) {
  m_status.deviceCount = 1;
  m_status.devices[0].type = 1;  // tarvik
  m_status.devices[0].firmwareVersion = 101;
  m_status.devices[0].batteryPercent = 80;
  m_status.supportedAxesMask = 0x03;
  m_status.realTimeAxesMask = 0x03;
  // The thread starts last, so every member is initialised before run() first reads them.
  m_thread = std::thread(&DongleEmulator::run, this);
}

// m_stop is set under the lock so run() cannot miss it between its check and its wait. The notify
// wakes it from a stall or from the vanished-state wait, and the join keeps members alive until
// the thread has returned.
DongleEmulator::~DongleEmulator() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_receivedCv.notify_all();
  m_thread.join();
}

// ---- Configuration ----

void DongleEmulator::setVersions(uint8_t mainHigh, uint8_t mainLow, uint8_t radioHigh, uint8_t radioLow) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_versions[0] = mainHigh;
  m_versions[1] = mainLow;
  m_versions[2] = radioHigh;
  m_versions[3] = radioLow;
}
void DongleEmulator::setSilent(bool silent) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_silent = silent;
}
void DongleEmulator::setRadioScan(std::vector<RadioScanEntry> entries, int count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_radioScan = std::move(entries);
  m_radioScanCount = count;
}
void DongleEmulator::setCanScan(std::vector<CanScanEntry> entries, int count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_canScan = std::move(entries);
  m_canScanCount = count;
}
void DongleEmulator::setRadioStatus(uint8_t state, uint8_t byte3, uint8_t error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_radioStatus[0] = state;
  m_radioStatus[1] = byte3;
  m_radioStatus[2] = error;
}
void DongleEmulator::setCanStatus(uint8_t state, uint8_t error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_canStatus[0] = state;
  m_canStatus[1] = error;
}
void DongleEmulator::setCanNode(uint8_t node) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_canNode = node;
}
void DongleEmulator::setAnswerUpdateRequests(bool answer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_answerUpdate = answer;
}
// The array is cleared first, so entries beyond the new count are zeroed. Devices beyond the
// array's capacity are dropped, and deviceCount is the number actually copied.
void DongleEmulator::setDevices(const std::vector<DeviceStatusWire::Entry>& devices) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_status.devices = {};
  const size_t n = std::min<size_t>(devices.size(), m_status.devices.size());
  for (size_t i = 0; i < n; ++i) m_status.devices[i] = devices[i];
  m_status.deviceCount = static_cast<uint8_t>(n);
}
void DongleEmulator::setStatus(const DeviceStatusWire& status) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_status = status;
}
DeviceStatusWire DongleEmulator::status() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_status;
}
// In dongle mode a reply set here overrides the built-in answers for 0xE6 and 0xB3, and suppresses
// the status acknowledgement. In stopMotion mode 0xE6 always answers with the status.
void DongleEmulator::setDeviceReply(uint8_t command, Bytes reply) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_deviceReplies[command] = std::move(reply);
}
// Served for command 0xB3 in dongle mode; until this is called, an all-zero limitsReply is served
// instead.
void DongleEmulator::setLimits(uint8_t setup, uint8_t flags, int16_t jibCode, std::vector<uint8_t> types) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_limits = limitsReply(setup, flags, jibCode, types);
}
void DongleEmulator::pushStatus() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Queued on the current route, so in dongle mode nothing is sent while unpaired.
  queueStatus(m_route);
}
void DongleEmulator::setPushStatusOnPair(bool push) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_pushOnPair = push;
}
void DongleEmulator::setPairedRoute(EmulatedRoute route) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_route = route;
}
EmulatedRoute DongleEmulator::pairedRoute() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_route;
}
void DongleEmulator::sendFrame(const Bytes& payload) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Due immediately, so it goes out on the emulator's next pass, at most about one 2 ms poll
  // later.
  m_outgoing.push_back({std::chrono::steady_clock::now(), emuslip::encode(payload)});
}
void DongleEmulator::sendRaw(const Bytes& bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_outgoing.push_back({std::chrono::steady_clock::now(), bytes});
}
void DongleEmulator::addFault(Fault fault) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Each fault starts with its seen and applied counters at zero.
  m_faults.push_back({std::move(fault), 0, 0});
}
void DongleEmulator::clearFaults() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_faults.clear();
}
void DongleEmulator::setDelivery(Delivery delivery) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_delivery = delivery;
}
void DongleEmulator::vanishNow() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Only a request: the emulator thread performs the vanish on its next pass, so vanished() can
  // stay false briefly after this returns.
  m_vanishRequested = true;
}
bool DongleEmulator::vanished() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_vanished;
}
// A read already in progress finishes first. After five seconds this returns even if the thread
// has not parked.
void DongleEmulator::stall() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_stalled = true;
  // Returns once the emulator reads no more: what is written from now on waits.
  m_receivedCv.wait_for(lock, std::chrono::seconds(5), [this] { return m_parked || m_stop; });
}
// The returned time marks when reading may start again, for tests that measure latency from the
// resume.
std::chrono::steady_clock::time_point DongleEmulator::resume() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stalled = false;
  m_receivedCv.notify_all();
  return std::chrono::steady_clock::now();
}

// ---- Recording ----

std::vector<DongleEmulator::Received> DongleEmulator::received() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_received;
}
std::vector<Bytes> DongleEmulator::receivedWith(const Bytes& prefix) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<Bytes> out;
  for (const auto& r : m_received) {
    if (startsWith(r.payload, prefix)) out.push_back(r.payload);
  }
  return out;
}
size_t DongleEmulator::countWith(const Bytes& prefix) const { return receivedWith(prefix).size(); }
void DongleEmulator::clearReceived() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_received.clear();
  // The firmware pieces are cleared too, but the decoder state, the faults and the queued output
  // are kept.
  m_pieces.clear();
}
// The predicate rescans every recorded request on each wake-up, which comes from the notify issued
// when a request is recorded. A count of 0 is met at once, and false means the timeout passed.
bool DongleEmulator::waitFor(const Bytes& prefix, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_receivedCv.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& r : m_received) n += startsWith(r.payload, prefix) ? 1 : 0;
    return n >= count;
  });
}
std::vector<Bytes> DongleEmulator::firmwarePieces() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pieces;
}
// Only the dongle-mode decoder counts bad frames; malformed stopMotion packets never show up here.
size_t DongleEmulator::badFrames() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_decoder.badFrames();
}

// ---- Emulator thread ----

void DongleEmulator::run() {
  uint8_t buffer[4096];
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      // Parking is announced before the wait, which is what lets stall() return while no read is
      // pending.
      if (m_stalled) {
        m_parked = true;
        m_receivedCv.notify_all();
        m_receivedCv.wait(lock, [this] { return m_stop || !m_stalled; });
        m_parked = false;
      }
      if (m_stop) return;
      // The vanish runs on this thread so that it never races a read or write on the master
      // descriptor.
      if (m_vanishRequested && !m_vanished) {
        m_pty.vanish();
        m_vanished = true;
      }
    }
    // Once vanished, nothing is read or written and queued output stays queued; the thread only
    // checks m_stop every 5 ms.
    if (m_pty.vanished()) {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_receivedCv.wait_for(lock, std::chrono::milliseconds(5), [this] { return m_stop; });
      continue;
    }
    int timeout = 2;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // With output queued, the poll does not wait. A late reply's due time is therefore rechecked
      // on every pass rather than after 2 ms.
      if (!m_outgoing.empty()) timeout = 0;
    }
    pollfd p{m_pty.masterFd(), POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout);
    if (ready > 0 && (p.revents & POLLIN)) {
      const ssize_t n = ::read(m_pty.masterFd(), buffer, sizeof buffer);
      if (n > 0) {
        if (m_mode == Mode::dongle) {
          std::vector<Bytes> frames;
          {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Decoding happens under the lock, but the frames are handled after it is released,
            // because handleDongleFrame takes the lock itself.
            m_decoder.feed(buffer, static_cast<size_t>(n), frames);
          }
          for (const auto& f : frames) handleDongleFrame(f);
        } else {
          handleStopMotionBytes(buffer, static_cast<size_t>(n));
        }
      }
    }
    // Flushing on every pass, even without input, sends delayed replies once their due time
    // passes.
    flushOutgoing();
  }
}

// Called with m_mutex held; the first matching fault that is neither skipped nor used up wins.
// seen counts every matching request, even when the fault is used up. For example, with skip 1 and
// times 2, the first match is passed over, the second and third get the fault, and later ones fall
// through to the next fault with that prefix. times < 0 means no limit.
std::optional<DongleEmulator::Fault> DongleEmulator::takeFault(const Bytes& request) {
  for (auto& f : m_faults) {
    if (!startsWith(request, f.fault.requestPrefix)) continue;
    ++f.seen;
    if (f.seen <= f.fault.skip) continue;
    if (f.fault.times >= 0 && f.applied >= f.fault.times) continue;
    ++f.applied;
    return f.fault;
  }
  return std::nullopt;
}

void DongleEmulator::handleDongleFrame(const Bytes& payload) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // Every frame is recorded before faults or silence are considered, so silent and vanishing
  // dongles still log what they were sent.
  m_received.push_back({payload, std::chrono::steady_clock::now()});
  m_receivedCv.notify_all();
  if (payload.empty()) return;
  // m_currentFault stays set while this request is handled, so reply() and handleDevicePacket()
  // apply it.
  m_currentFault = takeFault(payload);
  if (m_currentFault && m_currentFault->kind == FaultKind::vanish) {
    m_vanishRequested = true;
    return;
  }
  if (m_silent) return;

  // The first byte selects the request and the second, where present, the sub-request.
  const uint8_t type = payload[0];
  const uint8_t sub = payload.size() > 1 ? payload[1] : 0;
  switch (type) {
    case 0x1C:
      reply(payload, versionReply(m_versions[0], m_versions[1], m_versions[2], m_versions[3]));
      break;
    case 0x1A:
    case 0x19:
      reply(payload, kDongleAck);
      break;
    case 0x16:
      reply(payload, corvanStatusReply(m_canStatus[0], m_canStatus[1]));
      break;
    case 0x17:
      reply(payload, canScanReply(m_canScan, m_canScanCount));
      break;
    case 0x15:
      // The four-byte reply is what tells a CAN pairing status apart from a two-byte
      // acknowledgement.
      reply(payload, {0x00, 0x01, 0x00, 0x00});
      paired(EmulatedRoute::canbus);
      break;
    case 0x14:
      reply(payload, kRadioAck);
      break;
    case 0x12:
      // The type byte is stripped and the rest is handled as a device packet.
      handleDevicePacket(Bytes(payload.begin() + 1, payload.end()), EmulatedRoute::rj45, false);
      break;
    case 0x18:
    case 0x1B:
      // For 0x1B no device reply is sent, but a command without a reply still advances the status
      // counter and queues its status.
      handleDevicePacket(Bytes(payload.begin() + 1, payload.end()), EmulatedRoute::canbus, type == 0x1B);
      break;
    case 0x11:
      switch (sub) {
        case 0x00:
          reply(payload, radioStatusReply(m_radioStatus[0], m_radioStatus[1], m_radioStatus[2]));
          break;
        case 0x03:
          // The bytes after type and sub are recorded as a piece even when update requests go
          // unanswered.
          m_pieces.emplace_back(payload.begin() + 2, payload.end());
          [[fallthrough]];
        case 0x01:
        case 0x02:
        case 0x04:
          if (m_answerUpdate) reply(payload, kRadioAck);
          break;
        case 0x05:
        case 0x06:
          reply(payload, kRadioAck);
          break;
        case 0x07:
          reply(payload, radioScanReply(m_radioScan, m_radioScanCount));
          break;
        case 0x08:
        case 0x09:
          reply(payload, kRadioAck);
          paired(EmulatedRoute::radio);
          break;
        case 0x0A:
          // Three leading bytes are skipped before the device packet, and shorter frames are
          // ignored.
          if (payload.size() >= 3) {
            handleDevicePacket(Bytes(payload.begin() + 3, payload.end()), EmulatedRoute::radio, false);
          }
          break;
        case 0x0C:
          reply(payload, kDongleAck);
          // Unpairing: later statuses are dropped in dongle mode until a route is paired again.
          m_route = EmulatedRoute::none;
          break;
        default:
          break;
      }
      break;
    default:
      break;
  }
}

// Called with m_mutex held, from the pairing requests.
void DongleEmulator::paired(EmulatedRoute via) {
  m_route = via;
  if (m_pushOnPair) queueStatus(via);
}

void DongleEmulator::handleDevicePacket(const Bytes& packet, EmulatedRoute via, bool broadcast) {
  if (!devicePacketValid(packet)) return;
  const uint8_t command = packet[1];
  if (via == EmulatedRoute::rj45 && command == 0xE6 && m_route != EmulatedRoute::rj45) {
    m_route = EmulatedRoute::rj45;  // the RJ45 status request pairs the cable route
  }
  bool pushAck = false;
  const Bytes deviceReply = deviceReplyFor(command, pushAck);
  if (!broadcast && !deviceReply.empty()) {
    uint8_t node = m_canNode;
    // The wrongNode fault answers from the next node number, and the uint8_t cast wraps 255 to 0.
    if (m_currentFault && m_currentFault->kind == FaultKind::wrongNode) node = static_cast<uint8_t>(node + 1);
    reply(packet, wrapDeviceReply(deviceReply, via, node), true);
  }
  // A command without a reply of its own is answered by the status that
  // acknowledges it: the request's fault decides its fate as for a reply.
  if (pushAck) {
    // queueStatus bypasses reply(), so lose drops the status and late delays it. Every other fault
    // kind (duplicate, corrupt, truncated) sends it once, unaltered.
    if (!m_currentFault) {
      queueStatus(via);
    } else if (m_currentFault->kind == FaultKind::late) {
      queueStatus(via, m_currentFault->delay);
    } else if (m_currentFault->kind != FaultKind::lose) {
      queueStatus(via);
    }
  }
}

// The order of precedence is a configured reply, then the status for 0xE6, then limits for 0xB3.
// Anything else advances the counter, which wraps from 255 to 0, and returns an empty reply with
// pushAck set.
Bytes DongleEmulator::deviceReplyFor(uint8_t command, bool& pushAck) {
  const auto it = m_deviceReplies.find(command);
  if (it != m_deviceReplies.end()) return it->second;
  if (command == 0xE6) return deviceStatus(m_status);
  if (command == 0xB3) return m_limits.empty() ? limitsReply(0, 0, 0, {}) : m_limits;
  // Any other command: the devices show it by a new status counter.
  m_status.statusCounter = static_cast<uint8_t>(m_status.statusCounter + 1);
  pushAck = true;
  return {};
}

Bytes DongleEmulator::wrapDeviceReply(const Bytes& deviceReply, EmulatedRoute via, uint8_t node) const {
  switch (via) {
    // A route of none returns the reply unwrapped.
    case EmulatedRoute::radio: return viaRadio(deviceReply);
    case EmulatedRoute::canbus: return viaCanbus(node, deviceReply);
    case EmulatedRoute::rj45: return viaRj45(deviceReply);
    default: return deviceReply;
  }
}

void DongleEmulator::queueStatus(EmulatedRoute via, std::chrono::milliseconds delay) {
  // The status is encoded when queued, so later changes to m_status do not alter a status already
  // waiting. It is always wrapped with m_canNode, with no wrongNode fault applied.
  const Bytes s = deviceStatus(m_status);
  const auto due = std::chrono::steady_clock::now() + delay;
  // In stopMotion mode the status goes out bare whatever the route; in dongle mode it is dropped
  // when there is no route.
  if (m_mode == Mode::stopMotion) {
    m_outgoing.push_back({due, emuslip::encode(s)});
    return;
  }
  if (via == EmulatedRoute::none) return;
  m_outgoing.push_back({due, emuslip::encode(wrapDeviceReply(s, via, m_canNode))});
}

// Queues one reply, as the current fault and the delivery mode say.
void DongleEmulator::reply(const Bytes&, const Bytes& payload, bool) {
  // Neither the request nor the flag affects the result; only the payload, the current fault and
  // the delivery mode do.
  const auto now = std::chrono::steady_clock::now();
  Bytes frame = emuslip::encode(payload);
  auto due = now;
  if (m_currentFault) {
    switch (m_currentFault->kind) {
      case FaultKind::lose: return;
      case FaultKind::late: due = now + m_currentFault->delay; break;
      // The duplicate copy is queued before the merged prefix is added below, so only the second
      // copy carries it.
      case FaultKind::duplicate: m_outgoing.push_back({now, frame}); break;
      case FaultKind::corrupt:
        // For example, a payload summing to 0x0100 goes out claiming 0x0101, which a receiver
        // checking the sum rejects.
        frame = slipFrameWithSum(payload, static_cast<uint16_t>(emuslip::sumOf(payload) + 1));
        break;
      case FaultKind::truncated:
        // At most the first two payload bytes are kept, re-encoded with their own sum, so the
        // frame is well-formed but short.
        frame = emuslip::encode(Bytes(payload.begin(), payload.begin() + std::min<size_t>(2, payload.size())));
        break;
      default: break;
    }
  }
  if (m_delivery == Delivery::merged) {
    // Merged delivery puts a second small frame ahead of the reply in the same write.
    const Bytes extra = emuslip::encode(m_mode == Mode::dongle ? Bytes{0x00, 0x7E} : Bytes{0x55, 0x01});
    frame.insert(frame.begin(), extra.begin(), extra.end());
  }
  m_outgoing.push_back({due, std::move(frame)});
}

void DongleEmulator::queueFrame(const Bytes& payload, std::chrono::milliseconds delay) {
  // Queued as given after `delay`, without route wrapping and without any fault.
  m_outgoing.push_back({std::chrono::steady_clock::now() + delay, emuslip::encode(payload)});
}

void DongleEmulator::handleStopMotionBytes(const uint8_t* bytes, size_t n) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_rawBuffer.insert(m_rawBuffer.end(), bytes, bytes + n);
  while (!m_rawBuffer.empty()) {
    // A first byte below 2 cannot start a packet, so it is dropped one byte at a time until the
    // stream resynchronises. An incomplete packet waits in m_rawBuffer for more bytes.
    const size_t len = m_rawBuffer[0];
    if (len < 2) {
      m_rawBuffer.erase(m_rawBuffer.begin());
      continue;
    }
    if (m_rawBuffer.size() < len + 2) break;
    Bytes packet(m_rawBuffer.begin(), m_rawBuffer.begin() + static_cast<std::ptrdiff_t>(len + 2));
    m_rawBuffer.erase(m_rawBuffer.begin(), m_rawBuffer.begin() + static_cast<std::ptrdiff_t>(len + 2));
    // Packets are recorded even when their sum is wrong; they are only skipped for answering.
    m_received.push_back({packet, std::chrono::steady_clock::now()});
    m_receivedCv.notify_all();
    m_currentFault = takeFault(packet);
    if (m_currentFault && m_currentFault->kind == FaultKind::vanish) {
      m_vanishRequested = true;
      // Returning here leaves any remaining bytes in m_rawBuffer until the next read.
      return;
    }
    if (m_silent || !devicePacketValid(packet)) continue;
    const uint8_t command = packet[1];
    Bytes answer;
    const auto it = m_deviceReplies.find(command);
    // 0xE6 always answers with the status; a reply configured for it is looked up but not used.
    if (command == 0xE6) {
      answer = deviceStatus(m_status);
    } else {
      // The accessory acknowledges every command with a new status counter,
      // ahead of its answer; only the commands that read something answer.
      m_status.statusCounter = static_cast<uint8_t>(m_status.statusCounter + 1);
      // The acknowledging status is queued before the answer so it is written first. Faults alter
      // only the answer, and commands without a configured reply get just the status.
      queueStatus(EmulatedRoute::none);
      if (it == m_deviceReplies.end()) continue;
      answer = it->second;
    }
    reply(packet, answer, true);
  }
}

void DongleEmulator::flushOutgoing() {
  std::vector<Bytes> due;
  Delivery delivery;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    delivery = m_delivery;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = m_outgoing.begin(); it != m_outgoing.end();) {
      if (it->due <= now) {
        due.push_back(std::move(it->bytes));
        it = m_outgoing.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& bytes : due) {
    // Split delivery writes one byte at a time with a 50 µs pause, so the receiver has to
    // reassemble frames across many reads.
    if (delivery == Delivery::split) {
      for (uint8_t b : bytes) {
        writeAll(Bytes{b});
        ::usleep(50);
      }
    } else {
      writeAll(bytes);
    }
  }
}

void DongleEmulator::writeAll(const Bytes& bytes) {
  size_t done = 0;
  // At most 1000 attempts, each waiting up to 5 ms for room when the write would block, was
  // interrupted or wrote nothing. Roughly five seconds at worst, after which the rest is dropped.
  for (int tries = 0; done < bytes.size() && tries < 1000; ++tries) {
    const ssize_t w = ::write(m_pty.masterFd(), bytes.data() + done, bytes.size() - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
      return;
    } else {
      pollfd p{m_pty.masterFd(), POLLOUT, 0};
      ::poll(&p, 1, 5);
    }
  }
}

}  // namespace testsupport
