// LinkHandler: construction, endpoints, the long-running loops, stop and
// destruction.
#include "link/link_handler.hpp"

#include <poll.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <stdexcept>

#include "bus/bus.hpp"
#include "bus/message_queue_controller.hpp"
#include "link/radio_firmware_image.hpp"

LinkHandler::LinkHandler(const Link& link, SerialPortFactory openPort, PairingCallback pairingCallback,
                         LinkHandlerOptions options)
    : m_link(link),
      m_linkType(link.linkType),
      m_linkID(link.linkID),
      m_timings(options.timings),
      m_injectedImage(std::move(options.radioFirmwareImage)),
      m_pairingCallback(std::move(pairingCallback)) {
  m_isPairingDone = link.isPairingDone;
  if (m_injectedImage) {
    if (radio_image::looksValid(m_injectedImage->data(), m_injectedImage->size())) {
      m_radioImage = m_injectedImage->data();
      m_radioImageSize = m_injectedImage->size();
    }
  } else if (radio_image::looksValid(radio_image::data(), radio_image::size())) {
    m_radioImage = radio_image::data();
    m_radioImageSize = radio_image::size();
  }

  openSerialPort(openPort);
  spdlog::info("Link id: {0} serial port is open.", m_linkID);
  showToast("Link connection is established.");
  m_commandEndpoint = "inproc://v1/link/" + m_linkID;

  try {
    initCommSocket();
    m_transport = std::make_unique<LinkTransport>(
        *m_port, m_responseReceiver, m_stopSignal,
        LinkTransportTimings{
            m_timings.responseWait,
            m_timings.lateReplyHorizon.count() > 0 ? m_timings.lateReplyHorizon : 4 * m_timings.responseWait,
            m_timings.silentLineProbe.count() > 0 ? m_timings.silentLineProbe : 2 * m_timings.responseWait},
        lineProbe(), m_linkID);
    const std::string endpoint = m_commandEndpoint;
    m_versionThread = std::thread(&LinkHandler::checkLinkVersion, this, endpoint);
    m_commandThread = std::thread(&LinkHandler::listenMessage, this);
    m_readerThread = std::thread(&LinkHandler::incomingSerialPacketHandle, this);
    if (m_linkType == LinkType::kelvo) m_statusPollThread = std::thread(&LinkHandler::updateStatus, this, endpoint);
  } catch (...) {
    // Leave nothing held: a retry must find the port and the names free.
    releaseAll();
    throw;
  }
}

LinkHandler::~LinkHandler() { releaseAll(); }

void LinkHandler::releaseAll() {
  stop();
  for (std::thread* t : {&m_versionThread, &m_commandThread, &m_readerThread, &m_statusPollThread, &m_radioThread}) {
    if (t->joinable()) t->join();
  }
  m_transport.reset();
  bus::unbindAndClose(m_commandSocket, m_commandEndpoint);
  bus::unbindAndClose(m_responseReceiver, m_commandEndpoint + "/pull_response");
  bus::unbindAndClose(m_detectSocket, m_commandEndpoint + "/detect");
  for (zmq::socket_t* s : {&m_bundleStatusSender, &m_responseSender}) {
    if (s->handle() != nullptr) {
      s->set(zmq::sockopt::linger, 0);
      s->close();
    }
  }
  closeSerialPort();
}

void LinkHandler::openSerialPort(const SerialPortFactory& openPort) {
  std::unique_ptr<SerialPort> port;
  if (openPort) port = openPort(m_link.portName, m_link.portInfo);
  if (!port) {
    showToast("Link connection could not open.");
    throw std::runtime_error("Serial Port could not open.");
  }
  m_port = std::move(port);
}

void LinkHandler::closeSerialPort() {
  if (!m_port) return;
  m_port->setBaudrate(19200);
  m_port->flush();
  m_port->close();
  m_port.reset();
}

void LinkHandler::initCommSocket() {
  m_context = MessageQueueController::getInstance().getSocketContext();
  m_commandSocket = zmq::socket_t(*m_context, zmq::socket_type::rep);
  m_bundleStatusSender = zmq::socket_t(*m_context, zmq::socket_type::push);
  m_responseSender = zmq::socket_t(*m_context, zmq::socket_type::push);
  m_responseReceiver = zmq::socket_t(*m_context, zmq::socket_type::pull);
  m_detectSocket = zmq::socket_t(*m_context, zmq::socket_type::rep);
  for (zmq::socket_t* s :
       {&m_commandSocket, &m_bundleStatusSender, &m_responseSender, &m_responseReceiver, &m_detectSocket}) {
    s->set(zmq::sockopt::linger, 0);
  }

  m_commandSocket.bind(m_commandEndpoint);
  m_responseReceiver.set(zmq::sockopt::rcvtimeo, 10000);
  m_responseReceiver.bind(m_commandEndpoint + "/pull_response");
  m_responseSender.connect(m_commandEndpoint + "/pull_response");
  m_detectSocket.bind(m_commandEndpoint + "/detect");
  m_bundleStatusSender.connect("inproc://v1/bundle/" + m_linkID + "/update_status");

  // Announce only once everything is bound.
  m_announced = {m_commandEndpoint, m_commandEndpoint + "/detect"};
  bus::announceOpen({{m_announced[0], bus::EndpointKind::request}, {m_announced[1], bus::EndpointKind::request}});
}

void LinkHandler::stop() {
  {
    std::lock_guard<std::mutex> lock(m_sleepMutex);
    m_stop = true;
  }
  m_sleepCv.notify_all();
  m_stopSignal.raise();
  if (m_announced.empty() || m_withdrawn.exchange(true)) return;
  try {
    bus::announceClosed({{m_announced[0], bus::EndpointKind::request}, {m_announced[1], bus::EndpointKind::request}});
  } catch (const std::exception& e) {
    spdlog::warn("{0}", e.what());
  }
}

