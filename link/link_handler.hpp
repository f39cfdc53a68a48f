#pragma once
// LinkHandler: serves one USB link (a link dongle, "corvan", or a
// stop-motion accessory, "kelvo"): the serial transport with send-and-wait,
// the dispatcher of incoming frames, the link command endpoint, the dongle's
// version check, the stop-motion status poll and the radio firmware update.
//
// Threads: command loop, serial reader, version check, status poll (stop-
// motion links), radio update (while one runs). All are joinable and named
// ("link-cmd", "link-rx", "link-version", "link-status", "link-radio"),
// beside the intakes of the command and detect endpoints ("link-intake",
// "detect-intake", bus/intake.hpp), started by the handler's lifecycle,
// whose stop signal is its only stop
// flag; sleeps and waits wake on stop(), so stop() plus destruction takes
// milliseconds.
//
// Exchanges: every send operation below is one exchange of the link's
// LinkTransport, which holds the exchange lock for its whole length,
// whichever thread calls it (the command loop, the radio update, the owning
// bundle handler's command thread). Exchanges on one link therefore never
// interleave. A composite command takes the lock once per exchange. The
// serial reader never takes it; the `link` copy has a short mutex of its
// own, which also makes each pairing change and its callback one step.
//
// Waits: the command loop and the serial reader block (on the sockets, on
// the port's descriptor) until there is work or stop() raises the stop
// signal; only the version check and the status poll sleep for a period.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "core/link.hpp"
#include "core/notification_handler.hpp"
#include "bus/bus.hpp"
#include "bus/intake.hpp"
#include "bus/lifecycle.hpp"
#include "link/client_arguments.hpp"
#include "link/firmware_update_controller.hpp"
#include "link/link_transport.hpp"
#include "link/serial_port.hpp"
#include "protocol/corvan_api.hpp"
#include "protocol/packet.hpp"
#include "protocol/slip.hpp"

// Timings of the link handler. The defaults are the production values;
// tests shorten them.
struct LinkTimings {
  // Version check / status poll: give-up window, pause between passes, and
  // how long one pass listens for its own command loop's answer.
  std::chrono::milliseconds versionCheckWindow{10000};
  std::chrono::milliseconds versionCheckPause{2000};
  std::chrono::milliseconds selfRequestListen{250};
  // One wait on the response channel (125 polls of 1 ms in the original
  // pacing); attempts of a send-and-wait; rounds of a blocking send.
  std::chrono::milliseconds responseWait{125};
  // How long after its write a reply that did not come in time is still
  // expected (and dropped when it comes, instead of answering a later
  // exchange). 0: four response waits.
  std::chrono::milliseconds lateReplyHorizon{0};
  int attempts = 3;
  int blockingRounds = 200;
  // While the link answers nothing, the least time between two questions
  // whether it listens again. 0: two response waits.
  std::chrono::milliseconds silentLineProbe{0};
  // Radio update: pause after the reset, and before "running" clears after
  // a finished update.
  std::chrono::milliseconds radioResetPause{5000};
  std::chrono::milliseconds radioFinishedPause{5000};
  // Serial reader: the pause after a failed or hung-up port (which fails,
  // or reads end of input, at once, for ever).
  std::chrono::milliseconds readFailurePause{50};
};

struct LinkHandlerOptions {
  LinkTimings timings;
  // Radio firmware image to stream; nullptr means the image built into the
  // program (which may be absent: then the update is refused).
  std::shared_ptr<const std::vector<uint8_t>> radioFirmwareImage;
};

// The reply a dongle request of this shape awaits.
ExpectedReply expectedReply(const BelvantorApiReplyShape& shape);

namespace Firmware {
enum class RadioUpdateStatus : int32_t { none = 0, running = 1, error = 2, finished = 3 };
}

class LinkHandler : public NotificationHandler {
 public:
  using PairingCallback = std::function<void(bool paired)>;

  static constexpr size_t kReplyBufferSize = LinkTransport::kReplyBufferSize;

  // The names of the command table's rows, in table order (the API
  // reference's test reads them).
  static std::vector<std::string> commandNames();
  // The numeric arguments of the link commands, one row each (read by
  // client_arguments; the API reference lists the same rows).
  static const client_arguments::Table& argumentTable();

