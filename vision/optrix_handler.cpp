#include "vision/optrix_handler.hpp"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "bus/bus.hpp"
#include "bus/message_queue_controller.hpp"
#include "vision/placeholders.hpp"

using json = nlohmann::json;

namespace {

constexpr const char* kUnknownCommand = R"({"result":"invalid command"})";
constexpr const char* kRequestError = R"({"result":"request could not be handled"})";
constexpr std::chrono::milliseconds kNoLimit{-1};

// Takes the rest of a message whose first part has been read: every part of
// a message arrives together, so this never waits.
void dropRemainingParts(zmq::socket_t& socket, zmq::message_t& part) {
  while (part.more() && socket.recv(part, zmq::recv_flags::dontwait)) {
  }
}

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

std::string OptrixHandler::tcpEndpoint(int port) const { return "tcp://" + m_ip + ":" + std::to_string(port); }

void OptrixHandler::initCommSockets() {
  auto& ctx = *m_context;
  // Closed last: the subscriptions (the frame loop closes its own when it
  // ends; this is for a constructor that failed).
  m_lifecycle.atClose([this] {
    m_frameSubscriber.close();
    m_statusSubscriber.close();
  });
  m_statusSubscriber = openStatusSubscriber();

  m_statusReplySocket = zmq::socket_t(ctx, zmq::socket_type::rep);
  m_statusReplySocket.set(zmq::sockopt::linger, 0);
  m_lifecycle.bind(m_statusReplySocket, statusEndpoint(m_id));

  m_commandSocket = zmq::socket_t(ctx, zmq::socket_type::rep);
  m_commandSocket.set(zmq::sockopt::linger, 0);
  m_lifecycle.bind(m_commandSocket, commandEndpoint(m_id));

  m_qualityPublisher = zmq::socket_t(ctx, zmq::socket_type::pub);
  m_lifecycle.adopt(m_qualityPublisher);
  m_qualityPublisher.set(zmq::sockopt::linger, 0);
  // It takes only the accessory's subscriptions, a few bytes each; a larger
  // one ends the connection for good, and the quality messages with it.
  m_qualityPublisher.set(zmq::sockopt::maxmsgsize, m_options.maxStatusMessage);
  m_qualityPublisher.connect(tcpEndpoint(m_options.ports.quality));

  m_lifecycle.announce();
}

AccessorySubscription OptrixHandler::openStatusSubscriber() {
  AccessorySubscription::Settings settings;
  settings.maxMessage = m_options.maxStatusMessage;
  settings.conflate = true;
  return AccessorySubscription(*m_context, tcpEndpoint(m_options.ports.status), settings);
}

AccessorySubscription OptrixHandler::openFrameSubscriber() {
  AccessorySubscription::Settings settings;
  settings.maxMessage = m_options.maxFrameMessage;
  settings.highWaterMark = m_options.videoHighWaterMark;
  return AccessorySubscription(*m_context, tcpEndpoint(m_options.ports.video), settings);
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

OptrixHandler::Ready OptrixHandler::waitFor(AccessorySubscription* source, std::chrono::milliseconds timeout,
                                            bool frameLoop) {
  zmq::pollitem_t items[4];
  int n = 0;
  if (source != nullptr) {
    items[n++] = {source->socket().handle(), 0, ZMQ_POLLIN, 0};
    items[n++] = {source->events().handle(), 0, ZMQ_POLLIN, 0};
  }
  items[n++] = {nullptr, m_lifecycle.stopSignal().fd(), ZMQ_POLLIN, 0};
  if (frameLoop) items[n++] = {nullptr, m_frameWake.fd(), ZMQ_POLLIN, 0};
  zmq::poll(items, n, timeout);
  if (frameLoop && (items[n - 1].revents & ZMQ_POLLIN) != 0) m_frameWake.drain();
  if (source == nullptr || m_lifecycle.stopping()) return Ready::nothing;
  if ((items[1].revents & ZMQ_POLLIN) != 0 && source->takeEvents().dropped) return Ready::dropped;
  return (items[0].revents & ZMQ_POLLIN) != 0 ? Ready::message : Ready::nothing;
}

std::string OptrixHandler::handleCommand(const std::string& text) {
  const bus::Request request = bus::parseRequest(text);
  if (request.command != "quality") return kUnknownCommand;
  Vision::Quality quality = Vision::Quality::low;
  if (request.args.is_object() && request.args.contains("value")) {
    quality = request.args.at("value").get<Vision::Quality>();
  }
  const std::string message = qualityMessage(quality);
  bus::pushNoWait(m_qualityPublisher, message);
  return R"({"result":"ok"})";
}

void OptrixHandler::listenMessage() {
  bus::serveLoop({bus::replier(
                     m_commandSocket, [this](const std::string& request) { return handleCommand(request); },
                     kRequestError, spdlog::level::info)},
                 m_lifecycle.stopSignal());
}

void OptrixHandler::getStatus() {
  bus::serveLoop({bus::replier(
                     m_statusReplySocket,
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
  using Clock = std::chrono::steady_clock;
  int missed = 0;
  Clock::time_point waitEnd = Clock::now() + m_options.statusTimeout;
  while (!m_lifecycle.stopping()) {
    try {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(waitEnd - Clock::now());
      const Ready ready = left.count() > 0 ? waitFor(&m_statusSubscriber, left, false) : Ready::nothing;
      if (m_lifecycle.stopping()) break;
      if (ready == Ready::dropped) {
        // A refused message: connected again after a pause, while the wait
        // runs on.
        m_statusSubscriber.close();
        m_lifecycle.sleepFor(m_options.reconnectPause);
        if (!m_lifecycle.stopping()) m_statusSubscriber = openStatusSubscriber();
        continue;
      }
      if (ready == Ready::nothing) {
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
      zmq::message_t message;
      zmq::socket_t& socket = m_statusSubscriber.socket();
      if (!socket.recv(message, zmq::recv_flags::dontwait)) continue;
      if (message.more()) {
        dropRemainingParts(socket, message);
        continue;
      }
      if (message.size() != Vision::statusMessageSize) continue;
      auto record = Vision::parseStatus(static_cast<const uint8_t*>(message.data()), message.size());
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

void OptrixHandler::handleFrame(zmq::message_t& message, bool& waitKeyFrame,
                                std::optional<FrameGapHistory::Clock::time_point>& lastFrameTime) {
  const uint64_t malformedBefore = m_decoder.malformedMessages();
  auto picture = m_decoder.decode(static_cast<const uint8_t*>(message.data()), message.size(), waitKeyFrame);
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

void OptrixHandler::listenFrame() {
  std::optional<FrameGapHistory::Clock::time_point> lastFrameTime;
  bool waitKeyFrame = true;
  bool subscribed = false;
  while (!m_lifecycle.stopping()) {
    try {
      // The subscription follows the viewer count; only this thread touches
      // the socket.
      const bool wanted = m_watcherCount.load() > 0;
      if (wanted != subscribed) {
        // A fresh socket per streaming period: nothing of an earlier one
        // is left waiting in it, and closing it ends the subscription.
        // The gaps between frames count only while subscribed: the first
        // frame of a period has none.
        if (wanted) {
          m_frameSubscriber = openFrameSubscriber();
        } else {
          m_frameSubscriber.close();
          waitKeyFrame = true;
          lastFrameTime.reset();
        }
        subscribed = wanted;
        m_streaming = subscribed;
      }
      if (!subscribed) {
        waitFor(nullptr, kNoLimit, true);
        continue;
      }
      const Vision::HDMIState hdmi = m_hdmiState.load();
      if (hdmi == Vision::HDMIState::unsupported || hdmi == Vision::HDMIState::noSignal) {
        m_dispatcher.addPart(Vision::placeholderPart(hdmi == Vision::HDMIState::noSignal
                                                         ? Vision::Placeholder::notConnected
                                                         : Vision::Placeholder::resolutionNotSupported));
        waitFor(nullptr, m_options.placeholderPeriod, true);
        continue;
      }
      const Ready ready = waitFor(&m_frameSubscriber, kNoLimit, true);
      if (ready == Ready::dropped) {
        // A refused message: subscribed again after a pause.
        m_frameSubscriber.close();
        m_lifecycle.sleepFor(m_options.reconnectPause);
        if (!m_lifecycle.stopping()) m_frameSubscriber = openFrameSubscriber();
        continue;
      }
      if (ready != Ready::message) continue;
      zmq::message_t message;
      zmq::socket_t& socket = m_frameSubscriber.socket();
      if (!socket.recv(message, zmq::recv_flags::dontwait)) continue;
      // A frame is one part: a message of more is no frame, however many
      // pictures its parts would make.
      if (message.more()) {
        dropRemainingParts(socket, message);
        ++m_malformedFrames;
        continue;
      }
      handleFrame(message, waitKeyFrame, lastFrameTime);
    } catch (const std::exception& e) {
      spdlog::info("{0}", e.what());
    }
  }
  m_frameSubscriber.close();
  m_streaming = false;
}

void OptrixHandler::checkVisionStatus() {
  m_lifecycle.waitForStop();
  const bool lost = m_lost.load() && !m_silent.load();
  if (lost && m_onDisconnect) m_onDisconnect(m_id);
  // Withdraws both names, joins the other four threads and closes the
  // sockets, so a successor can bind the same names at once.
  m_lifecycle.stop([](const std::string&) { spdlog::info("Thread released"); });
  spdlog::info("All threads are released");
  if (!m_silent && m_onStopped) m_onStopped(status());
}
