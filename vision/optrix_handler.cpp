#include "vision/optrix_handler.hpp"

#include <poll.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "bus/bus.hpp"
#include "bus/message_queue_controller.hpp"
#include "vision/placeholders.hpp"

using json = nlohmann::json;

namespace {

constexpr const char* kUnknownCommand = R"({"result":"invalid command"})";
constexpr const char* kRequestError = R"({"result":"request could not be handled"})";
constexpr std::chrono::milliseconds kNoLimit{-1};
// The threads of the endpoints' intakes, beside the handler's four.
constexpr const char* kStatusIntake = "vstatus-intake";
constexpr const char* kCommandIntake = "vcmd-intake";

}  // namespace

OptrixHandler::OptrixHandler(const Vision::status& status, DisconnectCallback onDisconnect,
                             StoppedCallback onStopped, const std::string& ip, OptrixHandlerOptions options)
    : m_options(std::move(options)),
      m_id(status.linkID),
      m_ip(ip),
      m_context(MessageQueueController::getInstance().getSocketContext()),
      m_dispatcher(m_options.dispatcher),
      m_frameGaps(m_options.now),
      m_onDisconnect(std::move(onDisconnect)),
      m_onStopped(std::move(onStopped)),
      m_status(status),
      m_hdmiState(status.hdmiState) {
  // A failure leaves the lifecycle to release what was made (its destructor).
  initCommSockets();
  m_lifecycle.start("optrix-cmd", [this] { listenMessage(); });
  m_lifecycle.start("optrix-frame", [this] { listenFrame(); });
  m_lifecycle.start("optrix-read", [this] { getStatusFromVision(); });
  m_lifecycle.start("optrix-status", [this] { getStatus(); });
  m_lifecycle.start("optrix-watch", [this] { checkVisionStatus(); });
}

OptrixHandler::~OptrixHandler() {
  m_silent = true;
  m_lifecycle.stop();
}

ZmtpPeer::Settings OptrixHandler::statusPeerSettings(const OptrixHandlerOptions& options) {
  ZmtpPeer::Settings settings;
  settings.maxMessage = static_cast<std::size_t>(options.maxStatusMessage);
  // Only the newest status matters: the reader never works through a
  // backlog.
  settings.keepNewest = true;
  settings.reconnectPause = options.reconnectPause;
  return settings;
}

ZmtpPeer::Settings OptrixHandler::videoPeerSettings(const OptrixHandlerOptions& options) {
  ZmtpPeer::Settings settings;
  settings.maxMessage = static_cast<std::size_t>(options.maxFrameMessage);
  settings.queue = static_cast<std::size_t>(std::max(1, options.videoHighWaterMark));
  settings.reconnectPause = options.reconnectPause;
  return settings;
}

ZmtpPeer::Settings OptrixHandler::qualityPeerSettings(const OptrixHandlerOptions& options) {
  ZmtpPeer::Settings settings;
  settings.role = ZmtpPeer::Role::publisher;
  settings.maxMessage = static_cast<std::size_t>(options.maxStatusMessage);
  settings.reconnectPause = options.reconnectPause;
  return settings;
}

void OptrixHandler::initCommSockets() {
  // Closed last, once every thread has ended: the accessory's connections
  // (the frame loop ends its own; this is also for a constructor that
  // failed).
  m_lifecycle.atClose([this] {
    m_videoPeer.reset();
    m_statusPeer.reset();
    m_qualityPeer.reset();
  });
  m_statusPeer = std::make_unique<ZmtpPeer>(m_ip, m_options.ports.status, statusPeerSettings(m_options));

  m_statusRequests = std::make_unique<bus::Intake>(m_lifecycle, statusEndpoint(m_id), kStatusIntake);
  m_commandRequests = std::make_unique<bus::Intake>(m_lifecycle, commandEndpoint(m_id), kCommandIntake);

  // It takes only the accessory's subscriptions, a few bytes each.
  m_qualityPeer = std::make_unique<ZmtpPeer>(m_ip, m_options.ports.quality, qualityPeerSettings(m_options));

  m_lifecycle.announce();
}

Vision::status OptrixHandler::status() const {
  std::lock_guard<std::mutex> lock(m_statusMutex);
  return m_status;
}

std::string OptrixHandler::qualityMessage(Vision::Quality quality) {
  const uint32_t rate = Vision::qualityBitRate(quality);
  std::string m(5, '\0');
  m[0] = 0x01;
  for (int i = 0; i < 4; ++i) m[1 + i] = static_cast<char>((rate >> (24 - 8 * i)) & 0xFF);
  return m;
}

void OptrixHandler::addWatcher(const std::shared_ptr<MjpegViewer>& viewer) {
  if (!viewer) return;
  {
    std::lock_guard<std::mutex> lock(m_watcherMutex);
    if (!m_watchers.insert(viewer.get()).second) return;
    m_dispatcher.addWatcher(viewer);
    m_watcherCount = m_watchers.size();
  }
  m_frameWake.notify();
}

