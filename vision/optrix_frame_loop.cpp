// OptrixHandler's frame loop: the accessory's video to its viewers, live
// or a placeholder, never a backlog.

#include <spdlog/spdlog.h>

#include <algorithm>

#include "vision/optrix_handler.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kNoLimit{-1};

std::chrono::milliseconds until(Clock::time_point due) {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()), std::chrono::milliseconds(0));
}

bool isKeyFrame(const std::string& message) {
  const auto blobs = splitFrameMessage(reinterpret_cast<const uint8_t*>(message.data()), message.size());
  return blobs && startsWithKeyFrame(*blobs);
}

}  // namespace

// The frame loop's own state: only its thread touches it. A streaming period
// (from the first viewer to the last) starts with a fresh one.
struct OptrixHandler::FrameLoop {
  // The poor-network test's previous frame (on the handler's `now` clock).
  std::optional<FrameGapHistory::Clock::time_point> lastFrameTime;
  // The decoder waits for a key frame, showing the getting-picture
  // placeholder meanwhile.
  bool waitKeyFrame = true;
  // The loop fell behind: frames are dropped unseen until a key frame.
  bool skipToKeyFrame = false;
  Clock::time_point skippingSince{};
  // Placeholders stand in for the video: for the HDMI state, or for frames
  // that stopped coming.
  bool hdmiPlaceholders = false;
  bool stalled = false;
  // The last frame read, or when live video was last asked for.
  Clock::time_point lastFrame = Clock::now();
  // The connection has carried a frame.
  bool framesOnConnection = false;
  std::optional<Clock::time_point> lastPlaceholder;
  uint64_t seenOverflows = 0;
  SeenRefusals seenRefusals;

  Clock::time_point nextPlaceholder(std::chrono::milliseconds period) const {
    return lastPlaceholder ? *lastPlaceholder + period : Clock::now();
  }
};

void OptrixHandler::queuePlaceholder(Vision::Placeholder which, FrameLoop& loop) {
  const auto now = Clock::now();
  if (loop.lastPlaceholder && now - *loop.lastPlaceholder < m_options.placeholderPeriod) return;
  loop.lastPlaceholder = now;
  m_dispatcher.addPart(Vision::placeholderPart(which));
}

void OptrixHandler::handleFrame(const std::string& message, FrameLoop& loop) {
  const uint64_t malformedBefore = m_decoder.malformedMessages();
  auto picture =
      m_decoder.decode(reinterpret_cast<const uint8_t*>(message.data()), message.size(), loop.waitKeyFrame);
  if (m_decoder.malformedMessages() != malformedBefore) ++m_malformedFrames;
  const Decoder::Status decoderStatus = m_decoder.getStatus();
  if (m_frameGaps.isPoorNetwork(loop.lastFrameTime)) {
    queuePlaceholder(Vision::Placeholder::poorNetwork, loop);
    return;
  }
  if (decoderStatus == Decoder::Status::waitingForKeyFrame) {
    queuePlaceholder(Vision::Placeholder::gettingImage, loop);
  } else if (decoderStatus == Decoder::Status::picture && picture && !picture->empty()) {
    m_dispatcher.addFrame(std::move(*picture));
    loop.waitKeyFrame = false;
  }
  waitFor(nullptr, m_options.framePause, true);
}

void OptrixHandler::dropFramesUntil(Clock::time_point end) {
  for (;;) {
    while (m_videoPeer->take()) {
    }
    const auto left = until(end);
    if (left.count() <= 0 || m_lifecycle.stopping()) return;
    if (waitFor(m_videoPeer.get(), left, true)) return;
  }
}

