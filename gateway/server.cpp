/*
 * Forwards each HTTP request and WebSocket message to a bus endpoint through one BusExchanger and
 * answers the client with the endpoint's reply or a fixed error text. The constructor loads and
 * checks the configuration, claims the API ports and may start the web-app launcher;
 * listenForDevice then runs both listeners on its caller's thread until a key or stop(), setting
 * m_serving under its mutex so waitUntilServing can return. One atomic count caps exchanges in
 * flight across both APIs: a place taken is given back in the done callback, or right away when a
 * send throws or is not made. A WebSocket path is held by one connection at a time in m_wsSockets,
 * guarded by m_wsSocketsMutex.
 */
#include "gateway/server.hpp"

#include <spdlog/spdlog.h>

#include "bus/bus.hpp"
#include "gateway/gateway_routes.hpp"
#include "core/log_folding.hpp"
#include "core/single_copy.hpp"

namespace {

using nlohmann::json;
using Outcome = BusExchanger::Outcome;

// How long a client waits for its endpoint's reply, looked at every period.
constexpr std::chrono::milliseconds kReplyWait{1000};
// With a 1000 ms wait looked at every 5 ms, an unanswered exchange is looked at about 1000 / 5 =
// 200 times before the wait is over.
constexpr std::chrono::milliseconds kReplyPeriod{5};

// A missing key, or a parent that is not an object, gives a null JSON value instead of an
// exception, so the section type's own conversion meets the missing section.
json member(const json& object, const char* key) {
  return object.is_object() && object.contains(key) ? object.at(key) : json();
}

// std::stoul throws std::invalid_argument on text that does not start with a number, which ends
// start-up before any port is claimed.
std::uint16_t portNumber(const std::string& text) { return static_cast<std::uint16_t>(std::stoul(text)); }

// An address no listener can take anywhere ends start-up, as a bad port
// does.
void requireListenable(const char* section, const std::string& address) {
  // Turning net::AddressError into Configuration::Error gives start-up one error type for every
  // bad configuration value, with its section and key named.
  try {
    net::listeningAddresses(address);
  } catch (const net::AddressError& e) {
    throw Configuration::Error(Configuration::Error::Kind::badAddress, section, "address", address, e.what());
  }
}

}  // namespace

Server::Server(std::string configEndpoint, ServerOptions options)
    : m_configEndpoint(std::move(configEndpoint)), m_options(std::move(options)) {
  m_messageQueueController = &MessageQueueController::getInstance();
  // Tests pass their own watcher here, so a test can end listenForDevice without touching the
  // process's standard input.
  m_keys = m_options.keys ? m_options.keys : &StdinWatcher::standardInput();
  BusExchanger::Settings exchanges;
  exchanges.wait = kReplyWait;
  exchanges.period = kReplyPeriod;
  // The lambda captures the controller pointer, not this, so the exchanger's check of whether an
  // endpoint is still announced does not go through the Server.
  exchanges.isOpen = [registry = m_messageQueueController](const std::string& endpoint) {
    return registry->getSocketStatus(endpoint);
  };
  m_exchanger = std::make_unique<BusExchanger>(*m_messageQueueController->getSocketContext(), exchanges);
  // The configuration must be loaded before the port claims below, which read the configured port
  // texts.
  loadConfig();
  // One copy of the program serves an API port: another copy holding one
  // ends this start-up here, before anything is started or bound.
  m_portClaims.push_back(std::make_unique<PortClaim>(portNumber(m_httpServerConfig.port)));
  // When HTTP and WebSocket share one port, only one claim is made, so this copy does not refuse
  // itself on its own second claim.
  if (m_webSocketConfig.port != m_httpServerConfig.port) {
    m_portClaims.push_back(std::make_unique<PortClaim>(portNumber(m_webSocketConfig.port)));
  }
  if (!m_options.webServerExecutable.empty()) {
    // The launcher works on copies: it may outlive this object.
    const Configuration::ApiPorts ports{m_httpServerConfig.port, m_webSocketConfig.port,
                                        m_httpServerConfig.vision_port};
    m_webServerThread = bus::namedThread(
        "webapp-launch", [launcher = WebAppLauncher(m_options.webServerExecutable, m_webServerConfig.address,
                                                    m_webServerConfig.port, ports)] { launcher.run(); });
    // Detached, the launcher thread is never joined, and the destructor does not wait for it.
    m_webServerThread.detach();
  }
}

// Destruction only signals the stop; a thread still inside listenForDevice must be joined by its
// owner after that.
Server::~Server() { stop(); }

