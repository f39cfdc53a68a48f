#include "gateway/server.hpp"

#include <spdlog/spdlog.h>

#include "bus/bus.hpp"
#include "gateway/bus_reply_waiter.hpp"
#include "gateway/gateway_routes.hpp"
#include "core/log_folding.hpp"
#include "core/single_copy.hpp"

namespace {

using nlohmann::json;
using Outcome = BusReplyWaiter::Outcome;

constexpr int kReplyAttempts = 200;
constexpr std::chrono::milliseconds kReplyPeriod{5};

json member(const json& object, const char* key) {
  return object.is_object() && object.contains(key) ? object.at(key) : json();
}

std::uint16_t portNumber(const std::string& text) { return static_cast<std::uint16_t>(std::stoul(text)); }

}  // namespace

Server::Server(std::string configEndpoint, ServerOptions options)
    : m_configEndpoint(std::move(configEndpoint)), m_options(std::move(options)) {
  m_messageQueueController = &MessageQueueController::getInstance();
  if (!m_options.opener) m_options.opener = std::make_shared<XdgOpener>();
  m_keys = m_options.keys ? m_options.keys : &StdinWatcher::standardInput();
  m_requestSockets = std::make_unique<RequestSocketPool>(
      m_options.idleRequestSockets, [this](const std::string& endpoint) { return openRequestSocket(endpoint); });
  loadConfig();
  // One copy of the program serves an API port: another copy holding one
  // ends this start-up here, before anything is started or bound.
  m_portClaims.push_back(std::make_unique<PortClaim>(portNumber(m_httpServerConfig.port)));
  if (m_webSocketConfig.port != m_httpServerConfig.port) {
    m_portClaims.push_back(std::make_unique<PortClaim>(portNumber(m_webSocketConfig.port)));
  }
  if (!m_options.webServerExecutable.empty()) {
    // The launcher works on copies: it may outlive this object.
    m_webServerThread = bus::namedThread(
        "webapp-launch", [launcher = WebAppLauncher(m_options.webServerExecutable, m_webServerConfig.address,
                                   m_webServerConfig.port)] { launcher.run(); });
    m_webServerThread.detach();
  }
}

Server::~Server() { stop(); }

void Server::loadConfig() {
  const json server = bus::requestConfiguration(m_configEndpoint, "server");
  const json http = member(server, "httpserver");
  spdlog::info("{0}", http.dump());
  m_httpServerConfig = http.get<Configuration::HttpServerConfiguration>();
  m_webServerConfig = member(server, "webserver").get<Configuration::WebServerConfiguration>();
  m_webSocketConfig = member(server, "websocket").get<Configuration::WebSocketConfiguration>();
}

void Server::webServerHandle() {
  WebAppLauncher(m_options.webServerExecutable, m_webServerConfig.address, m_webServerConfig.port).run();
}

void Server::runWebServer() {
  if (!m_lifecycle.sleepFor(m_options.openDelay)) return;
  m_options.opener->open(
      Configuration::webAppUrl(m_webServerConfig.port, m_httpServerConfig.port, m_httpServerConfig.vision_port));
}

void Server::stop() { m_lifecycle.stop(); }

bool Server::waitUntilServing(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_servingMutex);
  return m_servingChanged.wait_for(lock, timeout, [this] { return m_serving; });
}

