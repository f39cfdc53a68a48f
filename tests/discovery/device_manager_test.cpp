// The link registry with discovery on a scripted port list and dongles
// emulated on pseudo-terminals.

#include "discovery/device_manager.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include "tests/discovery/registry_rig.hpp"
#include "tests/support/dfu_stub_tool.hpp"
#include "tests/support/log_capture.hpp"

namespace registrytest {
namespace {

using testsupport::DongleEmulator;
using testsupport::ScriptedPortLister;

class RegistryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    m_registry.reset();
    m_lister->runFree();
  }
  void start(DeviceManagerOptions options = {}) {
    m_registry = std::make_unique<Registry>(m_lister, m_opener, std::move(options));
  }
  // Reports as discovery sends them, pushed to the registry's discovery
  // endpoint in this order.
  void report(const std::vector<json>& messages) {
    zmq::socket_t push(*MessageQueueController::getInstance().getSocketContext(), zmq::socket_type::push);
    push.set(zmq::sockopt::linger, 1000);
    push.connect(DeviceManager::kDiscoveryEndpoint);
    for (const auto& message : messages) push.send(zmq::buffer(message.dump()), zmq::send_flags::none);
  }
  void report(const json& message) { report(std::vector<json>{message}); }
  // Reports, then waits until the registry has handled them: a report it
  // does not know follows them and is logged once they are handled.
  void reportAndWait(std::vector<json> messages) {
    static int marks = 0;
    const std::string mark = "mark-" + std::to_string(++marks);
    messages.push_back({{"command", mark}});
    report(messages);
    ASSERT_TRUE(m_log.waitFor("Unknown discovery report \"" + mark + "\".", 5s));
  }
  static json foundMessage(const std::string& type, const std::string& id, const std::string& port) {
    Link link;
    link.linkID = id;
    link.portName = port;
    link.initialFoundEpoch = "1700000000000000000";
    json j;
    Link::to_json(j, link);
    j["linkType"] = type;
    if (type == "optrix") j["linkConnectionType"] = "wireless";
    j["command"] = "device_found";
    return j;
  }
  // Waits until the registry has read everything pushed so far: a request
  // on the client endpoint is served after the reports before it.
  void settle() { ASSERT_NE(device(R"({"command":"linkDeviceFirmwareUpdateStatus"})"), "<no reply>"); }

  testsupport::LogCapture m_log;
  ConfigurationController m_configuration{"/nonexistent-config-folder/"};
  std::shared_ptr<ScriptedPortLister> m_lister = std::make_shared<ScriptedPortLister>();
  PortOpener m_opener;
  std::unique_ptr<Registry> m_registry;
};

TEST_F(RegistryTest, EmptyRegistry) {
  start();
  EXPECT_EQ(device(R"({"command":"linkStatus"})"), R"({"data":[],"result":"ok"})");
  EXPECT_EQ(device(R"({"command":"linkDeviceFirmwareUpdateStatus"})"), R"({"result":"ok","status":"none"})");
  EXPECT_TRUE(testsupport::waitForEndpointState(DeviceManager::kEndpoint, true, 2s));
  EXPECT_TRUE(MessageQueueController::getInstance().isRequestEndpoint(DeviceManager::kEndpoint));
  EXPECT_FALSE(MessageQueueController::getInstance().getSocketStatus(DeviceManager::kDiscoveryEndpoint))
      << "the discovery endpoint is never announced";
}

TEST_F(RegistryTest, UnknownCommandAndBadRequests) {
  start();
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"a command outside the table", R"({"command":"scan"})", DeviceManager::kNotFoundReply},
      {"not JSON", "not json at all", DeviceManager::kErrorReply},
      {"no command", R"({"linkID":"x"})", DeviceManager::kErrorReply},
      {"command not a text", R"({"command":7})", DeviceManager::kErrorReply},
      {"found from a client", foundMessage("corvan", "DONGLE00001", "/dev/null").dump(), DeviceManager::kNotFoundReply},
      {"gone from a client", R"({"command":"device_disconnected","linkID":"DONGLE00001"})",
       DeviceManager::kNotFoundReply},
  };
  for (const auto& c : cases) EXPECT_EQ(device(c.request), c.reply) << c.name;
  EXPECT_EQ(device(R"({"command":"linkStatus"})"), R"({"data":[],"result":"ok"})") << "still answering, nothing added";
  EXPECT_EQ(m_opener.totalAttempts(), 0) << "no port opened for a client";
  EXPECT_TRUE(m_log.contains("\"device_found\" is taken from discovery only."));
}

