#include "discovery/device_manager.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "bus/bus.hpp"
#include "bus/message_queue_controller.hpp"
#include "discovery/link_checks.hpp"

using nlohmann::json;

namespace {
constexpr int kReportsPerPass = 256;
constexpr int kRequestsPerPass = 16;

AccessoryProbeQueue::Limits probeQueueLimits(const DeviceManagerOptions& options) {
  AccessoryProbeQueue::Limits limits;
  limits.waiting = options.maxAccessoryProbes;
  limits.silent = options.silentAccessoriesRemembered;
  limits.silentFor = options.silentAccessoryMemory;
  return limits;
}

std::string updateStatusName(Firmware::DeviceUpdateStatus status) {
  json name = status;
  return name.get<std::string>();
}
}  // namespace

DeviceManager::DeviceManager(const std::string& configEndpoint, DeviceManagerOptions options)
    : m_configEndpoint(configEndpoint),
      m_options(std::move(options)),
      m_context(MessageQueueController::getInstance().getSocketContext()),
      m_firmwareUpdate(m_options.dfuToolPath),
      m_probeQueue(probeQueueLimits(m_options)) {
  if (!m_options.openPort) m_options.openPort = libserialportFactory();
  // Discovery first: what it finds before the sockets below are bound waits
  // in the bus.
  m_connectionHandler = std::make_unique<DeviceConnectionHandler>(configEndpoint, kDiscoveryEndpoint, m_options.discovery);
  loadConfig();
  m_accessorySink = m_options.accessorySink;
  if (!m_accessorySink && m_options.makeAccessorySink) m_accessorySink = m_options.makeAccessorySink(m_httpServerConfig);
  if (!m_accessorySink) m_accessorySink = std::make_shared<DroppingAccessorySink>();
  m_discoverySocket = zmq::socket_t(*m_context, zmq::socket_type::pull);
  m_requests = std::make_unique<bus::Intake>(m_lifecycle, m_deviceEndpoint, "device-intake");
  // Only the client endpoint is announced; the discovery endpoint is
  // reachable by no gateway.
  m_lifecycle.bindPrivate(m_discoverySocket, kDiscoveryEndpoint);
  // Released first, before the sockets: the handlers, discovery (which
  // reports to the discovery endpoint until it ends) and the probes.
  m_lifecycle.atClose([this] { releaseHandlers(); });
  m_lifecycle.announce();
}

// Raise; the command loop returns; withdraw; then the handlers, discovery
// and the probes; the sockets last.
DeviceManager::~DeviceManager() { m_lifecycle.stop(); }

void DeviceManager::releaseHandlers() {
  std::vector<std::string> ids;
  for (const auto& [id, handler] : m_bundleHandlers) ids.push_back(id);
  for (const auto& id : ids) retire(id);
  for (auto& [id, retirement] : m_retirements) retirement.thread.join();
  m_retirements.clear();
  m_connectionHandler.reset();
  m_probeQueue.clear();
  for (auto& probe : m_probes) probe.control->cancel();
  for (auto& probe : m_probes) probe.thread.join();
  m_probes.clear();
  m_accessorySink.reset();
}

void DeviceManager::stop() { m_lifecycle.raise(); }

void DeviceManager::loadConfig() {
  const json reply = bus::requestConfiguration(m_configEndpoint, "server");
  const json& httpServer = reply.at("httpserver");
  spdlog::info("{0}", httpServer.dump());
  m_httpServerConfig = httpServer.get<Configuration::HttpServerConfiguration>();
}

// The command loop blocks until discovery reports, a client asks, a handler
// retirement or accessory probe ends, a link is due for another attempt, or
// stop. Discovery's reports go before client requests.
void DeviceManager::listenMessage() {
  m_lifecycle.run([this] { serve(); });
}

