// The hand-over from the link registry: an accessory that discovery reports
// reaches the accessory controller, which lists it; one that changes its
// identity is found again under the new one, and a flood of forged
// announcements, paced, as fast as a host sends them or from hundreds of
// hosts, does not hide a real accessory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <random>
#include <set>

#include "tests/discovery/loopback_datagram.hpp"
#include "tests/discovery/registry_rig.hpp"
#include "tests/support/camera_emulator.hpp"
#include "tests/support/process_status.hpp"
#include "vision/optrix_accessory_sink.hpp"

namespace {

using namespace std::chrono_literals;
using registrytest::json;

// A "device_found" report for an accessory, as discovery sends it.
void foundReport(const std::string& address) {
  Link link;
  link.linkID = address;
  link.portName = address;
  link.initialFoundEpoch = "1700000000000000000";
  json j;
  Link::to_json(j, link);
  j["linkType"] = "optrix";
  j["linkConnectionType"] = "wireless";
  j["command"] = "device_found";
  zmq::socket_t push(*MessageQueueController::getInstance().getSocketContext(), zmq::socket_type::push);
  push.set(zmq::sockopt::linger, 1000);
  push.connect(DeviceManager::kDiscoveryEndpoint);
  push.send(zmq::buffer(j.dump()), zmq::send_flags::none);
}

TEST(OptrixRegistry, FoundAccessoriesAreHandedToTheController) {
  ConfigurationController configuration{"/nonexistent-config-folder/"};
  testsupport::CameraEmulator emulator;
  testsupport::CameraStatus status;
  status.hdmiState = 2;
  emulator.startStatus(status, 20ms);
  int keys[2];
  ASSERT_EQ(pipe(keys), 0);
  StdinWatcher watcher(keys[0]);

  Configuration::HttpServerConfiguration seen;
  std::shared_ptr<OptrixAccessorySink> sink;
  DeviceManagerOptions options;
  options.makeAccessorySink = [&](const Configuration::HttpServerConfiguration& http) {
    seen = http;
    OptrixControllerOptions o;
    o.keys = &watcher;
    o.workerThreads = 1;
    o.statusReadTimeout = 5s;
    o.handler.ports = {emulator.statusPort(), emulator.videoPort(), emulator.qualityPort()};
    // The registry's record names the port; the test listens on a free one.
    sink = std::make_shared<OptrixAccessorySink>(std::make_shared<OptrixController>("127.0.0.1", "0", o));
    return sink;
  };
  auto lister = std::make_shared<testsupport::ScriptedPortLister>();
  registrytest::PortOpener opener;
  {
    registrytest::Registry registry(lister, opener, options);
    ASSERT_TRUE(sink);
    EXPECT_EQ(seen.vision_port, "32225");

    // Discovery's reports, one per pass: one accessory, listed and valid.
    for (int i = 0; i < 3; ++i) foundReport("127.0.0.1");
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          const auto reply = testsupport::busRequest(OptrixController::kEndpoint, R"({"command":"visionStatus"})");
          if (!reply) return false;
          const json list = json::parse(*reply);
          return list["data"].size() == 1 && list["data"][0]["isValid"] == true &&
                 list["data"][0]["linkID"] == "001a2b3c4d5e";
        },
        10s));
    EXPECT_TRUE(sink->holdsAccessory("127.0.0.1"));
    EXPECT_EQ(registrytest::device(R"({"command":"linkStatus"})"), R"({"data":[],"result":"ok"})")
        << "accessories are not the registry's links";
  }
  sink.reset();
  close(keys[0]);
  close(keys[1]);
}