TEST_F(RegistryTest, FoundReportsAreChecked) {
  start();
  DongleEmulator emu;
  char regularFile[] = "/tmp/registry_not_a_tty_XXXXXX";
  const int fd = mkstemp(regularFile);
  ASSERT_GE(fd, 0);
  close(fd);
  struct Case {
    const char* name;
    json message;
  };
  const std::vector<Case> cases = {
      {"id with a slash", foundMessage("corvan", "DONGLE/detect", emu.portName())},
      {"id with a space", foundMessage("corvan", "DONGLE 00001", emu.portName())},
      {"empty id", foundMessage("corvan", "", emu.portName())},
      {"port is a regular file", foundMessage("corvan", "DONGLE00001", regularFile)},
      {"port does not exist", foundMessage("corvan", "DONGLE00002", "/dev/belvantor-none")},
      {"relative port name", foundMessage("corvan", "DONGLE00003", "ttyACM0")},
      {"accessory address not IPv4", foundMessage("optrix", "/dev/ttyS0", "/dev/ttyS0")},
      {"accessory host name", foundMessage("optrix", "camera.local", "camera.local")},
  };
  for (const auto& c : cases) report(c.message);
  settle();
  EXPECT_EQ(device(R"({"command":"linkStatus"})"), R"({"data":[],"result":"ok"})");
  EXPECT_EQ(m_opener.totalAttempts(), 0);

  // A REQ client that reaches the discovery endpoint is not discovery.
  zmq::socket_t req(*MessageQueueController::getInstance().getSocketContext(), zmq::socket_type::req);
  req.set(zmq::sockopt::linger, 0);
  req.connect(DeviceManager::kDiscoveryEndpoint);
  req.send(zmq::buffer(foundMessage("corvan", "DONGLE00004", emu.portName()).dump()), zmq::send_flags::none);
  EXPECT_TRUE(m_log.waitFor("A report that did not come from discovery was dropped.", 5s));
  settle();
  EXPECT_EQ(device(R"({"command":"linkStatus"})"), R"({"data":[],"result":"ok"})");
  EXPECT_EQ(m_opener.totalAttempts(), 0);
  unlink(regularFile);
}

TEST_F(RegistryTest, FoundListedGoneAndBackOnANewPort) {
  start();
  auto first = std::make_unique<DongleEmulator>();
  DongleEmulator second;  // made now, so its terminal gets another name
  const std::string id = testsupport::uniqueName("DONGLE");
  const std::string linkEndpoint = "inproc://v1/link/" + id;
  const std::string bundleEndpoint = "inproc://v1/bundle/" + id;

  m_lister->setPorts({dongle(first->portName(), id)});
  ASSERT_TRUE(eventually([&] { return listedValid(id); })) << "listed once the version check is done";
  EXPECT_TRUE(m_log.contains("Found device: " + id));
  const json listed = entryOf(id);
  EXPECT_EQ(listed.at("portName"), first->portName());
  EXPECT_FALSE(listed.contains("portInfo")) << "user form";
  EXPECT_FALSE(listed.contains("isFirmwareCorrupted")) << "user form";
  EXPECT_TRUE(testsupport::waitForEndpointState(linkEndpoint, true, 2s));
  EXPECT_TRUE(testsupport::waitForEndpointState(bundleEndpoint, true, 2s));
  EXPECT_EQ(m_registry->manager().liveHandlers(), 1u);

  // Unplugged.
  m_lister->setPorts({});
  first->vanishNow();
  ASSERT_TRUE(eventually([&] { return listedInvalid(id); }));
  const json gone = entryOf(id);
  EXPECT_EQ(gone.size(), 11u) << gone.dump();
  EXPECT_TRUE(testsupport::waitForEndpointState(linkEndpoint, false, 2s));
  EXPECT_TRUE(testsupport::waitForEndpointState(bundleEndpoint, false, 2s));
  EXPECT_TRUE(eventually([&] { return m_registry->manager().liveHandlers() == 0; })) << "handler threads ended";

  // Plugged in again under another name.
  ASSERT_NE(second.portName(), first->portName());
  m_lister->setPorts({dongle(second.portName(), id)});
  ASSERT_TRUE(eventually([&] { return listedValid(id); }));
  EXPECT_TRUE(m_log.contains("Device replugged: " + id));
  EXPECT_EQ(entryOf(id).at("portName"), second.portName()) << "served on the new port";
  second.clearReceived();
  EXPECT_EQ(testsupport::busRequest(linkEndpoint, R"({"command":"checkLinkVersionUpdate"})", 5s).value_or(""), "true");
  EXPECT_TRUE(second.waitFor({0x1C}, 1, 2s)) << "the version request reached the new port";
  EXPECT_EQ(m_registry->manager().liveHandlers(), 1u);
}