  // Opens the port through `openPort`, binds "inproc://v1/link/<linkID>",
  // ".../detect" and the private ".../pull_response", connects to the
  // bundle's ".../update_status", announces the two request endpoints and
  // starts the threads. Throws std::runtime_error("Serial Port could not
  // open.") when the port does not open, or zmq::error_t; on any failure
  // everything opened so far is released and nothing stays announced.
  LinkHandler(const Link& link, SerialPortFactory openPort, PairingCallback pairingCallback,
              LinkHandlerOptions options = {});
  ~LinkHandler();

  LinkHandler(const LinkHandler&) = delete;
  LinkHandler& operator=(const LinkHandler&) = delete;

  // Ends every loop and wait, withdraws the endpoints (the destructor joins
  // the threads). Idempotent.
  void stop();

  // ---- Send-and-wait (each one exchange under the exchange lock) ----
  // Nothing is written and nothing returned for a link that is neither a
  // dongle nor a stop-motion accessory.

  // Dongle request frame, written unchanged; waits for a reply that starts
  // with `prefix` (up to `attempts` writes). Stop-motion link: one write,
  // any reply.
  std::optional<LinkReply> sendPacketWait(const proto::SlipFrame& frame, const std::vector<uint8_t>& prefix);
  // The same, waiting for a reply of the given shape (prefix and length).
  std::optional<LinkReply> sendPacketWait(const proto::SlipFrame& frame, const ExpectedReply& expect);

  // Dongle request frame written unchanged (never wrapped for a route), any
  // reply.
  std::optional<LinkReply> sendPacketWait(const proto::SlipFrame& frame);

  // The device-packet operations take the deadline of the request they serve:
  // nothing is written, and nothing awaited, once it has passed (the client
  // has stopped waiting). They write nothing while the link answers nothing
  // at all (see LinkTransport: a silent line), so a device that stalls gets
  // no backlog of stale commands.

  // Device packet wrapped for the link's route (route "none": written
  // unwrapped), any reply (the device's frame, an acknowledgement
  // {"result":"ok"}, any dongle frame).
  std::optional<LinkReply> sendPacketWait(const proto::DevicePacket& packet, Deadline deadline = {});

  // Device packet wrapped for the route; waits for the device's reply of
  // type `responseType` (over CAN: from node `canNode`). Returns the reply
  // from its type byte on. Stop-motion link: waits for a message whose first
  // byte is `responseType`.
  std::optional<LinkReply> sendPacketWait(const proto::DevicePacket& packet, uint8_t responseType,
                                          uint8_t canNode, Deadline deadline = {});

  // Device packet wrapped for the route, no wait. True when it was written.
  bool sendPacket(const proto::DevicePacket& packet, Deadline deadline = {});

  // Device packet, CAN broadcast wrapping on the CAN route; no wait. True
  // when it was written.
  bool sendPacketToBroadCast(const proto::DevicePacket& packet, Deadline deadline = {});

  // Dongle request frame written as it is, no wait.
  void sendFrame(const proto::SlipFrame& frame);

  // Dongle request frame written once; up to `blockingRounds` waits for a
  // reply starting with `prefix`.
  std::optional<LinkReply> sendPacketBlocking(const proto::SlipFrame& frame, const std::vector<uint8_t>& prefix);

  // ---- Read-only views (thread-safe) ----
  Link linkSnapshot() const;
  const std::string& commandEndpoint() const { return m_commandEndpoint; }
  bool isPairingDone() const { return m_isPairingDone.load(); }
  Firmware::RadioUpdateStatus radioUpdateStatus() const {
    return static_cast<Firmware::RadioUpdateStatus>(m_radioUpdateStatus.load());
  }

 private:
  // Lifecycle and loops.
  void openSerialPort(const SerialPortFactory& openPort);
  void initCommSocket();
  void closeSerialPort();
  void listenMessage();
  void incomingSerialPacketHandle();
  void portFailed();
  void checkLinkVersion(std::string endpoint);
  void updateStatus(std::string endpoint);
  bool askSelf(const std::string& endpoint, const std::string& command, bool acceptOnlyTrue);

