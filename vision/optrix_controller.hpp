#pragma once
// OptrixController: the registry of camera tracking accessories.
//
// The link registry hands it every accessory discovery reports (addDevice,
// once per discovery pass). For each accessory it keeps the first status
// record in a list and, while the accessory is connected, one OptrixHandler.
// A lost accessory stays listed (invalid) until more than
// lostAccessoriesListed others were lost after it: the list is bounded, also
// when an accessory takes a new identity again and again. It answers the
// list on the message bus
// ("inproc://v1/vision", command "visionStatus") and runs an HTTP listener
// of its own on the vision port: "/v1/vision" gives the same list with the
// gateway's headers, "/<id>" the MJPEG stream of accessory id.
//
// Threads (joinable, started by its lifecycle): the bus loop (blocks on its
// intake and the stop signal) and its endpoint's intake (bus/intake.hpp),
// the listener thread (its own network service;
// ends on a key from the shared stdin watcher, or stop()), and a clean-up
// thread that destroys removed handlers once their supervisors have returned
// (blocks on its wake-up and the stop signal). Handler hand-over
// threads (addDevice), network workers (list, attach, detach) and handler
// supervisors (lost, stopped) enter it too.
//
// Locks: m_mutex guards the list and the handler map; then a handler's
// watcher mutex, then its dispatcher's. No handler calls back into the
// controller while holding a lock of its own, and a handler is never
// destroyed on one of its own threads nor under m_mutex.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "bus/lifecycle.hpp"
#include "core/link.hpp"
#include "net/tcp_service.hpp"
#include "core/notification_handler.hpp"
#include "core/stdin_watcher.hpp"
#include "vision/accessory_connection.hpp"
#include "bus/bus.hpp"
#include "bus/intake.hpp"
#include "vision/optrix_handler.hpp"
#include "vision/vision_status.hpp"

struct OptrixControllerOptions {
  OptrixHandlerOptions handler;
  // How long the first status read of an accessory waits, and, once the
  // address has answered, how long it waits for a record: an accessory
  // publishes its status several times a second, so an address that answers
  // and says nothing gives its probe's place up soon.
  std::chrono::milliseconds statusReadTimeout{20000};
  std::chrono::milliseconds answeredStatusWait{1500};
  StdinWatcher* keys = nullptr;  // null: the process's standard input
  unsigned workerThreads = 0;    // 0: one per processor core
  net::Limits limits;
  // Lost accessories kept in the list; beyond them the oldest are forgotten.
  std::size_t lostAccessoriesListed = 32;
};

// What a caller may ask of the first status read of an accessory: to end it
// early (`cancel` raised), and word as soon as the address has answered, that
// is once its status publisher has taken the connection and greeted
// (`onAnswered`, on the reading thread, at most once).
struct StatusRead {
  const bus::StopSignal* cancel = nullptr;
  std::function<void()> onAnswered;
};

class OptrixController : public NotificationHandler {
 public:
  static constexpr const char* kEndpoint = "inproc://v1/vision";
  static constexpr const char* kListPath = "/v1/vision";
  static constexpr const char* kUnknownCommand = R"({"result":"invalid command"})";
  static constexpr const char* kRequestError = R"({"result":"request could not be handled"})";
  // The stream's head, and the answer for a stream nobody serves.
  static const std::string kStreamHead;
  static const std::string kNotFound;

  // Binds and announces the bus endpoint (throws zmq::error_t), then starts
  // the bus loop and the listener on address:visionPort.
  OptrixController(std::string address, std::string visionPort, OptrixControllerOptions options = {});
  // Only tests end a controller: stops the loops and the handlers.
  ~OptrixController();

  OptrixController(const OptrixController&) = delete;
  OptrixController& operator=(const OptrixController&) = delete;

  // Registers or reconnects the accessory at the link's address (its
  // linkID); false when it gave no status or no handler could be made.
  bool addDevice(const Link& link, const StatusRead& read = {});
  // One status read from the accessory at `ip`; nothing on time-out (the
  // read time, or the answered wait once the address has answered), on
  // cancel, for a message that is not one record, and for a connection that
  // carries what no record can be.
  std::optional<Vision::status> getStatus(const std::string& ip, const StatusRead& read = {});
  // {"data":[entries],"result":"ok"}, fresh status for connected accessories.
  nlohmann::json gatherOptrixList();
  void disconnectDevice(const std::string& id);
  void removeDevice(const Vision::status& status);
  // A connection asks for "/<id>": attach it or answer 404.
  void addWatcher(const AccessoryConnection::Ptr& connection, const std::string& path);
  // A connection has closed.
  void removeWatcher(const AccessoryConnection::Ptr& connection, const std::string& path);
  // A handler serves the accessory at this address.
  bool holdsAccessory(const std::string& address);

  // The stream id of a request path: the path without its leading "/";
  // nothing for an empty path or one not starting with "/".
  static std::optional<std::string> streamId(const std::string& path);

  // Viewers attached to accessory id (0 when it has no handler).
  std::size_t viewerCount(const std::string& id);

  // Tests: waits until the listener is up (or failed to bind), its port.
  bool waitUntilListening(std::chrono::milliseconds timeout);
  std::uint16_t listeningPort() const { return m_listeningPort.load(); }
  // Ends the listener as a key would, the bus loop and the clean-up, and
  // withdraws the endpoint. Idempotent.
  void stop();

 private:
  struct Entry {
    Vision::status status;
  };

  void initCommSockets();
  void listenHTTP();
  void listenMessage();
  void cleanUp();
  void destroyRemoved();
  void onRequest(const AccessoryConnection::Ptr& connection, const std::string& path);
  std::unique_ptr<OptrixHandler> makeHandler(const Vision::status& status, const std::string& address);
  Vision::status* findEntry(const std::string& id);
  void forgetOldestLost();

  const OptrixControllerOptions m_options;
  const std::string m_visionPort;
  const std::string m_address;
  std::shared_ptr<zmq::context_t> m_context;
  StdinWatcher* m_keys;
  std::unique_ptr<net::TcpService> m_service;  // the listener's own

  std::mutex m_mutex;
  std::vector<Vision::status> m_optrixList;
  std::map<std::string, std::unique_ptr<OptrixHandler>> m_handlers;

  std::unique_ptr<bus::Intake> m_requests;

  std::mutex m_listeningMutex;
  std::condition_variable m_listeningChanged;
  bool m_listening = false;
  std::atomic<std::uint16_t> m_listeningPort{0};

  std::mutex m_cleanupMutex;
  std::deque<std::unique_ptr<OptrixHandler>> m_removed;
  bus::Wakeup m_cleanupWake;  // a handler has been queued in m_removed

  // Last: its stop runs before any member above goes.
  bus::Lifecycle m_lifecycle;
};