// The registry's hand-over to the controller, watched: the addresses the
// registry asked about (the address of every report it took is one), and
// the probes in flight.
class WatchedSink : public AccessorySink {
 public:
  explicit WatchedSink(std::shared_ptr<AccessorySink> inner) : m_inner(std::move(inner)) {}
  bool holdsAccessory(const std::string& address) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_asked.size() < kRemembered) m_asked.insert(address);
    }
    return m_inner->holdsAccessory(address);
  }
  void addDevice(const Link& link, AccessoryProbe& probe) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_probing.insert(link.linkID);
    }
    m_inner->addDevice(link, probe);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_probing.erase(m_probing.find(link.linkID));
  }
  // Distinct addresses asked about that start with `prefix`.
  std::size_t asked(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<std::size_t>(std::count_if(m_asked.begin(), m_asked.end(), [&](const std::string& a) {
      return a.rfind(prefix, 0) == 0;
    }));
  }
  // Probes in flight of addresses that start with `prefix`.
  std::size_t probing(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<std::size_t>(std::count_if(m_probing.begin(), m_probing.end(), [&](const std::string& a) {
      return a.rfind(prefix, 0) == 0;
    }));
  }

 private:
  static constexpr std::size_t kRemembered = 100000;
  std::shared_ptr<AccessorySink> m_inner;
  std::mutex m_mutex;
  std::set<std::string> m_asked;
  std::multiset<std::string> m_probing;
};

// The registry, discovery listening on loopback, and the accessory
// controller behind them, its accessory ports those of `emulator`.
class AccessoryRoad {
 public:
  // `passes`: the pace of discovery's passes (none: quick ones).
  AccessoryRoad(testsupport::CameraEmulator& emulator, const std::function<void(OptrixControllerOptions&)>& adjust,
                std::optional<std::chrono::milliseconds> passes = std::nullopt) {
    if (pipe(m_keys) != 0) throw std::runtime_error("pipe");
    m_watcher = std::make_unique<StdinWatcher>(m_keys[0]);
    DeviceManagerOptions options;
    options.discovery.scanInterval = passes;
    options.makeAccessorySink = [&, this](const Configuration::HttpServerConfiguration&) {
      OptrixControllerOptions o;
      o.keys = m_watcher.get();
      o.workerThreads = 1;
      o.handler.ports = {emulator.statusPort(), emulator.videoPort(), emulator.qualityPort()};
      adjust(o);
      m_sink = std::make_shared<OptrixAccessorySink>(std::make_shared<OptrixController>("127.0.0.1", "0", o));
      m_watched = std::make_shared<WatchedSink>(m_sink);
      return m_watched;
    };
    m_registry = std::make_unique<registrytest::Registry>(m_lister, m_opener, options);
  }
  ~AccessoryRoad() {
    m_registry.reset();
    m_watched.reset();
    m_sink.reset();
    m_watcher.reset();
    close(m_keys[0]);
    close(m_keys[1]);
  }

  // The accessory list's entries by id: true for a valid one.
  std::map<std::string, bool> listed() {
    const auto reply = testsupport::busRequest(OptrixController::kEndpoint, R"({"command":"visionStatus"})");
    std::map<std::string, bool> out;
    if (!reply) return out;
    const json list = json::parse(*reply);
    for (const auto& e : list.at("data")) out[e.at("linkID")] = e.at("isValid");
    return out;
  }
  // An announcement of `address` to discovery, from this process's
  // loopback address, or from the address itself, as an accessory sends it.
  void announce(const std::array<uint8_t, 4>& address) {
    m_sender.send(registrytest::Registry::kMulticastGroup, m_registry->multicastPort(),
                  testsupport::announcement({address.begin(), address.end()}));
  }
  void announceItself(const std::array<uint8_t, 4>& address) {
    const std::string source = std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
                               std::to_string(address[2]) + "." + std::to_string(address[3]);
    auto& sender = m_ownSenders[source];
    if (!sender) sender = std::make_unique<testsupport::LoopbackDatagramSender>(source);
    sender->send(registrytest::Registry::kMulticastGroup, m_registry->multicastPort(),
                 testsupport::announcement({address.begin(), address.end()}));
  }
  OptrixAccessorySink& sink() { return *m_sink; }
  WatchedSink& watched() { return *m_watched; }
  int multicastPort() const { return m_registry->multicastPort(); }

 private:
  int m_keys[2] = {-1, -1};
  std::unique_ptr<StdinWatcher> m_watcher;
  std::shared_ptr<OptrixAccessorySink> m_sink;
  std::shared_ptr<WatchedSink> m_watched;
  std::shared_ptr<testsupport::ScriptedPortLister> m_lister = std::make_shared<testsupport::ScriptedPortLister>();
  registrytest::PortOpener m_opener;
  testsupport::LoopbackDatagramSender m_sender;
  std::map<std::string, std::unique_ptr<testsupport::LoopbackDatagramSender>> m_ownSenders;
  std::unique_ptr<registrytest::Registry> m_registry;
};