void Server::listenForDevice() {
  net::TcpService service(m_options.workerThreads, "api-net");
  // Both listeners count against one cap of connections and buffered bytes.
  const auto gate = std::make_shared<net::LoadGate>(m_options.limits.maxConnections,
                                                    m_options.limits.maxBufferedBytes, m_options.limits.ownBytes);
  std::shared_ptr<net::Listener> httpListener;
  std::shared_ptr<net::Listener> webSocketListener;
  try {
    net::ListenerSettings http{m_httpServerConfig.address, portNumber(m_httpServerConfig.port), m_options.limits,
                               gate};
    httpListener = net::listenHttp(
        service, http,
        {[this](const net::HttpSession::Ptr& session, const net::HttpSession::Request& request) {
           onHttpRequest(session, request);
         },
         {}});
    spdlog::info("HTTP API listening on {0}:{1}.", m_httpServerConfig.address, httpListener->port());
    net::ListenerSettings ws{m_webSocketConfig.address, portNumber(m_webSocketConfig.port), m_options.limits, gate};
    webSocketListener = net::listenWebSocket(
        service, ws,
        {[this](const net::WebSocketSession::Ptr& session) { onWebSocketConnected(session); },
         [this](const net::WebSocketSession::Ptr& session, std::string payload, bool) {
           onWebSocketMessage(session, std::move(payload));
         },
         [this](std::uint64_t connection, const std::string& path) { onWebSocketClosed(connection, path); }});
    spdlog::info("WebSocket API listening on {0}:{1}.", m_webSocketConfig.address, webSocketListener->port());
  } catch (const net::ListenError& e) {
    spdlog::warn("HTTP Server Error: could not bind to given port. ");
    spdlog::info("{0}", e.what());
  }
  {
    std::lock_guard<std::mutex> lock(m_servingMutex);
    m_serving = true;
    m_servingChanged.notify_all();
  }

  m_keys->waitForKey(m_lifecycle.stopSignal());

  if (httpListener) httpListener->stop();
  if (webSocketListener) webSocketListener->stop();
  service.stop();
  m_requestSockets->clear();  // their descriptors are watched on the service's contexts
}

std::shared_ptr<zmq::socket_t> Server::openRequestSocket(const std::string& endpoint) {
  auto socket = std::make_shared<zmq::socket_t>(*m_messageQueueController->getSocketContext(), zmq::socket_type::req);
  socket->set(zmq::sockopt::rcvtimeo, 1000);
  socket->set(zmq::sockopt::linger, 0);
  socket->set(zmq::sockopt::req_relaxed, 1);
  socket->connect(endpoint);
  return socket;
}

bool Server::takeBusSocket(const std::string& endpoint) {
  if (m_busSockets.fetch_add(1) < m_options.maxBusSockets) return true;
  m_busSockets.fetch_sub(1);
  SPDLOG_WARN("Too many requests in flight: {0} refused.", logging::clipped(endpoint));
  return false;
}

void Server::giveBackBusSocket() { m_busSockets.fetch_sub(1); }

RequestSocketPool::Socket Server::sendRequest(const net::asio::any_io_executor& executor,
                                              const std::string& endpoint, const std::string& text) {
  RequestSocketPool::Socket socket;
  try {
    // Sessions run on strands of the network service's I/O contexts.
    auto& context = static_cast<net::asio::io_context&>(net::asio::query(executor, net::asio::execution::context));
    bool reused = false;
    socket = m_requestSockets->take(context, endpoint, reused);
    bool sent = bus::pushNoWait(socket->socket(), text);
    if (!sent && reused) {
      // An idle socket whose endpoint was bound anew has lost its peer.
      socket->close();
      socket = m_requestSockets->open(context, endpoint);
      sent = bus::pushNoWait(socket->socket(), text);
    }
    if (sent) return socket;
    socket->close();
  } catch (const std::exception&) {
    if (socket) socket->close();
    giveBackBusSocket();
    throw;
  }
  giveBackBusSocket();
  return nullptr;
}