void OptrixHandler::removeWatcher(const MjpegViewer* viewer) {
  {
    std::lock_guard<std::mutex> lock(m_watcherMutex);
    if (m_watchers.erase(viewer) == 0) return;
    m_dispatcher.removeWatcher(viewer);
    m_watcherCount = m_watchers.size();
  }
  m_frameWake.notify();
}

void OptrixHandler::removeAllWatchers() {
  {
    std::lock_guard<std::mutex> lock(m_watcherMutex);
    for (const MjpegViewer* viewer : m_watchers) m_dispatcher.removeWatcher(viewer);
    m_watchers.clear();
    m_watcherCount = 0;
  }
  m_frameWake.notify();
}

std::size_t OptrixHandler::watcherCount() const { return m_watcherCount.load(); }

void OptrixHandler::stop() { m_lifecycle.raise(); }

bool OptrixHandler::waitFor(ZmtpPeer* peer, std::chrono::milliseconds timeout, bool frameLoop) {
  pollfd fds[3];
  nfds_t n = 0;
  fds[n++] = {m_lifecycle.stopSignal().fd(), POLLIN, 0};
  const nfds_t peerAt = n;
  if (peer != nullptr) fds[n++] = {peer->fd(), POLLIN, 0};
  const nfds_t wakeAt = n;
  if (frameLoop) fds[n++] = {m_frameWake.fd(), POLLIN, 0};
  if (peer != nullptr && peer->hasMessage()) timeout = std::chrono::milliseconds(0);
  if (::poll(fds, n, static_cast<int>(timeout.count())) < 0) {
    if (errno == EINTR) return false;
    throw std::system_error(errno, std::generic_category(), "poll");
  }
  if (m_lifecycle.stopping()) return false;
  if (peer != nullptr && fds[peerAt].revents != 0) peer->service();
  const bool woken = frameLoop && (fds[wakeAt].revents & POLLIN) != 0;
  if (woken) m_frameWake.drain();
  return woken;
}

uint64_t OptrixHandler::countRefusals(const ZmtpPeer& peer, uint64_t& seen) {
  const uint64_t refused = peer.refusals() - seen;
  seen = peer.refusals();
  m_refusedConnections += refused;
  return refused;
}

std::string OptrixHandler::handleCommand(const std::string& text) {
  const bus::Request request = bus::parseRequest(text);
  if (request.command != "quality") return kUnknownCommand;
  Vision::Quality quality = Vision::Quality::low;
  if (request.args.is_object() && request.args.contains("value")) {
    quality = request.args.at("value").get<Vision::Quality>();
  }
  // Published as a publisher does: dropped while the accessory is not
  // connected or not subscribed.
  m_qualityPeer->publish(qualityMessage(quality));
  return R"({"result":"ok"})";
}

void OptrixHandler::listenMessage() {
  uint64_t seenRefusals = 0;
  bus::Watch quality;
  quality.fd = m_qualityPeer->fd();
  quality.onReadable = [this, &seenRefusals] {
    m_qualityPeer->service();
    countRefusals(*m_qualityPeer, seenRefusals);
  };
  quality.failureLevel = spdlog::level::info;
  bus::serveLoop({bus::replier(
                      *m_commandRequests, [this](const std::string& request) { return handleCommand(request); },
                      kRequestError, spdlog::level::info),
                  quality},
                 m_lifecycle.stopSignal());
}

void OptrixHandler::getStatus() {
  bus::serveLoop({bus::replier(
                     *m_statusRequests,
                     [this](const std::string&) {
                       json reply;
                       reply["data"] = status();
                       reply["result"] = "ok";
                       return reply.dump();
                     },
                     kRequestError, spdlog::level::info)},
                 m_lifecycle.stopSignal());
}

void OptrixHandler::getStatusFromVision() {
  // A status wait ends with a record of this accessory or with its time-out;
  // anything else that comes meanwhile is dropped and the wait goes on to
  // its end, so a babbling or changed accessory is lost like a silent one.
  // A connection dropped for what came on it is made again after a pause,
  // while the wait runs on.
  using Clock = std::chrono::steady_clock;
  int missed = 0;
  uint64_t seenRefusals = 0;
  Clock::time_point waitEnd = Clock::now() + m_options.statusTimeout;
  while (!m_lifecycle.stopping()) {
    try {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(waitEnd - Clock::now());
      if (left.count() > 0) waitFor(m_statusPeer.get(), left, false);
      countRefusals(*m_statusPeer, seenRefusals);
      if (m_lifecycle.stopping()) break;
      const std::optional<std::string> message = m_statusPeer->take();
      if (!message) {
        if (Clock::now() < waitEnd) continue;
        if (++missed > m_options.lostAfter) {
          // Lost: the supervisor, woken by the raise, tells the owner and
          // stops the handler.
          m_lost = true;
          m_lifecycle.raise();
          break;
        }
        waitEnd = Clock::now() + m_options.statusTimeout;
        continue;
      }
      if (message->size() != Vision::statusMessageSize) continue;
      auto record = Vision::parseStatus(reinterpret_cast<const uint8_t*>(message->data()), message->size());
      if (!record || record->linkID != m_id) continue;
      const Vision::HDMIState previousHdmi = m_hdmiState.exchange(record->hdmiState);
      {
        std::lock_guard<std::mutex> lock(m_statusMutex);
        m_status = *record;
      }
      missed = 0;
      waitEnd = Clock::now() + m_options.statusTimeout;
      if (previousHdmi != record->hdmiState) m_frameWake.notify();
    } catch (const std::exception& e) {
      spdlog::info("{0}", e.what());
    }
  }
}