void Server::loadConfig() {
  const json server = bus::requestConfiguration(m_configEndpoint, "server");
  const json http = member(server, "httpserver");
  spdlog::info("{0}", http.dump());
  m_httpServerConfig = http.get<Configuration::HttpServerConfiguration>();
  m_webServerConfig = member(server, "webserver").get<Configuration::WebServerConfiguration>();
  m_webSocketConfig = member(server, "websocket").get<Configuration::WebSocketConfiguration>();
  // Each address is checked here, at start-up, so a bad address ends the program before any
  // listener is started.
  requireListenable("httpserver", m_httpServerConfig.address);
  requireListenable("webserver", m_webServerConfig.address);
  requireListenable("websocket", m_webSocketConfig.address);
}

void Server::stop() { m_lifecycle.stop(); }

bool Server::waitUntilServing(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_servingMutex);
  // The predicate covers spurious wake-ups; false means the timeout passed with m_serving still
  // false. It is set once both listeners have been tried, whether or not either started.
  return m_servingChanged.wait_for(lock, timeout, [this] { return m_serving; });
}

void Server::listenForDevice() {
  net::TcpService service(m_options.workerThreads, "api-net");
  // Both listeners count against one cap of connections and buffered bytes.
  const auto gate = m_options.gate ? m_options.gate : net::makeGate(m_options.limits);
  const auto settingsOf = [&](const std::string& ip, std::uint16_t port) {
    return net::ListenerSettings{ip, port, m_options.limits, gate};
  };
  // Each listener starts on its own: a port another program holds leaves the
  // other API serving.
  const auto& http = m_httpServerConfig;
  // A listener that could not start comes back null, which is why each stop below tests its
  // pointer first.
  const auto httpListener = net::listenAndLog("HTTP API", http.address, http.port, [&](const std::string& ip,
                                                                                       std::uint16_t port) {
    return net::listenHttp(
        service, settingsOf(ip, port),
        {[this](const net::HttpSession::Ptr& session, const net::HttpSession::Request& request) {
           onHttpRequest(session, request);
         },
         {}});
  });
  const auto& ws = m_webSocketConfig;
  const auto webSocketListener = net::listenAndLog("WebSocket API", ws.address, ws.port, [&](const std::string& ip,
                                                                                             std::uint16_t port) {
    return net::listenWebSocket(
        service, settingsOf(ip, port),
        {[this](const net::WebSocketSession::Ptr& session) { onWebSocketConnected(session); },
         [this](const net::WebSocketSession::Ptr& session, std::string payload, bool) {
           onWebSocketMessage(session, std::move(payload));
         },
         [this](std::uint64_t connection, const std::string& path) { onWebSocketClosed(connection, path); }});
  });
  {
    // Setting the flag under the mutex before notifying keeps a waiter from missing it between its
    // check and its wait.
    std::lock_guard<std::mutex> lock(m_servingMutex);
    m_serving = true;
    m_servingChanged.notify_all();
  }

  // Blocks this thread until a key arrives or stop() is called.
  m_keys->waitForKey(m_lifecycle.stopSignal());

  // The listeners stop before the service, so no new session begins while the worker contexts shut
  // down.
  if (httpListener) httpListener->stop();
  if (webSocketListener) webSocketListener->stop();
  service.stop();
  m_exchanger->clear();  // its sockets' descriptors are watched on the service's contexts
}

bool Server::isOpenRequestEndpoint(const std::string& endpoint) const {
  // An endpoint must be both announced open and one that takes requests; an open endpoint of
  // another kind is refused.
  return m_messageQueueController->getSocketStatus(endpoint) && m_messageQueueController->isRequestEndpoint(endpoint);
}

bool Server::takePlace(const std::string& endpoint) {
  // fetch_add returns the count before the increment: with maxInFlight 512, a caller that sees 511
  // takes the last place (count 512), and one that sees 512 undoes its increment and is refused.
  // Reserving first and undoing after needs no lock.
  if (m_inFlight.fetch_add(1) < m_options.maxInFlight) return true;
  m_inFlight.fetch_sub(1);
  SPDLOG_WARN("Too many requests in flight: {0} refused.", logging::clipped(endpoint));
  return false;
}

void Server::giveBackPlace() { m_inFlight.fetch_sub(1); }

