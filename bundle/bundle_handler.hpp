#pragma once
// BundleHandler: serves the devices paired behind one link (the bundle). It
// owns the link's LinkHandler, answers the bundle's commands with the device
// family's packets, and keeps the last device status and its JSON.
//
// Endpoints ("inproc://v1/bundle/<linkID>" ...):
//   ""               bundle commands ({"command": name, arguments...}),
//                    taken by an intake (bus/intake.hpp), one answer each
//   "/status"        any request, taken by an intake; {"data": last status
//                    JSON, "result":"ok"}
//   "/update_status" PULL fed by the link handler with raw device status
//                    packets; private, never reached by a gateway
//
// Threads: the command loop ("bundle-cmd"), the status loop
// ("bundle-status") and the intakes of the two request endpoints
// ("bundle-intake", "bstatus-intake"), all joinable, started by the
// handler's lifecycle; each blocks until a request or a status arrives or
// stop() ends it (and the link handler); the destructor joins them.
//
// Answers: a command answers "ok" only once the devices answered each of its
// packets (a broadcast, which nothing answers: once it was written); else
// "could not get a response".

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "bus/bus.hpp"
#include "bus/intake.hpp"
#include "bus/lifecycle.hpp"
#include "core/link.hpp"
#include "core/notification_handler.hpp"
#include "link/link_handler.hpp"
#include "protocol/device_status.hpp"

struct BundleHandlerOptions {
  // Pause of the command loop after answering a request while unpaired.
  std::chrono::milliseconds unpairedPause{1000};
  // How long a client waits for its reply (the gateways: about a second). A
  // request older than this, counted from its arrival, is not carried out.
  std::chrono::milliseconds clientWait{1000};
  // Requests that may wait for the command loop; more are refused at once.
  size_t commandQueue = 32;
  // Wall clock of the status JSON's "timestampEpoch".
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
};

class BundleHandler : public NotificationHandler {
 public:
  static constexpr const char* kParseErrorReply =
      R"({"result":"command parsing error. please check the arguments, syntax, naming etc."})";

  // The names of the command table's rows, in table order (the API
  // reference's test reads them).
  static std::vector<std::string> commandNames();

  // Builds the link handler (port opened through `openPort`, with
  // `linkOptions`), binds and announces the three endpoints and starts both
  // loops. Throws what the link handler throws (std::runtime_error "Serial
  // Port could not open.") or zmq::error_t; nothing stays bound then.
  BundleHandler(const Link& link, SerialPortFactory openPort, LinkHandlerOptions linkOptions = {},
                BundleHandlerOptions options = {});
  ~BundleHandler();

  BundleHandler(const BundleHandler&) = delete;
  BundleHandler& operator=(const BundleHandler&) = delete;

  // Stops the link handler, ends both loops and withdraws the endpoints.
  // Idempotent.
  void stop();

  void setPairingState(bool paired) { m_pairingState.store(paired); }
  bool pairingState() const { return m_pairingState.load(); }

  const std::string& commandEndpoint() const { return m_commandEndpoint; }
  std::string statusEndpoint() const { return m_commandEndpoint + "/status"; }
  std::string updateStatusEndpoint() const { return m_commandEndpoint + "/update_status"; }

  // The last accepted device status (all zero before the first).
  LibBelvantorApiStatus status() const;

  LinkHandler& linkHandler() { return m_linkHandler; }

 private:
  struct Command;
  using CommandFn = void (BundleHandler::*)(Command&);

  void initCommSocket();
  void listenMessage();
  void serveCommands();
  std::string serveCommand(const bus::Intake::Request& request, bool& paired);
  void getStatus();
  void takeStatusMessages(nlohmann::json& cached);
  std::string commandHandle(const std::string& requestText);

  // Sending helpers. `send` is true when the devices answered the packet
  // (or there was none to send).
  bool send(const proto::DevicePacket& packet);
  void answerSent(Command& c, bool answered);
  void noResponse(Command& c);
  void invalidSetup(Command& c);

  // The command vocabulary, one handler per command.
  void realTimeMoveFixedDuration(Command& c);
  void joystickMove(Command& c);
  void keyposeStoreCurrentPose(Command& c);
  void keyposeDeletePose(Command& c);
  void keyposeStoreWithNumericData(Command& c);
  void keyposeMoveFixedSpeed(Command& c);
  void keyposeMoveFixedDuration(Command& c);
  void keyposeLoopFixedSpeed(Command& c);
  void keyposeLoopFixedDuration(Command& c);
  void keyposeMove(Command& c, int32_t firstIndex, int32_t aimIndex, float speed, float duration, float acceleration,
                   uint8_t loop);
  void keyposeReadNumericValues(Command& c);
  void numericLimitValues(Command& c);
  void focusManualMove(Command& c);
  void calibrate(Command& c);
  void statusRequest(Command& c);
  void motionAbort(Command& c);
  void sorvaneInclineWarningConfirm(Command& c);
  void dynamicMoveFixedSpeed(Command& c);
  void dynamicMoveFixedDuration(Command& c);
  using DynamicMoveBuilder = int32_t (*)(uint8_t*, uint8_t*, float, float, float, float);
  void dynamicMove(Command& c, const char* lastKey, DynamicMoveBuilder build);
  void shutterTrigger(Command& c);
  static const std::vector<std::pair<std::string, CommandFn>>& commandTable();

  Link m_link;
  const std::string m_commandEndpoint;
  BundleHandlerOptions m_options;
  std::atomic<bool> m_pairingState;

  mutable std::mutex m_statusMutex;
  LibBelvantorApiStatus m_status;  // guarded by m_statusMutex
  // A status has been taken: the link hands it over before it says "paired",
  // and commands wait for both.
  std::atomic<bool> m_statusHeld{false};

  // Command loop only: the deadline of the request being carried out.
  Deadline m_commandDeadline;

  LinkHandler m_linkHandler;

  std::unique_ptr<bus::Intake> m_commands;
  std::unique_ptr<bus::Intake> m_statusRequests;
  zmq::socket_t m_updateStatusSocket;

  // Endpoints, both loops and the stop signal (raised by stop(): ends both
  // loops). Last: its stop runs before any member above goes.
  bus::Lifecycle m_lifecycle;
};
