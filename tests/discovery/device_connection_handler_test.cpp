/*
 * Drives device discovery through a scripted port lister and loopback announcement datagrams, and
 * checks the JSON reports it pushes to a registry. The fixture binds a PULL socket on a fresh
 * inproc endpoint for each test and picks a free loopback port for announcements. start() builds
 * the handler with these and the lister. In step mode, passes run when a test calls runPasses;
 * otherwise the handler scans on its own at the interval. reports() drains whatever is waiting,
 * summary() reduces it to found or gone per port, and control() sends one request to a scan
 * endpoint and returns the reply.
 */
#include "discovery/device_connection_handler.hpp"
#include "discovery/announcement_fold.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>

#include "core/configuration_controller.hpp"
#include "bus/message_queue_controller.hpp"
#include "tests/discovery/loopback_datagram.hpp"
#include "tests/discovery/scripted_port_lister.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_runner.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The two device kinds share one vendor id and differ only by product id.
constexpr int kCorvanVid = 1155, kCorvanPid = 41887, kKelvoVid = 1155, kKelvoPid = 41767;

PortEntry corvan(const std::string& name, const std::string& serial) {
  return {name, kCorvanVid, kCorvanPid, serial};
}
PortEntry kelvo(const std::string& name, const std::string& serial) { return {name, kKelvoVid, kKelvoPid, serial}; }

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // A static counter gives each test its own inproc name, so no two tests bind the same
    // endpoint.
    static std::atomic<int> counter{0};
    m_endpoint = "inproc://test/discovery/" + std::to_string(counter++);
    // Bound in SetUp, before start() creates the handler that sends reports to it.
    m_registry = zmq::socket_t(*MessageQueueController::getInstance().getSocketContext(), zmq::socket_type::pull);
    m_registry.bind(m_endpoint);
    // A free loopback port for the announcement listener, so runs do not share one.
    m_multicastPort = testsupport::freeLoopbackPort();
  }

  void TearDown() override {
    // The lister is told to run freely before the handler is destroyed; the endpoint the handler
    // reports to is unbound only after that.
    if (m_lister) m_lister->runFree();
    m_discovery.reset();
    m_registry.unbind(m_endpoint);
  }

  // In step mode passes run only on runPasses, otherwise every interval; with autoScan off nothing
  // is listed until a scan request.
  void start(bool stepMode, bool autoScan = true, std::chrono::milliseconds interval = 2ms) {
    m_lister = std::make_shared<testsupport::ScriptedPortLister>(stepMode);
    DiscoveryOptions options;
    options.portLister = m_lister;
    options.multicastGroup = "239.255.77.2";
    options.multicastPort = m_multicastPort;
    options.multicastInterface = "127.0.0.1";
    options.autoScan = autoScan;
    options.scanInterval = interval;
    // The handler is told the configuration controller's endpoint, which the m_configuration
    // member provides.
    m_discovery = std::make_unique<DeviceConnectionHandler>(ConfigurationController::kEndpoint, m_endpoint, options);
  }

  // Every report waiting at the registry's end.
  std::vector<json> reports(std::chrono::milliseconds wait = 20ms) {
    std::vector<json> out;
    // Polls with wait as the timeout in each round, so draining stops once no report has come for
    // that long; each recv then takes one message without blocking.
    zmq::pollitem_t item{m_registry.handle(), 0, ZMQ_POLLIN, 0};
    while (zmq::poll(&item, 1, wait) > 0) {
      zmq::message_t message;
      // An empty result despite the poll ends the loop rather than blocking.
      if (!m_registry.recv(message, zmq::recv_flags::dontwait)) break;
      out.push_back(json::parse(message.to_string()));
    }
    return out;
  }

  // "found:<port>" / "gone:<port>" for each report, in order.
  std::vector<std::string> summary(const std::vector<json>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) {
      const std::string command = r.at("command");
      // Any other command keeps its own name as the prefix, so an unexpected report still shows in
      // a comparison.
      out.push_back((command == "device_found" ? "found:" : command == "device_disconnected" ? "gone:" : command + ":") +
                    r.at("portName").get<std::string>());
    }
    return out;
  }

  std::vector<std::string> pass(int n = 1) {
    // A lister that cannot run n passes fails the test, but the reports are still drained and
    // returned.
    EXPECT_TRUE(m_lister->runPasses(n));
    return summary(reports());
  }

  // Zero linger and a 2 s receive timeout: a handler that never answers gives "no reply" instead
  // of hanging, and closing does not wait on an unsent request.
  std::string control(const char* endpoint) {
    zmq::socket_t req(*MessageQueueController::getInstance().getSocketContext(), zmq::socket_type::req);
    req.set(zmq::sockopt::linger, 0);
    req.set(zmq::sockopt::rcvtimeo, 2000);
    req.connect(endpoint);
    req.send(zmq::str_buffer("anything, not parsed"), zmq::send_flags::none);
    zmq::message_t reply;
    if (!req.recv(reply)) return "no reply";
    return reply.to_string();
  }

  testsupport::LogCapture m_log;
  // Declared before m_discovery, so it is built before the handler and destroyed after it.
  ConfigurationController m_configuration{"/nonexistent-config-folder/"};
  std::string m_endpoint;
  zmq::socket_t m_registry;
  int m_multicastPort = 0;
  std::shared_ptr<testsupport::ScriptedPortLister> m_lister;
  std::unique_ptr<DeviceConnectionHandler> m_discovery;
};

