// Arbitrary generator inputs (any float bit pattern, NaN and infinities
// included, any point count) into the motion and timelapse benders, the
// planners and the timelapse and stop-motion start builders. Every call must
// return within the run's per-input time limit, every output must be finite,
// no position may pass its end, and a finished run ends exactly at its end.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/dolly.hpp"
#include "protocol/gorvel.hpp"
#include "protocol/head_module.hpp"
#include "protocol/motion_profile.hpp"
#include "protocol/packet.hpp"
#include "protocol/slip.hpp"
#include "protocol/sorvane.hpp"
#include "tests/fuzz/fuzz_reader.hpp"

namespace {

using fuzz::Reader;

// Calls the harness makes of one generator; a longer run is cut short
// (the generators bound themselves; this only keeps each input quick).
constexpr int64_t kMaxCalls = 1 << 15;

// Aborts so the fuzzer records the input as a crash. Unlike assert, it stays active when NDEBUG is
// defined.
void check(bool ok) {
  if (!ok) std::abort();
}

// Only the end side is bounded, and the direction decides which way. With start 0 and end 10, v
// must be at most 10; with start 10 and end 0, v must be at least 0. When end equals start, the
// first branch applies.
void checkNotPast(float v, float start, float end) {
  check(std::isfinite(v));
  if (end >= start) check(v <= end);
  if (end < start) check(v >= end);
}

// A count of byte % 14 spans 0 to 13, so counts that are too small or too large reach init. All 13
// points are read whatever the count, which keeps the later fields at fixed offsets.
void motionBender(Reader& r) {
  const int32_t count = r.take<uint8_t>() % 14;
  float points[13] = {};
  for (float& v : points) v = r.take<float>();
  const float start = r.take<float>(), end = r.take<float>(), seconds = r.take<float>(), rate = r.take<float>();
  const bool oneMs = (r.take<uint8_t>() & 1) != 0;
  proto::MotionBenderState s;
  // A refused init must leave no sections, so a refused state has nothing to step.
  if (proto::motionBenderInit(s, points, count, start, end, seconds, rate) != 0) {
    check(s.numberOfSections == 0);
    return;
  }
  check(count >= 2 && count <= proto::kBenderMaxPoints);
  // This copy is taken before stepping, so the partial percentages are computed from the fresh
  // state.
  proto::MotionBenderState copy = s;
  float v = 0;
  // A finished run must land exactly on end and stay there. One more call, always the plain
  // variant, must return 0 with v still equal to end.
  for (int64_t i = 0; i < kMaxCalls; ++i) {
    const int32_t rc = oneMs ? proto::motionBenderNext1ms(s, &v) : proto::motionBenderNext(s, &v);
    checkNotPast(v, start, end);
    if (rc == 0) {
      check(v == end);
      check(proto::motionBenderNext(s, &v) == 0 && v == end);
      break;
    }
  }
  // Percentages are checked only when the state's own maxCalls fits the harness bound. A negative
  // count is allowed only for a run with start equal to end.
  if (copy.maxCalls <= kMaxCalls) {
    float out[proto::kBenderMaxSections];
    const int32_t n = proto::motionBenderPartialPercentages(copy, out);
    check(n <= proto::kBenderMaxSections);
    check(n >= 0 || start == end);
  }
}

// Before init, the area of a default state must be -1.
void timelapseBender(Reader& r) {
  const int32_t count = r.take<uint8_t>() % 14;
  float points[13] = {};
  for (float& v : points) v = r.take<float>();
  const int32_t shots = r.take<int32_t>(), total = r.take<int32_t>();
  const uint32_t index = r.take<uint32_t>();
  proto::TimelapseBenderState s;
  const float area = proto::timelapseBenderArea(s, index);
  check(area == -1.0f);
  if (proto::timelapseBenderInit(s, points, count, shots, total) != 0) return;
  (void)proto::timelapseBenderArea(s, index);
  float t = 0;
  float previous = 0;
  for (int64_t i = 0; i < kMaxCalls; ++i) {
    const int32_t rc = proto::timelapseBenderNext(s, &t);
    // t is bounded by total, measured from 0. The run must finish at exactly total on call number
    // shots, and a further call must leave t unchanged.
    checkNotPast(t, 0, static_cast<float>(total));
    previous = t;
    if (rc == 0) {
      check(t == static_cast<float>(total) && i + 1 == shots);
      check(proto::timelapseBenderNext(s, &t) == 0 && t == previous);
      break;
    }
  }
}

// The update is called once before dt is checked. A NaN, zero, negative or infinite dt must then
// return -1, which !(dt > 0) catches for NaN as well.
template <typename Update>
void runPlanner(Update update, float start, float end, float dt) {
  float v = 0;
  for (int64_t i = 0; i < kMaxCalls; ++i) {
    const int32_t rc = update(&v, dt);
    if (!std::isfinite(dt) || !(dt > 0)) {
      check(rc == -1);
      return;
    }
    checkNotPast(v, start, end);
    if (rc == 0) {
      check(v == end);
      return;
    }
  }
}

// All three planners get the same eight floats. The fixed-speed planner takes speed in place of
// time and reports its duration.
void planners(Reader& r) {
  const float start = r.take<float>(), end = r.take<float>(), acc = r.take<float>(), dec = r.take<float>();
  const float time = r.take<float>(), jerk = r.take<float>(), speed = r.take<float>(), dt = r.take<float>();
  BelvantorTrapezoidProfile t;
  if (motionPlanner_createTrapezoid(&t, start, end, acc, dec, time) == 0)
    runPlanner([&](float* p, float d) { return motionPlanner_updateSimulationTrapezoid(&t, p, d); }, start, end, dt);
  BelvantorSCurveProfile s;
  if (motionPlanner_createSCurve(&s, start, end, acc, dec, time, jerk) == 0) {
    int32_t phase = 0;
    runPlanner(
        [&](float* p, float d) {
          const int32_t rc = motionPlanner_updateSimulationSCurve(&s, p, d);
          // The phase may only stay the same or advance by one per step, and progress stays within
          // 0 to 1.
          check(s.phase == phase || s.phase == phase + 1);
          check(s.progress >= 0 && s.progress <= 1);
          phase = s.phase;
          return rc;
        },
        start, end, dt);
  }
  float duration = 0;
  BelvantorSCurveProfile f;
  if (motionPlanner_createSCurve_fixedSpeed(&f, &duration, start, end, acc, dec, speed, jerk) == 0) {
    check(std::isfinite(duration) && duration > 0);
    // topSpeed is positive exactly when end is above start. For end equal to start, it must not be
    // positive.
    check((f.topSpeed > 0) == (end > start));
    runPlanner([&](float* p, float d) { return motionPlanner_updateSimulationSCurve(&f, p, d); }, start, end, dt);
  }
}

// One template fills the fields both start records share, so each record type must have all five
// of them.
template <typename Record>
void fill(Reader& r, Record& rec) {
  for (int32_t& v : rec.settings) v = r.take<int32_t>();
  for (float& v : rec.values) v = r.take<float>();
  rec.speedRamp = r.take<uint8_t>();
  for (float& v : rec.speedPoints) v = r.take<float>();
  rec.tail = r.take<int32_t>();
}

void starts(Reader& r) {
  const uint8_t family = r.take<uint8_t>() % 4;
  // The builders take the preview table as a raw pointer, so a vector sized exactly to the table
  // lets ASan catch any write past its end.
  std::vector<float> preview(kMotionPreviewEntries);  // exactly the table: ASan sees a write past it
  uint8_t buf[proto::kDevicePacketMax];
  uint16_t len = 0;
  if (r.take<uint8_t>() & 1) {
    BelvantorStopmotionStart rec;
    fill(r, rec);
    // The % of a negative int32 stays negative, so frames spans -99999 to 99999.
    rec.frames = r.take<int32_t>() % 100000;  // the preview runs frames / 25 seconds at 25 calls a second
    using B = int32_t (*)(uint8_t*, uint16_t*, BelvantorStopmotionStart*, float*);
    const B builders[] = {libHeadModuleMk2_stopmotionStart, libDolly_stopmotionStart, libGorvel_stopmotionStart,
                          libSorvane_stopmotionStart};
    // Expected packet lengths, indexed in the same order as the builders. Every family's packet is
    // checked with the head module's checksum control.
    const uint16_t lengths[] = {38, 35, 35, 35};
    if (builders[family](buf, &len, &rec, preview.data()) != 0) {
      check(len == 0);
      return;
    }
    check(len == lengths[family] && libHeadModuleMk2_checksumControl(buf, len) == 0);
  } else {
    BelvantorTimelapseStart rec;
    fill(r, rec);
    rec.word = r.take<int32_t>();
    rec.totalTime = r.take<float>();
    for (int32_t& v : rec.integers) v = r.take<int32_t>();
    rec.shots = r.take<int32_t>() % 100000;
    // When the low bit picks -1, no float is read, so every field after it shifts by four bytes.
    rec.interval = (r.take<uint8_t>() & 1) ? -1.0f : r.take<float>();
    rec.minimumInterval = r.take<uint8_t>();
    for (float& v : rec.intervalPoints) v = r.take<float>();
    using B = int32_t (*)(uint8_t*, uint16_t*, BelvantorTimelapseStart*, float*);
    const B builders[] = {libHeadModuleMk2_timelapseStart, libDolly_timelapseStart, libGorvel_timelapseStart,
                          libSorvane_timelapseStart};
    const uint16_t lengths[] = {72, 69, 73, 73};
    if (builders[family](buf, &len, &rec, preview.data()) != 0) {
      check(len == 0);
      return;
    }
    check(len == lengths[family] && libHeadModuleMk2_checksumControl(buf, len) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  // Byte values 3 to 255 all map to the start builders. Past the input's end the Reader yields
  // zeros, so a short input still runs with zeroed fields.
  switch (r.take<uint8_t>() % 4) {
    case 0: motionBender(r); break;
    case 1: timelapseBender(r); break;
    case 2: planners(r); break;
    default: starts(r); break;
  }
  return 0;
}