TEST_F(RegistryTest, MovedToANewPortBetweenTwoPasses) {
  start();
  DongleEmulator first;
  DongleEmulator second;
  const std::string id = testsupport::uniqueName("DONGLE");
  m_lister->setPorts({dongle(first.portName(), id)});
  ASSERT_TRUE(eventually([&] { return listedValid(id); }));
  // One pass sees the new name (found) and misses the old one (gone).
  m_lister->setPorts({dongle(second.portName(), id)});
  ASSERT_TRUE(eventually([&] {
    const json e = entryOf(id);
    return !e.is_null() && e.at("isValid") == true && e.at("portName") == second.portName();
  }));
  EXPECT_TRUE(m_log.waitFor("Link " + id + " has left " + first.portName() + ".", 2s))
      << "the old port's gone report does not end the link";
  ASSERT_TRUE(m_lister->waitForPasses(3));
  settle();
  EXPECT_TRUE(listedValid(id));
  EXPECT_TRUE(eventually([&] { return m_registry->manager().liveHandlers() == 1u; }));
}

TEST_F(RegistryTest, OpenFailureIsInvalidAndRetried) {
  start();
  DongleEmulator emu;
  const std::string id = testsupport::uniqueName("DONGLE");
  m_opener.setFailing(emu.portName(), true);
  m_lister->setPorts({dongle(emu.portName(), id)});
  ASSERT_TRUE(eventually([&] { return listedInvalid(id); })) << "a link without a handler is not valid";
  EXPECT_TRUE(m_log.contains("Serial Port could not open."));
  ASSERT_TRUE(eventually([&] { return m_opener.attempts(emu.portName()) >= 3; })) << "retried while listed";
  m_opener.setFailing(emu.portName(), false);
  ASSERT_TRUE(eventually([&] { return listedValid(id); })) << "served once the port opens";
  EXPECT_TRUE(m_log.contains("Link id: " + id + " is served again."));

  // Gone while failing: no more attempts after the gone report.
  m_opener.setFailing(emu.portName(), true);
  m_lister->setPorts({});
  ASSERT_TRUE(eventually([&] { return listedInvalid(id); }));
  const int attempts = m_opener.attempts(emu.portName());
  ASSERT_TRUE(m_lister->waitForPasses(3));
  settle();
  EXPECT_EQ(m_opener.attempts(emu.portName()), attempts);
}

TEST_F(RegistryTest, ReplugWithHandlerOnTheSamePortChangesNothing) {
  start();
  DongleEmulator emu;
  const std::string id = testsupport::uniqueName("DONGLE");
  m_lister->setPorts({dongle(emu.portName(), id)});
  ASSERT_TRUE(eventually([&] { return listedValid(id); }));
  json again = foundMessage("corvan", id, emu.portName());
  report(again);
  ASSERT_TRUE(m_log.waitFor("Device replugged: " + id, 2s));
  settle();
  EXPECT_EQ(m_opener.attempts(emu.portName()), 1) << "the handler in place is kept";
  EXPECT_TRUE(listedValid(id));
}

