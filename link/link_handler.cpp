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

  // On any failure below the lifecycle (destroyed with the members)
  // releases what was made: a retry must find the port and the names free.
  openSerialPort(openPort);
  m_lifecycle.atClose([this] { closeSerialPort(); });
  spdlog::info("Link id: {0} serial port is open.", m_linkID);
  showToast("Link connection is established.");
  m_commandEndpoint = "inproc://v1/link/" + m_linkID;

  initCommSocket();
  m_transport = std::make_unique<LinkTransport>(
      *m_port, m_responseReceiver, m_lifecycle.stopSignal(),
      LinkTransportTimings{
          m_timings.responseWait,
          m_timings.lateReplyHorizon.count() > 0 ? m_timings.lateReplyHorizon : 4 * m_timings.responseWait,
          m_timings.silentLineProbe.count() > 0 ? m_timings.silentLineProbe : 2 * m_timings.responseWait},
      lineProbe(), m_linkID);
  m_lifecycle.atClose([this] { m_transport.reset(); });
  const std::string endpoint = m_commandEndpoint;
  m_lifecycle.start("link-version", [this, endpoint] { checkLinkVersion(endpoint); });
  m_lifecycle.start("link-cmd", [this] { listenMessage(); });
  m_lifecycle.start("link-rx", [this] { incomingSerialPacketHandle(); });
  if (m_linkType == LinkType::kelvo) m_lifecycle.start("link-status", [this, endpoint] { updateStatus(endpoint); });
}

LinkHandler::~LinkHandler() { m_lifecycle.stop(); }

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
  m_bundleStatusSender = zmq::socket_t(*m_context, zmq::socket_type::push);
  m_responseSender = zmq::socket_t(*m_context, zmq::socket_type::push);
  m_responseReceiver = zmq::socket_t(*m_context, zmq::socket_type::pull);
  for (zmq::socket_t* s : {&m_bundleStatusSender, &m_responseSender, &m_responseReceiver}) {
    s->set(zmq::sockopt::linger, 0);
  }

  m_commandRequests = std::make_unique<bus::Intake>(m_lifecycle, m_commandEndpoint, "link-intake");
  m_responseReceiver.set(zmq::sockopt::rcvtimeo, 10000);
  m_lifecycle.bindPrivate(m_responseReceiver, m_commandEndpoint + "/pull_response");
  m_lifecycle.adopt(m_responseSender);
  m_responseSender.connect(m_commandEndpoint + "/pull_response");
  m_detectRequests = std::make_unique<bus::Intake>(m_lifecycle, m_commandEndpoint + "/detect", "detect-intake");
  m_lifecycle.adopt(m_bundleStatusSender);
  m_bundleStatusSender.connect("inproc://v1/bundle/" + m_linkID + "/update_status");

  // Announce only once everything is bound.
  m_lifecycle.announce();
}

void LinkHandler::stop() { m_lifecycle.raiseAndWithdraw(); }

Link LinkHandler::linkSnapshot() const {
  std::lock_guard<std::mutex> lock(m_linkMutex);
  return m_link;
}

// Command loop: the command endpoint first; the detect endpoint only in
// passes in which the command endpoint had nothing. Any request on the
// detect endpoint runs "corvan_detect".
void LinkHandler::listenMessage() {
  const auto handle = [this](const std::string& text) { return commandHandle(text); };
  const auto detect = [this](const std::string&) { return commandHandle(R"({"command":"corvan_detect"})"); };
  bus::serveLoop({bus::replier(*m_commandRequests, handle, "{}", spdlog::level::warn),
                  bus::replier(*m_detectRequests, detect, "{}", spdlog::level::warn)},
                 m_lifecycle.stopSignal());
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
  while (!m_lifecycle.stopping()) {
    pollfd waits[2] = {{m_port->descriptor(), POLLIN, 0}, {m_lifecycle.stopSignal().fd(), POLLIN, 0}};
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
        try {
          parseAndDispatch(m_decoder.data(), m_decoder.size());
        } catch (const std::exception& e) {
          spdlog::warn("{0}", e.what());
        }
        m_decoder.reset();
        m_transport->heard();  // after the frame's answer is in the channel
      }
    }
  }
}

// A vanished or hung-up port fails every read at once, for ever: end the
// exchanges (the one waiting too) before telling it, so none starts on a port
// already reported gone; report it once; and pause instead of spinning until
// the registry retires the link (discovery no longer lists the port).
void LinkHandler::portFailed() {
  // Failed before it is reported: an exchange started on the report fails.
  m_transport->setPortFailed(true);
  if (!m_portHungUp) {
    m_portHungUp = true;
    spdlog::warn("Link id: {0} serial port is gone or hung up.", m_linkID);
  }
  m_lifecycle.sleepFor(m_timings.readFailurePause);
}

// Sends one request to the handler's own command endpoint and listens for
// the answer. Returns true when it counts: "true" for the version query
// (`acceptOnlyTrue`), any answer otherwise.
bool LinkHandler::askSelf(const std::string& endpoint, const std::string& command, bool acceptOnlyTrue) {
  const auto reply = bus::ask(endpoint, nlohmann::json{{"command", command}}.dump(), m_timings.selfRequestListen,
                              &m_lifecycle.stopSignal());
  return reply && (!acceptOnlyTrue || *reply == "true");
}

void LinkHandler::checkLinkVersion(std::string endpoint) {
  const auto t0 = std::chrono::steady_clock::now();
  if (m_linkVersionChecked) return;
  try {
    for (;;) {
      if (std::chrono::steady_clock::now() - t0 > m_timings.versionCheckWindow) break;
      if (!m_lifecycle.sleepFor(m_timings.versionCheckPause)) return;
      if (askSelf(endpoint, "checkLinkVersionUpdate", true)) return;
      if (m_linkVersionChecked || m_lifecycle.stopping()) return;
    }
  } catch (const std::exception& e) {
    spdlog::warn("{0}", e.what());
    if (m_lifecycle.stopping()) return;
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
      if (!m_lifecycle.sleepFor(m_timings.versionCheckPause)) return;
      if (askSelf(endpoint, "statusUpdate", false)) return;
      if (m_isPairingDone || m_lifecycle.stopping()) return;
    }
  } catch (const std::exception& e) {
    spdlog::warn("{0}", e.what());
  }
}