void DeviceManager::serve() {
  const auto afterPass = [this] {
    reapThreads();
    retryPendingLinks();
  };
  bus::Watch reports;
  reports.socket = &m_discoverySocket;
  reports.onReadable = [this, afterPass] {
    // Everything discovery reported so far is applied before the next
    // client request is answered (bounded, so requests are never starved).
    zmq::message_t report;
    for (int i = 0; i < kReportsPerPass && m_discoverySocket.recv(report, zmq::recv_flags::dontwait); ++i) {
      handleDiscoveryReport(report);
    }
    afterPass();
  };
  // Clients poll the registry often and most answers are quick: a run of
  // waiting requests is answered per wake-up, still bounded so that
  // discovery's reports wait for at most that run.
  bus::Watch requests = bus::replier(
      *m_requests, [this](const std::string& text) { return handleRequest(text); }, kErrorReply,
      spdlog::level::warn, kRequestsPerPass);
  const auto serve = requests.onReadable;
  requests.onReadable = [serve, afterPass] {
    serve();
    afterPass();
  };
  bus::Watch ended;
  ended.fd = m_threadEnded.fd();
  ended.onReadable = [this, afterPass] {
    m_threadEnded.drain();
    afterPass();
  };
  // Due when a link is to be tried again or a probe's place may go to a
  // waiting announcement.
  bus::Timer retry;
  retry.next = [this]() -> std::optional<std::chrono::steady_clock::time_point> {
    std::optional<std::chrono::steady_clock::time_point> first = nextProbeCancel();
    for (const auto& [id, due] : m_pendingLinks) first = first ? std::min(*first, due) : due;
    return first;
  };
  retry.run = afterPass;
  bus::serveLoop({reports, requests, ended}, m_lifecycle.stopSignal(), retry);
}

std::string DeviceManager::handleRequest(const std::string& text) {
  const bus::Request request = bus::parseRequest(text);
  if (request.command == "linkStatus") return getLinkStatusList().dump();
  if (request.command == "startLinkDeviceFirmwareUpdate") {
    // A run in progress is left alone: two runs never overlap.
    if (!m_firmwareUpdate.start()) return json{{"result", "ok"}, {"status", "running"}}.dump();
    return json{{"result", "ok"}}.dump();
  }
  if (request.command == "linkDeviceFirmwareUpdateStatus") {
    return json{{"result", "ok"}, {"status", updateStatusName(m_firmwareUpdate.status())}}.dump();
  }
  if (request.command == "device_found" || request.command == "device_disconnected") {
    // These would let any client open any terminal or end any link.
    spdlog::warn("\"{0}\" is taken from discovery only.", request.command);
  }
  return kNotFoundReply;
}

void DeviceManager::handleDiscoveryReport(zmq::message_t& first) {
  if (first.more()) {
    // Discovery sends single frames; a multi-part message (such as a REQ's
    // envelope) did not come from it.
    zmq::message_t rest;
    while (first.more() && m_discoverySocket.recv(rest, zmq::recv_flags::dontwait)) {
      if (!rest.more()) break;
    }
    spdlog::warn("A report that did not come from discovery was dropped.");
    return;
  }
  json report = json::parse(first.to_string());
  const std::string command = report.at("command").get<std::string>();
  report.erase("command");
  if (command == "device_found") {
    addFoundDevice(report);
  } else if (command == "device_disconnected") {
    disconnectLink(report.at("linkID").get<std::string>(), report.value("portName", std::string()));
  } else {
    spdlog::warn("Unknown discovery report \"{0}\".", command);
  }
}

Link* DeviceManager::findEntry(const std::string& linkID) {
  for (auto& entry : m_links) {
    if (entry.linkID == linkID) return &entry;
  }
  return nullptr;
}

void DeviceManager::addFoundDevice(const json& request) {
  Link link;
  Link::from_json(request, link);

  if (link.linkType == LinkType::optrix) {
    if (!linkchecks::isDottedIPv4(link.linkID) || link.portName != link.linkID) {
      spdlog::debug("Accessory report refused: {0} is no IPv4 address.", link.linkID);
      return;
    }
    createOptrix(link);
    return;
  }
  if (!linkchecks::isUsableLinkId(link.linkID)) {
    spdlog::warn("Found link refused: its id cannot name endpoints.");
    return;
  }
  if (!linkchecks::isCharacterDevice(link.portName)) {
    spdlog::warn("Found link {0} refused: {1} is not a character device.", link.linkID, link.portName);
    return;
  }

  Link* entry = findEntry(link.linkID);
  if (!entry) {
    spdlog::info("Found device: {0}", link.linkID);
    showToast("New Device found: ", link.linkID);
    m_links.push_back(link);
    entry = &m_links.back();
  } else {
    spdlog::info("Device replugged: {0}", link.linkID);
    const auto current = m_bundleHandlers.find(link.linkID);
    if (current != m_bundleHandlers.end() && entry->portName == link.portName) return;  // already served there
    // The link may come back under another port name (and kind): serve it
    // where it is now. A handler still bound to the old port is retired.
    if (current != m_bundleHandlers.end()) retire(link.linkID);
    entry->portName = link.portName;
    entry->portInfo = link.portInfo;
    entry->linkType = link.linkType;
  }
  entry->isValid = createLink(*entry, false);
  if (entry->isValid) {
    m_pendingLinks.erase(entry->linkID);
  } else {
    m_pendingLinks[entry->linkID] = std::chrono::steady_clock::now() + m_options.retryInterval;
  }
}