// An accessory controller double whose probes wait until released, cancelled
// or not: their addresses never answer.
class HeldSink : public AccessorySink {
 public:
  bool holdsAccessory(const std::string& address) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held.count(address) > 0;
  }
  void addDevice(const Link& link, AccessoryProbe& probe) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_calls;
    ++m_inFlight;
    m_maxInFlight = std::max(m_maxInFlight, m_inFlight);
    m_probes.insert(&probe);
    ++m_probed[link.linkID];
    m_order += link.linkID + (probe.cancelled().raised() ? "(c) " : " ");
    m_changed.notify_all();
    m_changed.wait_for(lock, 10s, [this] { return m_released; });
    m_probes.erase(&probe);
    if (probe.cancelled().raised()) ++m_cancelled;
    m_held.insert(link.linkID);
    --m_inFlight;
    m_changed.notify_all();
  }
  void release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }
  bool waitForCalls(int n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, 5s, [&] { return m_calls >= n; });
  }
  bool waitIdle() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, 5s, [&] { return m_inFlight == 0; });
  }
  int calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  int maxInFlight() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_maxInFlight;
  }
  int cancelled() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cancelled;
  }
  std::string order() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_order;
  }
  int probes(const std::string& address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_probed.find(address);
    return it == m_probed.end() ? 0 : it->second;
  }
  // Probes in flight whose cancel has been raised.
  int cancelledSoFar() {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const auto* probe : m_probes) n += probe->cancelled().raised() ? 1 : 0;
    return n;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::set<std::string> m_held;
  std::set<const AccessoryProbe*> m_probes;  // in flight
  std::map<std::string, int> m_probed;
  std::string m_order;
  bool m_released = false;
  int m_calls = 0;
  int m_inFlight = 0;
  int m_maxInFlight = 0;
  int m_cancelled = 0;
};

TEST_F(RegistryTest, AccessoryProbesAreBounded) {
  auto sink = std::make_shared<HeldSink>();
  DeviceManagerOptions options;
  options.accessorySink = sink;
  options.maxAccessoryProbes = 3;
  start(options);

  for (int i = 0; i < 40; ++i) report(foundMessage("optrix", "192.0.2.20", "192.0.2.20"));
  ASSERT_TRUE(sink->waitForCalls(1));
  settle();
  EXPECT_EQ(sink->calls(), 1) << "one probe per address in flight";

  std::vector<json> newer;
  for (int i = 1; i <= 10; ++i) {
    const std::string address = "192.0.2." + std::to_string(100 + i);
    newer.push_back(foundMessage("optrix", address, address));
  }
  reportAndWait(newer);
  ASSERT_TRUE(sink->waitForCalls(3));
  EXPECT_EQ(sink->calls(), 3) << "a small cap overall";
  EXPECT_EQ(sink->maxInFlight(), 3);

  // Silent probes give their places to newer announcements once their
  // grace is over: at least one of the held ones was cancelled for the
  // announcements still waiting, and those (at most the three newest) are
  // probed once the places are free; the rest wait for their next
  // announcement.
  ASSERT_TRUE(eventually([&] { return sink->cancelledSoFar() > 0; }));
  sink->release();
  ASSERT_TRUE(eventually([&] { return sink->probes("192.0.2.110") == 1; })) << "the newest first; " << sink->order();
  ASSERT_TRUE(sink->waitIdle());
  EXPECT_GE(sink->cancelled(), 1);
  reportAndWait(std::vector<json>(20, foundMessage("optrix", "192.0.2.20", "192.0.2.20")));
  ASSERT_TRUE(sink->waitIdle());
  EXPECT_EQ(sink->probes("192.0.2.20"), 1) << "no probe for an accessory already held";
  EXPECT_LE(sink->calls(), 6) << "the three held ones and at most the three newest waiting; " << sink->order();
  EXPECT_EQ(sink->maxInFlight(), 3);
  EXPECT_EQ(device(R"({"command":"linkStatus"})"), R"({"data":[],"result":"ok"})") << "accessories are not listed";
}

// An accessory controller double: a probe of an answering address takes the
// accessory at once; a probe of any other address never hears anything and
// ends when it is cancelled or its status read (300 ms here) is over.
class SilentAddressesSink : public AccessorySink {
 public:
  explicit SilentAddressesSink(std::set<std::string> answering) : m_answering(std::move(answering)) {}
  bool holdsAccessory(const std::string& address) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held.count(address) > 0;
  }
  void addDevice(const Link& link, AccessoryProbe& probe) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_probed.push_back(link.linkID);
      ++m_inFlight;
      m_maxInFlight = std::max(m_maxInFlight, m_inFlight);
      if (m_answering.count(link.linkID) > 0) {
        probe.markAnswered();
        m_held.insert(link.linkID);
        --m_inFlight;
        return;
      }
    }
    pollfd cancelled{probe.cancelled().fd(), POLLIN, 0};
    ::poll(&cancelled, 1, 300);
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_inFlight;
  }
  std::vector<std::string> probed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_probed;
  }
  int maxInFlight() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_maxInFlight;
  }

 private:
  const std::set<std::string> m_answering;
  std::mutex m_mutex;
  std::set<std::string> m_held;
  std::vector<std::string> m_probed;
  int m_inFlight = 0;
  int m_maxInFlight = 0;
};

