/*
 * Keeps the camera tracking accessories handed over by the link registry: a status read over each
 * accessory's status port decides whether an OptrixHandler is made, and m_optrixList remembers the
 * accessories seen, lost ones included up to a bound. Three lifecycle threads run beside the
 * handlers: an HTTP listener that serves the accessory list and attaches viewers to a handler's
 * stream, a bus replier that answers visionStatus with the same list, and a clean-up thread that
 * destroys handlers removed from their own supervisors. m_mutex guards m_handlers and
 * m_optrixList; m_cleanupMutex guards only the queue of removed handlers.
 */
#include "vision/optrix_controller.hpp"

#include <poll.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "bus/bus.hpp"
#include "bus/message_queue_controller.hpp"
#include "core/process.hpp"

using json = nlohmann::json;

// Queued once per viewer before its first part; the boundary named here matches the one buildPart
// writes.
const std::string OptrixController::kStreamHead =
    "HTTP/1.1 200 OK\r\n"
    "Cache-Control: no-cache, private\r\n"
    "Connection: close\r\n"
    "Content-Type: multipart/x-mixed-replace; boundary=mjpegstream\r\n"
    "Pragma: no-cache\r\n"
    "expires: 0\r\n"
    "max-ages: 0\r\n"
    "\r\n";

const std::string OptrixController::kNotFound = "HTTP/1.1 404 NOT FOUND\r\n\r\n";

OptrixController::OptrixController(std::string address, std::string visionPort, OptrixControllerOptions options)
    : m_options(std::move(options)),
      m_visionPort(std::move(visionPort)),
      m_address(std::move(address)),
      m_context(MessageQueueController::getInstance().getSocketContext()),
      m_keys(m_options.keys ? m_options.keys : &StdinWatcher::standardInput()),
      m_service(std::make_unique<net::TcpService>(m_options.workerThreads, "vision-net")) {
  // The intake is made before the threads start, since the bus thread serves it.
  initCommSockets();
  m_lifecycle.start("vision-clean", [this] { cleanUp(); });
  m_lifecycle.start("vision-http", [this] { listenHTTP(); });
  m_lifecycle.start("vision-bus", [this] { listenMessage(); });
}

OptrixController::~OptrixController() {
  // Threads stop first. Handlers are destroyed outside m_mutex because destroying one joins its
  // supervisor, which may be waiting for m_mutex inside removeDevice or disconnectDevice.
  // destroyRemoved then takes handlers queued after the clean-up thread ended.
  stop();
  // Handlers go without their callbacks; a supervisor already inside one
  // finds nothing to change.
  std::map<std::string, std::unique_ptr<OptrixHandler>> handlers;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    handlers.swap(m_handlers);
  }
  handlers.clear();
  destroyRemoved();
  m_service.reset();
}

void OptrixController::stop() { m_lifecycle.stop(); }

void OptrixController::initCommSockets() {
  m_requests = std::make_unique<bus::Intake>(m_lifecycle, kEndpoint, "vision-intake");
  m_lifecycle.announce();
}

std::optional<std::string> OptrixController::streamId(const std::string& path) {
  // "/abc" gives "abc" and "/" gives the empty id; a path without the leading slash gives nothing.
  if (path.empty() || path.front() != '/') return std::nullopt;
  return path.substr(1);
}