bool LinkHandler::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(m_sleepMutex);
  return !m_sleepCv.wait_for(lock, d, [this] { return m_stop.load(); });
}

Link LinkHandler::linkSnapshot() const {
  std::lock_guard<std::mutex> lock(m_linkMutex);
  return m_link;
}

// Command loop: the command socket first; the detect socket only in passes
// in which the command socket had nothing. Any request on the detect socket
// runs "corvan_detect".
void LinkHandler::listenMessage() {
  const auto handle = [this](const std::string& text) { return commandHandle(text); };
  const auto detect = [this](const std::string&) { return commandHandle(R"({"command":"corvan_detect"})"); };
  bus::serveLoop({bus::replier(m_commandSocket, handle, "{}", spdlog::level::warn),
                  bus::replier(m_detectSocket, detect, "{}", spdlog::level::warn)},
                 m_stopSignal);
}

// Serial reader: blocks in poll on the port's descriptor until bytes come,
// the port fails or hangs up, or stop; bytes to the decoder, complete frames
// to the dispatcher.
void LinkHandler::incomingSerialPacketHandle() {
  // A readable port that gives nothing this many times in a row is at its
  // end of input.
  constexpr int kEmptyReadsOfAHungUpPort = 3;
  uint8_t bytes[32];
  int emptyReads = 0;
  while (!m_stop) {
    pollfd waits[2] = {{m_port->descriptor(), POLLIN, 0}, {m_stopSignal.fd(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      portFailed();
      continue;
    }
    if (waits[1].revents != 0) break;
    const int n = m_port->read(bytes, sizeof bytes, std::chrono::milliseconds(0));
    // Ready yet nothing to read: a hang-up or an error, or end of input
    // (a hung-up USB port reads nothing, for ever, rather than failing).
    const bool hungUp = (waits[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    emptyReads = n == 0 ? emptyReads + 1 : 0;
    if (n < 0 || (n == 0 && (hungUp || emptyReads >= kEmptyReadsOfAHungUpPort))) {
      emptyReads = 0;
      portFailed();
      continue;
    }
    if (n > 0 && m_portHungUp) {
      m_portHungUp = false;
      m_transport->setPortFailed(false);
    }
    for (int i = 0; i < n; ++i) {
      if (m_decoder.pushData(bytes[i])) {
        bool unacknowledgedStatus = false;
        try {
          unacknowledgedStatus = parseAndDispatch(m_decoder.data(), m_decoder.size());
        } catch (const std::exception& e) {
          spdlog::warn("{0}", e.what());
        }
        m_decoder.reset();
        m_transport->heard(unacknowledgedStatus);  // after the frame's answer is in the channel
      }
    }
  }
}

// A vanished or hung-up port fails every read at once, for ever: end the
// exchanges (the one waiting too) before telling it, so none starts on a port
// already reported gone; report it once; and pause instead of spinning until
// the registry retires the link (discovery no longer lists the port).
void LinkHandler::portFailed() {
  m_transport->setPortFailed(true);
  if (!m_portHungUp) {
    m_portHungUp = true;
    spdlog::warn("Link id: {0} serial port is gone or hung up.", m_linkID);
  }
  sleepFor(m_timings.readFailurePause);
}

// Sends one request to the handler's own command endpoint and listens for
// the answer. Returns true when it counts: "true" for the version query
// (`acceptOnlyTrue`), any answer otherwise.
bool LinkHandler::askSelf(const std::string& endpoint, const std::string& command, bool acceptOnlyTrue) {
  const auto reply = bus::ask(endpoint, nlohmann::json{{"command", command}}.dump(), m_timings.selfRequestListen,
                              &m_stopSignal);
  return reply && (!acceptOnlyTrue || *reply == "true");
}

void LinkHandler::checkLinkVersion(std::string endpoint) {
  const auto t0 = std::chrono::steady_clock::now();
  if (m_linkVersionChecked) return;
  try {
    for (;;) {
      if (std::chrono::steady_clock::now() - t0 > m_timings.versionCheckWindow) break;
      if (!sleepFor(m_timings.versionCheckPause)) return;
      if (askSelf(endpoint, "checkLinkVersionUpdate", true)) return;
      if (m_linkVersionChecked || m_stop) return;
    }
  } catch (const std::exception& e) {
    spdlog::warn("{0}", e.what());
    if (m_stop) return;
  }
  {
    std::lock_guard<std::mutex> lock(m_linkMutex);
    m_link.isFirmwareCorrupted = true;
    m_link.isDeviceFirmwareUpdateRequired = true;
  }
  m_firmwareUpdateRequired = true;
  m_linkVersionChecked = true;
}

void LinkHandler::updateStatus(std::string endpoint) {
  const auto t0 = std::chrono::steady_clock::now();
  if (m_isPairingDone) return;
  try {
    for (;;) {
      if (std::chrono::steady_clock::now() - t0 > m_timings.versionCheckWindow) {
        {
          std::lock_guard<std::mutex> lock(m_linkMutex);
          m_link.isFirmwareCorrupted = true;
          m_link.isDeviceFirmwareUpdateRequired = true;
        }
        m_firmwareUpdateRequired = true;
      }
      if (!sleepFor(m_timings.versionCheckPause)) return;
      if (askSelf(endpoint, "statusUpdate", false)) return;
      if (m_isPairingDone || m_stop) return;
    }
  } catch (const std::exception& e) {
    spdlog::warn("{0}", e.what());
  }
}