void OptrixHandler::handleFrame(const std::string& message, bool& waitKeyFrame,
                                std::optional<FrameGapHistory::Clock::time_point>& lastFrameTime) {
  const uint64_t malformedBefore = m_decoder.malformedMessages();
  auto picture = m_decoder.decode(reinterpret_cast<const uint8_t*>(message.data()), message.size(), waitKeyFrame);
  if (m_decoder.malformedMessages() != malformedBefore) ++m_malformedFrames;
  const Decoder::Status decoderStatus = m_decoder.getStatus();
  if (m_frameGaps.isPoorNetwork(lastFrameTime)) {
    m_dispatcher.addPart(Vision::placeholderPart(Vision::Placeholder::poorNetwork));
    return;
  }
  if (decoderStatus == Decoder::Status::waitingForKeyFrame) {
    m_dispatcher.addPart(Vision::placeholderPart(Vision::Placeholder::gettingImage));
  } else if (decoderStatus == Decoder::Status::picture && picture && !picture->empty()) {
    m_dispatcher.addFrame(std::move(*picture));
    waitKeyFrame = false;
  }
  waitFor(nullptr, m_options.framePause, true);
}

void OptrixHandler::dropFramesFor(std::chrono::milliseconds period) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + period;
  for (;;) {
    while (m_videoPeer->take()) {
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0 || m_lifecycle.stopping()) return;
    if (waitFor(m_videoPeer.get(), left, true)) return;
  }
}

void OptrixHandler::listenFrame() {
  std::optional<FrameGapHistory::Clock::time_point> lastFrameTime;
  bool waitKeyFrame = true;
  bool placeholders = false;  // placeholders stand in for the video
  uint64_t seenRefusals = 0;
  while (!m_lifecycle.stopping()) {
    try {
      // The subscription follows the viewer count; only this thread touches
      // the connection.
      const bool wanted = m_watcherCount.load() > 0;
      if (wanted != (m_videoPeer != nullptr)) {
        // A fresh connection per streaming period: nothing of an earlier one
        // is left waiting in it, and closing it ends the subscription.
        // The gaps between frames count only while subscribed: the first
        // frame of a period has none.
        if (wanted) {
          m_videoPeer = std::make_unique<ZmtpPeer>(m_ip, m_options.ports.video, videoPeerSettings(m_options));
          seenRefusals = 0;
        } else {
          m_videoPeer.reset();
          waitKeyFrame = true;
          lastFrameTime.reset();
        }
        m_streaming = wanted;
      }
      if (!m_videoPeer) {
        waitFor(nullptr, kNoLimit, true);
        continue;
      }
      const Vision::HDMIState hdmi = m_hdmiState.load();
      if (hdmi == Vision::HDMIState::unsupported || hdmi == Vision::HDMIState::noSignal) {
        m_dispatcher.addPart(Vision::placeholderPart(hdmi == Vision::HDMIState::noSignal
                                                         ? Vision::Placeholder::notConnected
                                                         : Vision::Placeholder::resolutionNotSupported));
        // Frames that come meanwhile are no video to show later.
        dropFramesFor(m_options.placeholderPeriod);
        m_malformedFrames += countRefusals(*m_videoPeer, seenRefusals);
        placeholders = true;
        continue;
      }
      if (placeholders) {
        // Live video again: the stream resumes at a key frame, since frames
        // were dropped, and the time of placeholders is no gap.
        placeholders = false;
        waitKeyFrame = true;
        lastFrameTime.reset();
        m_frameGaps.clear();
      }
      if (!m_videoPeer->hasMessage()) {
        waitFor(m_videoPeer.get(), kNoLimit, true);
        // A connection dropped for a message that no frame can be counts as
        // one malformed frame message.
        m_malformedFrames += countRefusals(*m_videoPeer, seenRefusals);
        continue;
      }
      const std::optional<std::string> message = m_videoPeer->take();
      if (message) handleFrame(*message, waitKeyFrame, lastFrameTime);
    } catch (const std::exception& e) {
      spdlog::info("{0}", e.what());
    }
  }
  m_videoPeer.reset();
  m_streaming = false;
}

void OptrixHandler::checkVisionStatus() {
  m_lifecycle.waitForStop();
  const bool lost = m_lost.load() && !m_silent.load();
  if (lost && m_onDisconnect) m_onDisconnect(m_id);
  // Withdraws both names, joins the other threads and closes the sockets,
  // so a successor can bind the same names at once. Each of the four loops
  // is told released.
  m_lifecycle.stop([](const std::string& name) {
    if (name != kStatusIntake && name != kCommandIntake) spdlog::info("Thread released");
  });
  spdlog::info("All threads are released");
  if (!m_silent && m_onStopped) m_onStopped(status());
}
