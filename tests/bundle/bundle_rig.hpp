#pragma once
// A bundle handler on a pseudo-terminal with the dongle emulator behind it,
// and the helpers its tests share.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bundle/bundle_handler.hpp"
#include "bundle/status_json.hpp"
#include "tests/support/bus_client.hpp"
#include "tests/support/dongle_emulator.hpp"
#include "tests/support/eventually.hpp"

namespace bundletest {

using nlohmann::json;
using testsupport::Bytes;
using testsupport::DeviceStatusWire;
using testsupport::DongleEmulator;
using testsupport::EmulatedRoute;

// How long a test waits for a reply that is meant to come: long enough for
// a sanitizer build on a machine busy with other work. A lost reply costs
// this much per attempt.
inline constexpr std::chrono::milliseconds kReplyWait{2000};

// The version check and the status poll stay asleep.
inline LinkHandlerOptions fastLink() {
  LinkHandlerOptions o;
  o.timings.versionCheckWindow = std::chrono::minutes(10);
  o.timings.versionCheckPause = std::chrono::minutes(10);
  o.timings.responseWait = kReplyWait;
  o.timings.attempts = 3;
  o.timings.blockingRounds = 1;
  return o;
}

inline const status_json::Clock::time_point kFixedNow{std::chrono::microseconds(1700000000123456LL)};

inline BundleHandlerOptions fixedClock() {
  BundleHandlerOptions o;
  o.clock = [] { return kFixedNow; };
  return o;
}

using testsupport::eventually;

// An expected device packet: length byte, command, payload, 16-bit sum.
inline Bytes frame(uint8_t command, const Bytes& payload) { return testsupport::devicePacket(command, payload); }
inline Bytes be32(int64_t v) {
  const auto u = static_cast<uint32_t>(v);
  return {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 8),
          static_cast<uint8_t>(u)};
}
inline Bytes be16(int32_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Requests several tests send: keypose moves and loops (slot 3; slots 1
// and 4) and a single head's dynamic moves.
namespace requests {
inline const json kMoveSpeed = {
    {"command", "keyposeMoveFixedSpeed"}, {"index", 3}, {"speed", 0.5}, {"acceleration", 0.25}};
inline const json kMoveDuration = {
    {"command", "keyposeMoveFixedDuration"}, {"index", 3}, {"duration", 0.02}, {"acceleration", 0.25}};
inline const json kLoopSpeed = {
    {"command", "keyposeLoopFixedSpeed"}, {"index1", 1}, {"index2", 4}, {"speed", 0.5}, {"acceleration", 0.25}};
inline const json kLoopDuration = {
    {"command", "keyposeLoopFixedDuration"}, {"index1", 1}, {"index2", 4}, {"duration", 2}, {"acceleration", 0.25}};
inline const json kDynamicSpeed = {
    {"command", "dynamicMoveFixedSpeed"}, {"headPan", 1}, {"headTilt", 0.5}, {"acceleration", 0.25}, {"speed", 0.001}};
inline const json kDynamicDuration = {
    {"command", "dynamicMoveFixedDuration"}, {"headPan", 1}, {"headTilt", 0.5}, {"acceleration", 0.25}, {"duration", 2}};
}  // namespace requests

enum class Route { radio, canbus, rj45, stopMotion };

inline const char* routeName(Route r) {
  switch (r) {
    case Route::radio: return "radio";
    case Route::canbus: return "canbus";
    case Route::rj45: return "rj45";
    case Route::stopMotion: return "stop-motion";
  }
  return "?";
}

// One device packet as the emulator received it, with the route wrapper
// taken off. `wrapper` is the dongle request byte (0x11 radio, 0x18 CAN,
// 0x1B CAN broadcast, 0x12 RJ45; 0 for a stop-motion link).
struct Sent {
  uint8_t wrapper = 0;
  Bytes packet;
};

inline std::vector<Sent> devicePackets(const DongleEmulator& emu, Route route, std::vector<Bytes>* others) {
  std::vector<Sent> out;
  for (const auto& r : emu.received()) {
    const Bytes& p = r.payload;
    if (route == Route::stopMotion) {
      out.push_back({0, p});
    } else if (p.size() > 3 && p[0] == 0x11 && p[1] == 0x0A) {
      out.push_back({0x11, Bytes(p.begin() + 3, p.end())});
    } else if (p.size() > 1 && (p[0] == 0x18 || p[0] == 0x1B || p[0] == 0x12)) {
      out.push_back({p[0], Bytes(p.begin() + 1, p.end())});
    } else if (others) {
      others->push_back(p);
    }
  }
  return out;
}

inline uint8_t mask(std::initializer_list<int> axes) {
  uint8_t m = 0;
  for (int a : axes) m = static_cast<uint8_t>(m | (1u << a));
  return m;
}

struct Rig {
  explicit Rig(Route r, BundleHandlerOptions options = fixedClock(), LinkHandlerOptions link = fastLink(),
               SerialPortFactory open = termiosFactory())
      : route(r),
        emu(r == Route::stopMotion ? DongleEmulator::Mode::stopMotion : DongleEmulator::Mode::dongle),
        id(testsupport::uniqueName("bundle")) {
    Link l;
    l.linkType = r == Route::stopMotion ? LinkType::kelvo : LinkType::corvan;
    l.linkID = id;
    l.initialFoundEpoch = "1700000000000000000";
    l.linkConnectionType = LinkConnectionType::none;
    l.portName = emu.portName();
    bundle = std::make_unique<BundleHandler>(l, std::move(open), std::move(link), std::move(options));
  }

  std::string endpoint() const { return "inproc://v1/bundle/" + id; }

  std::string raw(const std::string& text, const std::string& suffix = "",
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return testsupport::busRequest(endpoint() + suffix, text, timeout).value_or("<no reply>");
  }
  json cmd(const json& request) {
    const std::string reply = raw(request.dump());
    return reply == "<no reply>" ? json("<no reply>") : json::parse(reply);
  }
  json statusReply() { return json::parse(raw("{}", "/status")); }
  std::string linkCmd(const json& request) {
    return testsupport::busRequest("inproc://v1/link/" + id, request.dump(), std::chrono::seconds(10))
        .value_or("<no reply>");
  }

  // Pairs the devices over the rig's route, as a client would.
  void pair() {
    switch (route) {
      case Route::radio:
        ASSERT_EQ(linkCmd({{"command", "checkLinkVersionUpdate"}}), "true");
        ASSERT_EQ(linkCmd({{"command", "wirelessPairingCreateBundle"},
                           {"deviceCount", 1},
                           {"forcedMasterDevice", "none"},
                           {"macList", {"01:02:03:04:05:06"}}}),
                  R"({"result":"ok"})");
        break;
      case Route::canbus:
        ASSERT_EQ(linkCmd({{"command", "checkLinkVersionUpdate"}}), "true");
        ASSERT_EQ(linkCmd({{"command", "link2PairingConnect"}}), R"({"result":"ok"})");
        break;
      case Route::rj45:
        ASSERT_EQ(linkCmd({{"command", "checkLinkVersionUpdate"}}), "true");
        ASSERT_EQ(linkCmd({{"command", "link1PairingConnect"}}), R"({"result":"ok"})");
        break;
      case Route::stopMotion:
        ASSERT_EQ(linkCmd({{"command", "statusUpdate"}}), R"({"result":"ok"})");
        break;
    }
    ASSERT_TRUE(eventually([&] { return bundle->pairingState(); })) << routeName(route);
  }

  // Makes the devices report `status` and waits until the bundle holds it.
  void report(const DeviceStatusWire& status) {
    emu.setStatus(status);
    emu.pushStatus();
    ASSERT_TRUE(eventually([&] {
      const auto s = bundle->status();
      return s.deviceInfo[0].type == status.devices[0].type && s.deviceInfoCount == status.deviceCount &&
             s.supportedAxes[0] == ((status.supportedAxesMask & 1) != 0) &&
             s.timestampDevice == status.timestamp;
    })) << routeName(route);
  }

  Route route;
  DongleEmulator emu;
  std::string id;
  std::unique_ptr<BundleHandler> bundle;
};

}  // namespace bundletest