void Server::onHttpRequest(const net::HttpSession::Ptr& session, const net::HttpSession::Request& request) {
  MessageQueueController& registry = *m_messageQueueController;
  const auto isOpen = [&registry](const std::string& endpoint) {
    return registry.getSocketStatus(endpoint) && registry.isRequestEndpoint(endpoint);
  };
  const gateway::HttpRoute route = gateway::routeHttpRequest(session->path(), request.body(), isOpen);
  const auto answer = [session](const std::string& body) { session->sendAndClose(net::httpResponse(body)); };
  if (!route.request) {
    if (!route.warning.empty()) SPDLOG_WARN("{0}", route.warning);
    if (route.reply == gateway::kOffline) m_requestSockets->drop(route.endpoint);
    return answer(route.reply);
  }
  if (!takeBusSocket(route.endpoint)) return answer(gateway::kTooManyRequests);

  RequestSocketPool::Socket socket;
  try {
    socket = sendRequest(session->executor(), route.endpoint, *route.request);
  } catch (const std::exception& e) {
    SPDLOG_WARN("{0}", logging::clipped(e.what()));
    return answer(gateway::kInvalidPath);
  }
  if (!socket) {
    SPDLOG_WARN("Could not send request to zmq socket.");
    return answer(gateway::kNotProcessed);
  }

  BusReplyWaiter::Settings settings;
  settings.attempts = kReplyAttempts;
  settings.period = kReplyPeriod;
  settings.stillOpen = [&registry, endpoint = route.endpoint] { return registry.getSocketStatus(endpoint); };
  BusReplyWaiter::start(session->executor(), socket, std::move(settings),
                        [this, socket, answer, endpoint = route.endpoint](Outcome outcome, std::string text) {
                          giveBackBusSocket();
                          if (outcome == Outcome::reply) {
                            m_requestSockets->giveBack(endpoint, socket);
                            return answer(text);
                          }
                          socket->close();  // a late reply is dropped with it
                          switch (outcome) {
                            case Outcome::reply:
                              break;
                            case Outcome::withdrawn:
                              SPDLOG_WARN("{0}", gateway::offlineWarning(endpoint));
                              return answer(gateway::kOffline);
                            case Outcome::timedOut:
                              return answer("");
                            case Outcome::failed:
                              SPDLOG_WARN("{0}", text);
                              return answer(gateway::kInvalidPath);
                          }
                        });
}

void Server::onWebSocketConnected(const net::WebSocketSession::Ptr& session) {
  // No message socket yet: one is taken only for a message that can be
  // forwarded, and only while it is in flight.
  std::unique_lock<std::mutex> lock(m_wsSocketsMutex);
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
    if (it == m_wsSockets.end() || it->second.owner != session->id()) return session->shutdown();
  }

  const std::string endpoint = gateway::endpointFor(path);
  MessageQueueController& registry = *m_messageQueueController;
  const auto isOpenRequestEndpoint = [&registry](const std::string& name) {
    return registry.getSocketStatus(name) && registry.isRequestEndpoint(name);
  };
  if (!gateway::webSocketMayForward(endpoint, isOpenRequestEndpoint)) {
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
  if (!takeBusSocket(endpoint)) {
    session->send(gateway::kTooManyRequests);
    return session->readNext();
  }

  const auto refuse = [session] {
    SPDLOG_WARN("Could not get response from zmq socket.");
    session->sendAndShutdown(gateway::kNotProcessed);
  };
  RequestSocketPool::Socket socket;
  try {
    socket = sendRequest(session->executor(), endpoint, payload);
  } catch (const std::exception& e) {
    SPDLOG_WARN("{0}", logging::clipped(e.what()));
    return session->readNext();
  }
  if (!socket) return refuse();

  BusReplyWaiter::Settings settings;
  settings.attempts = kReplyAttempts;
  settings.period = kReplyPeriod;
  BusReplyWaiter::start(session->executor(), socket, std::move(settings),
                        [this, session, socket, endpoint, refuse](Outcome outcome, std::string text) {
                          giveBackBusSocket();
                          if (outcome == Outcome::reply) {
                            m_requestSockets->giveBack(endpoint, socket);
                            session->send(std::move(text));
                            return session->readNext();
                          }
                          socket->close();  // a late reply is dropped with it
                          switch (outcome) {
                            case Outcome::reply:
                              break;
                            case Outcome::withdrawn:
                            case Outcome::timedOut:
                              return refuse();
                            case Outcome::failed:
                              SPDLOG_WARN("{0}", text);
                              return session->readNext();
                          }
                        });
}

void Server::onWebSocketClosed(std::uint64_t connection, const std::string& path) {
  std::lock_guard<std::mutex> lock(m_wsSocketsMutex);
  const auto it = m_wsSockets.find(path);
  if (it != m_wsSockets.end() && it->second.owner == connection) m_wsSockets.erase(it);
}