int threadCount() { return static_cast<int>(testsupport::processStatus("Threads:")); }

// An accessory that takes another identity at the same address is lost
// under the old one, whose records it no longer sends, and found again
// under the new one.
TEST(OptrixRegistry, AChangedAccessoryIsFoundUnderItsNewIdentity) {
  ConfigurationController configuration{"/nonexistent-config-folder/"};
  testsupport::CameraEmulator emulator;
  testsupport::CameraStatus status;
  status.hdmiState = 2;
  emulator.startStatus(status, 10ms);
  // Status waits of 100 ms: many records of the new identity come in each.
  AccessoryRoad road(emulator, [](OptrixControllerOptions& o) {
    o.statusReadTimeout = 5s;
    o.handler.statusTimeout = 100ms;
  });
  // It announces itself all along, as an accessory does.
  const auto announcedAndListed = [&](const std::map<std::string, bool>& expected) {
    return testsupport::eventuallyBy(
        std::chrono::steady_clock::now() + 10s,
        [&] {
          road.announce({127, 0, 0, 1});
          return road.listed() == expected;
        },
        50ms);
  };
  ASSERT_TRUE(announcedAndListed({{"001a2b3c4d5e", true}}));

  testsupport::CameraStatus changed = status;
  changed.identity = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x77};
  emulator.setStatus(changed);
  EXPECT_TRUE(announcedAndListed({{"001a2b3c4d5e", false}, {"001a2b3c4d77", true}})) << road.listed().size();
  EXPECT_TRUE(testsupport::waitForEndpointState(OptrixHandler::commandEndpoint("001a2b3c4d77"), true, 5s));
  EXPECT_TRUE(testsupport::waitForEndpointState(OptrixHandler::commandEndpoint("001a2b3c4d5e"), false, 5s));
}

// A flood's test: the configuration service, an accessory publishing its
// status at 127.0.0.1 and the road to it. A probe of a silent address waits
// the whole status read unless it is cancelled: longer than the test waits
// for the real accessory. Counts the threads the flood costs.
class FloodRig {
 public:
  explicit FloodRig(std::optional<std::chrono::milliseconds> passes = std::nullopt)
      : road(emulator, [](OptrixControllerOptions& o) { o.statusReadTimeout = 20s; }, passes) {
    testsupport::CameraStatus status;
    status.hdmiState = 2;
    emulator.startStatus(status, 20ms);
    threadsBefore = mostThreads = threadCount();
  }
  void noteThreads() { mostThreads = std::max(mostThreads, threadCount()); }
  bool accessoryListed() {
    noteThreads();
    const auto list = road.listed();
    return list.count("001a2b3c4d5e") > 0 && list.at("001a2b3c4d5e");
  }
  // The probes' places and the accessory's handler.
  void expectBoundedThreads() const {
    EXPECT_LE(mostThreads - threadsBefore, 2 * kProbePlaces + 8) << mostThreads << " threads, " << threadsBefore
                                                                 << " before";
  }
  // Until every probe place is taken by an address starting with `prefix`,
  // at most `limit`: then discovery has read the flood and the registry
  // probes it.
  bool placesTakenBy(const std::string& prefix, std::chrono::milliseconds limit) {
    return testsupport::eventually([&] {
      noteThreads();
      return road.watched().probing(prefix) >= kProbePlaces;
    }, limit);
  }

  static inline const std::size_t kProbePlaces = DeviceManagerOptions().maxAccessoryProbes;

  ConfigurationController configuration{"/nonexistent-config-folder/"};
  testsupport::CameraEmulator emulator;
  AccessoryRoad road;
  int threadsBefore = 0;
  int mostThreads = 0;
};

