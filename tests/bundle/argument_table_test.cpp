// Every numeric argument of every command, bundle and link, probed by its
// row of the argument tables: below its range, above it, negative, huge,
// fractional where an integer is meant, and of every other JSON type. Each
// probe is refused with the command's error reply and sends nothing, or is
// clamped as the reference says; and every value taken reaches the emulated
// devices as itself. Where each argument lands in its packet is written
// here, from the packet layouts, independently of the builders.

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <set>

#include "bundle/bundle_arguments.hpp"
#include "bundle/bundle_utility.hpp"
#include "tests/bundle/bundle_rig.hpp"

namespace bundletest {
namespace {

using namespace requests;

using client_arguments::Beyond;
using client_arguments::Kind;
using client_arguments::Rule;

struct Bundle {
  const char* name;
  uint8_t type;
  uint8_t supported;
  uint8_t realTime;
};
const Bundle kHead{"head (tarvik)", 1, mask({0, 1, 3}), mask({0, 1})};
const Bundle kSlide{"slide unit (sorvane)", 0, mask({2}), mask({2})};
const Bundle kDolly{"dolly (trundo)", 5, mask({2}), mask({2})};
const Bundle kJib{"jib (gorvel)", 10, mask({2, 5, 6}), mask({2, 5, 6})};
const Bundle kJibHead{"jib pan/tilt alone (gorvelV2)", 14, mask({5, 6}), mask({5, 6})};
const Bundle kFocus{"focus motor (mireloPro)", 15, mask({3}), mask({3})};
const Bundle* const kBundles[] = {&kHead, &kSlide, &kDolly, &kJib, &kJibHead, &kFocus};

// The value a device must receive for a client's value.
using Wire = std::function<int64_t(double)>;
int64_t truncated(double v) { return static_cast<int64_t>(std::trunc(v)); }
// Client numbers become floats; the float, widened, times the scale,
// truncated toward zero.
Wire times(double scale) {
  return [scale](double v) { return truncated(static_cast<double>(static_cast<float>(v)) * scale); };
}
Wire asIs() {
  return [](double v) { return static_cast<int64_t>(v); };
}
// A keypose speed on a slide unit or jib: x 1070 + 10 in single precision.
Wire slideSpeed() {
  return [](double v) {
    const float f = static_cast<float>(v);
    return truncated(static_cast<float>(f * 1070.0f + 10.0f));
  };
}
// A focus position: x 1.6146 encoder steps, kept as a float, then in
// thousandths (the real-time move).
Wire focusThousandths() {
  return [](double v) {
    const float steps = static_cast<float>(static_cast<double>(static_cast<float>(v)) * 1.6146);
    return truncated(static_cast<double>(steps) * 1000);
  };
}
// Shorter than 0.1 s moves 0.1 s, in milliseconds.
Wire keyposeDuration() {
  return [](double v) { return times(1000)(v < 0.1 ? 0.1 : v); };
}
Wire lengthCode(double scale, double offset) {
  return [=](double v) { return truncated(static_cast<float>(v * scale + offset)); };
}

// Where a value lands: in the packet of command byte `command`, `width`
// bytes big-endian from `offset` (the packet's length byte is offset 0).
struct Field {
  uint8_t command;
  size_t offset;
  int width;
  bool isSigned;
  Wire wire;
};

struct Row {
  const char* command;
  const char* argument;
  const Bundle* bundle;
  json base;  // a request the bundle carries out
  Field field;
};

int64_t decode(const Bytes& packet, const Field& f) {
  uint64_t u = 0;
  for (int i = 0; i < f.width; ++i) u = (u << 8) | packet.at(f.offset + static_cast<size_t>(i));
  if (f.isSigned && (u >> (8 * f.width - 1)) != 0) return static_cast<int64_t>(u) - (int64_t{1} << (8 * f.width));
  return static_cast<int64_t>(u);
}

constexpr bool S = true, U = false;

std::vector<Row> rows() {
  const json rtHead = {{"command", "realTimeMoveFixedDuration"}, {"duration", 1}, {"headPan", 0.5}, {"headTilt", 0.25}};
  const json rtSlide = {{"command", "realTimeMoveFixedDuration"}, {"duration", 1}, {"slide", 0.5}};
  const json rtJib = {{"command", "realTimeMoveFixedDuration"},
                      {"duration", 1},
                      {"slide", 0.5},
                      {"feltraPan", 1},
                      {"feltraTilt", -1}};
  const json rtFocus = {{"command", "realTimeMoveFixedDuration"}, {"duration", 1}, {"focus", 200}};
  const json joyHead = {{"command", "joystickMove"}, {"headPan", 0.4}, {"headTilt", -0.2}};
  const json joySlide = {{"command", "joystickMove"}, {"slide", 0.5}};
  const json joyFeltra = {{"command", "joystickMove"}, {"feltraPan", 0.5}, {"feltraTilt", 0.25}};
  const json store = {{"command", "keyposeStoreCurrentPose"}, {"index", 2}};
  const json erase = {{"command", "keyposeDeletePose"}, {"index", 2}};
  const json numHead = {
      {"command", "keyposeStoreWithNumericData"}, {"index", 1}, {"headPan", 1.5}, {"headTilt", -2}, {"focus", 10}};
  const json numSlide = {{"command", "keyposeStoreWithNumericData"}, {"index", 1}, {"slide", -0.5}};
  const json numJib = {{"command", "keyposeStoreWithNumericData"},
                       {"index", 1},
                       {"slide", -0.5},
                       {"feltraPan", 1},
                       {"feltraTilt", 1}};
  const json numFeltra = {{"command", "keyposeStoreWithNumericData"}, {"index", 1}, {"feltraPan", 1}, {"feltraTilt", 1}};
  const json numFocus = {{"command", "keyposeStoreWithNumericData"}, {"index", 1}, {"focus", 200}};
  const json read = {{"command", "keyposeReadNumericValues"}, {"index", 2}};
  const json focusMove = {{"command", "focusManualMove"}, {"deltaEnc", 2}};
  const json calibrateJib = {{"command", "calibrate"}, {"device", "gorvel"}, {"jibLength", 2}, {"rodLength", 3}};
  const json shutter = {{"command", "shutterTrigger"}, {"triggerDuration_ms", 100}};

  return {
      // Real-time move (8A): count, scale, duration in ms (16 bits), then
      // per axis a header byte and its value in thousandths.
      {"realTimeMoveFixedDuration", "duration", &kHead, rtHead, {0x8A, 5, 2, U, times(1000)}},
      {"realTimeMoveFixedDuration", "headPan", &kHead, rtHead, {0x8A, 8, 4, S, times(1000)}},
      {"realTimeMoveFixedDuration", "headTilt", &kHead, rtHead, {0x8A, 13, 4, S, times(1000)}},
      {"realTimeMoveFixedDuration", "slide", &kSlide, rtSlide, {0x8A, 8, 4, S, times(1000)}},
      {"realTimeMoveFixedDuration", "feltraPan", &kJib, rtJib, {0x8A, 13, 4, S, times(1000)}},
      {"realTimeMoveFixedDuration", "feltraTilt", &kJib, rtJib, {0x8A, 18, 4, S, times(1000)}},
      {"realTimeMoveFixedDuration", "focus", &kFocus, rtFocus, {0x8A, 8, 4, S, focusThousandths()}},
      // Joystick: head 0A (pan, tilt x 32000), slide unit 0D, dolly 0B
      // (x 100000), jib 0D and 42 (slide and tilt negated).
      {"joystickMove", "headPan", &kHead, joyHead, {0x0A, 2, 2, S, times(32000)}},
      {"joystickMove", "headTilt", &kHead, joyHead, {0x0A, 4, 2, S, times(32000)}},
      {"joystickMove", "slide", &kSlide, joySlide, {0x0D, 2, 2, S, times(32000)}},
      {"joystickMove", "slide", &kDolly, joySlide, {0x0B, 2, 4, S, times(100000)}},
      {"joystickMove", "slide", &kJib, joySlide, {0x0D, 2, 2, S, times(-32000)}},
      {"joystickMove", "feltraPan", &kJib, joyFeltra, {0x42, 2, 2, S, times(32000)}},
      {"joystickMove", "feltraTilt", &kJib, joyFeltra, {0x42, 4, 2, S, times(-32000)}},
      // Keypose slots: one byte.
      {"keyposeStoreCurrentPose", "index", &kHead, store, {0x05, 2, 1, U, asIs()}},
      {"keyposeDeletePose", "index", &kHead, erase, {0x06, 2, 1, U, asIs()}},
      {"keyposeReadNumericValues", "index", &kHead, read, {0x53, 2, 1, U, asIs()}},
      // Numeric poses: head 8C (slot, pan, tilt, lens encoder, slide, id,
      // jib pan, jib tilt), slide unit 2C and dolly 29 (slot, id, slide),
      // jib 2C (slide negated) and 3E (pan, tilt negated), focus motor 27
      // (slot, id, encoder steps).
      {"keyposeStoreWithNumericData", "index", &kHead, numHead, {0x8C, 2, 1, U, asIs()}},
      {"keyposeStoreWithNumericData", "headPan", &kHead, numHead, {0x8C, 3, 4, S, times(1000)}},
      {"keyposeStoreWithNumericData", "headTilt", &kHead, numHead, {0x8C, 7, 4, S, times(1000)}},
      {"keyposeStoreWithNumericData", "focus", &kHead, numHead, {0x8C, 11, 4, S, asIs()}},
      {"keyposeStoreWithNumericData", "slide", &kSlide, numSlide, {0x2C, 7, 4, S, times(1000)}},
      {"keyposeStoreWithNumericData", "slide", &kDolly, numSlide, {0x29, 7, 4, S, times(1000)}},
      {"keyposeStoreWithNumericData", "slide", &kJib, numJib, {0x2C, 7, 4, S, times(-1000)}},
      {"keyposeStoreWithNumericData", "feltraPan", &kJibHead, numFeltra, {0x3E, 7, 4, S, times(1000)}},
      {"keyposeStoreWithNumericData", "feltraTilt", &kJibHead, numFeltra, {0x3E, 11, 4, S, times(-1000)}},
      {"keyposeStoreWithNumericData", "focus", &kFocus, numFocus, {0x27, 7, 4, S, times(1.6146)}},
      // Keypose moves: head 07 (first, aim, loop, ramps x 32000, speed
      // x 1000 x 32000, duration ms), slide unit 0B / 1E (loop, speed or
      // duration, ramps, first, aim), dolly 16 / 10 (first, aim, speed
      // x 1000000 or duration, acceleration, loop), focus motor 0C (as the
      // head, speed x 32000).
      {"keyposeMoveFixedSpeed", "index", &kHead, kMoveSpeed, {0x07, 3, 1, U, asIs()}},
      {"keyposeMoveFixedSpeed", "speed", &kHead, kMoveSpeed, {0x07, 9, 4, S, times(32000000)}},
      {"keyposeMoveFixedSpeed", "speed", &kSlide, kMoveSpeed, {0x0B, 3, 4, S, slideSpeed()}},
      {"keyposeMoveFixedSpeed", "speed", &kDolly, kMoveSpeed, {0x16, 4, 4, S, times(1000000)}},
      {"keyposeMoveFixedSpeed", "speed", &kFocus, kMoveSpeed, {0x0C, 9, 4, S, times(32000)}},
      {"keyposeMoveFixedSpeed", "acceleration", &kHead, kMoveSpeed, {0x07, 5, 2, S, times(32000)}},
      {"keyposeMoveFixedSpeed", "acceleration", &kSlide, kMoveSpeed, {0x0B, 7, 2, S, times(32000)}},
      {"keyposeMoveFixedSpeed", "acceleration", &kDolly, kMoveSpeed, {0x16, 8, 2, S, times(32000)}},
      {"keyposeMoveFixedSpeed", "acceleration", &kFocus, kMoveSpeed, {0x0C, 5, 2, S, times(32000)}},
      {"keyposeMoveFixedDuration", "index", &kHead, kMoveDuration, {0x07, 3, 1, U, asIs()}},
      {"keyposeMoveFixedDuration", "duration", &kHead, kMoveDuration, {0x07, 13, 4, S, keyposeDuration()}},
      {"keyposeMoveFixedDuration", "duration", &kSlide, kMoveDuration, {0x1E, 3, 4, S, keyposeDuration()}},
      {"keyposeMoveFixedDuration", "duration", &kDolly, kMoveDuration, {0x10, 4, 4, S, keyposeDuration()}},
      {"keyposeMoveFixedDuration", "duration", &kFocus, kMoveDuration, {0x0C, 13, 4, S, keyposeDuration()}},
      {"keyposeMoveFixedDuration", "acceleration", &kHead, kMoveDuration, {0x07, 5, 2, S, times(32000)}},
      {"keyposeMoveFixedDuration", "acceleration", &kSlide, kMoveDuration, {0x1E, 7, 2, S, times(32000)}},
      {"keyposeMoveFixedDuration", "acceleration", &kDolly, kMoveDuration, {0x10, 8, 2, S, times(32000)}},
      {"keyposeLoopFixedSpeed", "index1", &kHead, kLoopSpeed, {0x07, 2, 1, U, asIs()}},
      {"keyposeLoopFixedSpeed", "index2", &kHead, kLoopSpeed, {0x07, 3, 1, U, asIs()}},
      {"keyposeLoopFixedSpeed", "speed", &kHead, kLoopSpeed, {0x07, 9, 4, S, times(32000000)}},
      {"keyposeLoopFixedSpeed", "speed", &kSlide, kLoopSpeed, {0x0B, 3, 4, S, slideSpeed()}},
      {"keyposeLoopFixedSpeed", "acceleration", &kHead, kLoopSpeed, {0x07, 5, 2, S, times(32000)}},
      {"keyposeLoopFixedDuration", "index1", &kHead, kLoopDuration, {0x07, 2, 1, U, asIs()}},
      {"keyposeLoopFixedDuration", "index2", &kHead, kLoopDuration, {0x07, 3, 1, U, asIs()}},
      {"keyposeLoopFixedDuration", "duration", &kHead, kLoopDuration, {0x07, 13, 4, S, keyposeDuration()}},
      {"keyposeLoopFixedDuration", "duration", &kDolly, kLoopDuration, {0x10, 4, 4, S, keyposeDuration()}},
      {"keyposeLoopFixedDuration", "acceleration", &kHead, kLoopDuration, {0x07, 5, 2, S, times(32000)}},
      // Lens: a tarvik head 0C (encoder steps), the focus motor 19 (x 100).
      {"focusManualMove", "deltaEnc", &kHead, focusMove, {0x0C, 2, 4, S, asIs()}},
      {"focusManualMove", "deltaEnc", &kFocus, focusMove, {0x19, 2, 4, S, times(100)}},
      // Jib calibration: through a head 8D (16 bits each), by the jib 45
      // (32 bits each); lengths x 10 + 74 and x 9 + 70.5.
      {"calibrate", "jibLength", &kHead, calibrateJib, {0x8D, 2, 2, S, lengthCode(10, 74)}},
      {"calibrate", "rodLength", &kHead, calibrateJib, {0x8D, 4, 2, S, lengthCode(9, 70.5)}},
      {"calibrate", "jibLength", &kJib, calibrateJib, {0x45, 2, 4, S, lengthCode(10, 74)}},
      {"calibrate", "rodLength", &kJib, calibrateJib, {0x45, 6, 4, S, lengthCode(9, 70.5)}},
      // A single head's dynamic moves BB / BC: pan, tilt, acceleration
      // x 32000, then speed x 2000000 or duration in ms.
      {"dynamicMoveFixedSpeed", "headPan", &kHead, kDynamicSpeed, {0xBB, 2, 4, S, times(32000)}},
      {"dynamicMoveFixedSpeed", "headTilt", &kHead, kDynamicSpeed, {0xBB, 6, 4, S, times(32000)}},
      {"dynamicMoveFixedSpeed", "acceleration", &kHead, kDynamicSpeed, {0xBB, 10, 4, S, times(32000)}},
      {"dynamicMoveFixedSpeed", "speed", &kHead, kDynamicSpeed, {0xBB, 14, 4, S, times(2000000)}},
      {"dynamicMoveFixedDuration", "headPan", &kHead, kDynamicDuration, {0xBC, 2, 4, S, times(32000)}},
      {"dynamicMoveFixedDuration", "headTilt", &kHead, kDynamicDuration, {0xBC, 6, 4, S, times(32000)}},
      {"dynamicMoveFixedDuration", "acceleration", &kHead, kDynamicDuration, {0xBC, 10, 4, S, times(32000)}},
      {"dynamicMoveFixedDuration", "duration", &kHead, kDynamicDuration, {0xBC, 14, 4, S, times(1000)}},
      // Shutter: a head 38 (16 bits), slide unit and jib 20, dolly 1C (the
      // trigger itself; 32 bits each).
      {"shutterTrigger", "triggerDuration_ms", &kHead, shutter, {0x38, 2, 2, U, asIs()}},
      {"shutterTrigger", "triggerDuration_ms", &kSlide, shutter, {0x20, 2, 4, S, asIs()}},
      {"shutterTrigger", "triggerDuration_ms", &kDolly, shutter, {0x1C, 2, 4, S, asIs()}},
      {"shutterTrigger", "triggerDuration_ms", &kJib, shutter, {0x20, 2, 4, S, asIs()}},
  };
}

const char* familyOf(const Bundle& b) {
  return bundle_utility::familyName(bundle_utility::deviceFamily(b.type));
}

// A value to try and what must become of it.
struct Probe {
  std::string name;
  json value;
};

// The probes of a row: its bounds and a middle value, just beyond both
// bounds, -1, huge values, a fraction (integers), and every other type.
std::vector<Probe> probes(const Rule& rule) {
  const bool integer = rule.kind == Kind::integer;
  const auto beyond = [integer](double bound) { return integer ? 1.0 : std::max(0.001, std::fabs(bound) * 1e-6); };
  std::vector<Probe> p = {
      {"lowest", rule.min},
      {"highest", rule.max},
      {"middle", integer ? std::trunc((rule.min + rule.max) / 2) : (rule.min + rule.max) / 2},
      {"below", rule.min - beyond(rule.min)},
      {"above", rule.max + beyond(rule.max)},
      {"zero", 0},
      {"negative", -1},
      {"huge", 1e300},
      {"huge negative", -1e300},
      {"true", true},
      {"false", false},
      {"text", "1"},
      {"null", nullptr},
      {"object", {{"value", 1}}},
      {"array", json::array({1})},
  };
  if (integer) p.push_back({"fraction", rule.min + 0.5});
  if (integer && rule.max > 256) p.push_back({"beyond 16 bits", 65537});
  return p;
}

// Whether the row takes `value`, and the number it then reaches the
// device with (before the field's own scaling).
std::optional<double> taken(const Rule& rule, const json& value) {
  if (!value.is_number()) return std::nullopt;
  const double v = value.get<double>();
  if (rule.kind == Kind::integer && std::trunc(v) != v) return std::nullopt;
  if (v >= rule.min && v <= rule.max) return v;
  if (rule.beyond == Beyond::clamped) return std::clamp(v, rule.min, rule.max);
  return std::nullopt;
}

const json kParseError = json::parse(BundleHandler::kParseErrorReply);

// The devices behind the rig's link become `bundle`'s, and the bundle holds
// their status (the status stamped `stamp`).
void becomes(Rig& rig, const Bundle& bundle, uint32_t stamp) {
  DeviceStatusWire w;
  w.deviceCount = 1;
  w.devices[0] = {bundle.type, 200, 0, 80};
  w.supportedAxesMask = bundle.supported;
  w.realTimeAxesMask = bundle.realTime;
  w.timestamp = stamp;
  rig.emu.setCanNode(bundle.type);
  rig.report(w);
}

TEST(ArgumentTable, EveryBundleArgumentIsRefusedOrCarriedAsItself) {
  const auto& table = bundle_arguments::table();
  const auto all = rows();
  std::set<const Rule*> covered;

  Rig rig(Route::radio);
  rig.pair();
  if (::testing::Test::HasFatalFailure()) return;
  // The head's numeric read is answered (for slot 2).
  rig.emu.setDeviceReply(0x53, cat({{0x12, 0x02}, be32(0), be32(0), be32(0), be32(0), be32(0), be32(0), be32(0)}));
  uint32_t stamp = 1000;
  for (const Bundle* bundle : kBundles) {
    becomes(rig, *bundle, ++stamp);
    if (::testing::Test::HasFatalFailure()) return;
    for (const Row& row : all) {
      if (row.bundle != bundle) continue;
      const Rule* rule = client_arguments::find(table, row.command, row.argument, familyOf(*bundle));
      ASSERT_NE(rule, nullptr) << row.command << " " << row.argument << ": no row in the argument table";
      covered.insert(rule);
      for (const Probe& probe : probes(*rule)) {
        const std::string where = std::string(bundle->name) + ", " + row.command + " " + row.argument + " " +
                                  probe.name + " (" + probe.value.dump() + ")";
        json request = row.base;
        request[row.argument] = probe.value;
        rig.emu.clearReceived();
        const json reply = rig.cmd(request);
        const auto value = taken(*rule, probe.value);
        if (!value) {
          EXPECT_EQ(reply, kParseError) << where;
          EXPECT_TRUE(devicePackets(rig.emu, Route::radio, nullptr).empty()) << where << ": a packet was sent";
          continue;
        }
        EXPECT_NE(reply, kParseError) << where;
        EXPECT_NE(reply, json({{"result", "invalid setup"}})) << where;
        std::optional<Bytes> packet;
        eventually(
            [&] {
              for (const auto& s : devicePackets(rig.emu, Route::radio, nullptr)) {
                if (s.packet.size() > 1 && s.packet[1] == row.field.command) packet = s.packet;
              }
              return packet.has_value();
            },
            std::chrono::seconds(2));
        ASSERT_TRUE(packet.has_value()) << where << ": no packet of command " << int{row.field.command};
        ASSERT_GE(packet->size(), row.field.offset + static_cast<size_t>(row.field.width)) << where;
        EXPECT_EQ(decode(*packet, row.field), row.field.wire(*value)) << where;
      }
    }
  }
  for (const Rule& rule : table) {
    EXPECT_EQ(covered.count(&rule), 1u) << rule.command << " " << rule.argument
                                        << (rule.scope ? std::string(" (") + rule.scope + ")" : "")
                                        << ": no probe row";
  }
}

// A speed says how fast, never which way, and a ramp has no sign any family
// is known to read: a speed that is not above zero, one too slow for a
// family to carry above its zero, and a negative ramp are refused on every
// family, with the parsing error and nothing sent. (A keypose move's speed of
// -1 is the marker for "no speed"; a slide unit or jib reads a negative
// speed code as a huge one.)
TEST(ArgumentTable, SpeedsNotAboveZeroAndNegativeRampsAreRefusedOnEveryFamily) {
  struct Case {
    const json* base;
    const char* argument;
    json value;
  };
  const std::vector<Case> keypose = {
      {&kMoveSpeed, "speed", 0},           {&kMoveSpeed, "speed", -1},         {&kMoveSpeed, "speed", -67.1},
      {&kMoveSpeed, "speed", 0.0005},      {&kMoveSpeed, "acceleration", -0.5}, {&kLoopSpeed, "speed", 0},
      {&kLoopSpeed, "speed", -1},          {&kLoopSpeed, "acceleration", -0.001},
      {&kMoveDuration, "acceleration", -1}, {&kLoopDuration, "acceleration", -1.024},
  };
  const std::vector<Case> head = {
      {&kDynamicSpeed, "speed", 0},           {&kDynamicSpeed, "speed", -1},
      {&kDynamicSpeed, "acceleration", -0.25}, {&kDynamicDuration, "acceleration", -1},
  };
  Rig rig(Route::radio);
  rig.pair();
  if (::testing::Test::HasFatalFailure()) return;
  uint32_t stamp = 2000;
  for (const Bundle* bundle : kBundles) {
    becomes(rig, *bundle, ++stamp);
    if (::testing::Test::HasFatalFailure()) return;
    auto cases = keypose;
    if (bundle == &kHead) cases.insert(cases.end(), head.begin(), head.end());
    for (const Case& c : cases) {
      json request = *c.base;
      request[c.argument] = c.value;
      const std::string where = std::string(bundle->name) + ": " + request.dump();
      // The request as given is carried out: only the value refuses it.
      rig.emu.clearReceived();
      EXPECT_EQ(rig.cmd(*c.base), json({{"result", "ok"}})) << where;
      rig.emu.clearReceived();
      EXPECT_EQ(rig.cmd(request), kParseError) << where;
      EXPECT_TRUE(devicePackets(rig.emu, Route::radio, nullptr).empty()) << where << ": a packet was sent";
    }
  }
}

// The link's one numeric argument, the radio pairing's device count: one
// byte on the wire, as many as the request's list of 32 slots.
TEST(ArgumentTable, EveryLinkArgumentIsRefusedOrCarriedAsItself) {
  const Rule* rule = client_arguments::find(LinkHandler::argumentTable(), "wirelessPairingCreateBundle", "deviceCount");
  ASSERT_NE(rule, nullptr);
  ASSERT_EQ(LinkHandler::argumentTable().size(), 1u) << "a new link argument needs its probe here";
  Rig rig(Route::radio);
  rig.emu.setPushStatusOnPair(false);  // stays unpaired: the pairing commands stay open
  json macs = json::array();
  for (int i = 0; i < 40; ++i) macs.push_back("01:02:03:04:05:06");
  for (const Probe& probe : probes(*rule)) {
    const std::string where = "deviceCount " + probe.name + " (" + probe.value.dump() + ")";
    rig.emu.clearReceived();
    const std::string reply = rig.linkCmd({{"command", "wirelessPairingCreateBundle"},
                                           {"deviceCount", probe.value},
                                           {"forcedMasterDevice", "none"},
                                           {"macList", macs}});
    const auto pairing = rig.emu.receivedWith({0x11, 0x09});
    const auto value = taken(*rule, probe.value);
    if (!value) {
      EXPECT_EQ(reply, "{}") << where;
      EXPECT_TRUE(rig.emu.received().empty()) << where << ": something was sent";
      continue;
    }
    EXPECT_EQ(reply, R"({"result":"ok"})") << where;
    ASSERT_EQ(pairing.size(), 1u) << where;
    EXPECT_EQ(pairing[0].at(2), static_cast<uint8_t>(*value)) << where;
    EXPECT_EQ(pairing[0].size(), 4u + 6u * static_cast<size_t>(*value)) << where;
  }
}

}  // namespace
}  // namespace bundletest
