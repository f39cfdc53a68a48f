// The hand-over from the link registry: an accessory that discovery reports
// reaches the accessory controller, which lists it.

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/discovery/registry_rig.hpp"
#include "tests/support/camera_emulator.hpp"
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

}  // namespace