// Forged announcements of addresses where nothing answers hold no place
// that a real accessory needs: it is found while they go on.
TEST(OptrixRegistry, AnAccessoryIsFoundDuringAFloodOfForgedAnnouncements) {
  FloodRig rig;
  // Distinct forged announcers, 127.1.x.y, about 40 a second from the
  // accessory's own host, paced so that discovery's quick passes each hear
  // one or none: each is reported, and the probe places turn over for them.
  int forged = 0;
  const auto flood = [&](int count) {
    for (int i = 0; i < count; ++i, ++forged) {
      rig.road.announce({127, 1, static_cast<uint8_t>(forged / 250), static_cast<uint8_t>(1 + forged % 250)});
      std::this_thread::sleep_for(25ms);
    }
    rig.noteThreads();
  };
  flood(40);  // every probe place is taken by now

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool found = false;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    rig.road.announce({127, 0, 0, 1});
    flood(8);
    found = rig.accessoryListed();
  }
  EXPECT_TRUE(found) << "after " << forged << " forged announcements";
  EXPECT_TRUE(rig.road.sink().holdsAccessory("127.0.0.1"));
  rig.expectBoundedThreads();
}

// Another host sends forged announcements (silent addresses, 127.1.x.y) as
// fast as it can, far more than discovery passes on; the program keeps its
// pace of passes. Once the flood has taken every probe place, an accessory
// that starts announcing itself is listed within a few seconds, with the
// threads as bounded as ever, and of the flooding host's addresses the
// registry heard no more than its share of each pass.
TEST(OptrixRegistry, AnAccessoryIsFoundWhileAHostFloodsAnnouncements) {
  FloodRig rig(250ms);  // discovery passes at the program's pace
  const auto began = std::chrono::steady_clock::now();
  testsupport::AnnouncementFlood flood("127.0.0.2", registrytest::Registry::kMulticastGroup,
                                       rig.road.multicastPort(), 10000);
  ASSERT_TRUE(rig.placesTakenBy("127.1.", 10s)) << "the flood holds " << rig.road.watched().probing("127.1.")
                                                << " probe places after " << flood.sent() << " announcements";

  // The accessory announces itself every 50 ms from its own address.
  const bool found = testsupport::eventuallyBy(
      std::chrono::steady_clock::now() + 10s,
      [&] {
        rig.road.announce({127, 0, 0, 1});
        return rig.accessoryListed();
      },
      50ms);
  const long sent = flood.sent();
  flood.stop();
  const auto passes = (std::chrono::steady_clock::now() - began) / 250ms + 2;
  EXPECT_TRUE(found) << "within 10 s, during a flood of " << sent << " announcements";
  // A host's share: two of its addresses a pass.
  const std::size_t heard = rig.road.watched().asked("127.1.");
  EXPECT_LE(heard, static_cast<std::size_t>(passes) * 2) << "of the flooding host's addresses, in " << passes
                                                          << " passes";
  rig.expectBoundedThreads();
}

