#include "vision/optrix_handler.hpp"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/bus.hpp"
#include "core/message_queue_controller.hpp"
#include "vision/placeholders.hpp"

using json = nlohmann::json;

namespace {

constexpr const char* kUnknownCommand = R"({"result":"invalid command"})";
constexpr const char* kRequestError = R"({"result":"request could not be handled"})";
constexpr std::chrono::milliseconds kNoLimit{-1};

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
      m_hdmiState(static_cast<int>(status.hdmiState)) {
  try {
    initCommSockets();
  } catch (...) {
    closeSockets();
    throw;
  }
  m_messageThread = std::thread([this] { listenMessage(); });
  m_frameThread = std::thread([this] { listenFrame(); });
  m_statusReaderThread = std::thread([this] { getStatusFromVision(); });
  m_statusServiceThread = std::thread([this] { getStatus(); });
  m_supervisorThread = std::thread([this] { checkVisionStatus(); });
}

OptrixHandler::~OptrixHandler() {
  m_silent = true;
  stop();
  if (m_supervisorThread.joinable()) m_supervisorThread.join();
  closeSockets();
}

std::string OptrixHandler::tcpEndpoint(int port) const { return "tcp://" + m_ip + ":" + std::to_string(port); }

void OptrixHandler::initCommSockets() {
  auto& ctx = *m_context;
  m_statusSubscriber = zmq::socket_t(ctx, zmq::socket_type::sub);
  m_statusSubscriber.set(zmq::sockopt::linger, 0);
  m_statusSubscriber.set(zmq::sockopt::subscribe, "");
  m_statusSubscriber.set(zmq::sockopt::conflate, 1);
  m_statusSubscriber.connect(tcpEndpoint(m_options.ports.status));

  m_statusReplySocket = zmq::socket_t(ctx, zmq::socket_type::rep);
  m_statusReplySocket.set(zmq::sockopt::linger, 0);
  m_statusReplySocket.bind(statusEndpoint(m_id));
  m_endpoints.push_back(statusEndpoint(m_id));

  m_commandSocket = zmq::socket_t(ctx, zmq::socket_type::rep);
  m_commandSocket.set(zmq::sockopt::linger, 0);
  m_commandSocket.bind(commandEndpoint(m_id));
  m_endpoints.push_back(commandEndpoint(m_id));

  m_qualityPublisher = zmq::socket_t(ctx, zmq::socket_type::pub);
  m_qualityPublisher.set(zmq::sockopt::linger, 0);
  m_qualityPublisher.connect(tcpEndpoint(m_options.ports.quality));

  bus::announceOpen({{m_endpoints[0], bus::EndpointKind::request}, {m_endpoints[1], bus::EndpointKind::request}});
}

zmq::socket_t OptrixHandler::openFrameSubscriber() {
  zmq::socket_t s(*m_context, zmq::socket_type::sub);
  s.set(zmq::sockopt::linger, 0);
  s.set(zmq::sockopt::rcvhwm, m_options.videoHighWaterMark);
  s.set(zmq::sockopt::subscribe, "");
  s.connect(tcpEndpoint(m_options.ports.video));
  return s;
}

void OptrixHandler::closeSockets() {
  // Frees the bound names at once, so a successor can bind them.
  bus::unbindAndClose(m_statusReplySocket, statusEndpoint(m_id));
  bus::unbindAndClose(m_commandSocket, commandEndpoint(m_id));
  for (zmq::socket_t* s : {&m_frameSubscriber, &m_statusSubscriber, &m_qualityPublisher}) {
    if (s->handle() != nullptr) s->close();
  }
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

void OptrixHandler::stop() {
  {
    std::lock_guard<std::mutex> lock(m_supervisorMutex);
    m_stop = true;
  }
  m_supervisorWake.notify_all();
  m_stopSignal.raise();
}

bool OptrixHandler::waitFor(zmq::socket_t* socket, std::chrono::milliseconds timeout) {
  zmq::pollitem_t items[3];
  int n = 0;
  if (socket != nullptr) items[n++] = {socket->handle(), 0, ZMQ_POLLIN, 0};
  items[n++] = {nullptr, m_stopSignal.fd(), ZMQ_POLLIN, 0};
  const bool frameLoop = socket == &m_frameSubscriber || socket == nullptr;
  if (frameLoop) items[n++] = {nullptr, m_frameWake.fd(), ZMQ_POLLIN, 0};
  zmq::poll(items, n, timeout);
  if (frameLoop && (items[n - 1].revents & ZMQ_POLLIN) != 0) m_frameWake.drain();
  return socket != nullptr && (items[0].revents & ZMQ_POLLIN) != 0 && !m_stop;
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
                 m_stopSignal);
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
                 m_stopSignal);
}

