// Every bundle command, for every device family, over every route: the
// exact device packets that reach the emulated devices, and the replies.

#include <functional>

#include "bundle/bundle_utility.hpp"
#include "tests/bundle/bundle_rig.hpp"

namespace bundletest {
namespace {

using namespace requests;

// kFamilies is the count of families and the size of kSetups. runAllFamilies indexes kSetups by a
// family's value, so the entries must stay in this order.
enum Family { H, S, D, J, FO, N, kFamilies };

// What a status report claims about the one device behind the link: its type byte, its firmware,
// and the axis lists given to mask for supported and real-time axes.
struct FamilySetup {
  const char* name;
  uint8_t type;
  uint16_t firmware;
  uint8_t supported;
  uint8_t realTime;
};

// Nimbra is type 4 with only axis 0. Its rows expect most commands to be refused as invalid setup,
// while limits, status and real-time moves still go out.
const FamilySetup kSetups[kFamilies] = {
    {"head (tarvik)", 1, 102, mask({0, 1, 3}), mask({0, 1})},
    {"slide (sorvane)", 0, 20, mask({2}), mask({2})},
    {"dolly (trundo)", 5, 1, mask({2}), mask({2})},
    {"jib (gorvel)", 10, 1, mask({2, 5, 6}), mask({2, 5, 6})},
    {"focus (mireloPro)", 15, 18, mask({3}), mask({3})},
    {"none (nimbra)", 4, 1, mask({0}), mask({0})},
};

// Builds a one-device status. runAllFamilies passes a larger stamp for each family, so every
// report carries a new timestamp.
DeviceStatusWire statusOf(const FamilySetup& f, uint32_t stamp) {
  DeviceStatusWire w;
  w.deviceCount = 1;
  w.devices[0] = {f.type, f.firmware, 0, 80};
  w.supportedAxesMask = f.supported;
  w.realTimeAxesMask = f.realTime;
  w.timestamp = stamp;
  return w;
}

// What the devices answer to the two read commands.
void setDeviceReplies(DongleEmulator& emu, Family f) {
  // Every family answers the limits read 0xB3 alike. The switch then sets the numeric read reply
  // that belongs to the family.
  emu.setDeviceReply(0xB3, testsupport::limitsReply(3, 0x01, 0, {1}));
  switch (f) {
    case H:
      // The first byte is the reply type, 0x12 for the head. 1500 and -2000 come back as headPan
      // 1.5 and headTilt -2, and the last value, 323, as focus.
      emu.setDeviceReply(0x53, cat({{0x12, 0x02}, be32(1500), be32(-2000), be32(0), be32(250), be32(0), be32(0),
                                    be32(323)}));
      break;
    // Slide unit and jib both answer 0x2D with type 0x09, and -500 reads back as slide -0.5.
    case S: emu.setDeviceReply(0x2D, cat({{0x09, 0x02}, be32(-500)})); break;
    // The dolly answers with type 0x06, and 750 reads back as 0.75.
    case D: emu.setDeviceReply(0x2A, cat({{0x06, 0x02}, be32(750)})); break;
    // The jib's expected data holds only feltraPan 1, from 1000, and feltraTilt 0.25, from -250
    // negated.
    case J: emu.setDeviceReply(0x2D, cat({{0x09, 0x02}, be32(500), be32(1000), be32(-250)})); break;
    // The focus motor's second value, 323 encoder steps, reads back as 323 / 1.6146.
    case FO: emu.setDeviceReply(0x16, cat({{0x05, 0x02}, be32(7000), be32(323)})); break;
    // Nimbra gets no numeric reply.
    default: break;
  }
}

using Packets = std::function<std::vector<Bytes>()>;
// Expected packets come from a function so that rows needing a pose id can read it after the
// command has generated it. none, one and two wrap fixed byte strings.
Packets none() {
  return [] { return std::vector<Bytes>{}; };
}
Packets one(Bytes b) {
  return [b] { return std::vector<Bytes>{b}; };
}
Packets two(Bytes a, Bytes b) {
  return [a, b] { return std::vector<Bytes>{a, b}; };
}

// One request for one family: the exact reply it must get, and the device packets it must cause,
// in order.
struct Row {
  Family family;
  const char* name;
  json request;
  json reply;
  Packets packets;
  bool repeats = false;  // nothing answers in kind: the packet may be written once per attempt
  // Set for real-time moves, which over the CAN bus go out with wrapper 0x1B instead of 0x18.
  bool broadcast = false;
};

const json kOk = {{"result", "ok"}};
const json kInvalid = {{"result", "invalid setup"}};
const json kNoResponse = {{"result", "could not get a response"}};
// The handler's own parse error text, parsed so that it compares as JSON.
const json kParseError = json::parse(BundleHandler::kParseErrorReply);

std::vector<Row> rows() {
  // Head, slide unit and dolly rows all expect this reply, since every family gets the same 0xB3
  // answer. On nimbra the same request gets no response.
  const json limits = {{"data",
                        {{"panStep", 0.00061f},
                         {"panMinLimit", -36000.0f},
                         {"panMaxLimit", 36000.0f},
                         {"tiltStep", 0.00061f},
                         {"tiltMinLimit", -89.1f},
                         {"tiltMaxLimit", 89.1f}}},
                       {"result", "ok"}};
  // A packet without payload: length 2, command 0xB3, then the sum 0x02 + 0xB3 = 0x00B5, high byte
  // first.
  const Bytes limitsRequest = {0x02, 0xB3, 0x00, 0xB5};
  // The status request sums to 0x00E8 the same way. Its rows are marked repeats because no reply
  // of its kind arrives.
  const Bytes statusRequest = {0x02, 0xE6, 0x00, 0xE8};
  // Read only when packets() runs, so the id is whichever one the bundle produced for the command
  // just sent.
  const auto poseId = [] { return be32(bundle_utility::lastPoseId()); };
  // The id a numeric store generated, read in the same late way.
  const auto numericId = [] { return be32(bundle_utility::lastNumericId()); };
  // Two ramp fields of 8000 each, which is 0.25 x 32000.
  const Bytes ramps = cat({be16(8000), be16(8000)});
  // Calibrating a head sends 0x04 without payload on the head. It is invalid on slide unit, dolly
  // and nimbra, and on a jib it succeeds without sending anything.
  const json calibrateHead = {{"command", "calibrate"}, {"device", "tarvik"}};
  // Without triggerDuration_ms the shutter uses 250 ms. The head sends 0x38 with 16 bits and then
  // 0x3B, slide unit and jib send 0x20 with 32 bits and then 0x1F, and the dolly sends only 0x1C
  // carrying the duration.
  const json shutter = {{"command", "shutterTrigger"}};
  // Slot 2's numeric read: each family sends its own read command with the slot byte and converts
  // the reply set by setDeviceReplies.
  const json readValues = {{"command", "keyposeReadNumericValues"}, {"index", 2}};

  // Head joystick: 0.4 and -0.2 x 32000 give 12800 and -6400. Move by speed carries 16000000 (0.5
  // x 32000000) with -1000 in the duration field. Move by duration carries -32000000 in the speed
  // field, also -1 scaled, and its 0.02 s is raised to 100 ms. In the real-time row, 0x09C4 is
  // 2500 ms, followed by pan 500 and tilt 250 in thousandths.
  std::vector<Row> r = {
      // ---- head ----
      {H, "joystick", {{"command", "joystickMove"}, {"headPan", 0.4}, {"headTilt", -0.2}}, kOk,
       one(frame(0x0A, cat({be16(12800), be16(-6400)})))},
      {H, "joystick without axes", {{"command", "joystickMove"}}, nullptr, none()},
      {H, "joystick pan alone", {{"command", "joystickMove"}, {"headPan", 0.4}}, kInvalid, none()},
      {H, "store pose", {{"command", "keyposeStoreCurrentPose"}, {"index", 2}}, kOk,
       [=] { return std::vector<Bytes>{frame(0x05, cat({{2}, poseId()}))}; }},
      {H, "delete pose", {{"command", "keyposeDeletePose"}, {"index", 2}}, kOk, one(frame(0x06, {2}))},
      {H, "delete pose beyond the slots (was its low byte)", {{"command", "keyposeDeletePose"}, {"index", 258}},
       kParseError, none()},
      {H, "store numeric",
       {{"command", "keyposeStoreWithNumericData"}, {"index", 1}, {"headPan", 1.5}, {"headTilt", -2}, {"focus", 10}},
       kOk,
       [=] {
         // Slot 1, pan 1500 and tilt -2000 in thousandths, focus 10 unscaled, a zero, the new
         // numeric id, then two zeros.
         return std::vector<Bytes>{frame(0x8C, cat({{1}, be32(1500), be32(-2000), be32(10), be32(0), numericId(),
                                                     be32(0), be32(0)}))};
       }},
      {H, "store numeric missing an axis", {{"command", "keyposeStoreWithNumericData"}, {"index", 1}, {"headPan", 1}},
       {{"result", "Missing axis value(s)"}}, none()},
      {H, "move by speed", kMoveSpeed, kOk,
       one(frame(0x07, cat({{0xFF, 0x03, 0x00}, ramps, be32(16000000), be32(-1000)})))},
      {H, "move by duration (0.02 s runs 0.1 s)", kMoveDuration, kOk,
       one(frame(0x07, cat({{0xFF, 0x03, 0x00}, ramps, be32(-32000000), be32(100)})))},
      {H, "loop by speed", kLoopSpeed, kOk, one(frame(0x07, cat({{0x01, 0x04, 0x01}, ramps, be32(16000000), be32(-1000)})))},
      {H, "loop by duration", kLoopDuration, kOk,
       one(frame(0x07, cat({{0x01, 0x04, 0x01}, ramps, be32(-32000000), be32(2000)})))},
      {H, "read numeric", readValues,
       {{"data", {{"headPan", 1.5f}, {"headTilt", -2.0f}, {"focus", 323}, {"index", 2}}}, {"result", "ok"}},
       one(frame(0x53, {2}))},
      {H, "limits", {{"command", "numericLimitValues"}}, limits, one(limitsRequest)},
      {H, "focus by a tarvik", {{"command", "focusManualMove"}, {"deltaEnc", 2}}, kOk, one(frame(0x0C, be32(2)))},
      {H, "focus by a tarvik takes whole steps (2.5 was 2)", {{"command", "focusManualMove"}, {"deltaEnc", 2.5}},
       kParseError, none()},
      {H, "calibrate head", calibrateHead, kOk, one(frame(0x04, {}))},
      {H, "calibrate slide unit through the head",
       {{"command", "calibrate"}, {"device", "sorvane"}, {"isOnGround", false}, {"isOnLeftSide", true}}, kOk,
       one(frame(0x28, {0}))},
      {H, "status", {{"command", "status"}}, kOk, one(statusRequest), true},
      {H, "abort", {{"command", "motionAbort"}}, kOk, one(frame(0x09, {}))},
      {H, "incline confirm", {{"command", "sorvaneInclineWarningConfirm"}}, kOk, one(frame(0x81, {}))},
      {H, "dynamic by speed", kDynamicSpeed, kOk,
       one({0x12, 0xBB, 0x00, 0x00, 0x7D, 0x00, 0x00, 0x00, 0x3E, 0x80, 0x00, 0x00, 0x1F, 0x40, 0x00, 0x00, 0x07,
            0xD0, 0x03, 0x3E})},
      {H, "dynamic by duration", kDynamicDuration, kOk,
       one(frame(0xBC, cat({be32(32000), be32(16000), be32(8000), be32(2000)})))},
      {H, "shutter, default duration", shutter, kOk, two(frame(0x38, be16(250)), frame(0x3B, {}))},
      {H, "shutter, 100 ms", {{"command", "shutterTrigger"}, {"triggerDuration_ms", 100}}, kOk,
       two(frame(0x38, be16(100)), frame(0x3B, {}))},
      {H, "real-time", {{"command", "realTimeMoveFixedDuration"}, {"duration", 2.5}, {"headPan", 0.5}, {"headTilt", 0.25}},
       kOk, one(frame(0x8A, cat({{0x02, 0x0C, 0x80, 0x09, 0xC4, 0x01}, be32(500), {0x09}, be32(250)}))), false, true},
      {H, "real-time, axes incompatible", {{"command", "realTimeMoveFixedDuration"}, {"duration", 1}, {"headPan", 0.2}},
       {{"result", "Supported realtime axes and command axes are incompatible!"}}, none()},
      {H, "unknown command", {{"command", "fly"}}, {{"result", "invalid command"}}, none()},
      // ---- slide unit ----
      {S, "joystick", {{"command", "joystickMove"}, {"slide", 0.5}}, kOk, one(frame(0x0D, {0x3E, 0x80, 0x70, 0x7F}))},
      {S, "joystick without axes drives at 0", {{"command", "joystickMove"}}, kOk,
       one(frame(0x0D, {0x00, 0x00, 0x70, 0x7F}))},
      {S, "store pose", {{"command", "keyposeStoreCurrentPose"}, {"index", 2}}, kOk,
       [=] { return std::vector<Bytes>{frame(0x07, cat({{2}, poseId()}))}; }},
      {S, "delete pose", {{"command", "keyposeDeletePose"}, {"index", 2}}, kOk, one(frame(0x1D, {2}))},
      {S, "store numeric", {{"command", "keyposeStoreWithNumericData"}, {"index", 1}, {"slide", -0.5}}, kOk,
       [=] { return std::vector<Bytes>{frame(0x2C, cat({{1}, numericId(), be32(-500)}))}; }},
      {S, "move by speed", kMoveSpeed, kOk,
       one({0x0D, 0x0B, 0x00, 0x00, 0x00, 0x02, 0x21, 0x1F, 0x40, 0x1F, 0x40, 0xFF, 0x03, 0x01, 0xFB})},
      {S, "move by duration", kMoveDuration, kOk, one(frame(0x1E, cat({{0}, be32(100), ramps, {0xFF, 0x03}})))},
      {S, "loop by speed", kLoopSpeed, kOk, one(frame(0x0B, cat({{1}, be32(545), ramps, {0x01, 0x04}})))},
      {S, "loop by duration", kLoopDuration, kOk, one(frame(0x1E, cat({{1}, be32(2000), ramps, {0x01, 0x04}})))},
      {S, "read numeric", readValues, {{"data", {{"slide", -0.5f}, {"index", 2}}}, {"result", "ok"}},
       one(frame(0x2D, {2}))},
      {S, "limits", {{"command", "numericLimitValues"}}, limits, one(limitsRequest)},
      {S, "focus without a focus axis", {{"command", "focusManualMove"}, {"deltaEnc", 2.5}}, kInvalid, none()},
      {S, "calibrate", {{"command", "calibrate"}, {"device", "sorvane"}, {"isOnGround", true}, {"isOnLeftSide", false}},
       kOk, one(frame(0x10, {3}))},
      {S, "calibrate a head", calibrateHead, kInvalid, none()},
      {S, "abort", {{"command", "motionAbort"}}, kOk, one(frame(0x0C, {}))},
      {S, "incline confirm", {{"command", "sorvaneInclineWarningConfirm"}}, kOk, one(frame(0x32, {}))},
      {S, "dynamic by speed", kDynamicSpeed, kInvalid, none()},
      {S, "dynamic by duration", kDynamicDuration, kInvalid, none()},
      {S, "shutter", shutter, kOk, two(frame(0x20, be32(250)), frame(0x1F, {}))},
      {S, "real-time", {{"command", "realTimeMoveFixedDuration"}, {"duration", 1}, {"slide", -1.5}}, kOk,
       one(frame(0x8A, cat({{0x01, 0x0C, 0x80, 0x03, 0xE8, 0x11}, be32(-1500)}))), false, true},
      // ---- dolly ----
      {D, "joystick", {{"command", "joystickMove"}, {"slide", -0.5}}, kOk, one(frame(0x0B, be32(-50000)))},
      {D, "store pose", {{"command", "keyposeStoreCurrentPose"}, {"index", 2}}, kOk,
       [=] { return std::vector<Bytes>{frame(0x0D, cat({{2}, poseId()}))}; }},
      {D, "delete pose", {{"command", "keyposeDeletePose"}, {"index", 2}}, kOk, one(frame(0x0E, {2}))},
      {D, "store numeric", {{"command", "keyposeStoreWithNumericData"}, {"index", 1}, {"slide", -0.5}}, kOk,
       [=] { return std::vector<Bytes>{frame(0x29, cat({{1}, numericId(), be32(-500)}))}; }},
      {D, "move by speed", kMoveSpeed, kOk,
       one({0x0B, 0x16, 0xFF, 0x03, 0x00, 0x07, 0xA1, 0x20, 0x1F, 0x40, 0x00, 0x02, 0x4A})},
      {D, "move by duration", kMoveDuration, kOk, one(frame(0x10, cat({{0xFF, 0x03}, be32(100), be16(8000), {0}})))},
      {D, "loop by speed", kLoopSpeed, kOk, one(frame(0x16, cat({{0x01, 0x04}, be32(500000), be16(8000), {1}})))},
      {D, "loop by duration", kLoopDuration, kOk, one(frame(0x10, cat({{0x01, 0x04}, be32(2000), be16(8000), {1}})))},
      {D, "read numeric", readValues, {{"data", {{"slide", 0.75f}, {"index", 2}}}, {"result", "ok"}},
       one(frame(0x2A, {2}))},
      {D, "limits", {{"command", "numericLimitValues"}}, limits, one(limitsRequest)},
      {D, "calibrate a head", calibrateHead, kInvalid, none()},
      {D, "abort", {{"command", "motionAbort"}}, kOk, one(frame(0x02, {}))},
      {D, "incline confirm", {{"command", "sorvaneInclineWarningConfirm"}}, kInvalid, none()},
      {D, "shutter: the trigger carries the duration", shutter, kOk, one(frame(0x1C, be32(250)))},
      {D, "real-time", {{"command", "realTimeMoveFixedDuration"}, {"duration", 1}, {"slide", -1.5}}, kOk,
       one(frame(0x8A, cat({{0x01, 0x0C, 0x80, 0x03, 0xE8, 0x11}, be32(-1500)}))), false, true},
      // ---- jib ----
      {J, "joystick slide, negated", {{"command", "joystickMove"}, {"slide", 0.5}}, kOk,
       one(frame(0x0D, {0xC1, 0x80, 0x70, 0x7F}))},
      {J, "joystick feltra", {{"command", "joystickMove"}, {"feltraPan", 0.5}, {"feltraTilt", 0.25}}, kOk,
       one(frame(0x42, cat({be16(16000), be16(-8000)})))},
      {J, "joystick without axes", {{"command", "joystickMove"}}, kInvalid, none()},
      {J, "store pose", {{"command", "keyposeStoreCurrentPose"}, {"index", 2}}, kOk,
       [=] { return std::vector<Bytes>{frame(0x07, cat({{2}, poseId()}))}; }},
      {J, "delete pose", {{"command", "keyposeDeletePose"}, {"index", 2}}, kOk, one(frame(0x1D, {2}))},
      {J, "store numeric",
       {{"command", "keyposeStoreWithNumericData"}, {"index", 1}, {"slide", -0.5}, {"feltraPan", 1}, {"feltraTilt", 1}},
       kOk, [=] { return std::vector<Bytes>{frame(0x2C, cat({{1}, numericId(), be32(500)}))}; }},
      {J, "move by speed", kMoveSpeed, kOk,
       one({0x0D, 0x0B, 0x00, 0x00, 0x00, 0x02, 0x21, 0x1F, 0x40, 0x1F, 0x40, 0xFF, 0x03, 0x01, 0xFB})},
      {J, "loop by duration", kLoopDuration, kOk, one(frame(0x1E, cat({{1}, be32(2000), ramps, {0x01, 0x04}})))},
      {J, "read numeric", readValues,
       {{"data", {{"feltraPan", 1.0f}, {"feltraTilt", 0.25f}, {"index", 2}}}, {"result", "ok"}},
       one(frame(0x2D, {2}))},
      {J, "calibrate", {{"command", "calibrate"}, {"device", "gorvel"}, {"jibLength", 2}, {"rodLength", 3}}, kOk,
       one({0x0A, 0x45, 0x00, 0x00, 0x00, 0x5E, 0x00, 0x00, 0x00, 0x61, 0x01, 0x0E})},
      {J, "calibrate a head: nothing to send", calibrateHead, kOk, none()},
      {J, "abort", {{"command", "motionAbort"}}, kOk, one(frame(0x0C, {}))},
      {J, "shutter", shutter, kOk, two(frame(0x20, be32(250)), frame(0x1F, {}))},
      {J, "real-time",
       {{"command", "realTimeMoveFixedDuration"}, {"duration", 1}, {"slide", 0.5}, {"feltraPan", 1}, {"feltraTilt", -1}},
       kOk,
       one(frame(0x8A, cat({{0x03, 0x0C, 0x80, 0x03, 0xE8, 0x11}, be32(500), {0x29}, be32(1000), {0x31}, be32(-1000)}))),
       false, true},
      // ---- focus motor ----
      {FO, "joystick", {{"command", "joystickMove"}}, kInvalid, none()},
      {FO, "store pose", {{"command", "keyposeStoreCurrentPose"}, {"index", 2}}, kOk,
       [=] { return std::vector<Bytes>{frame(0x0E, cat({{2}, poseId()}))}; }},
      {FO, "delete pose", {{"command", "keyposeDeletePose"}, {"index", 2}}, kOk, one(frame(0x0F, {2}))},
      {FO, "store numeric in encoder steps", {{"command", "keyposeStoreWithNumericData"}, {"index", 1}, {"focus", 200}},
       kOk, [=] { return std::vector<Bytes>{frame(0x27, cat({{1}, numericId(), be32(322)}))}; }},
      {FO, "move by speed", kMoveSpeed, kOk,
       one(frame(0x0C, cat({{0xFF, 0x03, 0x00}, ramps, be32(16000), be32(-1000)})))},
      {FO, "loop by duration", kLoopDuration, kOk,
       one(frame(0x0C, cat({{0x01, 0x04, 0x01}, ramps, be32(-32000), be32(2000)})))},
      {FO, "read numeric", readValues,
       {{"data", {{"focus", static_cast<float>(323 / 1.6146)}, {"index", 2}}}, {"result", "ok"}},
       one(frame(0x16, {2}))},
      {FO, "focus move", {{"command", "focusManualMove"}, {"deltaEnc", 2.5}}, kOk, one(frame(0x19, be32(250)))},
      {FO, "calibrate", {{"command", "calibrate"}, {"device", "mireloPro"}}, kOk, one(frame(0x10, {}))},
      {FO, "abort", {{"command", "motionAbort"}}, kOk, one(frame(0x04, {}))},
      {FO, "shutter", shutter, kInvalid, none()},
      {FO, "real-time in encoder steps", {{"command", "realTimeMoveFixedDuration"}, {"duration", 1}, {"focus", 200}},
       kOk, one(frame(0x8A, cat({{0x01, 0x0C, 0x80, 0x03, 0xE8, 0x19}, be32(322920)}))), false, true},
      // ---- no family ----
      {N, "joystick", {{"command", "joystickMove"}, {"headPan", 0.1}}, kInvalid, none()},
      {N, "store pose", {{"command", "keyposeStoreCurrentPose"}, {"index", 2}}, kInvalid, none()},
      {N, "delete pose", {{"command", "keyposeDeletePose"}, {"index", 2}}, kInvalid, none()},
      {N, "store numeric", {{"command", "keyposeStoreWithNumericData"}, {"index", 1}, {"headPan", 1}}, kInvalid, none()},
      {N, "move by speed", kMoveSpeed, kInvalid, none()},
      {N, "loop by duration", kLoopDuration, kInvalid, none()},
      {N, "read numeric", readValues, kInvalid, none()},
      {N, "limits wait for type 0", {{"command", "numericLimitValues"}}, kNoResponse, one(limitsRequest), true},
      {N, "status is still sent", {{"command", "status"}}, kOk, one(statusRequest), true},
      {N, "calibrate", calibrateHead, kInvalid, none()},
      {N, "abort", {{"command", "motionAbort"}}, kInvalid, none()},
      {N, "incline confirm", {{"command", "sorvaneInclineWarningConfirm"}}, kInvalid, none()},
      {N, "shutter", shutter, kInvalid, none()},
      {N, "real-time is allowed", {{"command", "realTimeMoveFixedDuration"}, {"duration", 1}, {"headPan", 0.5}}, kOk,
       one(frame(0x8A, cat({{0x01, 0x0C, 0x80, 0x03, 0xE8, 0x01}, be32(500)}))), false, true},
  };
  // Worked values from the raw rows. The slide unit's speed code is 0.5 x 1070 + 10 = 545 (0x221),
  // and its sum is 0x01FB. The dolly's 0x07A120 is 0.5 x 1000000. The jib calibration carries 2 x
  // 10 + 74 = 94 and 3 x 9 + 70.5 truncated to 97, with sum 0x010E. The focus motor's 200 becomes
  // 322 steps when stored and 322920 thousandths in real time.
  return r;
}

// Pairs once. Then, for each family in turn, it sets the device replies, the CAN node and a new
// status, and checks every row of that family against the same rig.
void runAllFamilies(Route route) {
  Rig rig(route);
  rig.pair();
  if (::testing::Test::HasFatalFailure()) return;
  const auto table = rows();
  uint32_t stamp = 1000;
  for (int f = 0; f < kFamilies; ++f) {
    const FamilySetup& setup = kSetups[f];
    setDeviceReplies(rig.emu, static_cast<Family>(f));
    rig.emu.setCanNode(setup.type);  // the bundle expects CAN answers from node T
    // A fatal failure while reporting ends the whole run, since later families would build on a
    // bad status.
    rig.report(statusOf(setup, ++stamp));
    if (::testing::Test::HasFatalFailure()) return;
    for (const auto& row : table) {
      if (row.family != f) continue;
      // Labels every failure with route, family and row.
      const std::string where = std::string(routeName(route)) + ", " + setup.name + ": " + row.name;
      // Cleared per row, so only this row's packets are compared.
      rig.emu.clearReceived();
      // A stop-motion link passes on only answers of type 0x12: other typed
      // replies (limits 0x1A, numeric values 0x09, 0x06, 0x05) never arrive.
      const std::string command = row.request.at("command");
      // For example, over stop motion a slide unit's numeric read expects could not get a response
      // instead of its data. The head's read keeps its reply because it arrives as type 0x12.
      // Nimbra's limits row, which has no data, is unchanged.
      const bool typedRead = command == "numericLimitValues" || command == "keyposeReadNumericValues";
      const bool lostOnStopMotion = route == Route::stopMotion && typedRead && row.reply.contains("data") &&
                                    !(f == H && command == "keyposeReadNumericValues");
      EXPECT_EQ(rig.cmd(row.request), lostOnStopMotion ? kNoResponse : row.reply) << where;
      // Called after the command, so pose and numeric ids are the ones just made.
      const auto expected = row.packets();
      // Rows expecting nothing do not wait. Others wait up to 2 s until at least that many device
      // packets have arrived.
      if (!expected.empty()) {
        eventually([&] { return devicePackets(rig.emu, route, nullptr).size() >= expected.size(); },
                   std::chrono::seconds(2));
      }
      std::vector<Bytes> others;
      // others receives requests addressed to the dongle itself rather than to a device, and a
      // paired rig must send none.
      const auto sent = devicePackets(rig.emu, route, &others);
      EXPECT_TRUE(others.empty()) << where << ": dongle requests while paired";
      std::vector<Bytes> got;
      for (const auto& s : sent) got.push_back(s.packet);
      // A repeating row accepts one to three packets, each equal to its first expected packet.
      if (row.repeats) {
        ASSERT_FALSE(expected.empty());
        EXPECT_GE(got.size(), 1u) << where;
        EXPECT_LE(got.size(), 3u) << where;
        for (const auto& g : got) EXPECT_EQ(g, expected.front()) << where;
      } else {
        // Otherwise the exact sequence must match, so an extra or reordered packet fails the row.
        EXPECT_EQ(got, expected) << where;
      }
      // The route's wrapping: a broadcast on the CAN bus, addressed otherwise.
      const uint8_t wrapper = route == Route::radio    ? 0x11
                              : route == Route::rj45   ? 0x12
                              : route == Route::canbus ? (row.broadcast ? 0x1B : 0x18)
                                                       : 0;
      for (const auto& s : sent) EXPECT_EQ(s.wrapper, wrapper) << where;
    }
  }
}

// One test per route, each running the whole table for every family.
TEST(BundleCommands, EveryFamilyOverRadio) { runAllFamilies(Route::radio); }
TEST(BundleCommands, EveryFamilyOverCanbus) { runAllFamilies(Route::canbus); }
TEST(BundleCommands, EveryFamilyOverRj45) { runAllFamilies(Route::rj45); }
TEST(BundleCommands, EveryFamilyOverStopMotionLink) { runAllFamilies(Route::stopMotion); }

}  // namespace
}  // namespace bundletest