// A registry whose accessory probes go to a SilentAddressesSink, where only
// `accessory` answers; `places` probes at once.
class AccessoryFloodTest : public RegistryTest {
 protected:
  void startWith(const std::string& accessoryAddress, size_t places) {
    accessory = accessoryAddress;
    sink = std::make_shared<SilentAddressesSink>(std::set<std::string>{accessory});
    DeviceManagerOptions options;
    options.accessorySink = sink;
    options.maxAccessoryProbes = places;
    start(options);
  }
  static json announcement(const std::string& address) { return foundMessage("optrix", address, address); }
  bool probedAccessory() const {
    const auto probed = sink->probed();
    return std::find(probed.begin(), probed.end(), accessory) != probed.end();
  }

  std::string accessory;
  std::shared_ptr<SilentAddressesSink> sink;
};

// A flood of forged announcements (silent addresses), ten at a time as
// discovery reports a pass, amid which a real accessory announces itself
// once: the announcements wait in a queue of a few places where the newest
// win, so once the flood has passed the accessory's next announcement is
// probed, and of the flood no more than the queue held.
TEST_F(AccessoryFloodTest, NewestAnnouncementsWinThePlacesOfSilentProbes) {
  startWith("192.0.2.20", 3);
  int forged = 0;
  const auto pass = [&](int number) {
    std::vector<json> reports;
    for (int i = 0; i < 10; ++i, ++forged) {
      reports.push_back(announcement("198.51." + std::to_string(100 + forged / 250) + "." + std::to_string(1 + forged % 250)));
      if (i == 0 && number == 20) reports.push_back(announcement(accessory));
    }
    reportAndWait(reports);
    std::this_thread::sleep_for(25ms);
  };
  for (int i = 0; i < 40; ++i) pass(i);
  const size_t duringFlood = sink->probed().size();

  // After the flood the accessory goes on announcing itself, ten times a
  // second for a second and a half.
  for (int i = 0; i < 15; ++i) {
    report(announcement(accessory));
    std::this_thread::sleep_for(100ms);
  }
  settle();
  EXPECT_TRUE(probedAccessory()) << sink->probed().size() << " probes, " << duringFlood << " during the flood";

  // After the flood, the flood's probes are at most those waiting for a
  // place when it ended (three) and those started already whose probe had
  // not come in yet (three places).
  const auto probed = sink->probed();
  size_t forgedAfter = 0;
  for (size_t i = duringFlood; i < probed.size(); ++i) forgedAfter += probed[i] == accessory ? 0 : 1;
  EXPECT_LE(forgedAfter, 3u + 3u) << "the flood's backlog is probed after it: " << probed.size() << " probes, "
                                  << duringFlood << " during the flood";
  EXPECT_LE(sink->maxInFlight(), 3);
}

// An accessory announced in the same pass as a forged address, just before
// it, pass after pass: with the places turning over one at a time, a place
// that always went to the newest announcement would never go to the
// accessory while the flood lasts.
TEST_F(AccessoryFloodTest, AnAccessoryHeardJustBeforeAForgedAddressStillGetsAPlace) {
  startWith("192.0.2.21", 2);
  int forged = 0;
  const auto forgedAddress = [&] { return "198.51.100." + std::to_string(1 + forged++ % 250); };
  // Two silent probes, started apart, so their places free apart.
  reportAndWait({announcement(forgedAddress())});
  std::this_thread::sleep_for(100ms);
  reportAndWait({announcement(forgedAddress())});

  const auto deadline = std::chrono::steady_clock::now() + 4s;
  bool probed = false;
  while (!probed && std::chrono::steady_clock::now() < deadline) {
    reportAndWait({announcement(accessory), announcement(forgedAddress())});
    std::this_thread::sleep_for(30ms);
    probed = probedAccessory();
  }
  EXPECT_TRUE(probed) << "not probed during a flood of " << forged << " forged addresses, " << sink->probed().size()
                      << " probes";
  EXPECT_LE(sink->maxInFlight(), 2);
}

