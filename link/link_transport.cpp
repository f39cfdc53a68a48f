// LinkHandler: serial transport and send-and-wait. Every operation holds
// the exchange lock from its first drain of the response channel until it
// returns.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "link/link_handler.hpp"

namespace {

constexpr std::chrono::milliseconds kWriteTimeout{5};
constexpr std::chrono::milliseconds kBroadcastWriteTimeout{20};
constexpr std::chrono::milliseconds kBlockingWriteTimeout{500};
constexpr std::chrono::milliseconds kBlockingRoundPause{5};
// A wait looks at the stop flag at least this often.
constexpr std::chrono::milliseconds kWaitSlice{5};

void logTimeout(int attempt) { spdlog::info("Command response time out,  retrying : {0}", attempt); }

}  // namespace

LinkConnectionType LinkHandler::route() const {
  std::lock_guard<std::mutex> lock(m_linkMutex);
  return m_link.linkConnectionType;
}

void LinkHandler::flushSocketQueue(zmq::socket_t& socket) {
  zmq::message_t message;
  while (!m_stop) {
    if (!socket.recv(message, zmq::recv_flags::dontwait)) break;
  }
  spdlog::info("Socket flushed.");
}

std::optional<LinkReply> LinkHandler::getSerialResponse(const std::vector<uint8_t>& prefix) {
  const auto deadline = std::chrono::steady_clock::now() + m_timings.responseWait;
  zmq::message_t message;
  for (;;) {
    if (m_stop || m_portFailed) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    zmq::pollitem_t item{m_responseReceiver.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, std::min(left, kWaitSlice)) == 0) continue;
    if (!m_responseReceiver.recv(message, zmq::recv_flags::dontwait)) continue;
    const size_t size = std::min(message.size(), kReplyBufferSize);
    if (size < prefix.size()) continue;
    if (!prefix.empty() && std::memcmp(message.data(), prefix.data(), prefix.size()) != 0) continue;
    LinkReply reply;
    reply.data.assign(kReplyBufferSize, 0);
    std::memcpy(reply.data.data(), message.data(), size);
    reply.length = size;
    return reply;
  }
}

void LinkHandler::writeFrame(const uint8_t* data, size_t size, std::chrono::milliseconds timeout) {
  if (size == 0) return;
  m_port->write(data, size, timeout);  // a failed write shows as a missing reply
}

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

void LinkHandler::writePacketForRoute(const proto::DevicePacket& packet, LinkConnectionType via, bool broadcast,
                                      std::chrono::milliseconds timeout) {
  if (via == LinkConnectionType::none) {
    writeFrame(packet.data, std::min<size_t>(packet.len, proto::kDevicePacketMax), timeout);
    return;
  }
  proto::SlipFrame frame;
  if (wrapForRoute(packet, via, broadcast, &frame)) writeFrame(frame.data, static_cast<size_t>(frame.len), timeout);
}

std::optional<LinkReply> LinkHandler::sendPacketWait(const proto::SlipFrame& frame,
                                                     const std::vector<uint8_t>& prefix) {
  std::lock_guard<std::mutex> exchange(m_exchangeMutex);
  if (!isDongle() && !isStopMotion()) return std::nullopt;
  flushSocketQueue(m_responseReceiver);
  const size_t size = static_cast<size_t>(std::max(0, frame.len));
  if (isStopMotion()) {
    writeFrame(frame.data, size, kWriteTimeout);
    return getSerialResponse({});
  }
  if (m_stop) return std::nullopt;
  for (int attempt = 1; attempt <= m_timings.attempts; ++attempt) {
    flushSocketQueue(m_responseReceiver);
    writeFrame(frame.data, size, kWriteTimeout);
    if (auto reply = getSerialResponse(prefix)) {
      spdlog::info("Response received.");
      return reply;
    }
    logTimeout(attempt);
    if (m_stop) break;
  }
  return std::nullopt;
}

std::optional<LinkReply> LinkHandler::sendPacketWait(const proto::SlipFrame& frame) {
  std::lock_guard<std::mutex> exchange(m_exchangeMutex);
  if (!isDongle() && !isStopMotion()) return std::nullopt;
  flushSocketQueue(m_responseReceiver);
  const size_t size = static_cast<size_t>(std::max(0, frame.len));
  if (isStopMotion()) {
    writeFrame(frame.data, size, kWriteTimeout);
    return getSerialResponse({});
  }
  for (int attempt = 1; attempt <= m_timings.attempts && !m_stop; ++attempt) {
    writeFrame(frame.data, size, kWriteTimeout);
    if (auto reply = getSerialResponse({})) {
      spdlog::info("Response received.");
      return reply;
    }
    logTimeout(attempt);
  }
  return std::nullopt;
}

