// LinkHandler: the send operations. Each builds the bytes for the link's
// route and the reply it awaits, and makes one exchange of the transport.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "link/link_handler.hpp"
#include "protocol/device_status.hpp"

namespace {

// Write timeouts of the sends: plain writes get the shortest, broadcasts a little longer, and
// sendPacketBlocking, which carries the radio update's frames, the longest.
constexpr std::chrono::milliseconds kWriteTimeout{5};
constexpr std::chrono::milliseconds kBroadcastWriteTimeout{20};
constexpr std::chrono::milliseconds kBlockingWriteTimeout{500};

// An empty prefix and a zero minimum length: every message on the response channel has this shape,
// so the first one that no other write is owed takes the exchange.
const ExpectedReply kAnyReply{};

BelvantorApiPacketSource sourceOf(LinkConnectionType route) {
  switch (route) {
    case LinkConnectionType::wireless: return BelvantorApiPacketSource_radio;
    case LinkConnectionType::canbus: return BelvantorApiPacketSource_canbus;
    case LinkConnectionType::rj45: return BelvantorApiPacketSource_rj45;
    default: return BelvantorApiPacketSource_corvan;  // carries no device replies
  }
}

}  // namespace

// Prefix is the source byte then the type byte, the minimum length comes from the shape, and no
// route bytes are stripped. With minLength 8, a 10-byte message starting with those two bytes
// matches and a 7-byte one does not.
ExpectedReply expectedReply(const BelvantorApiReplyShape& shape) {
  return {{shape.source, shape.type}, static_cast<size_t>(shape.minLength), 0};
}

// A dongle is asked for its versions, which it answers itself; a stop-motion
// accessory for its status. Neither moves anything.
LineProbe LinkHandler::lineProbe() const {
  // The version answer gets an expected shape so the transport can recognise it as the probe's
  // reply and never hand it to a waiting command. When the request cannot be built, the probe
  // stays empty, and a held exchange on a silent line then gives up instead of probing.
  if (isDongle()) {
    proto::SlipFrame frame;
    if (libBelvantorApi_versionGet(&frame) != 0) return {};
    return {{frame.data, frame.data + std::max(0, frame.len)}, expectedReply(kReplyVersions)};
  }
  // The status request goes unwrapped and with no expected shape: no reply is owed for it, and any
  // frame heard afterwards counts as the line speaking again.
  if (isStopMotion()) return {bytesForRoute(libBelvantorApi_statusRequest(), LinkConnectionType::none, false), {}};
  return {};
}

// Read under the mutex because the radio update and pairing changes write the route from other
// threads.
LinkConnectionType LinkHandler::route() const {
  std::lock_guard<std::mutex> lock(m_linkMutex);
  return m_link.linkConnectionType;
}

// False for route "none" or an unknown route, or when the library builder fails; `broadcast` only
// changes the CAN wrapping.
bool LinkHandler::wrapForRoute(const proto::DevicePacket& packet, LinkConnectionType via, bool broadcast,
                               proto::SlipFrame* out) const {
  switch (via) {
    case LinkConnectionType::wireless:
      return libBelvantorApi_radioTransferData(out, packet) == 0;
    case LinkConnectionType::canbus:
      return (broadcast ? libBelvantorApi_canbusTransferData_broadcast(out, packet)
                        : libBelvantorApi_canbusTransferData_easy(out, packet)) == 0;
    case LinkConnectionType::rj45:
      return libBelvantorApi_rj45TransferData(out, packet) == 0;
    default:
      return false;
  }
}

// The bytes that carry `packet` on `via` ("none": the packet itself); empty
// when the route carries nothing.
std::vector<uint8_t> LinkHandler::bytesForRoute(const proto::DevicePacket& packet, LinkConnectionType via,
                                                bool broadcast) const {
  // Clamped to kDevicePacketMax so that an oversized len never reads past the packet's buffer.
  if (via == LinkConnectionType::none) {
    return {packet.data, packet.data + std::min<size_t>(packet.len, proto::kDevicePacketMax)};
  }
  proto::SlipFrame frame;
  if (!wrapForRoute(packet, via, broadcast, &frame)) return {};
  // A negative len yields an empty vector; the transport then writes nothing and reports failure.
  return {frame.data, frame.data + std::max(0, frame.len)};
}

std::optional<LinkReply> LinkHandler::exchangeFrame(const proto::SlipFrame& frame, const ExpectedReply& expect,
                                                    Deadline deadline) {
  if (!isDongle() && !isStopMotion()) return std::nullopt;
  LinkTransport::Exchange x;
  x.data = frame.data;
  x.size = static_cast<size_t>(std::max(0, frame.len));
  x.deadline = deadline;
  // The caller's shape is ignored here, and attempts is not raised, so an accessory never gets the
  // dongle's repeated writes.
  if (isStopMotion()) {
    x.expect = kAnyReply;  // an accessory answers whatever it answers
    x.logAttempts = false;
  } else {
    x.expect = expect;
    x.attempts = m_timings.attempts;
  }
  return m_transport->exchange(x);
}