void Server::onHttpRequest(const net::HttpSession::Ptr& session, const net::HttpSession::Request& request) {
  // The route decides from path and body whether there is a request to forward; without one,
  // route.reply holds the text to answer with.
  const gateway::HttpRoute route = gateway::routeHttpRequest(
      session->path(), request.body(), [this](const std::string& endpoint) { return isOpenRequestEndpoint(endpoint); });
  const auto answer = [session](const std::string& body) { session->sendAndClose(net::httpResponse(body)); };
  if (!route.request) {
    if (!route.warning.empty()) SPDLOG_WARN("{0}", route.warning);
    // An offline answer also tells the exchanger to drop what it holds for that endpoint on this
    // session's executor.
    if (route.reply == gateway::kOffline) m_exchanger->drop(session->executor(), route.endpoint);
    return answer(route.reply);
  }
  // A refusal here answers without touching the bus and holds no place.
  if (!takePlace(route.endpoint)) return answer(gateway::kTooManyRequests);

  // The callback runs after this handler has returned, so it captures the answer lambda and the
  // endpoint by value.
  const auto done = [this, answer, endpoint = route.endpoint](Outcome outcome, std::string text) {
    giveBackPlace();
    switch (outcome) {
      case Outcome::reply:
        return answer(text);
      case Outcome::withdrawn:
        SPDLOG_WARN("{0}", gateway::offlineWarning(endpoint));
        return answer(gateway::kOffline);
      case Outcome::timedOut:
        // A timed-out exchange is answered with an empty body.
        return answer("");
      case Outcome::failed:
        SPDLOG_WARN("{0}", text);
        return answer(gateway::kInvalidPath);
    }
  };
  try {
    // A false return means the request was not sent: the place is given back below and the client
    // gets kNotProcessed.
    if (m_exchanger->exchange(session->executor(), route.endpoint, *route.request, true, done)) return;
  } catch (const std::exception& e) {
    // A throw from exchange also gives the place back once and is answered as an invalid path.
    giveBackPlace();
    SPDLOG_WARN("{0}", logging::clipped(e.what()));
    return answer(gateway::kInvalidPath);
  }
  giveBackPlace();
  SPDLOG_WARN("Could not send request to zmq socket.");
  answer(gateway::kNotProcessed);
}

void Server::onWebSocketConnected(const net::WebSocketSession::Ptr& session) {
  // Nothing is held for the connection but its path: its messages are
  // exchanged on the worker's sockets, as HTTP requests are.
  std::unique_lock<std::mutex> lock(m_wsSocketsMutex);
  // emplace fails when the path is already held, so the first connection on a path keeps it and a
  // later one is shut down. The lock is released first so that shutdown runs without the mutex
  // that onWebSocketClosed takes.
  if (!m_wsSockets.emplace(session->path(), WsEntry{session->id()}).second) {
    lock.unlock();
    session->shutdown();  // the path is held by another client
  }
}

void Server::onWebSocketMessage(const net::WebSocketSession::Ptr& session, std::string payload) {
  const std::string& path = session->path();
  {
    std::lock_guard<std::mutex> lock(m_wsSocketsMutex);
    const auto it = m_wsSockets.find(path);
    // Only the connection recorded as the path's owner may send; any other, or one whose entry is
    // gone, is shut down without a reply.
    if (it == m_wsSockets.end() || it->second.owner != session->id()) return session->shutdown();
  }

  const std::string endpoint = gateway::endpointFor(path);
  // An endpoint that may not be forwarded to gets kOffline, but the connection stays open and
  // reads its next message.
  if (!gateway::webSocketMayForward(endpoint,
                                    [this](const std::string& name) { return isOpenRequestEndpoint(name); })) {
    SPDLOG_WARN("{0}", gateway::offlineWarning(endpoint));
    session->send(gateway::kOffline);
    return session->readNext();
  }
  try {
    gateway::requireNestingWithinLimit(payload);
  } catch (const std::exception& e) {
    SPDLOG_WARN("{0}", e.what());
    session->send(gateway::kInvalidPath);
    return session->readNext();
  }
  // Refusals up to here keep the connection; only a withdrawn or timed-out exchange, or a send not
  // made, closes it through refuse.
  if (!takePlace(endpoint)) {
    session->send(gateway::kTooManyRequests);
    return session->readNext();
  }

  const auto refuse = [session] {
    SPDLOG_WARN("Could not get response from zmq socket.");
    session->sendAndShutdown(gateway::kNotProcessed);
  };
  // The next message is read only once this one has been answered, so the messages of one
  // connection are exchanged one after another.
  const auto done = [this, session, refuse](Outcome outcome, std::string text) {
    giveBackPlace();
    switch (outcome) {
      case Outcome::reply:
        session->send(std::move(text));
        return session->readNext();
      case Outcome::withdrawn:
      case Outcome::timedOut:
        return refuse();
      // A failed exchange is logged and the connection reads on, sending the client nothing for
      // that message.
      case Outcome::failed:
        SPDLOG_WARN("{0}", text);
        return session->readNext();
    }
  };
  try {
    if (m_exchanger->exchange(session->executor(), endpoint, payload, false, done)) return;
  } catch (const std::exception& e) {
    giveBackPlace();
    SPDLOG_WARN("{0}", logging::clipped(e.what()));
    return session->readNext();
  }
  giveBackPlace();
  refuse();
}

void Server::onWebSocketClosed(std::uint64_t connection, const std::string& path) {
  std::lock_guard<std::mutex> lock(m_wsSocketsMutex);
  const auto it = m_wsSockets.find(path);
  // The owner check keeps the close of a refused second connection on the same path from erasing
  // the entry of the connection that holds it.
  if (it != m_wsSockets.end() && it->second.owner == connection) m_wsSockets.erase(it);
}
