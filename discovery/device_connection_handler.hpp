#pragma once
// Discovery: finds link dongles and stop-motion accessories on USB serial
// ports (by vendor and product id) and camera tracking accessories by their
// multicast announcement, and reports each new link ("device_found") and
// each vanished serial link ("device_disconnected") to the registry.
//
// Serial links are told apart by port name. A port stays "known" from its
// found report until its gone report; at most one gone report per pass.
// "inproc://v1/link/scan" and "inproc://v1/link/scan_stop" switch the
// periodic scan on and off; they are never announced.
//
// Accessory announcements are read as they arrive, also between passes, and
// folded (AnnouncementFold): each pass reports every address it heard once,
// and a few of each sending host at most, so a host flooding the group with
// forged announcements neither fills the socket nor the registry's queue
// ahead of an accessory that announces itself.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "bus/bus.hpp"
#include "bus/intake.hpp"
#include "bus/lifecycle.hpp"
#include "core/configuration.hpp"
#include "core/link.hpp"
#include "discovery/announcement_fold.hpp"
#include "discovery/multicast_listener.hpp"
#include "discovery/port_lister.hpp"

// Seams and settings of discovery; the defaults are the program's.
struct DiscoveryOptions {
  std::shared_ptr<PortLister> portLister;  // none: the USB listing
  std::string multicastGroup = "224.1.1.1";
  int multicastPort = 8201;
  std::string multicastInterface = "0.0.0.0";
  // Override the configured scan settings (tests).
  std::optional<bool> autoScan;
  std::optional<std::chrono::milliseconds> scanInterval;
};

class DeviceConnectionHandler {
 public:
  using Options = DiscoveryOptions;

  // Reads "serialConnection" from the configuration service, binds the two
  // scan-control endpoints, joins the multicast group and starts scanning if
  // so configured. `deviceEndpoint` is the registry's private PULL endpoint
  // for discovery reports.
  DeviceConnectionHandler(const std::string& configEndpoint, const std::string& deviceEndpoint,
                          Options options = {});
  // Ends both threads and closes the sockets.
  ~DeviceConnectionHandler();

  DeviceConnectionHandler(const DeviceConnectionHandler&) = delete;
  DeviceConnectionHandler& operator=(const DeviceConnectionHandler&) = delete;

  void stopScan();
  bool isScanning() const { return m_scanning; }

  static constexpr const char* kScanEndpoint = "inproc://v1/link/scan";
  static constexpr const char* kScanStopEndpoint = "inproc://v1/link/scan_stop";
  // Minimum serial-number lengths of the two USB kinds.
  static constexpr size_t kKelvoSerialLength = 13;
  static constexpr size_t kCorvanSerialLength = 11;

 private:
  static constexpr const char* kScanThread = "scan";

  void loadConfig(const std::string& configEndpoint);
  void initCommSocket();
  void listenMessage();
  void scan();
  void startScanThread();
  void scanSerialPort();
  void scanNetwork();
  void readAnnouncements();
  void pauseReadingAnnouncements();
  void sendNewConnectedDevices(std::vector<Link> links);
  void sendDisconnectedLink(const std::vector<Link>& links);
  bool sendToRegistry(const Link& link, const char* command);
  std::optional<Link> linkForPort(const PortEntry& port);

  std::string m_scanEndpoint = kScanEndpoint;
  std::string m_scanStopEndpoint = kScanStopEndpoint;
  std::string m_deviceEndpoint;
  std::shared_ptr<zmq::context_t> m_context;
  zmq::socket_t m_deviceSocket;
  std::unique_ptr<bus::Intake> m_scanRequests;
  std::unique_ptr<bus::Intake> m_scanStopRequests;
  MulticastListener m_multicastListener;
  std::shared_ptr<PortLister> m_portLister;
  Configuration::Device::usbConnection m_usbConnection;
  Configuration::Device::portInfo m_kelvoPortInfo;
  Configuration::Device::portInfo m_corvanPortInfo;
  std::chrono::milliseconds m_scanInterval{250};

  std::atomic<bool> m_scanning{false};
  bus::Wakeup m_scanStopped;  // ends the scan thread's pause after stopScan()

  // Scan thread only.
  AnnouncementFold m_announcements;  // read since the last pass
  std::vector<Link> m_knownLinks;
  std::set<std::string> m_refusedPorts;
  bool m_listingFailed = false;

  // The scan-control loop ("scan-control"), the scan thread ("scan"), the
  // stop signal that ends both. Last: its stop runs before any member above
  // goes.
  bus::Lifecycle m_lifecycle;
};