std::optional<Vision::status> OptrixController::getStatus(const std::string& ip, const StatusRead& read) {
  using Clock = std::chrono::steady_clock;
  ZmtpPeer peer(ip, m_options.handler.ports.status, OptrixHandler::statusPeerSettings(m_options.handler));
  bool answered = false;
  Clock::time_point end = Clock::now() + m_options.statusReadTimeout;
  while (true) {
    // Rounded up, so 0.4 ms left waits 1 ms instead of polling with 0 and spinning.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Without a cancel signal the second entry has fd -1, which poll ignores; an interrupted poll
    // just goes round again.
    pollfd fds[] = {{peer.fd(), POLLIN, 0}, {read.cancel != nullptr ? read.cancel->fd() : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (read.cancel != nullptr && read.cancel->raised()) return std::nullopt;
    peer.service();
    // A message beyond a record's bounds ended the connection: no record.
    if (peer.refusals() > 0) return std::nullopt;
    if (!answered && peer.answered()) {
      answered = true;
      if (read.onAnswered) read.onAnswered();
      // Once the accessory answers, the read gets at most answeredStatusWait more, never beyond
      // the first deadline.
      end = std::min(end, Clock::now() + m_options.answeredStatusWait);
    }
    if (const auto message = peer.take()) {
      // Only a first message of exactly the status size is parsed; any other size ends the read
      // with no record.
      if (message->size() != Vision::statusMessageSize) return std::nullopt;
      return Vision::parseStatus(reinterpret_cast<const uint8_t*>(message->data()), message->size());
    }
  }
}

Vision::status* OptrixController::findEntry(const std::string& id) {
  const auto it = std::find_if(m_optrixList.begin(), m_optrixList.end(),
                               [&id](const Vision::status& s) { return s.linkID == id; });
  return it == m_optrixList.end() ? nullptr : &*it;
}

// Entries without a handler beyond the allowed number go, oldest first.
// Under m_mutex.
void OptrixController::forgetOldestLost() {
  // Example: lostAccessoriesListed 2 and four entries without a handler give excess 2, so the
  // first two lost entries from the front, the oldest since entries are appended, are erased. With
  // excess zero or below nothing goes.
  const auto lost = [this](const Vision::status& s) { return m_handlers.count(s.linkID) == 0; };
  auto excess = std::count_if(m_optrixList.begin(), m_optrixList.end(), lost) -
                static_cast<std::ptrdiff_t>(m_options.lostAccessoriesListed);
  for (auto it = m_optrixList.begin(); excess > 0 && it != m_optrixList.end();) {
    if (lost(*it)) {
      it = m_optrixList.erase(it);
      --excess;
    } else {
      ++it;
    }
  }
}

std::unique_ptr<OptrixHandler> OptrixController::makeHandler(const Vision::status& status,
                                                            const std::string& address) {
  // The callbacks let the handler mark its entry invalid (disconnectDevice) or give itself up
  // (removeDevice); both take m_mutex.
  return std::make_unique<OptrixHandler>(
      status, [this](const std::string& id) { disconnectDevice(id); },
      [this](const Vision::status& s) { removeDevice(s); }, address, m_options.handler);
}

bool OptrixController::addDevice(const Link& link, const StatusRead& read) {
  const std::string& address = link.linkID;
  try {
    // The status read runs before m_mutex is taken, so a slow or silent accessory holds up no
    // other caller.
    const auto status = getStatus(address, read);
    if (!status) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Keyed by the linkID the accessory reports, not by its address. A known entry that still has
    // a handler changes nothing and still returns true; a known entry without one gets a new
    // handler and becomes valid again, keeping its place and its stored status.
    Vision::status* entry = findEntry(status->linkID);
    if (entry == nullptr) {
      spdlog::info("Found device: {0}", address);
      showToast("New Device found: ", address);
      auto handler = makeHandler(*status, address);
      m_handlers.emplace(status->linkID, std::move(handler));
      m_optrixList.push_back(*status);
    } else if (m_handlers.count(status->linkID) == 0) {
      auto handler = makeHandler(*status, address);
      m_handlers.emplace(status->linkID, std::move(handler));
      entry->isValid = true;
    }
    return true;
  } catch (const std::exception& e) {
    spdlog::warn("{0}", e.what());
    return false;
  }
}

json OptrixController::gatherOptrixList() {
  json result;
  result["data"] = json::array();
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& entry : m_optrixList) {
    const auto it = m_handlers.find(entry.linkID);
    // An entry is shown from its live handler only when it is valid and the handler has not lost
    // the accessory; otherwise a copy of the stored status, marked invalid.
    if (!entry.isValid || it == m_handlers.end() || it->second->lost()) {
      Vision::status stored = entry;
      stored.isValid = false;
      result["data"].push_back(stored);
    } else {
      result["data"].push_back(it->second->status());
    }
  }
  result["result"] = "ok";
  return result;
}

void OptrixController::disconnectDevice(const std::string& id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_optrixList.empty()) {
    spdlog::info("Optrix not exist.");
    return;
  }
  Vision::status* entry = findEntry(id);
  if (entry == nullptr) {
    spdlog::error("Optrix not found.");
    return;
  }
  // Only the entry is marked; the handler stays and is still found by addWatcher and
  // holdsAccessory.
  entry->isValid = false;
}

void OptrixController::removeDevice(const Vision::status& status) {
  std::unique_ptr<OptrixHandler> handler;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_optrixList.empty()) {
      spdlog::info("Optrix not exist.");
      return;
    }
    const auto it = m_handlers.find(status.linkID);
    if (it == m_handlers.end()) {
      spdlog::error("Optrix not found.");
      return;
    }
    handler = std::move(it->second);
    m_handlers.erase(it);
    // The entry is kept but marked invalid; forgetOldestLost then trims lost entries beyond the
    // bound.
    if (Vision::status* entry = findEntry(status.linkID)) entry->isValid = false;
    forgetOldestLost();
  }
  // This runs on the handler's supervisor: the clean-up thread destroys it
  // once the supervisor has returned.
  {
    // m_mutex is released before m_cleanupMutex is taken, so the two are never held together here.
    std::lock_guard<std::mutex> lock(m_cleanupMutex);
    m_removed.push_back(std::move(handler));
  }
  m_cleanupWake.notify();
}

// Handlers queued after the stop are destroyed by the destructor.
void OptrixController::cleanUp() {
  bus::Watch removed;
  removed.fd = m_cleanupWake.fd();
  removed.onReadable = [this] {
    // Drained before destroying, so a handler queued during this pass makes the fd readable again
    // and gets its own pass.
    m_cleanupWake.drain();
    destroyRemoved();
    // What the handlers' threads used goes back to the system: at once when
    // the last accessory has gone, else now and then while they churn.
    bool lastGone = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      lastGone = m_handlers.empty();
    }
    process::returnFreedMemory(lastGone);
  };
  bus::serveLoop({removed}, m_lifecycle.stopSignal());
}