TEST_F(Discovery, IdAndSerialLengthRules) {
  struct Case {
    const char* name;
    PortEntry port;
    const char* expectedType;  // nullptr: skipped
  };
  // Kelvo serial numbers need 13 characters and corvan ones at least 11 and at most 64, with no
  // slash or space; each case expecting nullptr must produce no report at all.
  const std::vector<Case> cases = {
      {"stop-motion, 13 characters", kelvo("/dev/p1", "ABCDEFGHIJKLM"), "kelvo"},
      {"stop-motion, 12 characters", kelvo("/dev/p2", "ABCDEFGHIJKL"), nullptr},
      {"dongle, 11 characters", corvan("/dev/p3", "0123456789A"), "corvan"},
      {"dongle, 10 characters", corvan("/dev/p4", "0123456789"), nullptr},
      {"dongle, no serial number", {"/dev/p5", kCorvanVid, kCorvanPid, std::nullopt}, nullptr},
      {"other ids", {"/dev/p6", 1155, 1, std::string("0123456789AB")}, nullptr},
      {"not on USB", {"/dev/p7", 0, 0, std::string("0123456789AB")}, nullptr},
      {"dongle, 64 characters", corvan("/dev/p8", std::string(64, 'a')), "corvan"},
      {"dongle, 65 characters cannot name endpoints", corvan("/dev/p9", std::string(65, 'a')), nullptr},
      {"dongle, slash in the serial number", corvan("/dev/p10", "0123456789/detect"), nullptr},
      {"dongle, space in the serial number", corvan("/dev/p11", "0123456789 A"), nullptr},
      {"dongle, dots and dashes", corvan("/dev/p12", "AB-12_34.5678"), "corvan"},
  };
  start(true);
  std::vector<PortEntry> ports;
  for (const auto& c : cases) ports.push_back(c.port);
  m_lister->setPorts(ports);
  // One pass over all twelve ports at once; each case then looks up its own report by port name.
  ASSERT_TRUE(m_lister->runPasses(1));
  const auto found = reports();
  for (const auto& c : cases) {
    const json* report = nullptr;
    for (const auto& r : found) {
      if (r.at("portName") == c.port.name) report = &r;
    }
    if (!c.expectedType) {
      EXPECT_EQ(report, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(report, nullptr) << c.name;
    EXPECT_EQ(report->at("command"), "device_found") << c.name;
    EXPECT_EQ(report->at("linkType"), c.expectedType) << c.name;
    EXPECT_EQ(report->at("linkID"), *c.port.serialNumber) << c.name;
  }
  EXPECT_TRUE(m_log.contains("Port /dev/p10 skipped: its serial number cannot name a link.")) << "refused ids are told";
}

TEST_F(Discovery, FoundReportCarriesTheFullRecord) {
  start(true);
  m_lister->setPorts({corvan("/dev/ttyACM0", "0123456789A")});
  // before and after bracket the pass, so the found time must fall between them.
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(m_lister->runPasses(1));
  const auto after = std::chrono::system_clock::now();
  const auto list = reports();
  ASSERT_EQ(list.size(), 1u);
  json expected = {{"command", "device_found"},
                   {"linkType", "corvan"},
                   {"linkID", "0123456789A"},
                   {"linkConnectionType", "none"},
                   {"portName", "/dev/ttyACM0"},
                   {"isPairingDone", false},
                   {"isValid", true},
                   {"isDeviceFirmwareUpdateRequired", false},
                   {"isRadioFirmwareUpdateRequired", false},
                   {"isDeviceFirmwareUpdateAvailable", false},
                   {"isRadioFirmwareUpdateAvailable", false},
                   {"isFirmwareCorrupted", false},
                   {"portInfo", {{"baudrate", 115200}, {"stopBits", 1}, {"bitCount", 8}, {"flowControl", false}}}};
  json got = list[0];
  // initialFoundEpoch is a string of nanoseconds; it is removed before the comparison because it
  // changes on every run.
  const std::string epoch = got.at("initialFoundEpoch");
  got.erase("initialFoundEpoch");
  EXPECT_EQ(got, expected);
  ASSERT_GE(epoch.size(), 4u);
  // The stamp is whole microseconds times 1000, as toNs computes it: 123456 µs becomes
  // "123456000", so its last three digits are zero.
  EXPECT_EQ(epoch.substr(epoch.size() - 3), "000");
  const auto ns = std::stoll(epoch);
  const auto toNs = [](auto t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() * 1000;
  };
  EXPECT_GE(ns, toNs(before));
  EXPECT_LE(ns, toNs(after));
}

TEST_F(Discovery, FoundOnceWhilePresentGoneOnePerPass) {
  start(true);
  m_lister->setPorts({corvan("/dev/ttyACM0", "DONGLE00001"), kelvo("/dev/ttyACM1", "KELVO00000001")});
  EXPECT_EQ(pass(), (std::vector<std::string>{"found:/dev/ttyACM0", "found:/dev/ttyACM1"}));
  // Three more passes with the same ports add no reports.
  EXPECT_EQ(pass(3), std::vector<std::string>{}) << "a port that stays is reported once";
  m_lister->setPorts({});
  // Vanished ports are reported gone one per pass, the first found first.
  EXPECT_EQ(pass(), std::vector<std::string>{"gone:/dev/ttyACM0"}) << "first pass after both vanished";
  EXPECT_EQ(pass(), std::vector<std::string>{"gone:/dev/ttyACM1"}) << "second pass";
  EXPECT_EQ(pass(), std::vector<std::string>{}) << "nothing left";
}

TEST_F(Discovery, ReplugOnTheSameAndOnANewName) {
  start(true);
  m_lister->setPorts({corvan("/dev/ttyACM0", "DONGLE00001")});
  EXPECT_EQ(pass(), std::vector<std::string>{"found:/dev/ttyACM0"});
  m_lister->setPorts({});
  EXPECT_EQ(pass(), std::vector<std::string>{"gone:/dev/ttyACM0"});
  m_lister->setPorts({corvan("/dev/ttyACM0", "DONGLE00001")});
  EXPECT_EQ(pass(), std::vector<std::string>{"found:/dev/ttyACM0"}) << "back on the same name";
  m_lister->setPorts({corvan("/dev/ttyACM1", "DONGLE00001")});
  // Within one pass, the new name is reported found before the old one is reported gone.
  EXPECT_EQ(pass(), (std::vector<std::string>{"found:/dev/ttyACM1", "gone:/dev/ttyACM0"}))
      << "moved between two passes: the new name is found, the old one gone";
}

TEST_F(Discovery, FailedListingIsNotAnEmptyOne) {
  start(true);
  m_lister->setPorts({corvan("/dev/ttyACM0", "DONGLE00001")});
  EXPECT_EQ(pass(), std::vector<std::string>{"found:/dev/ttyACM0"});
  // A failing listing has to be told apart from an empty one: known ports stay known across it.
  m_lister->setFailing();
  EXPECT_EQ(pass(2), std::vector<std::string>{}) << "a failed listing disconnects nothing";
  EXPECT_TRUE(m_log.contains("Serial port listing failed; known links are kept."));
  m_lister->setPorts({corvan("/dev/ttyACM0", "DONGLE00001")});
  EXPECT_EQ(pass(), std::vector<std::string>{}) << "still known after the failure";
  m_lister->setPorts({});
  EXPECT_EQ(pass(), std::vector<std::string>{"gone:/dev/ttyACM0"}) << "an empty listing does";
}

TEST_F(Discovery, AccessoryAnnouncementsAreReportedEachTime) {
  start(true);
  testsupport::LoopbackDatagramSender sender;
  // Each pass that hears an accessory reports it, on loopback or from the
  // group alike.
  std::vector<json> found;
  for (const char* to : {"127.0.0.1", "239.255.77.2"}) {
    // The report's linkID and portName are the announced IPv4 address in dotted form.
    ASSERT_TRUE(sender.send(to, m_multicastPort, testsupport::announcement({192, 0, 2, 20})));
    std::vector<json> now;
    // Up to 50 passes until the datagram is read, since its arrival over loopback is not tied to
    // any one pass.
    for (int i = 0; i < 50 && now.empty(); ++i) {
      ASSERT_TRUE(m_lister->runPasses(1));
      now = reports();
    }
    ASSERT_EQ(now.size(), 1u) << to;
    found.push_back(now[0]);
  }
  for (const auto& r : found) {
    EXPECT_EQ(r.at("command"), "device_found");
    EXPECT_EQ(r.at("linkType"), "optrix");
    EXPECT_EQ(r.at("linkID"), "192.0.2.20");
    EXPECT_EQ(r.at("portName"), "192.0.2.20");
    EXPECT_EQ(r.at("linkConnectionType"), "wireless");
  }
  m_lister->setPorts({});
  // An empty port listing produces no gone report for the accessory.
  EXPECT_EQ(pass(), std::vector<std::string>{}) << "accessories are never reported gone";
}

// The addresses of found reports, in the order they came.
std::vector<std::string> foundAddresses(const std::vector<json>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.at("linkID"));
  return out;
}

TEST_F(Discovery, EveryWaitingAnnouncementIsTakenAndRepeatsAreFolded) {
  start(true);
  testsupport::LoopbackDatagramSender sender;
  // Far more than a pass used to read, all waiting at once: the pass takes
  // them all and reports each address once.
  for (int i = 0; i < 300; ++i) {
    // The same address 300 times and then one other: the pass reports each once, the repeated one
    // first.
    ASSERT_TRUE(sender.send("239.255.77.2", m_multicastPort, testsupport::announcement({192, 0, 2, 20})));
  }
  ASSERT_TRUE(sender.send("239.255.77.2", m_multicastPort, testsupport::announcement({192, 0, 2, 21})));
  ASSERT_TRUE(m_lister->runPasses(1));
  EXPECT_EQ(foundAddresses(reports()), (std::vector<std::string>{"192.0.2.20", "192.0.2.21"}));
  ASSERT_TRUE(m_lister->runPasses(1));
  EXPECT_EQ(foundAddresses(reports()), std::vector<std::string>{}) << "nothing was left behind for the next pass";
}

// A host that announces many addresses counts for a few of them in a pass;
// hosts announcing themselves are reported beside it, after its share.
TEST_F(Discovery, EachHostHasAShareOfAPass) {
  start(true);
  // Each sender is bound to its own loopback address, so the handler sees three separate hosts.
  testsupport::LoopbackDatagramSender forger("127.0.0.2");
  testsupport::LoopbackDatagramSender first("127.0.0.3");
  testsupport::LoopbackDatagramSender second("127.0.0.4");
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(forger.send("239.255.77.2", m_multicastPort,
                            testsupport::announcement({198, 51, 100, static_cast<uint8_t>(i)})));
    // The two hosts announcing themselves send in the middle of the forger's hundred datagrams,
    // yet must still be reported.
    if (i == 40) {
      ASSERT_TRUE(first.send("239.255.77.2", m_multicastPort, testsupport::announcement({127, 0, 0, 3})));
    }
    if (i == 70) {
      ASSERT_TRUE(second.send("239.255.77.2", m_multicastPort, testsupport::announcement({127, 0, 0, 4})));
    }
  }
  ASSERT_TRUE(m_lister->runPasses(1));
  const auto found = foundAddresses(reports());
  // The forger is given its default per-sender share, and each of the other two hosts one entry.
  ASSERT_EQ(found.size(), 2 + AnnouncementFold::Limits().perSender) << ::testing::PrintToString(found);
  // The forger's entries come first because it sent the most datagrams; the two single-datagram
  // hosts follow in the order they sent.
  for (size_t i = 0; i + 2 < found.size(); ++i) EXPECT_EQ(found[i].rfind("198.51.100.", 0), 0u) << found[i];
  EXPECT_EQ(found[found.size() - 2], "127.0.0.3");
  EXPECT_EQ(found.back(), "127.0.0.4");
}