void OptrixHandler::liveVideoPass(FrameLoop& loop) {
  ZmtpPeer& peer = *m_videoPeer;
  // What has come is read first: frames are stamped when read.
  const bool woken = waitFor(&peer, std::chrono::milliseconds(0), true);
  m_malformedFrames += countRefusals(peer, loop.seenRefusals);
  if (woken) return;  // the viewers or the HDMI state changed
  const auto now = Clock::now();

  // Behind the accessory: a frame had to go for a newer one, or the oldest
  // waiting has waited too long. What waits is old; the video goes on at the
  // next key frame, and the viewers keep the last picture meanwhile.
  const auto oldest = peer.oldestArrival();
  if (peer.overflows() != loop.seenOverflows || (oldest && now - *oldest > m_options.maxVideoLag)) {
    m_skippedFrames += (peer.overflows() - loop.seenOverflows) + peer.dropWaiting();
    loop.seenOverflows = peer.overflows();
    if (!loop.skipToKeyFrame) loop.skippingSince = now;
    loop.skipToKeyFrame = true;
    loop.lastFrame = now;
    return;
  }

  if (!oldest) {
    // Nothing waits. Until the stall limit the loop waits for a frame; past
    // it the viewers get the poor-network picture, and a connection that
    // had carried frames is made again: what it would still bring is old.
    if (!loop.stalled) {
      const auto due = loop.lastFrame + m_options.videoStallLimit;
      if (now < due) {
        waitFor(&peer, until(due), true);
        m_malformedFrames += countRefusals(peer, loop.seenRefusals);
        return;
      }
      loop.stalled = true;
      if (loop.framesOnConnection) {
        peer.restart();
        loop.framesOnConnection = false;
        loop.waitKeyFrame = true;
        loop.skipToKeyFrame = false;
      }
    }
    queuePlaceholder(Vision::Placeholder::poorNetwork, loop);
    waitFor(&peer, until(loop.nextPlaceholder(m_options.placeholderPeriod)), true);
    m_malformedFrames += countRefusals(peer, loop.seenRefusals);
    return;
  }

  loop.lastFrame = *oldest;
  const std::optional<std::string> message = peer.take();
  if (!message) return;
  loop.framesOnConnection = true;
  if (loop.stalled) {
    // Frames again: the time without them is no gap between frames.
    loop.stalled = false;
    loop.lastFrameTime.reset();
    m_frameGaps.clear();
  }
  if (loop.skipToKeyFrame) {
    if (!isKeyFrame(*message)) {
      ++m_skippedFrames;
      m_frameGaps.isPoorNetwork(loop.lastFrameTime);
      // No key frame for a while: the viewers learn that the picture is
      // being fetched.
      if (now - loop.skippingSince >= m_options.videoStallLimit) {
        queuePlaceholder(Vision::Placeholder::gettingImage, loop);
      }
      return;
    }
    loop.skipToKeyFrame = false;
  }
  handleFrame(*message, loop);
}

void OptrixHandler::listenFrame() {
  FrameLoop loop;
  while (!m_lifecycle.stopping()) {
    try {
      // The subscription follows the viewer count; only this thread touches
      // the connection.
      const bool wanted = m_watcherCount.load() > 0;
      if (wanted != (m_videoPeer != nullptr)) {
        // A fresh connection per streaming period: nothing of an earlier one
        // is left waiting in it, and closing it ends the subscription. The
        // gaps between frames count only while subscribed: the first frame
        // of a period has none.
        if (wanted) {
          m_videoPeer = std::make_unique<ZmtpPeer>(m_ip, m_options.ports.video, videoPeerSettings(m_options));
        } else {
          m_videoPeer.reset();
        }
        loop = FrameLoop{};
        m_streaming = wanted;
      }
      if (!m_videoPeer) {
        waitFor(nullptr, kNoLimit, true);
        continue;
      }
      const Vision::HDMIState hdmi = m_hdmiState.load();
      if (hdmi == Vision::HDMIState::unsupported || hdmi == Vision::HDMIState::noSignal) {
        queuePlaceholder(hdmi == Vision::HDMIState::noSignal ? Vision::Placeholder::notConnected
                                                             : Vision::Placeholder::resolutionNotSupported,
                         loop);
        // Frames that come meanwhile are no video to show later.
        dropFramesUntil(loop.nextPlaceholder(m_options.placeholderPeriod));
        m_malformedFrames += countRefusals(*m_videoPeer, loop.seenRefusals);
        loop.hdmiPlaceholders = true;
        continue;
      }
      if (loop.hdmiPlaceholders) {
        // Live video again: the stream resumes at a key frame, since frames
        // were dropped, and the time of placeholders is no gap.
        loop.hdmiPlaceholders = false;
        loop.seenOverflows = m_videoPeer->overflows();
        loop.waitKeyFrame = true;
        loop.skipToKeyFrame = false;
        loop.stalled = false;
        loop.lastFrame = Clock::now();
        loop.lastFrameTime.reset();
        m_frameGaps.clear();
      }
      liveVideoPass(loop);
    } catch (const std::exception& e) {
      spdlog::info("{0}", e.what());
    }
  }
  m_videoPeer.reset();
  m_streaming = false;
}
