#pragma once
// The API gateways: HTTP requests and WebSocket messages forwarded to the
// message-bus endpoint their URL path names, the endpoint's reply passed back
// unchanged. The constructor reads the configuration (an address that
// cannot be listened on anywhere is a Configuration::Error), claims the HTTP and
// WebSocket ports for this copy of the program (throwing CopyRunning when
// another copy of the same user holds one, core/single_copy.hpp) and starts
// the web-app launcher; listenForDevice() starts each listener on its own and
// runs them until a key is pressed on standard input (or, in tests, until
// stop()).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/lifecycle.hpp"
#include "core/configuration.hpp"
#include "bus/message_queue_controller.hpp"
#include "net/http_session.hpp"
#include "net/websocket_session.hpp"
#include "core/notification_handler.hpp"
#include "gateway/bus_exchanger.hpp"
#include "core/stdin_watcher.hpp"
#include "desktop/web_app_launcher.hpp"

struct ServerOptions {
  // Empty: no web-app server is started.
  std::string webServerExecutable = WebAppLauncher::kDefaultExecutable;
  StdinWatcher* keys = nullptr;  // null: the process's standard input
  unsigned workerThreads = 0;    // 0: one per processor core
  // Requests the gateways may have in flight at once. Each worker has one
  // message socket per endpoint it forwards to, whatever the number.
  int maxInFlight = 512;
  net::Limits limits;
  // What all connections of both listeners hold together; null: one of
  // their own, from `limits`.
  std::shared_ptr<net::LoadGate> gate;
};

class PortClaim;

class Server : public NotificationHandler {
 public:
  explicit Server(std::string configEndpoint, ServerOptions options = {});
  ~Server();  // only tests end a gateway: stop() first, then join its thread

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void loadConfig();
  void listenForDevice();

  // Ends listenForDevice() as a key would (tests).
  void stop();
  // Waits until listenForDevice() has started its listeners, or failed to.
  bool waitUntilServing(std::chrono::milliseconds timeout);

  const Configuration::HttpServerConfiguration& httpServerConfig() const { return m_httpServerConfig; }
  const Configuration::WebServerConfiguration& webServerConfig() const { return m_webServerConfig; }
  const Configuration::WebSocketConfiguration& webSocketConfig() const { return m_webSocketConfig; }

 private:
  // The connection that holds a path. Its messages are exchanged as HTTP
  // requests are.
  struct WsEntry {
    std::uint64_t owner = 0;
  };

  void onHttpRequest(const net::HttpSession::Ptr& session, const net::HttpSession::Request& request);
  void onWebSocketConnected(const net::WebSocketSession::Ptr& session);
  void onWebSocketMessage(const net::WebSocketSession::Ptr& session, std::string payload);
  void onWebSocketClosed(std::uint64_t connection, const std::string& path);

  // Announced as open, and one that takes requests.
  bool isOpenRequestEndpoint(const std::string& endpoint) const;
  // A place for one more exchange in flight, or a warning and false.
  bool takePlace(const std::string& endpoint);
  void giveBackPlace();

  std::thread m_webServerThread;
  std::string m_configEndpoint;
  std::vector<std::unique_ptr<PortClaim>> m_portClaims;
  std::map<std::string, WsEntry> m_wsSockets;
  MessageQueueController* m_messageQueueController = nullptr;
  Configuration::HttpServerConfiguration m_httpServerConfig;
  Configuration::WebServerConfiguration m_webServerConfig;
  Configuration::WebSocketConfiguration m_webSocketConfig;
  std::mutex m_wsSocketsMutex;

  ServerOptions m_options;
  StdinWatcher* m_keys = nullptr;
  std::atomic<int> m_inFlight{0};
  std::unique_ptr<BusExchanger> m_exchanger;
  std::mutex m_servingMutex;
  std::condition_variable m_servingChanged;
  bool m_serving = false;
  // The gateway binds no endpoint and owns no thread (listenForDevice runs
  // on its caller's): its lifecycle is the stop that ends the listeners.
  bus::Lifecycle m_lifecycle;
};