// Announcements sent as fast as one host sends them: an accessory that
// announces itself meanwhile is heard within a pass or two, at the program's
// pace of passes.
TEST_F(Discovery, AnAccessoryIsHeardThroughAFlood) {
  // Passes are not stepped here but run every 250 ms, against a flood of announcements from
  // another loopback host.
  start(false, true, 250ms);
  testsupport::AnnouncementFlood flood("127.0.0.2", "239.255.77.2", m_multicastPort, 10000);
  // The accessory starts only once the flood is well under way; reports made up to then are thrown
  // away.
  ASSERT_TRUE(testsupport::eventually([&] { return flood.sent() > 20000; }, 10s)) << flood.sent();
  (void)reports();

  testsupport::LoopbackDatagramSender accessory;
  const auto start = std::chrono::steady_clock::now();
  bool heard = false;
  while (!heard && std::chrono::steady_clock::now() - start < 3s) {
    // Announces again every round of about 50 ms, until it is reported or 3 s have passed.
    ASSERT_TRUE(accessory.send("239.255.77.2", m_multicastPort, testsupport::announcement({127, 0, 0, 1})));
    for (const auto& address : foundAddresses(reports(50ms))) heard = heard || address == "127.0.0.1";
  }
  const long sent = flood.sent();
  flood.stop();
  EXPECT_TRUE(heard) << "within 3 s of announcing, during a flood of " << sent << " announcements";
}