std::optional<LinkReply> LinkHandler::sendPacketWait(const proto::SlipFrame& frame,
                                                     const std::vector<uint8_t>& prefix) {
  // The prefix alone sets the shape: a 3-byte prefix needs a message of at least 3 bytes that
  // begins with it.
  return exchangeFrame(frame, {prefix, prefix.size(), 0});
}

std::optional<LinkReply> LinkHandler::sendPacketWait(const proto::SlipFrame& frame, const ExpectedReply& expect) {
  return exchangeFrame(frame, expect);
}

std::optional<LinkReply> LinkHandler::sendPacketWait(const proto::SlipFrame& frame) {
  return exchangeFrame(frame, kAnyReply);
}

std::optional<LinkReply> LinkHandler::sendPacketWait(const proto::DevicePacket& packet, Deadline deadline) {
  if (!isDongle() && !isStopMotion()) return std::nullopt;
  // The route is read once, before wrapping; a stop-motion link always sends the bare packet.
  const auto bytes = bytesForRoute(packet, isDongle() ? route() : LinkConnectionType::none, false);
  LinkTransport::Exchange x;
  x.data = bytes.data();
  x.size = bytes.size();
  x.expect = kAnyReply;
  x.deadline = deadline;
  // While nothing has been heard since an earlier write, the transport probes first and writes
  // this packet only once the line speaks.
  x.heldWhileSilent = true;
  if (isDongle()) {
    x.attempts = m_timings.attempts;
  } else {
    x.logAttempts = false;
  }
  return m_transport->exchange(x);
}

std::optional<LinkReply> LinkHandler::sendPacketWait(const proto::DevicePacket& packet, uint8_t responseType,
                                                     uint8_t canNode, Deadline deadline) {
  if (!isDongle() && !isStopMotion()) return std::nullopt;
  LinkTransport::Exchange x;
  x.deadline = deadline;
  x.heldWhileSilent = true;
  std::vector<uint8_t> bytes;
  if (isStopMotion()) {
    // The typed answer: a routine acknowledgement must not take its place.
    bytes = bytesForRoute(packet, LinkConnectionType::none, false);
    // Type byte first, length at least 1: only a message starting with responseType ends the wait.
    x.expect = ExpectedReply{{responseType}, 1, 0};
    x.logAttempts = false;
  } else {
    const LinkConnectionType via = route();
    bytes = bytesForRoute(packet, via, false);
    uint8_t prefix[kDeviceReplyPrefixMax];
    int32_t len = 0;
    int32_t routeBytes = 0;
    // The library gives the full prefix for this route, type and node, plus how many leading route
    // bytes waitFor strips, so the caller gets the reply starting at its type byte.
    if (libBelvantorApi_deviceReplyPrefix(sourceOf(via), responseType, canNode, prefix, &len, &routeBytes) == 0) {
      x.expect = ExpectedReply{{prefix, prefix + len}, static_cast<size_t>(len), static_cast<size_t>(routeBytes)};
    }
    x.attempts = m_timings.attempts;
  }
  // Set after `bytes` is filled; `bytes` lives until the exchange returns.
  x.data = bytes.data();
  x.size = bytes.size();
  return m_transport->exchange(x);
}

bool LinkHandler::sendPacket(const proto::DevicePacket& packet, Deadline deadline) {
  if (!isDongle() && !isStopMotion()) return false;
  const auto bytes = bytesForRoute(packet, isDongle() ? route() : LinkConnectionType::none, false);
  // False when the deadline has passed, when a silent line does not answer its probe, or when the
  // port writes fewer bytes than asked.
  return m_transport->send(bytes.data(), bytes.size(), kWriteTimeout, deadline, true);
}

void LinkHandler::sendFrame(const proto::SlipFrame& frame) {
  if (!isDongle() && !isStopMotion()) return;
  // Not held on a silent line and given no deadline; the write result is dropped.
  m_transport->send(frame.data, static_cast<size_t>(std::max(0, frame.len)), kWriteTimeout);
}

bool LinkHandler::sendPacketToBroadCast(const proto::DevicePacket& packet, Deadline deadline) {
  if (!isDongle() && !isStopMotion()) return false;
  const auto bytes = bytesForRoute(packet, isDongle() ? route() : LinkConnectionType::none, true);
  return m_transport->send(bytes.data(), bytes.size(), kBroadcastWriteTimeout, deadline, true);
}

std::optional<LinkReply> LinkHandler::sendPacketBlocking(const proto::SlipFrame& frame,
                                                         const std::vector<uint8_t>& prefix) {
  if (!isDongle() && !isStopMotion()) return std::nullopt;
  LinkTransport::Exchange x;
  x.data = frame.data;
  x.size = static_cast<size_t>(std::max(0, frame.len));
  // One write followed by up to blockingRounds waits: with the defaults, 200 × 125 ms means a
  // dongle waits up to 25 s. It is not held on a silent line.
  x.writeTimeout = kBlockingWriteTimeout;
  if (isStopMotion()) {
    x.expect = kAnyReply;
    x.logAttempts = false;
  } else {
    x.expect = ExpectedReply{prefix, prefix.size(), 0};
    x.waitsPerWrite = m_timings.blockingRounds;
  }
  return m_transport->exchange(x);
}