bool DeviceManager::createLink(Link& entry, bool quiet) {
  if (m_bundleHandlers.count(entry.linkID) > 0) return true;
  // The retired handler of this link still holds the endpoint names.
  if (retiring(entry.linkID)) return false;
  try {
    Link copy = entry;
    copy.isValid = true;
    auto handler = std::make_unique<BundleHandler>(copy, m_options.openPort, m_options.linkOptions, m_options.bundleOptions);
    m_bundleHandlers[entry.linkID] = std::move(handler);
    ++m_liveHandlers;
    return true;
  } catch (const std::exception& e) {
    if (quiet) {
      spdlog::debug("Link {0}: {1}", entry.linkID, e.what());
    } else {
      spdlog::warn("{0}", e.what());
    }
    return false;
  }
}

void DeviceManager::retryPendingLinks() {
  if (m_pendingLinks.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  for (auto it = m_pendingLinks.begin(); it != m_pendingLinks.end();) {
    Link* entry = findEntry(it->first);
    if (!entry) {
      it = m_pendingLinks.erase(it);
      continue;
    }
    if (now < it->second) {
      ++it;
      continue;
    }
    if (createLink(*entry, true)) {
      entry->isValid = true;
      spdlog::info("Link id: {0} is served again.", entry->linkID);
      it = m_pendingLinks.erase(it);
    } else {
      it->second = now + m_options.retryInterval;
      ++it;
    }
  }
}

void DeviceManager::disconnectLink(const std::string& linkID, const std::string& portName) {
  Link* entry = findEntry(linkID);
  if (!entry) return;
  if (!portName.empty() && entry->portName != portName) {
    // The link has moved to another port since; its old port is gone.
    spdlog::info("Link {0} has left {1}.", linkID, portName);
    return;
  }
  try {
    retire(linkID);
  } catch (const std::exception& e) {
    spdlog::warn("{0}", e.what());
  }
  m_pendingLinks.erase(linkID);
  entry->isValid = false;
}

void DeviceManager::retire(const std::string& linkID) {
  const auto it = m_bundleHandlers.find(linkID);
  if (it == m_bundleHandlers.end()) return;
  std::shared_ptr<BundleHandler> handler(std::move(it->second));
  m_bundleHandlers.erase(it);
  handler->stop();
  auto done = std::make_shared<std::atomic<bool>>(false);
  Retirement retirement;
  retirement.done = done;
  // Destroying the handler joins its threads and its link handler's.
  retirement.thread = bus::namedThread("bundle-retire", [handler = std::move(handler), done, this]() mutable {
    handler.reset();
    --m_liveHandlers;
    done->store(true);
    m_threadEnded.notify();
  });
  m_retirements.emplace(linkID, std::move(retirement));
}

bool DeviceManager::retiring(const std::string& linkID) const {
  const auto range = m_retirements.equal_range(linkID);
  for (auto it = range.first; it != range.second; ++it) {
    if (!it->second.done->load()) return true;
  }
  return false;
}

void DeviceManager::reapThreads() {
  for (auto it = m_retirements.begin(); it != m_retirements.end();) {
    if (it->second.done->load()) {
      it->second.thread.join();
      // A link waiting for this retirement is served at once.
      const auto pending = m_pendingLinks.find(it->first);
      if (pending != m_pendingLinks.end()) pending->second = std::chrono::steady_clock::now();
      it = m_retirements.erase(it);
    } else {
      ++it;
    }
  }
  const auto now = std::chrono::steady_clock::now();
  for (auto it = m_probes.begin(); it != m_probes.end();) {
    if (it->done->load()) {
      it->thread.join();
      m_probeQueue.probed(it->address, m_accessorySink->holdsAccessory(it->address), now);
      it = m_probes.erase(it);
    } else {
      ++it;
    }
  }
  startWaitingProbes();
}

bool DeviceManager::probing(const std::string& address) const {
  for (const auto& probe : m_probes) {
    if (probe.address == address && !probe.done->load()) return true;
  }
  return false;
}

// A probe holds its place until it ends, which may take the whole status
// wait of the controller when nothing answers at the address. Silent
// addresses (a flood of forged announcements) must neither keep an accessory
// that answers from being found nor pile up: announcements wait in a queue
// of as many places as there are probes, which ranks them by what earlier
// passes and probes have shown (AccessoryProbeQueue). Once discovery's
// reports of the moment are in, free places go to the best of them, and when
// every place is taken, the oldest probes whose addresses have not answered
// within the grace are cancelled for waiting announcements of addresses not
// known to be silent. A probe whose address answered is never cancelled.
void DeviceManager::createOptrix(const Link& link) {
  if (m_accessorySink->holdsAccessory(link.linkID) || probing(link.linkID)) return;
  m_probeQueue.offer(link, std::chrono::steady_clock::now());
}

// Probes still running, and those of them told to end.
DeviceManager::ProbeCount DeviceManager::countProbes() const {
  ProbeCount count;
  for (const auto& probe : m_probes) {
    if (probe.done->load()) continue;
    ++count.running;
    count.cancelling += probe.cancelled ? 1 : 0;
  }
  return count;
}

void DeviceManager::startWaitingProbes() {
  auto [running, cancelling] = countProbes();
  const auto now = std::chrono::steady_clock::now();
  while (running < m_options.maxAccessoryProbes) {
    const auto link = m_probeQueue.next(now);
    if (!link) break;
    if (m_accessorySink->holdsAccessory(link->linkID) || probing(link->linkID)) continue;
    startProbe(*link);
    ++running;
  }
  const size_t pressing = m_probeQueue.pressing(now);
  for (auto& probe : m_probes) {
    if (pressing <= cancelling) return;
    if (probe.done->load() || probe.cancelled || probe.control->answered()) continue;
    if (now - probe.started < m_options.accessoryProbeGrace) continue;
    probe.cancelled = true;
    probe.control->cancel();
    ++cancelling;
  }
}

// When the next silent probe may be cancelled for a waiting announcement.
std::optional<std::chrono::steady_clock::time_point> DeviceManager::nextProbeCancel() const {
  if (m_probeQueue.pressing(std::chrono::steady_clock::now()) <= countProbes().cancelling) return std::nullopt;
  std::optional<std::chrono::steady_clock::time_point> first;
  for (const auto& probe : m_probes) {
    if (probe.done->load() || probe.cancelled || probe.control->answered()) continue;
    const auto due = probe.started + m_options.accessoryProbeGrace;
    first = first ? std::min(*first, due) : due;
  }
  return first;
}

void DeviceManager::startProbe(const Link& link) {
  Probe probe;
  probe.address = link.linkID;
  probe.done = std::make_shared<std::atomic<bool>>(false);
  probe.control = std::make_shared<AccessoryProbe>();
  probe.started = std::chrono::steady_clock::now();
  probe.thread = bus::namedThread("accessory-probe", [this, link, done = probe.done, control = probe.control, sink = m_accessorySink] {
    try {
      sink->addDevice(link, *control);
    } catch (const std::exception& e) {
      spdlog::warn("{0}", e.what());
    }
    done->store(true);
    m_threadEnded.notify();
  });
  m_probes.push_back(std::move(probe));
}

json DeviceManager::linkStatus(const std::string& linkID) {
  const auto reply =
      bus::ask("inproc://v1/link/" + linkID, R"({"command":"status"})", m_options.linkStatusWait, &m_lifecycle.stopSignal());
  if (!reply || reply->empty()) return nullptr;
  return json::parse(*reply);
}

json DeviceManager::getLinkStatusList() {
  json list = {{"data", json::array()}};
  for (const auto& entry : m_links) {
    try {
      if (!entry.isValid) {
        json user;
        Link::to_json_to_user(user, entry);
        list["data"].push_back(user);
        continue;
      }
      json status = linkStatus(entry.linkID);
      if (!status.is_null()) list["data"].push_back(status);
    } catch (const std::exception& e) {
      spdlog::warn("{0}", e.what());
    }
  }
  list["result"] = "ok";
  return list;
}
