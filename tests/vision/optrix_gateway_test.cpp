// An accessory through the API gateway, with curl: its list, its quality
// command reaching the accessory, and its endpoints offline once it is lost.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/gateway/gateway_test_support.hpp"
#include "tests/support/camera_emulator.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process_runner.hpp"
#include "vision/optrix_controller.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Runs curl as a child process and posts the body unchanged with --data-binary. It returns curl's
// output, or no text on a failure because of -s; --max-time bounds each request.
std::string post(int port, const std::string& path, const std::string& body) {
  testsupport::ChildProcess curl({"/usr/bin/curl", "-s", "--max-time", "5", "-X", "POST", "--data-binary", body,
                                  "http://127.0.0.1:" + std::to_string(port) + path});
  curl.waitForExit(10s);
  return curl.output();
}

TEST(OptrixGateway, ListQualityAndOffline) {
  gatewaytest::Gateway gateway;
  testsupport::CameraEmulator emulator;
  testsupport::CameraStatus status;
  emulator.startStatus(status, 20ms);
  // The read end feeds the StdinWatcher. Nothing is ever written to it, so no key ends the
  // controller, and the ends are closed only after the inner scope has destroyed the controller
  // and watcher that use it.
  int keys[2];
  ASSERT_EQ(pipe(keys), 0);
  {
    StdinWatcher watcher(keys[0]);
    OptrixControllerOptions options;
    options.keys = &watcher;
    options.workerThreads = 1;
    options.statusReadTimeout = 5s;
    options.handler.ports = {emulator.statusPort(), emulator.videoPort(), emulator.qualityPort()};
    options.handler.statusTimeout = 50ms;
    OptrixController controller("127.0.0.1", "0", options);
    Link link;
    link.linkID = "127.0.0.1";
    ASSERT_TRUE(controller.addDevice(link));
    const int port = gateway.httpPort();
    // Posting before the gateway's registry sees the endpoint could be answered as offline.
    ASSERT_TRUE(gatewaytest::registrySettles("inproc://v1/vision/001a2b3c4d5e", true));

    const json list = json::parse(post(port, "/v1/vision", R"({"command":"visionStatus"})"));
    ASSERT_EQ(list["data"].size(), 1u);
    EXPECT_EQ(list["data"][0]["linkID"], "001a2b3c4d5e");
    EXPECT_EQ(list["result"], "ok");
    EXPECT_EQ(json::parse(post(port, "/v1/vision/001a2b3c4d5e/status", "{}"))["data"]["linkID"], "001a2b3c4d5e");

    // The accessory's subscription comes up in the background: repeat until
    // one message has arrived, then each command gives its exact bytes.
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          // Commands sent before the accessory's subscription is up are lost, so this one is
          // repeated until a message arrives.
          post(port, "/v1/vision/001a2b3c4d5e", R"({"command":"quality","value":"low"})");
          return emulator.waitForQualityMessages(1, 50ms);
        },
        5s));
    // Counting from here lets the next check expect exactly one more message.
    const std::size_t before = emulator.qualityMessages().size();
    EXPECT_EQ(post(port, "/v1/vision/001a2b3c4d5e", R"({"command":"quality","value":"medium"})"), R"({"result":"ok"})");
    ASSERT_TRUE(emulator.waitForQualityMessages(before + 1, 5s));
    EXPECT_EQ(emulator.qualityMessages().back(), (testsupport::Bytes{0x01, 0x00, 0x1E, 0x84, 0x80}));

    emulator.stopStatus();
    // When the status stops, the accessory is lost and its endpoints are withdrawn. The gateway
    // then answers "offline" for both, while the list keeps the entry with isValid false.
    ASSERT_TRUE(gatewaytest::registrySettles("inproc://v1/vision/001a2b3c4d5e/status", false));
    EXPECT_EQ(post(port, "/v1/vision/001a2b3c4d5e/status", "{}"), R"({"result":"offline"})");
    EXPECT_EQ(post(port, "/v1/vision/001a2b3c4d5e", "{}"), R"({"result":"offline"})");
    EXPECT_EQ(json::parse(post(port, "/v1/vision", R"({"command":"visionStatus"})"))["data"][0]["isValid"], false);
  }
  // Closed only after the controller and watcher have left scope.
  close(keys[0]);
  close(keys[1]);
}

}  // namespace
