// LinkHandler: dispatcher of incoming frames (serial reader thread only).
#include <spdlog/spdlog.h>

#include "bus/bus.hpp"
#include "link/link_handler.hpp"
#include "protocol/device_status.hpp"

namespace {

const std::string kAcknowledgement = R"({"result":"ok"})";

}  // namespace

void LinkHandler::pushResponse(const uint8_t* data, size_t size) { bus::pushNoWait(m_responseSender, data, size); }

void LinkHandler::parseAndDispatch(const uint8_t* frame, size_t size) {
  if (size == 0) return;
  const int32_t len = static_cast<int32_t>(size);

  if (m_linkType == LinkType::kelvo) {
    if (frame[0] == kStopMotionReplyType) {
      pushResponse(frame, size);
    } else if (frame[0] == kDeviceStatusType) {
      handleStatus(frame, size, LinkConnectionType::none);
    }
    return;
  }
  if (m_linkType != LinkType::corvan) {
    spdlog::info("Unknown link module type.");
    return;
  }

  switch (libBelvantorApi_packetSourceDecide(frame, len)) {
    case BelvantorApiPacketSource_corvan: {
      if (size < 2) return;
      const int32_t type = libBelvantorApi_corvanPacketTypeDecide(frame, len);
      if (type >= BelvantorApiCorvanPacketType_status && type <= BelvantorApiCorvanPacketType_last) {
        pushResponse(frame, size);
      } else {
        spdlog::info("Unknown packet type.");
      }
      return;
    }
    case BelvantorApiPacketSource_radio: {
      if (size < 2) return;
      const int32_t type = libBelvantorApi_radioPacketTypeDecide(frame, len);
      if (type == BelvantorApiRadioPacketType_deviceData) {
        if (size < kRadioRouteBytes + 1) return;
        if (frame[kRadioRouteBytes] == kDeviceStatusType) {
          handleStatus(frame + kRadioRouteBytes, size - kRadioRouteBytes, LinkConnectionType::wireless);
        } else {
          pushResponse(frame, size);
        }
      } else if (type == BelvantorApiRadioPacketType_status || type == BelvantorApiRadioPacketType_scanResults) {
        pushResponse(frame, size);
      } else {
        spdlog::info("Unknown packet type.");
      }
      return;
    }
    case BelvantorApiPacketSource_canbus: {
      if (size < kCanbusRouteBytes + 1) return;
      if (frame[kCanbusDestinationAt] != kCanbusToCorvan) {
        spdlog::info("Message is not to corvan.");
      } else if (frame[kCanbusRouteBytes] == kDeviceStatusType) {
        handleStatus(frame + kCanbusRouteBytes, size - kCanbusRouteBytes, LinkConnectionType::canbus);
      } else {
        pushResponse(frame, size);
      }
      return;
    }
    case BelvantorApiPacketSource_rj45: {
      if (size < kRj45RouteBytes + 1) return;
      if (frame[kRj45RouteBytes] == kDeviceStatusType) {
        handleStatus(frame + kRj45RouteBytes, size - kRj45RouteBytes, LinkConnectionType::rj45);
      } else {
        pushResponse(frame, size);
      }
      return;
    }
    default:
      spdlog::info("Unknown message source type.");
      return;
  }
}

void LinkHandler::handleStatus(const uint8_t* status, size_t size, LinkConnectionType via) {
  LibBelvantorApiStatus parsed;
  if (libBelvantorApi_statusParse(status, static_cast<int32_t>(size), &parsed) != 0) {
    // Shorter than a status packet: nothing past its end is read.
    spdlog::info("Short status packet dropped.");
    return;
  }

  const bool acknowledges = parsed.statusCounter != m_lastStatusCounter;
  if (acknowledges) {
    bus::pushNoWait(m_responseSender, kAcknowledgement);
    m_lastStatusCounter = parsed.statusCounter;
  } else {
    m_transport->heardUnacknowledgedStatus();  // before the owner or the pairing hears of it
  }

  // Deciding and recording the pairing, telling the owner and unpairing
  // (unpair()) are each one step under the link copy's mutex: a status that
  // comes with "disconnect" cannot pair the link again behind its back, nor
  // can the owner hear "paired" after "unpaired".
  std::lock_guard<std::mutex> lock(m_linkMutex);
  const bool allowed = !m_isPairingDone && (!isDongle() || !m_pairingSuppressed) &&
                       (via != LinkConnectionType::rj45 || m_linkVersionChecked);
  // The status goes to the owner first, then the pairing: a paired bundle
  // always has a status to choose its packets by.
  bus::pushNoWait(m_bundleStatusSender, status, size);
  if (!allowed) return;
  m_isPairingDone = true;
  // The route is recorded before the bundle hears of the pairing, so its
  // first command is already wrapped for that route.
  m_link.isPairingDone = true;
  m_link.linkConnectionType = via;
  if (m_pairingCallback) m_pairingCallback(true);
}
