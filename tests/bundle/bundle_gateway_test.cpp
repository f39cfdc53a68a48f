// A client drives a bundle through the HTTP gateway, in one process with the
// bundle handler and the emulated dongle.

#include "net/common.hpp"
#include "tests/bundle/bundle_rig.hpp"
#include "tests/gateway/gateway_test_support.hpp"

namespace bundletest {
namespace {

using gatewaytest::httpExchange;
using gatewaytest::httpRequest;

TEST(BundleThroughGateway, JoystickMoveAndLiveStatus) {
  gatewaytest::Gateway gateway;
  Rig rig(Route::radio);
  DeviceStatusWire status;
  status.deviceCount = 1;
  status.devices[0] = {1, 102, 0, 77};
  status.supportedAxesMask = mask({0, 1});
  status.realTimeAxesMask = mask({0, 1});
  status.headPan = 1250;
  status.timestamp = 5;
  rig.emu.setStatus(status);
  rig.pair();
  ASSERT_TRUE(eventually([&] { return rig.bundle->status().timestampDevice == 5; }));
  ASSERT_TRUE(testsupport::waitForEndpointState(rig.endpoint(), true, std::chrono::seconds(2)));
  const std::string path = "/v1/bundle/" + rig.id;

  rig.emu.clearReceived();
  const auto move = httpExchange(
      gateway.httpPort(), httpRequest("POST", path, R"({"command":"joystickMove","headPan":0.4,"headTilt":-0.2})"));
  EXPECT_EQ(move.bytes, net::httpResponse(R"({"result":"ok"})"));
  std::vector<Bytes> others;
  const auto sent = devicePackets(rig.emu, Route::radio, &others);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].wrapper, 0x11) << "on the radio route";
  EXPECT_EQ(sent[0].packet, frame(0x0A, cat({be16(12800), be16(-6400)})));
  EXPECT_TRUE(others.empty());

  // The status after the move (the devices answered with a new status).
  ASSERT_TRUE(eventually([&] { return rig.bundle->status().statusCounter == rig.emu.status().statusCounter; }));
  const auto live = rig.bundle->status();
  const json expected = {{"data", status_json::toJson(live, kFixedNow)}, {"result", "ok"}};
  const auto reply = httpExchange(gateway.httpPort(), httpRequest("GET", path + "/status", ""));
  EXPECT_EQ(reply.bytes, net::httpResponse(expected.dump()));
  EXPECT_EQ(expected["data"]["readings"]["headPan"], 1.25);

  // The private status channel is not reachable from outside.
  Bytes forged = testsupport::deviceStatus(status);
  forged[32] = 12;  // another device type
  const auto push = httpExchange(gateway.httpPort(),
                                 httpRequest("POST", path + "/update_status", std::string(forged.begin(), forged.end())));
  EXPECT_EQ(rig.bundle->status().deviceInfo[0].type, BvtDevice_Api_tarvik);
  EXPECT_EQ(push.bytes.find(R"({"result":"ok"})"), std::string::npos);
}

}  // namespace
}  // namespace bundletest