std::optional<LinkReply> LinkHandler::sendPacketWait(const proto::DevicePacket& packet) {
  std::lock_guard<std::mutex> exchange(m_exchangeMutex);
  if (!isDongle() && !isStopMotion()) return std::nullopt;
  flushSocketQueue(m_responseReceiver);
  if (isStopMotion()) {
    writePacketForRoute(packet, LinkConnectionType::none, false, kWriteTimeout);
    return getSerialResponse({});
  }
  for (int attempt = 1; attempt <= m_timings.attempts && !m_stop; ++attempt) {
    writePacketForRoute(packet, route(), false, kWriteTimeout);
    if (auto reply = getSerialResponse({})) {
      spdlog::info("Response received.");
      return reply;
    }
    logTimeout(attempt);
  }
  return std::nullopt;
}

std::optional<LinkReply> LinkHandler::sendPacketWait(const proto::DevicePacket& packet, uint8_t responseType,
                                                     uint8_t canNode) {
  std::lock_guard<std::mutex> exchange(m_exchangeMutex);
  if (!isDongle() && !isStopMotion()) return std::nullopt;
  flushSocketQueue(m_responseReceiver);
  if (isStopMotion()) {
    // Wait for the typed answer: a routine acknowledgement must not take
    // its place.
    writePacketForRoute(packet, LinkConnectionType::none, false, kWriteTimeout);
    return getSerialResponse({responseType});
  }
  for (int attempt = 1; attempt <= m_timings.attempts && !m_stop; ++attempt) {
    flushSocketQueue(m_responseReceiver);
    const LinkConnectionType via = route();
    std::vector<uint8_t> prefix;
    size_t strip = 0;
    switch (via) {
      case LinkConnectionType::wireless:
        prefix = {0x01, 0x02, responseType};
        strip = 2;
        break;
      case LinkConnectionType::canbus:
        prefix = {0x02, canNode, 0x1F, 0x41, responseType};
        strip = 4;
        break;
      case LinkConnectionType::rj45:
        prefix = {0x03, responseType};
        strip = 1;
        break;
      default:
        break;
    }
    writePacketForRoute(packet, via, false, kWriteTimeout);
    if (!prefix.empty()) {
      if (auto reply = getSerialResponse(prefix)) {
        spdlog::info("Response received.");
        reply->data.erase(reply->data.begin(), reply->data.begin() + static_cast<std::ptrdiff_t>(strip));
        reply->length -= strip;
        return reply;
      }
    }
    logTimeout(attempt);
  }
  return std::nullopt;
}

void LinkHandler::sendPacket(const proto::DevicePacket& packet) {
  std::lock_guard<std::mutex> exchange(m_exchangeMutex);
  if (!isDongle() && !isStopMotion()) return;
  flushSocketQueue(m_responseReceiver);
  writePacketForRoute(packet, isDongle() ? route() : LinkConnectionType::none, false, kWriteTimeout);
}

void LinkHandler::sendPacketToBroadCast(const proto::DevicePacket& packet) {
  std::lock_guard<std::mutex> exchange(m_exchangeMutex);
  if (!isDongle() && !isStopMotion()) return;
  flushSocketQueue(m_responseReceiver);
  writePacketForRoute(packet, isDongle() ? route() : LinkConnectionType::none, true, kBroadcastWriteTimeout);
}

std::optional<LinkReply> LinkHandler::sendPacketBlocking(const proto::SlipFrame& frame,
                                                         const std::vector<uint8_t>& prefix) {
  std::lock_guard<std::mutex> exchange(m_exchangeMutex);
  if (!isDongle() && !isStopMotion()) return std::nullopt;
  flushSocketQueue(m_responseReceiver);
  const size_t size = static_cast<size_t>(std::max(0, frame.len));
  if (isStopMotion()) {
    writeFrame(frame.data, size, kBlockingWriteTimeout);
    return getSerialResponse({});
  }
  flushSocketQueue(m_responseReceiver);
  writeFrame(frame.data, size, kBlockingWriteTimeout);
  for (int round = 0; round < m_timings.blockingRounds && !m_stop && !m_portFailed; ++round) {
    if (auto reply = getSerialResponse(prefix)) {
      spdlog::info("Response received.");
      return reply;
    }
    sleepFor(kBlockingRoundPause);
  }
  return std::nullopt;
}
