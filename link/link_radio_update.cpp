// LinkHandler: the radio firmware update (its own thread).
#include <spdlog/spdlog.h>

#include <cstring>

#include "link/link_handler.hpp"
#include "link/radio_firmware_image.hpp"

namespace {

const std::vector<uint8_t> kRadioAck = expectedReply(kReplyRadioAck).prefix;

}  // namespace

void LinkHandler::updateRadioFirmware() {
  bool success = false;
  try {
    {
      // The route becomes "none" before the first frame goes out, and this function does not set
      // it back.
      std::lock_guard<std::mutex> lock(m_linkMutex);
      m_link.linkConnectionType = LinkConnectionType::none;
    }
    const auto send = [this](int32_t (*builder)(proto::SlipFrame*)) {
      proto::SlipFrame frame;
      if (builder(&frame) != 0) return false;
      return sendPacketBlocking(frame, kRadioAck).has_value();
    };
    // Up to three passes. A failed start or a failed piece starts a new pass from the reset. A
    // failed reset or finish, or a stop during the pause, ends them all.
    for (int attempt = 1; attempt <= 3 && !success; ++attempt) {
      if (!send(libBelvantorApi_esp32Reset)) {
        spdlog::error("Could not reset to ESP");
        break;
      }
      if (!m_lifecycle.sleepFor(m_timings.radioResetPause)) break;
      if (!send(libBelvantorApi_esp32UpdateStart)) {
        // No piece was sent: this attempt failed; the next one starts over.
        spdlog::error("Could not start the update");
        continue;
      }
      if (!sendRadioFirmware()) continue;
      if (!send(libBelvantorApi_esp32UpdateFinish)) {
        spdlog::error("Could not finish the update");
        break;
      }
      if (!send(libBelvantorApi_esp32Reset)) {
        spdlog::error("Could not reset to ESP");
        break;
      }
      success = true;
    }
  } catch (const std::exception& e) {
    spdlog::error("{0}", e.what());
    success = false;
  }
  // Runs after an exception too, so "running" always clears.
  finishRadioUpdate(success);
}

// The final status is written before "running" clears, so a new start can
// never be overwritten by the end of this one.
void LinkHandler::finishRadioUpdate(bool success) {
  if (!success) {
    m_linkVersionChecked = true;
    m_radioUpdateStatus = static_cast<int32_t>(Firmware::RadioUpdateStatus::error);
    m_radioUpdateRunning = false;
    return;
  }
  spdlog::info("Update has finished");
  m_linkVersionChecked = true;
  m_radioUpdateStatus = static_cast<int32_t>(Firmware::RadioUpdateStatus::finished);
  // A stop cuts the pause short; the version query is then skipped, but "running" still clears.
  if (m_lifecycle.sleepFor(m_timings.radioFinishedPause)) {
    // The radio chip runs the new firmware now: read its version once more.
    try {
      queryAndApplyVersion(true);
    } catch (const std::exception& e) {
      spdlog::warn("{0}", e.what());
    }
  }
  m_radioUpdateRunning = false;
}

bool LinkHandler::sendRadioFirmware() {
  const uint8_t* image = m_radioImage;
  const size_t size = m_radioImageSize;
  proto::SlipFrame frame;
  // Fixed-size pieces; a short tail is padded to full size. An image two and a half pieces long
  // sends three frames, at offsets 0, P and 2P.
  for (size_t offset = 0; offset < size; offset += radio_image::kPieceSize) {
    const uint8_t* piece = image + offset;
    uint8_t last[radio_image::kPieceSize];
    if (size - offset < radio_image::kPieceSize) {
      std::memset(last, radio_image::kPadding, sizeof last);
      std::memcpy(last, image + offset, size - offset);
      piece = last;
    }
    // Each piece is one blocking exchange awaiting the radio acknowledgement; any failure abandons
    // the remaining pieces and this pass.
    if (libBelvantorApi_esp32FwSend(&frame, piece, static_cast<uint16_t>(radio_image::kPieceSize)) != 0 ||
        !sendPacketBlocking(frame, kRadioAck)) {
      spdlog::error("Could not send to part of fw");
      return false;
    }
  }
  return true;
}