// Hundreds of hosts each announce themselves many times a pass, at
// addresses where nothing answers, more datagrams than discovery has room to
// report one by one: each host counts once, and each forged address costs a
// probe at a time and then goes behind the others. A real accessory that
// announces itself once a second from its own address is listed within
// seconds.
TEST(OptrixRegistry, AnAccessoryIsFoundWhileHundredsOfHostsFlood) {
  FloodRig rig(250ms);
  constexpr int kHosts = 300;
  testsupport::HostsFlood flood(kHosts, 16, registrytest::Registry::kMulticastGroup, rig.road.multicastPort());
  ASSERT_TRUE(rig.placesTakenBy("127.2.", 10s)) << "the flood holds " << rig.road.watched().probing("127.2.")
                                                << " probe places after " << flood.sent() << " announcements";

  const auto began = std::chrono::steady_clock::now();
  const bool found = testsupport::eventuallyBy(
      began + 20s,
      [&] {
        rig.road.announceItself({127, 0, 0, 1});
        return rig.accessoryListed();
      },
      1s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  const long sent = flood.sent();
  flood.stop();
  EXPECT_TRUE(found) << "not within 20 s, during a flood of " << sent << " announcements from " << kHosts << " hosts";
  RecordProperty("listedAfterMs", static_cast<int>(took.count()));
  rig.expectBoundedThreads();
}

// Emulated accessories on the loopback addresses 127.0.0.<first> onwards,
// all on the ports of the first (the program reaches every accessory on the
// same ports). A port another process holds on one of those addresses
// makes the set again on fresh ports.
std::vector<std::unique_ptr<testsupport::CameraEmulator>> accessoriesAt(int first, int count,
                                                                         const testsupport::CameraEmulator* portsOf) {
  for (int attempt = 0;; ++attempt) {
    std::vector<std::unique_ptr<testsupport::CameraEmulator>> set;
    try {
      testsupport::CameraEmulatorOptions options;
      if (portsOf != nullptr) {
        options.statusPort = portsOf->statusPort();
        options.videoPort = portsOf->videoPort();
        options.qualityPort = portsOf->qualityPort();
      }
      for (int i = 0; i < count; ++i) {
        options.address = "127.0.0." + std::to_string(first + i);
        set.push_back(std::make_unique<testsupport::CameraEmulator>(options));
        if (portsOf == nullptr) {
          options.statusPort = set.front()->statusPort();
          options.videoPort = set.front()->videoPort();
          options.qualityPort = set.front()->qualityPort();
        }
      }
      return set;
    } catch (const zmq::error_t&) {
      if (attempt == 4 || portsOf != nullptr) throw;
    }
  }
}

// Fifty ordinary accessories that announce themselves at the same time,
// each from its own address, are all listed.
TEST(OptrixRegistry, FiftyAccessoriesAnnouncingAtOnceAreAllListed) {
  ConfigurationController configuration{"/nonexistent-config-folder/"};
  constexpr int kCount = 50;
  auto accessories = accessoriesAt(10, kCount, nullptr);
  for (int i = 0; i < kCount; ++i) {
    testsupport::CameraStatus status;
    status.hdmiState = 2;
    status.identity[5] = static_cast<uint8_t>(i);
    accessories[i]->startStatus(status, 100ms);
  }
  AccessoryRoad road(*accessories.front(), [](OptrixControllerOptions& o) { o.statusReadTimeout = 20s; });
  std::size_t valid = 0;
  const bool all = testsupport::eventuallyBy(
      std::chrono::steady_clock::now() + 60s,
      [&] {
        for (int i = 0; i < kCount; ++i) road.announceItself({127, 0, 0, static_cast<uint8_t>(10 + i)});
        valid = 0;
        for (const auto& [id, isValid] : road.listed()) valid += isValid ? 1 : 0;
        return valid == kCount;
      },
      250ms);
  EXPECT_TRUE(all) << valid << " of " << kCount << " listed";
}

// Addresses that take the status connection and never publish, announced
// again and again, hold no probe place for long: a real accessory that
// announces itself meanwhile is listed within seconds.
TEST(OptrixRegistry, AddressesThatAnswerButNeverPublishDoNotHideAnAccessory) {
  ConfigurationController configuration{"/nonexistent-config-folder/"};
  auto real = accessoriesAt(1, 1, nullptr);
  auto silent = accessoriesAt(70, 8, real.front().get());
  testsupport::CameraStatus status;
  status.hdmiState = 2;
  real.front()->startStatus(status, 20ms);
  // A place that a silent address gives up goes to whichever address
  // announces itself next, one of five: the sooner places are given up, the
  // sooner the accessory has its turn.
  AccessoryRoad road(*real.front(), [](OptrixControllerOptions& o) {
    o.statusReadTimeout = 20s;
    o.answeredStatusWait = 1s;
  });
  // Each round announces every address once, in an order of its own, as
  // datagrams of several senders arrive.
  std::vector<uint8_t> addresses = {70, 71, 72, 73, 74, 75, 76, 77};
  std::mt19937 order(29);
  const auto announce = [&] {
    std::shuffle(addresses.begin(), addresses.end(), order);
    for (uint8_t last : addresses) road.announce({127, 0, 0, last});
  };
  // The silent addresses take every probe place first, four times a second.
  for (int i = 0; i < 10; ++i) {
    announce();
    std::this_thread::sleep_for(250ms);
  }
  addresses.push_back(1);
  const auto began = std::chrono::steady_clock::now();
  const bool found = testsupport::eventuallyBy(
      began + 15s,
      [&] {
        announce();
        const auto list = road.listed();
        return list.count("001a2b3c4d5e") > 0 && list.at("001a2b3c4d5e");
      },
      250ms);
  EXPECT_TRUE(found) << "not listed within 15 s, less than a status read takes";
  EXPECT_EQ(road.listed().size(), 1u) << "the silent addresses are no accessories";
}

}  // namespace