void OptrixHandler::getStatusFromVision() {
  int missed = 0;
  while (!m_stop) {
    try {
      if (!waitFor(&m_statusSubscriber, m_options.statusTimeout)) {
        if (m_stop) break;
        if (++missed > m_options.lostAfter) {
          {
            std::lock_guard<std::mutex> lock(m_supervisorMutex);
            m_lost = true;
          }
          m_supervisorWake.notify_all();
          break;
        }
        continue;
      }
      zmq::message_t message;
      if (!m_statusSubscriber.recv(message, zmq::recv_flags::dontwait)) continue;
      // Only a whole record of this accessory counts; anything else is
      // dropped and neither keeps the accessory alive nor changes it.
      if (message.size() != Vision::statusMessageSize) continue;
      auto record = Vision::parseStatus(static_cast<const uint8_t*>(message.data()), message.size());
      if (!record || record->linkID != m_id) continue;
      const int previousHdmi = m_hdmiState.exchange(static_cast<int>(record->hdmiState));
      {
        std::lock_guard<std::mutex> lock(m_statusMutex);
        m_status = *record;
      }
      missed = 0;
      if (previousHdmi != static_cast<int>(record->hdmiState)) m_frameWake.notify();
    } catch (const std::exception& e) {
      spdlog::info("{0}", e.what());
    }
  }
}

void OptrixHandler::handleFrame(zmq::message_t& message, bool& waitKeyFrame,
                                std::optional<FrameGapHistory::Clock::time_point>& lastFrameTime) {
  auto picture = m_decoder.decode(static_cast<const uint8_t*>(message.data()), message.size(), waitKeyFrame);
  const int decoderStatus = m_decoder.getStatus();
  if (m_frameGaps.isPoorNetwork(lastFrameTime)) {
    m_dispatcher.addFrame(Vision::placeholderPicture(Vision::Placeholder::poorNetwork));
    return;
  }
  if (decoderStatus == 1) {
    m_dispatcher.addFrame(Vision::placeholderPicture(Vision::Placeholder::gettingImage));
  } else if (decoderStatus == 0 && picture && !picture->empty()) {
    m_dispatcher.addFrame(std::move(*picture));
    waitKeyFrame = false;
  }
  waitFor(nullptr, m_options.framePause);
}

void OptrixHandler::listenFrame() {
  std::optional<FrameGapHistory::Clock::time_point> lastFrameTime;
  bool waitKeyFrame = true;
  bool subscribed = false;
  while (!m_stop) {
    try {
      // The subscription follows the viewer count; only this thread touches
      // the socket.
      const bool wanted = m_watcherCount.load() > 0;
      if (wanted != subscribed) {
        // A fresh socket per streaming period: nothing of an earlier one
        // is left waiting in it, and closing it ends the subscription.
        if (wanted) {
          m_frameSubscriber = openFrameSubscriber();
        } else {
          m_frameSubscriber.close();
          waitKeyFrame = true;
        }
        subscribed = wanted;
        m_streaming = subscribed;
      }
      if (!subscribed) {
        waitFor(nullptr, kNoLimit);
        continue;
      }
      const int hdmi = m_hdmiState.load();
      if (hdmi == static_cast<int>(Vision::HDMIState::unsupported) ||
          hdmi == static_cast<int>(Vision::HDMIState::noSignal)) {
        m_dispatcher.addFrame(Vision::placeholderPicture(hdmi == 0 ? Vision::Placeholder::notConnected
                                                                   : Vision::Placeholder::resolutionNotSupported));
        waitFor(nullptr, m_options.placeholderPeriod);
        continue;
      }
      if (!waitFor(&m_frameSubscriber, kNoLimit)) continue;
      zmq::message_t message;
      if (!m_frameSubscriber.recv(message, zmq::recv_flags::dontwait)) continue;
      handleFrame(message, waitKeyFrame, lastFrameTime);
    } catch (const std::exception& e) {
      spdlog::info("{0}", e.what());
    }
  }
  if (m_frameSubscriber.handle() != nullptr) m_frameSubscriber.close();
  m_streaming = false;
}

void OptrixHandler::checkVisionStatus() {
  {
    std::unique_lock<std::mutex> lock(m_supervisorMutex);
    m_supervisorWake.wait(lock, [this] { return m_stop || m_lost; });
  }
  const bool lost = m_lost.load() && !m_silent.load();
  if (lost && m_onDisconnect) m_onDisconnect(m_id);
  try {
    std::vector<bus::Endpoint> names;
    for (const auto& name : m_endpoints) names.push_back({name, bus::EndpointKind::request});
    bus::announceClosed(names);
  } catch (const std::exception& e) {
    spdlog::info("{0}", e.what());
  }
  stop();
  for (std::thread* t : {&m_messageThread, &m_frameThread, &m_statusReaderThread, &m_statusServiceThread}) {
    if (t->joinable()) t->join();
    spdlog::info("Thread released");
  }
  spdlog::info("All threads are released");
  // Every other thread has ended: the sockets can go now, so a successor
  // can bind the same names at once.
  closeSockets();
  if (!m_silent && m_onStopped) m_onStopped(status());
}