  // Send operations.
  LineProbe lineProbe() const;
  std::optional<LinkReply> exchangeFrame(const proto::SlipFrame& frame, const ExpectedReply& expect,
                                         Deadline deadline = {});
  bool wrapForRoute(const proto::DevicePacket& packet, LinkConnectionType route, bool broadcast,
                    proto::SlipFrame* out) const;
  std::vector<uint8_t> bytesForRoute(const proto::DevicePacket& packet, LinkConnectionType route,
                                     bool broadcast) const;
  LinkConnectionType route() const;
  bool isDongle() const { return m_linkType == LinkType::corvan; }
  bool isStopMotion() const { return m_linkType == LinkType::kelvo; }

  // Dispatcher: a frame's answer goes into the response channel; a device
  // status goes to the owner (and may pair the link), and one that
  // acknowledges nothing (its counter unchanged) is told to the transport.
  void parseAndDispatch(const uint8_t* frame, size_t size);
  void handleStatus(const uint8_t* status, size_t size, LinkConnectionType route);
  void pushResponse(const uint8_t* data, size_t size);

  // Commands: one row per command (name, the gates it passes, handler); the
  // gates are checked in one place, in a fixed order (see gateReply).
  struct Command;
  static const std::vector<Command>& commandTable();
  std::optional<std::string> gateReply(unsigned gates) const;
  std::string commandHandle(const std::string& requestText);
  std::string commandDispatch(const std::string& command, nlohmann::json& args);
  std::string checkLinkVersionUpdate();
  bool queryAndApplyVersion(bool refreshRadioFlags);
  std::string disconnect();
  std::string startLinkRadioFirmwareUpdate();
  void routeTeardown();
  void unpair();
  bool selectChannel(BelvantorApiCorvanComChannel channel);
  std::optional<LinkReply> request(int32_t (*builder)(proto::SlipFrame*), const BelvantorApiReplyShape& shape);
  std::string wirelessScanResults();
  std::string canScanResults();

  // Radio update.
  void updateRadioFirmware();
  bool sendRadioFirmware();
  void finishRadioUpdate(bool success);

  // Record and configuration.
  Link m_link;
  // Guards m_link and makes each pairing change one step with its callback;
  // never held across I/O.
  mutable std::mutex m_linkMutex;
  const LinkType m_linkType;
  const std::string m_linkID;
  LinkTimings m_timings;
  std::shared_ptr<const std::vector<uint8_t>> m_injectedImage;  // keeps an injected image alive
  const uint8_t* m_radioImage = nullptr;                          // nullptr: no usable image
  size_t m_radioImageSize = 0;
  FirmwareUpdateController m_firmwareTable;
  PairingCallback m_pairingCallback;

  // Serial port and decoder (decoder: serial reader only).
  std::unique_ptr<SerialPort> m_port;
  SlipDecoder m_decoder;
  bool m_portHungUp = false;  // serial reader only

  // Flags.
  std::atomic<bool> m_pairingSuppressed{false};
  std::atomic<bool> m_linkVersionChecked{false};
  std::atomic<bool> m_radioUpdateRunning{false};
  std::atomic<bool> m_firmwareUpdateRequired{false};
  std::atomic<bool> m_isPairingDone{false};
  std::atomic<int32_t> m_radioUpdateStatus{0};
  int m_lastStatusCounter = 0;  // serial reader only

  // Endpoints and sockets.
  std::string m_commandEndpoint;
  std::shared_ptr<zmq::context_t> m_context;
  std::unique_ptr<bus::Intake> m_commandRequests;
  zmq::socket_t m_bundleStatusSender;
  zmq::socket_t m_responseSender;
  zmq::socket_t m_responseReceiver;
  std::unique_ptr<bus::Intake> m_detectRequests;

  // One exchange at a time (made once the port and the sockets exist).
  std::unique_ptr<LinkTransport> m_transport;

  // Endpoints, threads, the stop signal (raised by stop(): wakes the loops
  // and every wait) and the sleeps. Last: its stop runs before any member
  // above goes.
  bus::Lifecycle m_lifecycle;
};