void OptrixController::destroyRemoved() {
  for (;;) {
    std::unique_ptr<OptrixHandler> handler;
    {
      std::lock_guard<std::mutex> lock(m_cleanupMutex);
      if (m_removed.empty()) return;
      // One handler at a time, destroyed outside m_cleanupMutex so removeDevice can queue more
      // meanwhile.
      handler = std::move(m_removed.front());
      m_removed.pop_front();
    }
    handler.reset();  // joins its supervisor
  }
}

std::size_t OptrixController::viewerCount(const std::string& id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto it = m_handlers.find(id);
  // An unknown id counts no viewers.
  return it == m_handlers.end() ? 0 : it->second->watcherCount();
}

bool OptrixController::holdsAccessory(const std::string& address) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Compares each handler's ip(), not the linkID keys of m_handlers.
  return std::any_of(m_handlers.begin(), m_handlers.end(),
                     [&address](const auto& h) { return h.second->ip() == address; });
}

void OptrixController::addWatcher(const AccessoryConnection::Ptr& connection, const std::string& path) {
  try {
    // The whole attachment runs under m_mutex, so the handler cannot be removed between the lookup
    // and addWatcher.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_handlers.empty()) {
      spdlog::info("There is not any connected optrix.");
      connection->sendAndClose(kNotFound);
      return;
    }
    const auto id = streamId(path);
    const auto it = id ? m_handlers.find(*id) : m_handlers.end();
    if (it == m_handlers.end()) {
      spdlog::error("Requested optrix not found");
      connection->sendAndClose(kNotFound);
      return;
    }
    // A connection that has already gone is not attached: its closed
    // handler has run (or will find nothing to detach).
    if (connection->closed()) return;
    // The stream head is queued before the handler can send any part to this connection.
    connection->send(kStreamHead);
    it->second->addWatcher(connection);
  } catch (const std::exception& e) {
    spdlog::warn("{0}", e.what());
  }
}

void OptrixController::removeWatcher(const AccessoryConnection::Ptr& connection, const std::string& path) {
  try {
    const auto id = streamId(path);
    // A path without the leading slash names no stream, so the lock is not taken.
    if (!id) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_handlers.find(*id);
    if (it == m_handlers.end()) return;
    spdlog::info("vision disconnected: {0}", *id);
    it->second->removeWatcher(connection.get());
  } catch (const std::exception& e) {
    spdlog::warn("{0}", e.what());
  }
}

void OptrixController::onRequest(const AccessoryConnection::Ptr& connection, const std::string& path) {
  // The list path gets the JSON list and the connection closes; every other path is taken as a
  // stream id.
  if (path == kListPath) {
    connection->sendAndClose(net::httpResponse(gatherOptrixList().dump()));
    return;
  }
  addWatcher(connection, path);
}

bool OptrixController::waitUntilListening(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_listeningMutex);
  // False when the timeout passes first. m_listening becomes true once the listening attempt is
  // over, also when no listener could be made.
  return m_listeningChanged.wait_for(lock, timeout, [this] { return m_listening; });
}

void OptrixController::listenHTTP() {
  // The listeners of every address of m_address share one cap.
  const auto gate = net::makeGate(m_options.limits);
  const auto listener = net::listenAndLog("Camera accessory streams", m_address, m_visionPort,
                                          [&](const std::string& ip, std::uint16_t port) {
    const net::ListenerSettings settings{ip, port, m_options.limits, gate};
    return listenAccessoryHttp(
        *m_service, settings,
        [this](const AccessoryConnection::Ptr& c, const std::string& path) { onRequest(c, path); },
        [this](const AccessoryConnection::Ptr& c, const std::string& path) { removeWatcher(c, path); });
  });
  if (listener) m_listeningPort = listener->port();
  {
    std::lock_guard<std::mutex> lock(m_listeningMutex);
    m_listening = true;
  }
  m_listeningChanged.notify_all();

  // Blocks until a key comes or the lifecycle stops.
  m_keys->waitForKey(m_lifecycle.stopSignal());

  // The listener goes and every viewer is let go; the network service stays
  // until the controller ends, so the connections close in order.
  if (listener) listener->stop();
  std::lock_guard<std::mutex> lock(m_mutex);
  // Under m_mutex, so no handler is removed while its viewers are shut down.
  for (auto& [id, handler] : m_handlers) handler->removeAllWatchers();
}

void OptrixController::listenMessage() {
  bus::serveLoop({bus::replier(
                     *m_requests,
                     [this](const std::string& text) -> std::string {
                       const bus::Request request = bus::parseRequest(text);
                       // Every command but visionStatus gets kUnknownCommand.
                       if (request.command != "visionStatus") return kUnknownCommand;
                       return gatherOptrixList().dump();
                     },
                     kRequestError, spdlog::level::info)},
                 m_lifecycle.stopSignal());
}
