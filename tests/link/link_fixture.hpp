#pragma once
// A link handler on a pseudo-terminal with the dongle emulator behind it.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "link/link_handler.hpp"
#include "tests/support/bus_client.hpp"
#include "tests/support/dongle_emulator.hpp"
#include "tests/support/eventually.hpp"

namespace linktest {

using testsupport::Bytes;
using testsupport::DongleEmulator;

// How long a test waits for a reply that is meant to come: long enough for
// a sanitizer build on a machine busy with other work, so that only the
// emulator's own faults lose a reply. A reply that is lost costs a test this
// much, once per attempt.
inline constexpr std::chrono::milliseconds kReplyWait{2000};

// The version check and status poll stay asleep unless a test wakes them on
// purpose; a blocking send waits one reply wait.
inline LinkTimings fastTimings() {
  LinkTimings t;
  t.versionCheckWindow = std::chrono::minutes(10);
  t.versionCheckPause = std::chrono::minutes(10);
  t.selfRequestListen = std::chrono::milliseconds(250);
  t.responseWait = kReplyWait;
  // A reply lost for good costs later exchanges nothing once its wait is
  // over: a blocking send, which writes once, would lose its answer to it.
  t.lateReplyHorizon = kReplyWait / 2;
  t.attempts = 3;
  t.blockingRounds = 1;
  t.radioResetPause = std::chrono::milliseconds(5);
  t.radioFinishedPause = std::chrono::milliseconds(5);
  t.readFailurePause = std::chrono::milliseconds(5);
  return t;
}

inline Link makeLink(const std::string& id, const std::string& port, LinkType type) {
  Link link;
  link.linkType = type;
  link.linkID = id;
  link.initialFoundEpoch = "1700000000000000000";
  link.linkConnectionType = LinkConnectionType::none;
  link.portName = port;
  return link;
}

struct LinkRig {
  explicit LinkRig(DongleEmulator::Mode mode = DongleEmulator::Mode::dongle, LinkTimings timings = fastTimings(),
                   std::shared_ptr<const std::vector<uint8_t>> image = nullptr, bool start = true)
      : emu(mode),
        id(testsupport::uniqueName("rig")),
        type(mode == DongleEmulator::Mode::dongle ? LinkType::corvan : LinkType::kelvo) {
    options.timings = timings;
    options.radioFirmwareImage = std::move(image);
    if (start) open();
  }

  void open() {
    handler = std::make_unique<LinkHandler>(
        makeLink(id, emu.portName(), type), termiosFactory(),
        [this](bool paired) {
          if (onPairing) onPairing(paired);
          (paired ? pairedTrue : pairedFalse)++;
          lastPaired = paired;
        },
        options);
  }

  std::string endpoint() const { return "inproc://v1/link/" + id; }

  // The reply text, or "<no reply>".
  std::string cmd(const nlohmann::json& request, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return testsupport::busRequest(endpoint(), request.dump(), timeout).value_or("<no reply>");
  }
  std::string cmd(const char* name) { return cmd(nlohmann::json{{"command", name}}); }
  nlohmann::json statusJson() { return nlohmann::json::parse(cmd("status")); }

  DongleEmulator emu;
  std::string id;
  LinkType type;
  LinkHandlerOptions options;
  std::atomic<int> pairedTrue{0};
  std::atomic<int> pairedFalse{0};
  std::atomic<bool> lastPaired{false};
  // Runs inside the pairing callback, before the call is recorded.
  std::function<void(bool)> onPairing;
  std::unique_ptr<LinkHandler> handler;
};

using testsupport::eventually;

inline proto::DevicePacket packetOf(const Bytes& bytes) {
  proto::DevicePacket p;
  std::copy(bytes.begin(), bytes.end(), p.data);
  p.len = static_cast<uint16_t>(bytes.size());
  return p;
}

// A device packet without payload: 02 cmd sum.
inline proto::DevicePacket simplePacket(uint8_t command) {
  return packetOf({0x02, command, static_cast<uint8_t>((0x02 + command) >> 8),
                   static_cast<uint8_t>((0x02 + command) & 0xFF)});
}

inline std::string hex(const Bytes& b) {
  std::string s;
  char buf[4];
  for (uint8_t x : b) {
    std::snprintf(buf, sizeof buf, "%02X ", x);
    s += buf;
  }
  return s;
}

}  // namespace linktest
