/*
 * Table-driven unit tests for the bundle_utility builders and parsers: device-type-to-family
 * mapping, the per-family operation table, JSON axis arguments, joystick moves, keypose
 * store/move/parse, limit tables, calibration and the shutter-trigger check. Each test declares a
 * local Row array of inputs and expected results, then loops over it, tagging every failure with
 * the row name or device type. Expected packets are assembled here with frame, be32, be16 and cat,
 * apart from a few written out byte by byte. They are then compared with bytesOf of the packet the
 * code under test filled in. The keypose store tests read the library's id counters before and
 * after each call, so they only check that each call adds exactly one.
 */
#include "bundle/bundle_utility.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/protocol_replies.hpp"

namespace {

using nlohmann::json;
using namespace bundle_utility;
using Bytes = std::vector<uint8_t>;

// An expected device packet, written independently of the builders:
// length byte, command, payload, 16-bit sum.
Bytes frame(uint8_t command, const Bytes& payload) { return testsupport::devicePacket(command, payload); }
// Writes the 32-bit two's complement form high byte first; e.g. be32(-2000) gives FF FF F8 30, the
// same bytes an unsigned value with that pattern would give.
Bytes be32(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  return {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 8),
          static_cast<uint8_t>(u)};
}
// Keeps only the low 16 bits, high byte first; be16(-6400) gives E7 00 and be16(32000) gives 7D
// 00.
Bytes be16(int32_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
// Joins the parts in the order given, so the order of the initializer list is the field order on
// the wire.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Copies only the first len bytes of the packet buffer, so a refused call that leaves len at 0
// compares equal to an empty expectation whatever the buffer holds.
Bytes bytesOf(const proto::DevicePacket& p) { return Bytes(p.data, p.data + p.len); }

// Sets each listed axis index to true and leaves the rest false; the tests use indices 0, 1, 2, 3,
// 5 and 6, never 4.
AxisMask mask(std::initializer_list<int> axes) {
  AxisMask m{};
  for (int a : axes) m[a] = true;
  return m;
}

// Exceptions from parameterToAxisValuePairs, such as json::type_error for a non-number axis value,
// pass straight out to the caller.
BundleAxisValuePairs pairsFrom(const json& request) {
  BundleAxisValuePairs p;
  parameterToAxisValuePairs(request, p);
  return p;
}

// Types 4, 11 and 18, the gap values 201 and 255, and the negative -1 must all fall back to none
// rather than to a neighbouring family.
TEST(BundleFamily, EveryDeviceTypeMapsToItsFamily) {
  struct Row {
    int32_t type;
    DeviceFamily family;
  };
  const Row rows[] = {
      {0, DeviceFamily::slide},  {1, DeviceFamily::head},   {2, DeviceFamily::head},   {3, DeviceFamily::head},
      {4, DeviceFamily::none},   {5, DeviceFamily::dolly},  {6, DeviceFamily::slide},  {7, DeviceFamily::slide},
      {8, DeviceFamily::dolly},  {9, DeviceFamily::dolly},  {10, DeviceFamily::jib},   {11, DeviceFamily::none},
      {12, DeviceFamily::slide}, {13, DeviceFamily::head},  {14, DeviceFamily::jib},   {15, DeviceFamily::focus},
      {16, DeviceFamily::head},  {17, DeviceFamily::head},  {18, DeviceFamily::none},  {201, DeviceFamily::none},
      {255, DeviceFamily::none}, {-1, DeviceFamily::none},
  };
  // Compares family names instead of enum values so that a failure prints readable names for both
  // sides.
  for (const auto& r : rows) {
    EXPECT_EQ(familyName(deviceFamily(r.type)), std::string(familyName(r.family))) << "device type " << r.type;
  }
}

// A family row missing a builder every family has, or a row filed under
// another family, turns a family's commands into "invalid setup".
TEST(BundleFamily, EveryFamilyRowIsCompleteAndFiledUnderItsFamily) {
  const struct {
    DeviceFamily family;
    const char* name;
  } families[] = {{DeviceFamily::head, "head"},   {DeviceFamily::slide, "slide"}, {DeviceFamily::dolly, "dolly"},
                  {DeviceFamily::jib, "jib"},     {DeviceFamily::focus, "focus"}};
  // Every real family must carry all seven builder pointers and a nonzero numeric reply type, and
  // the row returned for a family must report that same family.
  for (const auto& f : families) {
    const FamilyOperations& row = familyOperations(f.family);
    EXPECT_EQ(row.family, f.family) << f.name;
    EXPECT_STREQ(row.name, f.name);
    EXPECT_NE(row.keyposeStore, nullptr) << f.name;
    EXPECT_NE(row.keyposeDelete, nullptr) << f.name;
    EXPECT_NE(row.keyposeStoreNumeric, nullptr) << f.name;
    EXPECT_NE(row.keyposeMove, nullptr) << f.name;
    EXPECT_NE(row.numericRead, nullptr) << f.name;
    EXPECT_NE(row.numericReplyType, 0) << f.name;
    EXPECT_NE(row.numericParse, nullptr) << f.name;
    EXPECT_NE(row.motionAbort, nullptr) << f.name;
  }
  // The none row is the fallback for unknown types, so it must stay empty: no store builder and
  // reply type 0.
  const FamilyOperations& none = familyOperations(DeviceFamily::none);
  EXPECT_STREQ(none.name, "none");
  EXPECT_EQ(none.keyposeStore, nullptr);
  EXPECT_EQ(none.numericReplyType, 0);
}

TEST(BundleArguments, AxisValuesSaturateInsteadOfOverflowing) {
  // Values past float range saturate to plus or minus FLT_MAX instead of becoming infinity; a JSON
  // infinity saturates the same way.
  EXPECT_EQ(toFloat(json(1e40)), FLT_MAX);
  EXPECT_EQ(toFloat(json(-1e40)), -FLT_MAX);
  EXPECT_EQ(toFloat(json(std::numeric_limits<double>::infinity())), FLT_MAX);
  EXPECT_EQ(toFloat(json(2.9)), 2.9f);
  EXPECT_EQ(toFloat(json(7)), 7.0f);
  // NaN is passed through unchanged, not clamped and not rejected.
  EXPECT_TRUE(std::isnan(toFloat(json(std::nan("")))));
  // A boolean is no number: true would move a device at 1.
  EXPECT_THROW(toFloat(json(true)), json::type_error);
  EXPECT_THROW(toFloat(json(nullptr)), json::type_error);
  EXPECT_THROW(toFloat(json("x")), json::type_error);
}

// Only the axis keys fill pairs, so speed is ignored here; integer values such as -1 are accepted,
// and each axis key absent from the request keeps given false.
TEST(BundleArguments, AxisPairsTakeOnlyTheAxisKeys) {
  const auto p = pairsFrom({{"headPan", 0.5}, {"feltraTilt", -1}, {"speed", 3}});
  EXPECT_TRUE(p.headPan.given);
  EXPECT_EQ(p.headPan.value, 0.5f);
  EXPECT_TRUE(p.feltraTilt.given);
  EXPECT_EQ(p.feltraTilt.value, -1.0f);
  EXPECT_FALSE(p.headTilt.given || p.slide.given || p.focus.given || p.feltraPan.given);
  // Any axis key holding a string, a boolean or null throws, so a bad value is never read as zero.
  EXPECT_THROW(pairsFrom({{"slide", "fast"}}), json::type_error);
  EXPECT_THROW(pairsFrom({{"headPan", true}}), json::type_error);
  EXPECT_THROW(pairsFrom({{"focus", nullptr}}), json::type_error);
}

// Joystick values scale by 32000 per unit after clamping to [-1, 1]: headPan 2.5 clamps to 1 and
// gives 32000, headTilt -0.2 gives -6400. A dolly uses be32 with 100000 per unit, so -0.5 gives
// -50000.
TEST(BundleJoystick, PacketsPerFamilyAndRefusals) {
  struct Row {
    const char* name;
    int32_t type;
    AxisMask supported;
    json request;
    int32_t code;
    std::vector<Bytes> packets;
  };
  // Codes seen in the rows: 0 with packets or with none (a head with no axis keys), -2 when a
  // requested axis is unsupported or is focus, -3 when only one of a supported pair is given, -1
  // for a jib without keys, the focus motor and the none family.
  const Row rows[] = {
      {"head pan and tilt, pan clamped", 1, mask({0, 1}), {{"headPan", 2.5}, {"headTilt", -0.2}}, 0,
       {frame(0x0A, cat({be16(32000), be16(-6400)}))}},
      {"head pan only with both head axes", 1, mask({0, 1}), {{"headPan", 0.5}}, -3, {}},
      {"head pan only with the pan axis alone", 13, mask({0}), {{"headPan", 0.5}}, 0,
       {frame(0x0A, cat({be16(16000), be16(0)}))}},
      {"head without axis keys", 1, mask({0, 1}), json::object(), 0, {}},
      {"head pan, tilt, feltra and slide in order", 2, mask({0, 1, 2, 5, 6}),
       {{"headPan", 0.5}, {"headTilt", -0.25}, {"feltraPan", 0.25}, {"feltraTilt", -3}, {"slide", -1}}, 0,
       {frame(0x0A, cat({be16(16000), be16(-8000)})), frame(0x83, cat({be16(8000), be16(-32000)})),
        frame(0x0B, be16(-32000))}},
      {"focus refused everywhere", 1, mask({0, 1, 3}), {{"focus", 1}}, -2, {}},
      {"unsupported slide", 1, mask({0, 1}), {{"slide", 0.1}}, -2, {}},
      {"unsupported tilt", 1, mask({0}), {{"headTilt", 0.1}}, -2, {}},
      {"feltra pan without tilt", 10, mask({2, 5, 6}), {{"feltraPan", 0.1}}, -3, {}},
      {"slide unit", 0, mask({2}), {{"slide", 0.5}}, 0, {frame(0x0D, {0x3E, 0x80, 0x70, 0x7F})}},
      {"slide unit without keys drives at 0", 12, mask({2}), json::object(), 0, {frame(0x0D, {0, 0, 0x70, 0x7F})}},
      {"dolly", 5, mask({2}), {{"slide", -0.5}}, 0, {frame(0x0B, be32(-50000))}},
      {"jib slide is negated on the wire", 10, mask({2, 5, 6}),
       {{"slide", 0.5}, {"feltraPan", 0.5}, {"feltraTilt", 0.25}}, 0, {frame(0x0D, {0xC1, 0x80, 0x70, 0x7F})}},
      {"jib feltra", 14, mask({5, 6}), {{"feltraPan", 0.5}, {"feltraTilt", 0.25}}, 0,
       {frame(0x42, cat({be16(16000), be16(-8000)}))}},
      {"jib without keys", 10, mask({2, 5, 6}), json::object(), -1, {}},
      {"focus motor", 15, mask({3}), json::object(), -1, {}},
      {"none family", 4, mask({0, 1}), {{"headPan", 0.1}, {"headTilt", 0.1}}, -1, {}},
      {"huge values clamp to one", 1, mask({0, 1}), json::parse(R"({"headPan":1e40,"headTilt":-1e300})"), 0,
       {frame(0x0A, cat({be16(32000), be16(-32000)}))}},
  };
  // Gathers all packets and compares the whole list, so both the count and the order head, feltra,
  // slide are checked.
  for (const auto& r : rows) {
    auto pairs = pairsFrom(r.request);
    PacketList packets;
    EXPECT_EQ(joystick_move(packets, r.supported, pairs, r.type), r.code) << r.name;
    std::vector<Bytes> got;
    for (const auto& p : packets) got.push_back(bytesOf(p));
    EXPECT_EQ(got, r.packets) << r.name;
  }
}

// joystick_move clamps the caller's pairs in place, but only for given axes; focus was never
// given, so its 9 stays as written.
TEST(BundleJoystick, ValuesAreClampedInPlace) {
  auto pairs = pairsFrom({{"headPan", 2.5}, {"headTilt", -7}});
  pairs.focus.value = 9;
  PacketList packets;
  ASSERT_EQ(joystick_move(packets, mask({0, 1}), pairs, 1), 0);
  EXPECT_EQ(pairs.headPan.value, 1.0f);
  EXPECT_EQ(pairs.headTilt.value, -1.0f);
  EXPECT_EQ(pairs.focus.value, 9.0f);
}

// The store packet is the slot byte followed by the new pose id as be32. The jib shares command
// 0x07 with the slide family, and the none type is refused with an empty packet.
TEST(BundleKeypose, StoreUsesTheFamilyBuilderAndTheNextPoseId) {
  struct Row {
    const char* name;
    int32_t type;
    uint8_t command;  // 0: refused
  };
  const Row rows[] = {{"head", 3, 0x05}, {"slide", 7, 0x07}, {"dolly", 9, 0x0D},
                      {"jib", 14, 0x07}, {"focus", 15, 0x0E}, {"none", 11, 0}};
  // Reading the counter before and after each call keeps the test independent of calls made by
  // other tests. The refused none row must still advance it by one.
  for (const auto& r : rows) {
    proto::DevicePacket packet;
    const uint32_t before = lastPoseId();
    const int32_t code = keypose_store(packet, 4, r.type);
    const uint32_t id = lastPoseId();
    EXPECT_EQ(id, before + 1) << r.name;
    if (r.command == 0) {
      EXPECT_EQ(code, -1) << r.name;
      EXPECT_EQ(packet.len, 0) << r.name;
      continue;
    }
    EXPECT_EQ(code, 0) << r.name;
    EXPECT_EQ(bytesOf(packet), frame(r.command, cat({{4}, be32(static_cast<int32_t>(id))}))) << r.name;
  }
}

// Numeric stores scale positions by 1000 (1.5 gives 1500) and truncate focus (323.9 gives 323).
// The focus motor turns 200 units into 322 steps. The jib negates its slide, or its feltra tilt
// when no slide is given, and refuses a request with neither.
TEST(BundleKeypose, StoreNumericPerFamily) {
  struct Row {
    const char* name;
    int32_t type;
    json request;
    int32_t code;
    // Expected packet with the id at its place; built after the call.
    Bytes (*expected)(uint32_t id);
  };
  // expected is a function of the id because the id is known only after the call; a null pointer
  // marks a refused row, whose packet must stay empty.
  const Row rows[] = {
      {"head", 1,
       {{"headPan", 1.5}, {"headTilt", -2}, {"slide", 0.25}, {"focus", 323.9}, {"feltraPan", 3}, {"feltraTilt", -4}},
       0,
       [](uint32_t id) {
         // The head packet is slot 2, pan, tilt, focus, slide, the new id, feltra pan and feltra
         // tilt, with focus ahead of slide whatever the order of the request keys.
         return frame(0x8C, cat({{2}, be32(1500), be32(-2000), be32(323), be32(250), be32(static_cast<int32_t>(id)),
                                 be32(3000), be32(-4000)}));
       }},
      {"slide", 0, {{"slide", -0.5}}, 0,
       [](uint32_t id) { return frame(0x2C, cat({{2}, be32(static_cast<int32_t>(id)), be32(-500)})); }},
      {"dolly", 8, {{"slide", -0.5}}, 0,
       [](uint32_t id) { return frame(0x29, cat({{2}, be32(static_cast<int32_t>(id)), be32(-500)})); }},
      {"jib slide, negated", 10, {{"slide", -0.5}, {"feltraPan", 1}, {"feltraTilt", 1}}, 0,
       [](uint32_t id) { return frame(0x2C, cat({{2}, be32(static_cast<int32_t>(id)), be32(500)})); }},
      {"jib feltra, tilt negated", 10, {{"feltraPan", 1}, {"feltraTilt", 0.5}}, 0,
       [](uint32_t id) { return frame(0x3E, cat({{2}, be32(static_cast<int32_t>(id)), be32(1000), be32(-500)})); }},
      {"jib with nothing", 14, json::object(), -1, nullptr},
      {"focus in encoder steps", 15, {{"focus", 200}}, 0,
       [](uint32_t id) { return frame(0x27, cat({{2}, be32(static_cast<int32_t>(id)), be32(322)})); }},
      {"none", 255, {{"slide", 1}}, -1, nullptr},
  };
  // The numeric id counter is separate from the pose id counter and advances on refused calls too.
  for (const auto& r : rows) {
    proto::DevicePacket packet;
    const uint32_t before = lastNumericId();
    EXPECT_EQ(keypose_storeNumeric(packet, 2, pairsFrom(r.request), r.type), r.code) << r.name;
    const uint32_t id = lastNumericId();
    EXPECT_EQ(id, before + 1) << r.name << ": the counter advances on every call";
    if (r.expected) {
      EXPECT_EQ(bytesOf(packet), r.expected(id)) << r.name;
    } else {
      EXPECT_EQ(packet.len, 0) << r.name;
    }
  }
}

// first -1 means a single move to aim, while a slot number with loop 1 loops between first and
// aim. On the slide, jib and dolly rows a duration of 0 or below selects the speed builder. A
// positive duration selects the fixed-time one in milliseconds, so 0.1 gives 100 and 2.0 gives
// 2000.
TEST(BundleKeypose, MoveChoosesTheBuilderByFamilyAndDuration) {
  struct Row {
    const char* name;
    int32_t type;
    int32_t first;
    int32_t aim;
    float speed;
    float duration;
    uint8_t loop;
    int32_t code;
    Bytes expected;
  };
  // Written out as whole packets rather than through frame, so the length byte and trailing sum
  // are checked as literals too.
  const Bytes headMove = {0x11, 0x07, 0xFF, 0x03, 0x00, 0x1F, 0x40, 0x1F, 0x40, 0x00,
                          0xF4, 0x24, 0x00, 0x00, 0x00, 0x07, 0xD0, 0x03, 0xC7};
  const Bytes slideSpeed = {0x0D, 0x0B, 0x00, 0x00, 0x00, 0x02, 0x21, 0x1F, 0x40, 0x1F, 0x40, 0xFF, 0x03, 0x01, 0xFB};
  const Bytes dollySpeed = {0x0B, 0x16, 0xFF, 0x03, 0x00, 0x07, 0xA1, 0x20, 0x1F, 0x40, 0x00, 0x02, 0x4A};
  const Bytes focusMove = {0x11, 0x0C, 0xFF, 0x03, 0x00, 0x1F, 0x40, 0x1F, 0x40, 0x00,
                           0x00, 0x3E, 0x80, 0x00, 0x00, 0x07, 0xD0, 0x03, 0x72};
  const Row rows[] = {
      {"head", 1, -1, 3, 0.5f, 2.0f, 0, 0, headMove},
      {"slide by speed", 0, -1, 3, 0.5f, -1.0f, 0, 0, slideSpeed},
      {"slide duration 0 uses the speed builder", 0, -1, 3, 0.5f, 0.0f, 0, 0, slideSpeed},
      {"slide fixed time", 6, -1, 3, -1.0f, 0.1f, 0, 0,
       frame(0x1E, cat({{0}, be32(100), be16(8000), be16(8000), {0xFF, 0x03}}))},
      {"slide loop", 12, 1, 3, -1.0f, 2.0f, 1, 0,
       frame(0x1E, cat({{1}, be32(2000), be16(8000), be16(8000), {0x01, 0x03}}))},
      {"jib like the slide unit", 10, -1, 3, 0.5f, -1.0f, 0, 0, slideSpeed},
      {"dolly by speed", 5, -1, 3, 0.5f, -1.0f, 0, 0, dollySpeed},
      {"dolly fixed time", 9, 2, 3, -1.0f, 1.5f, 1, 0,
       frame(0x10, cat({{0x02, 0x03}, be32(1500), be16(8000), {1}}))},
      {"focus", 15, -1, 3, 0.5f, 2.0f, 0, 0, focusMove},
      {"none", 201, -1, 3, 0.5f, 2.0f, 0, -1, {}},
  };
  // Acceleration is 0.25 on every row; only the type, slots, speed, duration and loop flag vary.
  for (const auto& r : rows) {
    proto::DevicePacket packet;
    EXPECT_EQ(keypose_move(packet, r.first, r.aim, r.speed, r.duration, 0.25f, r.loop, r.type), r.code) << r.name;
    EXPECT_EQ(bytesOf(packet), r.expected) << r.name;
  }
}

// The second reply byte becomes index, so 0x04 gives 4 and 0xFF gives -1. Positions divide by
// 1000, the jib negates slide and feltra tilt back, and focus-motor steps divide by 1.6146. The
// third head field, 9, never appears in the output.
TEST(BundleKeypose, ParseNumericPerFamily) {
  const Bytes headReply = cat({{0x12, 0x04}, be32(1500), be32(-2000), be32(9), be32(250), be32(3000), be32(-4000),
                               be32(323)});
  const Bytes slideReply = cat({{0x09, 0x02}, be32(-500)});
  const Bytes jibReply = cat({{0x09, 0xFF}, be32(500), be32(1000), be32(-250)});
  const Bytes focusReply = cat({{0x05, 0x03}, be32(7000), be32(323)});
  struct Row {
    const char* name;
    int32_t type;
    AxisMask supported;
    Bytes reply;
    int32_t code;
    json data;
  };
  // The head row with mask {0, 1, 5} reports only pan and tilt: a lone feltra axis adds nothing,
  // and slide and focus are not in the mask.
  const Row rows[] = {
      {"head with every axis", 1, mask({0, 1, 2, 3, 5, 6}), headReply, 0,
       {{"headPan", 1.5f}, {"headTilt", -2.0f}, {"slide", 0.25f}, {"focus", 323}, {"feltraPan", 3.0f},
        {"feltraTilt", -4.0f}, {"index", 4}}},
      {"head pan/tilt, one feltra axis", 1, mask({0, 1, 5}), headReply, 0,
       {{"headPan", 1.5f}, {"headTilt", -2.0f}, {"index", 4}}},
      {"slide", 0, mask({2}), slideReply, 0, {{"slide", -0.5f}, {"index", 2}}},
      {"dolly", 5, mask({2}), cat({{0x06, 0x02}, be32(-500)}), 0, {{"slide", -0.5f}, {"index", 2}}},
      {"jib slide, negated", 10, mask({2}), jibReply, 0, {{"slide", -0.5f}, {"index", -1}}},
      {"jib feltra, tilt negated", 10, mask({2, 5, 6}), jibReply, 0,
       {{"feltraPan", 1.0f}, {"feltraTilt", 0.25f}, {"index", -1}}},
      {"focus in units", 15, mask({3}), focusReply, 0, {{"focus", static_cast<float>(323 / 1.6146)}, {"index", 3}}},
      {"none", 4, mask({0}), headReply, -1, nullptr},
      {"reply too short", 1, mask({0}), {0x12, 0x04, 0x00}, -1, nullptr},
  };
  for (const auto& r : rows) {
    json reply;
    // On failure the reply must stay null, so a caller can tell that no partial data was written.
    EXPECT_EQ(keypose_parseNumeric(r.reply.data(), r.reply.size(), reply, r.type, r.supported), r.code) << r.name;
    if (r.code == 0) {
      EXPECT_EQ(reply, json({{"data", r.data}})) << r.name;
    } else {
      EXPECT_TRUE(reply.is_null()) << r.name << ": no data";
    }
  }
}

// numeric_parseLimit returns 0 for every row, even invalid or too-short replies; those only set
// isDataReady to false.
TEST(BundleLimits, ParseLimitTable) {
  struct Row {
    const char* name;
    Bytes reply;
    json expected;
  };
  const Row rows[] = {
      {"pan/tilt head", testsupport::limitsReply(3, 0x01, 0, {1}),
       {{"panStep", 0.00061f}, {"panMinLimit", -36000.0f}, {"panMaxLimit", 36000.0f}, {"tiltStep", 0.00061f},
        {"tiltMinLimit", -89.1f}, {"tiltMaxLimit", 89.1f}}},
      {"head on a feltra jib", testsupport::limitsReply(19, 0x01, 0, {1, 13}),
       {{"panStep", 0.022f}, {"panMinLimit", -36000.0f}, {"panMaxLimit", 36000.0f}, {"tiltStep", 0.00061f},
        {"tiltMinLimit", -89.1f}, {"tiltMaxLimit", 89.1f}, {"jibPanStep", 0.022f}, {"jibPanMinLimit", -36000.0f},
        {"jibPanMaxLimit", 36000.0f}, {"jibTiltStep", 0.01f}, {"jibTiltMinLimit", -43.8f},
        {"jibTiltMaxLimit", 43.8f}}},
      {"focus motor", testsupport::limitsReply(21, 0x01, 0, {15}),
       {{"focusStep", 1.0f}, {"focusMinLimit", -5000000.0f}, {"focusMaxLimit", 5000000.0f}}},
      {"invalid flag", testsupport::limitsReply(3, 0x00, 0, {1}), {{"isDataReady", false}}},
      {"slide unit V3 without keep-valid", testsupport::limitsReply(11, 0x03, 0, {12}), {{"isDataReady", false}}},
      {"reply too short", {0x1A, 0x03}, {{"isDataReady", false}}},
  };
  for (const auto& r : rows) {
    // out starts as an empty object so the comparison sees exactly the keys the parser wrote.
    json out = json::object();
    EXPECT_EQ(numeric_parseLimit(r.reply.data(), r.reply.size(), out), 0) << r.name;
    EXPECT_EQ(out, r.expected) << r.name;
  }
}

// The device name and the device type together choose the packet. Slide-unit mode comes from
// isOnGround and isOnLeftSide: ground/right 3, ground/left 2, wall/right 1, wall/left 0. A head
// name on a jib succeeds with nothing to send, while the slide-family type 7 refuses slide-unit
// calibration.
TEST(BundleCalibration, DeviceNameAndFamilyTable) {
  struct Row {
    const char* name;
    int32_t type;
    json request;
    int32_t code;
    Bytes expected;
  };
  const json ground = {{"device", "sorvane"}, {"isOnGround", true}, {"isOnLeftSide", false}};
  const json wall = {{"device", "sorvaneV3"}, {"isOnGround", false}, {"isOnLeftSide", true}};
  const json gorvel = {{"device", "gorvel"}, {"jibLength", 2}, {"rodLength", 3}};
  const Row rows[] = {
      {"head calibrates itself", 1, {{"device", "tarvik"}}, 0, frame(0x04, {})},
      {"quenta on a head", 13, {{"device", "quenta"}}, 0, frame(0x04, {})},
      {"head name on a jib: nothing to send", 10, {{"device", "belmor"}}, 0, {}},
      {"head name on a slide unit", 0, {{"device", "tarvikPro"}}, -1, {}},
      {"slide unit through a head, on the ground, right", 1, ground, 0, frame(0x28, {3})},
      {"slide unit through a head, on the wall, left", 1, wall, 0, frame(0x28, {0})},
      {"slide unit itself", 12, ground, 0, frame(0x10, {3})},
      {"slide unit mode 1", 0, {{"device", "sorvane"}, {"isOnGround", false}, {"isOnLeftSide", false}}, 0,
       frame(0x10, {1})},
      {"slide unit mode 2", 0, {{"device", "sorvane"}, {"isOnGround", true}, {"isOnLeftSide", true}}, 0,
       frame(0x10, {2})},
      {"slider of the slide family is no slide unit", 7, ground, -1, {}},
      {"focus through a tarvik", 16, {{"device", "mireloPro"}}, 0, frame(0x71, {})},
      {"focus through a belmor", 3, {{"device", "mireloPro"}}, -1, {}},
      {"focus motor itself", 15, {{"device", "mireloPro"}}, 0, frame(0x10, {})},
      {"focus on a dolly", 5, {{"device", "mireloPro"}}, -1, {}},
      {"jib through a head", 1, gorvel, 0, {0x06, 0x8D, 0x00, 0x5E, 0x00, 0x61, 0x01, 0x52}},
      {"jib itself", 14, gorvel, 0, {0x0A, 0x45, 0x00, 0x00, 0x00, 0x5E, 0x00, 0x00, 0x00, 0x61, 0x01, 0x0E}},
      {"jib on a dolly", 8, gorvel, -1, {}},
      {"unknown device", 1, {{"device", "nimbra"}}, -1, {}},
  };
  // The empty expectations on refused rows also check that device_calibrate leaves the packet
  // empty.
  for (const auto& r : rows) {
    proto::DevicePacket packet;
    EXPECT_EQ(device_calibrate(packet, r.request, r.type), r.code) << r.name;
    EXPECT_EQ(bytesOf(packet), r.expected) << r.name;
  }
}

// A missing isOnGround or device key throws on every listed type, including 255 from the none
// family.
TEST(BundleCalibration, MissingArgumentsThrowOnEveryFamily) {
  for (int32_t type : {0, 1, 5, 10, 15, 255}) {
    proto::DevicePacket packet;
    EXPECT_THROW(device_calibrate(packet, {{"device", "sorvane"}, {"isOnLeftSide", true}}, type), json::exception)
        << "type " << type;
    EXPECT_THROW(device_calibrate(packet, json::object(), type), json::exception) << "type " << type;
  }
}

// The check returns 0 only for an object that holds triggerDuration_ms; an array or a string
// naming the key, or an empty object, gives -1.
TEST(BundleShutter, TriggerDurationIsOptional) {
  EXPECT_EQ(shutterTrigger_checkParameter({{"triggerDuration_ms", 100}}), 0);
  EXPECT_EQ(shutterTrigger_checkParameter(json::object()), -1);
  EXPECT_EQ(shutterTrigger_checkParameter(json::array({"triggerDuration_ms"})), -1);
  EXPECT_EQ(shutterTrigger_checkParameter(json("triggerDuration_ms")), -1);
}

}  // namespace
