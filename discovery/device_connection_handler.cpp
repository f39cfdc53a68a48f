#include "discovery/device_connection_handler.hpp"

#include <poll.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>

#include "bus/bus.hpp"
#include "bus/message_queue_controller.hpp"
#include "discovery/link_checks.hpp"
#include "discovery/usb_port_lister.hpp"

namespace {
// A report to the registry waits at most this long for room in its queue;
// an unsent report is tried again in the next pass.
constexpr int kReportSendTimeoutMs = 1000;
// Datagrams taken per wake-up before the pause looks at its deadline and
// the stop again.
constexpr size_t kDatagramsPerRead = 4096;
}  // namespace

DeviceConnectionHandler::DeviceConnectionHandler(const std::string& configEndpoint,
                                                 const std::string& deviceEndpoint, Options options)
    : m_deviceEndpoint(deviceEndpoint),
      m_context(MessageQueueController::getInstance().getSocketContext()),
      m_multicastListener(options.multicastGroup, options.multicastPort, options.multicastInterface),
      m_portLister(options.portLister ? options.portLister : std::make_shared<UsbPortLister>()) {
  loadConfig(configEndpoint);
  initCommSocket();
  m_scanInterval = options.scanInterval ? *options.scanInterval
                                        : std::chrono::milliseconds(m_usbConnection.scanInterval);
  m_scanning = options.autoScan ? *options.autoScan : m_usbConnection.autoScan;
  if (!m_multicastListener.listen()) spdlog::info("Multicast listener could not listen");
  // Started even with scanning off; it then ends at once. Started before
  // the control loop, which alone replaces it from then on.
  m_lifecycle.start(kScanThread, [this] { scan(); });
  m_lifecycle.start("scan-control", [this] { listenMessage(); });
}

DeviceConnectionHandler::~DeviceConnectionHandler() { m_lifecycle.stop(); }

void DeviceConnectionHandler::loadConfig(const std::string& configEndpoint) {
  const nlohmann::json reply = bus::requestConfiguration(configEndpoint, "serialConnection");
  m_usbConnection = reply.at("usb_info").get<Configuration::Device::usbConnection>();
  m_kelvoPortInfo = reply.at("moduleSerialPortInfo").at("kelvo").get<Configuration::Device::portInfo>();
  m_corvanPortInfo = reply.at("moduleSerialPortInfo").at("corvan").get<Configuration::Device::portInfo>();
}

void DeviceConnectionHandler::initCommSocket() {
  m_deviceSocket = zmq::socket_t(*m_context, zmq::socket_type::push);
  m_deviceSocket.set(zmq::sockopt::sndtimeo, kReportSendTimeoutMs);
  m_deviceSocket.set(zmq::sockopt::linger, 0);
  m_lifecycle.adopt(m_deviceSocket);
  m_deviceSocket.connect(m_deviceEndpoint);
  // Never announced: only a WebSocket reaches them.
  bus::IntakeOptions scanControl;
  scanControl.announced = false;
  m_scanRequests = std::make_unique<bus::Intake>(m_lifecycle, m_scanEndpoint, "scan-intake", scanControl);
  m_scanStopRequests = std::make_unique<bus::Intake>(m_lifecycle, m_scanStopEndpoint, "scanstop-intake", scanControl);
}

void DeviceConnectionHandler::stopScan() {
  m_scanning = false;
  m_scanStopped.notify();
  spdlog::info("Scanning has been stopped.");
}

void DeviceConnectionHandler::startScanThread() {
  // The previous loop sees the cleared flag within its current pass.
  m_lifecycle.join(kScanThread);
  m_scanStopped.drain();
  m_scanning = true;
  m_lifecycle.start(kScanThread, [this] { scan(); });
}

// Blocks until a scan-control request or the end of the component.
void DeviceConnectionHandler::listenMessage() {
  static const std::string ok = R"({"result":"ok"})";
  const auto scanOn = [this](const std::string&) {
    if (m_scanning) {
      spdlog::info("The scanning has been already continuing.");
    } else {
      startScanThread();
    }
    return ok;
  };
  const auto scanOff = [this](const std::string&) {
    // Stopped and logged before the reply, so a caller that has its answer
    // sees the scanner already stopped.
    stopScan();
    return ok;
  };
  bus::serveLoop({bus::replier(*m_scanRequests, scanOn, ok, spdlog::level::warn),
                  bus::replier(*m_scanStopRequests, scanOff, ok, spdlog::level::warn)},
                 m_lifecycle.stopSignal());
}

void DeviceConnectionHandler::scan() {
  while (m_scanning && !m_lifecycle.stopping()) {
    try {
      scanSerialPort();
      scanNetwork();
    } catch (const std::exception& e) {
      spdlog::warn("{0}", e.what());
    }
    // Ends early on the stop or a scan stop (the flag above says which).
    pauseReadingAnnouncements();
  }
}

// Until the next pass is due, announcements are read as they arrive, so a
// burst larger than the socket holds is taken as it comes.
void DeviceConnectionHandler::pauseReadingAnnouncements() {
  if (m_scanInterval.count() <= 0) return;
  const int announcements = m_multicastListener.fd();
  if (announcements < 0) {
    m_lifecycle.sleepFor(m_scanInterval, m_scanStopped.fd());
    return;
  }
  const auto due = std::chrono::steady_clock::now() + m_scanInterval;
  pollfd fds[3] = {{m_lifecycle.stopSignal().fd(), POLLIN, 0}, {m_scanStopped.fd(), POLLIN, 0}, {announcements, POLLIN, 0}};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const int ready = ::poll(fds, 3, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    if (fds[0].revents != 0 || fds[1].revents != 0) return;
    if (fds[2].revents != 0) readAnnouncements();
  }
}