// Floods reported pass after pass, the accessory first in each pass, where
// the forged announcements after it would push it out of a queue of the
// newest: the queue prefers an address that keeps announcing to one heard
// once, and puts an address whose probe stayed silent behind the others for
// a while, so each forged address costs one probe and the accessory gets a
// place once the flood's addresses have had theirs.
TEST_F(AccessoryFloodTest, ForgedAddressesCostOneProbeEachAndTheAccessoryGetsAPlace) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(int pass)> forged;
  };
  const auto address = [](int n) { return "198.51." + std::to_string(100 + n / 250) + "." + std::to_string(1 + n % 250); };
  const std::vector<Case> cases = {
      {"the same thirty silent addresses every pass",
       [&](int) {
         std::vector<std::string> out;
         for (int i = 0; i < 30; ++i) out.push_back(address(i));
         return out;
       }},
      {"five new silent addresses every pass",
       [&](int pass) {
         std::vector<std::string> out;
         for (int i = 0; i < 5; ++i) out.push_back(address(1000 + 5 * pass + i));
         return out;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startWith("192.0.2.22", 3);
    int passes = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!probedAccessory() && std::chrono::steady_clock::now() < deadline) {
      std::vector<json> reports = {announcement(accessory)};
      for (const auto& forged : c.forged(passes)) reports.push_back(announcement(forged));
      reportAndWait(reports);
      ++passes;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(probedAccessory()) << "after " << passes << " passes, " << sink->probed().size() << " probes";
    // Before the accessory's probe: one probe of each forged address, and
    // at most a place's worth more (a silent address may take a place that
    // nobody else wants).
    const auto probed = sink->probed();
    const auto first = std::find(probed.begin(), probed.end(), accessory);
    const std::set<std::string> forged(probed.begin(), first);
    EXPECT_LE(static_cast<std::size_t>(first - probed.begin()), forged.size() + 3)
        << "forged addresses probed again and again: " << (first - probed.begin()) << " probes of " << forged.size();
    EXPECT_LE(sink->maxInFlight(), 3);
    m_registry.reset();
  }
}

TEST_F(RegistryTest, AccessoriesAreLoggedOnceAndDroppedWithoutAController) {
  start();
  for (int i = 0; i < 5; ++i) report(foundMessage("optrix", "192.0.2.30", "192.0.2.30"));
  const std::string line = "Camera accessory 192.0.2.30 found; dropped: camera accessories are not supported yet.";
  ASSERT_TRUE(m_log.waitFor(line, 5s));
  settle();
  int count = 0;
  for (const auto& t : m_log.texts()) count += t == line ? 1 : 0;
  EXPECT_EQ(count, 1);
}

TEST_F(RegistryTest, DeviceFirmwareUpdateCommands) {
  testsupport::DfuStubTool tool;
  tool.holdUntilReleased();
  DeviceManagerOptions options;
  options.dfuToolPath = tool.path();
  start(options);
  const std::string status = R"({"command":"linkDeviceFirmwareUpdateStatus"})";
  const std::string startRun = R"({"command":"startLinkDeviceFirmwareUpdate"})";
  EXPECT_EQ(device(status), R"({"result":"ok","status":"none"})");
  EXPECT_EQ(device(startRun), R"({"result":"ok"})");
  EXPECT_EQ(device(status), R"({"result":"ok","status":"running"})");
  EXPECT_EQ(device(startRun), R"({"result":"ok","status":"running"})") << "no second run while one runs";
  ASSERT_TRUE(tool.release(80));
  ASSERT_TRUE(eventually([&] { return device(status) != R"({"result":"ok","status":"running"})"; }));
  EXPECT_EQ(device(status), R"({"result":"ok","status":"multipleDFUDevice"})");
  EXPECT_EQ(device(startRun), R"({"result":"ok"})") << "a new run after the end";
  ASSERT_TRUE(tool.release(0));
  ASSERT_TRUE(eventually([&] { return device(status) == R"({"result":"ok","status":"finished"})"; }));
}

}  // namespace
}  // namespace registrytest
