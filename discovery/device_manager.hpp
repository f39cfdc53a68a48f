#pragma once
// DeviceManager: the link registry. Owns discovery, one BundleHandler per
// present serial link, the hand-over of camera accessories and the device
// firmware update.
//
// Endpoints:
//   "inproc://v1/device"            intake, announced: client commands
//                                   "linkStatus", "startLinkDeviceFirmwareUpdate",
//                                   "linkDeviceFirmwareUpdateStatus"
//   "inproc://v1/device/discovery"  PULL, never announced: "device_found" and
//                                   "device_disconnected" from discovery only
//
// Entries of the registry are never removed; an entry is valid while its
// link has a bundle handler. A found link whose handler cannot be created is
// invalid and retried every retryInterval until discovery reports it gone.
// A link found on a new port name is served on that port; a gone report for
// a port the link has already left is ignored.

#include <atomic>
#include <chrono>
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

#include "bundle/bundle_handler.hpp"
#include "bus/bus.hpp"
#include "bus/intake.hpp"
#include "bus/lifecycle.hpp"
#include "core/configuration.hpp"
#include "core/link.hpp"
#include "core/notification_handler.hpp"
#include "discovery/accessory_probe_queue.hpp"
#include "discovery/accessory_sink.hpp"
#include "discovery/device_connection_handler.hpp"
#include "discovery/device_firmware_update.hpp"
#include "link/serial_port.hpp"

// Seams and settings of the registry; the defaults are the program's.
struct DeviceManagerOptions {
  DiscoveryOptions discovery;
  SerialPortFactory openPort;  // empty: libserialport
  LinkHandlerOptions linkOptions;
  BundleHandlerOptions bundleOptions;
  std::string dfuToolPath = DeviceFirmwareUpdate::kDefaultToolPath;
  std::shared_ptr<AccessorySink> accessorySink;  // empty: made by the factory below
  // Makes the sink from the "httpserver" record once it has been read (the
  // program's accessory controller); empty: accessories are logged and dropped.
  std::function<std::shared_ptr<AccessorySink>(const Configuration::HttpServerConfiguration&)> makeAccessorySink;
  std::chrono::milliseconds retryInterval{1500};
  // How long "linkStatus" waits for each link handler's "status" answer.
  std::chrono::milliseconds linkStatusWait{450};
  // Accessory probes in flight at once (one per address at most), and as
  // many announcements wait for a place (AccessoryProbeQueue: which wait,
  // and which a freed place goes to). When all places are taken, waiting
  // announcements of addresses not known to be silent take the places of
  // the oldest probes whose addresses have not answered within
  // `accessoryProbeGrace`.
  size_t maxAccessoryProbes = 4;
  std::chrono::milliseconds accessoryProbeGrace{200};
  // How long an address whose probe served no accessory goes behind the
  // others, and how many such addresses are remembered.
  std::chrono::milliseconds silentAccessoryMemory{60000};
  size_t silentAccessoriesRemembered = 4096;
};

class DeviceManager : public NotificationHandler {
 public:
  static constexpr const char* kEndpoint = "inproc://v1/device";
  static constexpr const char* kDiscoveryEndpoint = "inproc://v1/device/discovery";
  static constexpr const char* kErrorReply = R"({"result":"request could not be handled"})";
  static constexpr const char* kNotFoundReply = R"({"result":"Command Not Found"})";

  // Builds discovery, reads "server" from the configuration service, binds
  // and announces "inproc://v1/device".
  explicit DeviceManager(const std::string& configEndpoint, DeviceManagerOptions options = {});
  // Ends the command loop (waiting for it), withdraws the endpoint, retires
  // every handler and waits for them, then ends discovery.
  ~DeviceManager();

  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // The command loop, on the caller's thread; returns after stop(). The
  // destructor waits for it.
  void listenMessage();
  void stop();

  Firmware::DeviceUpdateStatus deviceUpdateStatus() const { return m_firmwareUpdate.status(); }
  // Bundle handlers alive: serving, or retired and not yet destroyed.
  size_t liveHandlers() const { return m_liveHandlers.load(); }

 private:
  struct Retirement {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  struct Probe {
    std::string address;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    std::shared_ptr<AccessoryProbe> control;
    std::chrono::steady_clock::time_point started;
    bool cancelled = false;
  };

  void loadConfig();
  void serve();
  void releaseHandlers();
  std::string handleRequest(const std::string& text);
  void handleDiscoveryReport(zmq::message_t& first);
  void addFoundDevice(const nlohmann::json& request);
  bool createLink(Link& entry, bool quiet);
  void createOptrix(const Link& link);
  void startProbe(const Link& link);
  void startWaitingProbes();
  std::optional<std::chrono::steady_clock::time_point> nextProbeCancel() const;
  struct ProbeCount {
    size_t running = 0;
    size_t cancelling = 0;
  };
  ProbeCount countProbes() const;
  bool probing(const std::string& address) const;
  void disconnectLink(const std::string& linkID, const std::string& portName);
  void retire(const std::string& linkID);
  bool retiring(const std::string& linkID) const;
  nlohmann::json getLinkStatusList();
  nlohmann::json linkStatus(const std::string& linkID);
  void retryPendingLinks();
  void reapThreads();
  Link* findEntry(const std::string& linkID);

  std::string m_deviceEndpoint = kEndpoint;
  std::string m_configEndpoint;
  DeviceManagerOptions m_options;
  std::shared_ptr<zmq::context_t> m_context;
  Configuration::HttpServerConfiguration m_httpServerConfig;
  std::unique_ptr<bus::Intake> m_requests;
  zmq::socket_t m_discoverySocket;
  std::unique_ptr<DeviceConnectionHandler> m_connectionHandler;
  std::shared_ptr<AccessorySink> m_accessorySink;
  DeviceFirmwareUpdate m_firmwareUpdate;

  // Loop thread only.
  std::vector<Link> m_links;
  std::map<std::string, std::unique_ptr<BundleHandler>> m_bundleHandlers;
  std::map<std::string, std::chrono::steady_clock::time_point> m_pendingLinks;  // next attempt
  std::multimap<std::string, Retirement> m_retirements;
  std::vector<Probe> m_probes;        // in the order they started
  AccessoryProbeQueue m_probeQueue;   // announcements waiting for a place

  std::atomic<size_t> m_liveHandlers{0};
  bus::Wakeup m_threadEnded;  // a retirement or a probe has ended

  // The endpoints, the command loop and the stop signal. Last: its stop
  // runs before any member above goes.
  bus::Lifecycle m_lifecycle;
};