TEST_F(Discovery, ScanControl) {
  start(false);
  m_lister->setPorts({corvan("/dev/ttyACM0", "DONGLE00001")});
  // Waits for one pass so the port is known before scanning is stopped.
  ASSERT_TRUE(m_lister->waitForPasses(1));

  EXPECT_EQ(control(DeviceConnectionHandler::kScanEndpoint), R"({"result":"ok"})");
  // A scan request while already scanning is still answered ok, and only logged.
  EXPECT_TRUE(m_log.contains("The scanning has been already continuing.")) << "scan while scanning";

  EXPECT_EQ(control(DeviceConnectionHandler::kScanStopEndpoint), R"({"result":"ok"})");
  EXPECT_TRUE(m_log.waitFor("Scanning has been stopped.", 2s));
  EXPECT_FALSE(m_discovery->isScanning());
  EXPECT_EQ(control(DeviceConnectionHandler::kScanStopEndpoint), R"({"result":"ok"})") << "stop while stopped";
  int stopLines = 0;
  for (const auto& t : m_log.texts()) stopLines += t == "Scanning has been stopped." ? 1 : 0;
  // The second stop request, made while already stopped, logs the stop line again.
  EXPECT_EQ(stopLines, 2) << "logged again";

  // While stopped the port vanishes; resuming reports it gone.
  (void)reports();
  m_lister->setPorts({});
  EXPECT_EQ(control(DeviceConnectionHandler::kScanEndpoint), R"({"result":"ok"})");
  EXPECT_TRUE(m_discovery->isScanning());
  // Waits for two passes after resuming before reading what they reported.
  ASSERT_TRUE(m_lister->waitForPasses(2));
  EXPECT_EQ(summary(reports()), std::vector<std::string>{"gone:/dev/ttyACM0"});
}

TEST_F(Discovery, AutoScanOffScansOnlyAfterScan) {
  start(false, false);
  m_lister->setPorts({corvan("/dev/ttyACM0", "DONGLE00001")});
  // A round trip on the control endpoint: discovery is up.
  EXPECT_EQ(control(DeviceConnectionHandler::kScanStopEndpoint), R"({"result":"ok"})");
  EXPECT_FALSE(m_discovery->isScanning());
  // calls() counts listings; zero shows that no pass ran before the scan request.
  EXPECT_EQ(m_lister->calls(), 0) << "nothing listed with autoScan off";
  EXPECT_EQ(reports(), std::vector<json>{});
  EXPECT_EQ(control(DeviceConnectionHandler::kScanEndpoint), R"({"result":"ok"})");
  ASSERT_TRUE(m_lister->waitForPasses(2));
  EXPECT_EQ(summary(reports()), std::vector<std::string>{"found:/dev/ttyACM0"});
}

}  // namespace
