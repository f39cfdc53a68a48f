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

using json = nlohmann::json;

namespace {

constexpr const char* kUnknownCommand = R"({"result":"invalid command"})";
constexpr const char* kRequestError = R"({"result":"request could not be handled"})";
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
  settings.timing = options.connection;
  settings.name = "status";
  return settings;
}

ZmtpPeer::Settings OptrixHandler::videoPeerSettings(const OptrixHandlerOptions& options) {
  ZmtpPeer::Settings settings;
  settings.maxMessage = static_cast<std::size_t>(options.maxFrameMessage);
  // Read as they come, so that the frame loop sees how far behind it is;
  // the oldest go for newer ones.
  settings.keepNewest = true;
  settings.queue = static_cast<std::size_t>(std::max(1, options.videoQueue));
  settings.queueBytes = static_cast<std::size_t>(std::max(options.videoQueueBytes, options.maxFrameMessage));
  settings.timing = options.connection;
  settings.name = "video";
  return settings;
}

ZmtpPeer::Settings OptrixHandler::qualityPeerSettings(const OptrixHandlerOptions& options) {
  ZmtpPeer::Settings settings;
  settings.role = ZmtpPeer::Role::publisher;
  settings.maxMessage = static_cast<std::size_t>(options.maxStatusMessage);
  settings.timing = options.connection;
  settings.name = "quality";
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

uint64_t OptrixHandler::countRefusals(const ZmtpPeer& peer, SeenRefusals& seen) {
  m_refusedConnections += peer.refusals() - seen.connections;
  seen.connections = peer.refusals();
  const uint64_t messages = peer.refusedMessages() - seen.messages;
  seen.messages = peer.refusedMessages();
  return messages;
}

std::string OptrixHandler::handleCommand(const std::string& text) {
  const bus::Request request = bus::parseRequest(text);
  if (request.command != "quality") return kUnknownCommand;
  Vision::Quality quality = Vision::Quality::low;
  if (request.args.is_object() && request.args.contains("value")) {
    quality = request.args.at("value").get<Vision::Quality>();
  }
  // Kept, and sent now and on every new connection once the accessory has
  // subscribed: the accessory gets the level as soon as it can be reached.
  m_qualityPeer->publishLatest(qualityMessage(quality));
  return R"({"result":"ok"})";
}

void OptrixHandler::listenMessage() {
  SeenRefusals seenRefusals;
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
  SeenRefusals seenRefusals;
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