// Takes the announcements waiting, at most kDatagramsPerRead.
void DeviceConnectionHandler::readAnnouncements() {
  MulticastListener::Datagram batch[MulticastListener::kBatch];
  for (size_t taken = 0; taken < kDatagramsPerRead;) {
    const size_t n = m_multicastListener.receive(batch, std::size(batch));
    for (size_t i = 0; i < n; ++i) {
      const std::string_view address = batch[i].address();
      if (!address.empty()) {
        m_announcements.add(batch[i].sender, reinterpret_cast<const unsigned char*>(address.data()), address.size());
      }
    }
    if (n < std::size(batch)) return;
    taken += n;
  }
}

std::optional<Link> DeviceConnectionHandler::linkForPort(const PortEntry& port) {
  if (!port.serialNumber) return std::nullopt;
  const std::string& serial = *port.serialNumber;
  Link link;
  if (port.vendorId == m_usbConnection.klv_vid && port.productId == m_usbConnection.klv_pid) {
    if (serial.size() < kKelvoSerialLength) return std::nullopt;
    link.linkType = LinkType::kelvo;
    link.portInfo = m_kelvoPortInfo;
  } else if (port.vendorId == m_usbConnection.corvan_vid && port.productId == m_usbConnection.corvan_pid) {
    if (serial.size() < kCorvanSerialLength) return std::nullopt;
    link.linkType = LinkType::corvan;
    link.portInfo = m_corvanPortInfo;
  } else {
    return std::nullopt;
  }
  if (!linkchecks::isUsableLinkId(serial)) {
    if (m_refusedPorts.insert(port.name).second) {
      spdlog::warn("Port {0} skipped: its serial number cannot name a link.", port.name);
    }
    return std::nullopt;
  }
  link.linkID = serial;
  link.initialFoundEpoch = Link::epochText(std::chrono::system_clock::now());
  link.linkConnectionType = LinkConnectionType::none;
  link.portName = port.name;
  return link;
}

void DeviceConnectionHandler::scanSerialPort() {
  const auto ports = m_portLister->listPorts();
  if (!ports) {
    // Not the same as an empty listing: nothing is reported gone.
    if (!m_listingFailed) spdlog::warn("Serial port listing failed; known links are kept.");
    m_listingFailed = true;
    return;
  }
  if (m_listingFailed) spdlog::info("Serial port listing works again.");
  m_listingFailed = false;

  std::vector<Link> links;
  for (const auto& port : *ports) {
    if (auto link = linkForPort(port)) links.push_back(std::move(*link));
  }
  if (!links.empty()) sendNewConnectedDevices(links);
  sendDisconnectedLink(links);
}

// Reports each address heard since the last pass once.
void DeviceConnectionHandler::scanNetwork() {
  readAnnouncements();
  const std::string epoch = Link::epochText(std::chrono::system_clock::now());
  std::vector<Link> links;
  for (const std::string& bytes : m_announcements.take()) {
    const std::string address = MulticastListener::dottedText(bytes);
    Link link;
    link.linkType = LinkType::optrix;
    link.linkID = address;
    link.initialFoundEpoch = epoch;
    link.linkConnectionType = LinkConnectionType::wireless;
    link.portName = address;
    link.portInfo = m_corvanPortInfo;
    links.push_back(std::move(link));
  }
  if (!links.empty()) sendNewConnectedDevices(std::move(links));
}

bool DeviceConnectionHandler::sendToRegistry(const Link& link, const char* command) {
  nlohmann::json message;
  Link::to_json(message, link);
  message["command"] = command;
  const std::string text = message.dump();
  try {
    if (m_deviceSocket.send(zmq::buffer(text), zmq::send_flags::none)) return true;
  } catch (const zmq::error_t& e) {
    if (e.num() != EAGAIN) throw;
  }
  spdlog::warn("Link {0} could not be reported to the registry; trying again.", link.linkID);
  return false;
}

void DeviceConnectionHandler::sendNewConnectedDevices(std::vector<Link> links) {
  for (auto& link : links) {
    bool known = false;
    for (const auto& knownLink : m_knownLinks) {
      if (knownLink.portName == link.portName) {
        known = true;
        break;
      }
    }
    if (known) continue;
    // Only a delivered report makes the port known, so an undelivered one
    // is reported again in the next pass.
    if (sendToRegistry(link, "device_found") && link.linkType != LinkType::optrix) {
      m_knownLinks.push_back(std::move(link));
    }
  }
}

void DeviceConnectionHandler::sendDisconnectedLink(const std::vector<Link>& links) {
  for (auto it = m_knownLinks.begin(); it != m_knownLinks.end(); ++it) {
    bool present = false;
    for (const auto& link : links) {
      if (link.portName == it->portName) {
        present = true;
        break;
      }
    }
    if (present) continue;
    if (sendToRegistry(*it, "device_disconnected")) m_knownLinks.erase(it);
    return;  // one per pass
  }
}
