// Motion-profile generators: the worked cases, the refusals (each returns
// at once), the hold after the end, and properties over a fixed-seed table of
// shapes (the end is reached exactly and never passed, phases run in order,
// progress stays within 0..1).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "protocol/motion_profile.hpp"

namespace {

// Tests the motion-bender, timelapse-bender and trapezoid/S-curve planner generators in two forms.
// The free functions keep their profile between calls and take no state argument, while the
// proto:: functions take an explicit state object. Each generator is stepped by repeated calls
// that return 0 on the call that produces the final value. runToEnd collects those values and
// expectReachesEndNeverPast checks them. Refusals are table-driven lambdas expected to return -1
// without writing output. The property tests draw their inputs from fixed-seed mt19937 generators,
// so a failing case reproduces on every run.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Eight speed points shared by several tests, so that profiles built from the same inputs can be
// compared call for call.
const std::vector<float> kWorkedSpeeds = {0.5f, 0.5f, 0.5f, 0.5f, 1.0f, 1.0f, 0.25f, 0.25f};

// Runs a generator until it returns 0, at most `limit` calls; the outputs.
std::vector<float> runToEnd(const std::function<int32_t(float*)>& next, int64_t limit) {
  std::vector<float> out;
  for (int64_t i = 0; i < limit; ++i) {
    // Starts as NaN so that a call which writes nothing leaves a non-finite value, which
    // expectReachesEndNeverPast then rejects.
    float v = kNaN;
    const int32_t rc = next(&v);
    // The value from the final call (rc 0) is kept too, so the last element is the end position or
    // last trigger.
    out.push_back(v);
    if (rc == 0) return out;
  }
  // Running out of calls is a failure, but the partial outputs are still returned so the caller's
  // checks can report what was produced.
  ADD_FAILURE() << "no end within " << limit << " calls";
  return out;
}

// Every output on the way from start to end: never past the end, and the
// last one exactly the end.
void expectReachesEndNeverPast(const std::vector<float>& out, float start, float end) {
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), end);
  for (float v : out) {
    ASSERT_TRUE(std::isfinite(v));
    // The direction comes from the sign of end - start; when end equals start the first branch
    // applies, and every value must then be at most end.
    if (end >= start) {
      ASSERT_LE(v, end);
    } else {
      ASSERT_GE(v, end);
    }
  }
}

TEST(MotionBender, WorkedCaseRunsFiftyCallsFromAboutTenPointOneSevenToExactlyTwenty) {
  // Points, point count, start 10, end 20, 2 seconds, 25 calls per second: 2 x 25 gives the 50
  // calls expected below.
  ASSERT_EQ(motionBender_init(kWorkedSpeeds.data(), 8, 10, 20, 2, 25), 0);
  const auto out = runToEnd(motionBender_getNextPosition, 1000);
  ASSERT_EQ(out.size(), 50u);
  EXPECT_NEAR(out.front(), 10.17f, 0.005f);
  EXPECT_EQ(out.back(), 20.0f);
  // Strictly rising: with all speed points positive, no call may repeat or go back on the previous
  // position.
  for (size_t i = 1; i < out.size(); ++i) EXPECT_GT(out[i], out[i - 1]) << i;
}

TEST(MotionBender, HoldsTheEndPositionAfterTheEnd) {
  proto::MotionBenderState s;
  ASSERT_EQ(proto::motionBenderInit(s, kWorkedSpeeds.data(), 8, 10, 20, 2, 25), 0);
  // After the run, both the per-call stepper and the 1 ms stepper must keep returning 0 and the
  // end value 20, never step past it, and never restart.
  runToEnd([&](float* p) { return proto::motionBenderNext(s, p); }, 1000);
  for (int i = 0; i < 5; ++i) {
    float p = 0;
    EXPECT_EQ(proto::motionBenderNext(s, &p), 0);
    EXPECT_EQ(p, 20.0f);
    EXPECT_EQ(proto::motionBenderNext1ms(s, &p), 0);
    EXPECT_EQ(p, 20.0f);
  }
}

TEST(MotionBender, RefusedInitLeavesTheRunningProfileUntouched) {
  ASSERT_EQ(motionBender_init(kWorkedSpeeds.data(), 8, 10, 20, 2, 25), 0);
  float first = 0;
  // A -1 here is the ordinary "still running" return, not a refusal; the profile has 50 calls to
  // go.
  ASSERT_EQ(motionBender_getNextPosition(&first), -1);
  // One point is below the two-point minimum (see the refusal table), so this init is refused, and
  // the profile set up above must keep running.
  EXPECT_EQ(motionBender_init(kWorkedSpeeds.data(), 1, 0, 5, 1, 25), -1);
  float second = 0;
  ASSERT_EQ(motionBender_getNextPosition(&second), -1);
  // If the refused init had reset or replaced the profile, the second step would not match the
  // size of the first step out of 10.
  EXPECT_NEAR(second - first, first - 10.0f, 1e-4f);  // the same profile, one call on
}

TEST(MotionBender, OneMillisecondStepsStopAtEachSectionEndAndReachTheEnd) {
  proto::MotionBenderState s;
  ASSERT_EQ(proto::motionBenderInit(s, kWorkedSpeeds.data(), 8, 10, 20, 2, 25), 0);
  const auto out = runToEnd([&](float* p) { return proto::motionBenderNext1ms(s, p); }, 5000);
  // 2000 milliseconds, and at most one more step for each of the six inner
  // section ends that do not fall on a whole millisecond.
  EXPECT_GE(out.size(), 2000u);
  EXPECT_LE(out.size(), 2006u);
  // The 1 ms stepper must still land exactly on 20 and never overshoot, even with the extra
  // section-end steps.
  expectReachesEndNeverPast(out, 10, 20);
}

TEST(MotionBender, TwoProfilesRunSideBySide) {
  proto::MotionBenderState a, b, alone;
  const std::vector<float> rising = {0.1f, 0.5f, 0.9f};
  ASSERT_EQ(proto::motionBenderInit(a, kWorkedSpeeds.data(), 8, 10, 20, 2, 25), 0);
  // b runs from 0 down to -3 over 1 s at 50 per second, which is 50 calls, so it is still running
  // for all 50 iterations of the loop.
  ASSERT_EQ(proto::motionBenderInit(b, rising.data(), 3, 0, -3, 1, 50), 0);
  ASSERT_EQ(proto::motionBenderInit(alone, kWorkedSpeeds.data(), 8, 10, 20, 2, 25), 0);
  for (int i = 0; i < 50; ++i) {
    float pa = 0, pb = 0, pc = 0;
    proto::motionBenderNext(a, &pa);
    proto::motionBenderNext(b, &pb);
    proto::motionBenderNext(alone, &pc);
    // a and alone were initialised identically, so stepping b in between must not change a's
    // output if the states are independent.
    ASSERT_EQ(pa, pc) << i;
    ASSERT_LE(pb, 0.0f);
    ASSERT_GE(pb, -3.0f);
  }
}

TEST(MotionBender, PartialPercentagesRecordOneRisingFractionPerSectionEnd) {
  // Eight points make seven sections; start 0 and end 100 over 2 s at 25 per second.
  ASSERT_EQ(motionBender_init(kWorkedSpeeds.data(), 8, 0, 100, 2, 25), 0);
  std::vector<float> out(7, -1.0f);
  const int32_t n = motionBender_getPartialPercentages(out.data());
  // Six inner section ends must always be recorded; a seventh entry for the final end may or may
  // not appear, so the count is 6 or 7.
  ASSERT_GE(n, 6);
  ASSERT_LE(n, 7);
  for (int32_t k = 0; k < n; ++k) {
    EXPECT_GT(out[k], 0.0f);
    EXPECT_LE(out[k], 1.0f);
    if (k > 0) {
      EXPECT_GT(out[k], out[k - 1]);
    }
  }
}

TEST(MotionBender, PartialPercentagesWithElevenPointsWriteAtMostTenEntries) {
  const std::vector<float> points(11, 0.5f);
  // Rates whose call interval lands on each section end, and ones that do not.
  // At most one entry per call: seven calls give at most seven.
  for (float rate : {10.0f, 25.0f, 7.0f, 1000.0f}) {
    // Eleven points make ten sections; 1 s at each rate gives `rate` calls in total.
    ASSERT_EQ(motionBender_init(points.data(), 11, 0, 1, 1, rate), 0) << rate;
    std::vector<float> out(10, -1.0f);  // exactly what ten sections need: ASan sees any more
    const int32_t n = motionBender_getPartialPercentages(out.data());
    // Worked bound: at rate 7, min(9, 6) = 6 entries at least; at rates 10, 25 and 1000 the bound
    // is 9.
    EXPECT_GE(n, std::min(9, static_cast<int32_t>(rate) - 1)) << rate;
    EXPECT_LE(n, 10) << rate;
  }
}

TEST(TimelapseBender, EqualIntervalsSpreadTheShotsEvenly) {
  const std::vector<float> equal(8, 2.0f);
  for (int32_t shots : {7, 20, 100, 333}) {
    // Worked case: 20 shots over 600 give a step of 30, so the triggers are 30, 60, ..., 600.
    ASSERT_EQ(timelapseBender_init(equal.data(), 8, shots, 600, 0), 0) << shots;
    const auto out = runToEnd(timelapseBender_getNextTriggerTime, 10000);
    ASSERT_EQ(out.size(), static_cast<size_t>(shots));
    const float step = 600.0f / static_cast<float>(shots);
    // The tolerance 600e-5 is 0.006, i.e. one part in 10^5 of the total time.
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], step * static_cast<float>(i + 1), 600e-5f) << i;
    EXPECT_EQ(out.back(), 600.0f);
  }
}

TEST(TimelapseBender, HoldsTheLastTriggerAfterTheEnd) {
  proto::TimelapseBenderState s;
  const std::vector<float> ramp = {1, 2, 3, 4, 5, 6, 7, 8};
  // Eight rising points, 50 shots, 1000 total: the last trigger is at 1000.
  ASSERT_EQ(proto::timelapseBenderInit(s, ramp.data(), 8, 50, 1000), 0);
  runToEnd([&](float* t) { return proto::timelapseBenderNext(s, t); }, 100);
  for (int i = 0; i < 5; ++i) {
    float t = 0;
    EXPECT_EQ(proto::timelapseBenderNext(s, &t), 0);
    EXPECT_EQ(t, 1000.0f);
  }
}

TEST(TimelapseBender, AreaUnderSectionChecksItsIndex) {
  proto::TimelapseBenderState s;
  const std::vector<float> ramp = {1, 3, 5};
  // Three points make two sections, with 10 shots and a total of 100.
  ASSERT_EQ(proto::timelapseBenderInit(s, ramp.data(), 3, 10, 100), 0);
  // 2 and 4 are the means of each section's two points (1,3 and 3,5); the factor 5 is the same for
  // both sections.
  EXPECT_FLOAT_EQ(proto::timelapseBenderArea(s, 0), 2.0f * 5.0f);
  EXPECT_FLOAT_EQ(proto::timelapseBenderArea(s, 1), 4.0f * 5.0f);
  // Index 2 is one past the last section, and 0xFFFFFFFF checks that a huge unsigned index is
  // refused rather than wrapping.
  EXPECT_EQ(proto::timelapseBenderArea(s, 2), -1.0f);
  EXPECT_EQ(proto::timelapseBenderArea(s, 0xFFFFFFFFu), -1.0f);
  // A default state that was never initialised has no sections, so even index 0 is refused.
  EXPECT_EQ(proto::timelapseBenderArea(proto::TimelapseBenderState{}, 0), -1.0f);
}

TEST(Generators, WithoutAProfileTheyRefuseWithoutOutput) {
  proto::MotionBenderState m;
  proto::TimelapseBenderState t;
  // 42 is a marker: if it is still 42 at the end, none of the refused calls wrote to out.
  float out = 42;
  EXPECT_EQ(proto::motionBenderNext(m, &out), -1);
  EXPECT_EQ(proto::motionBenderNext1ms(m, &out), -1);
  EXPECT_EQ(proto::timelapseBenderNext(t, &out), -1);
  float table[10] = {};
  EXPECT_EQ(proto::motionBenderPartialPercentages(m, table), -1);
  EXPECT_EQ(out, 42);
}

// A refusal returns -1 at once: the test would time out on a loop.
struct Refusal {
  std::string name;
  std::function<int32_t()> call;
};

// Each helper builds a fresh local state, so a refusal cannot affect other tests. The vector is
// taken by value and stays alive for the whole call.
int32_t bender(std::vector<float> p, int32_t n, float start, float end, float seconds, float rate) {
  proto::MotionBenderState s;
  return proto::motionBenderInit(s, p.data(), n, start, end, seconds, rate);
}
int32_t timelapse(std::vector<float> p, int32_t n, int32_t shots, int32_t total) {
  proto::TimelapseBenderState s;
  return proto::timelapseBenderInit(s, p.data(), n, shots, total);
}
int32_t trapezoid(float start, float end, float acc, float dec, float time) {
  BelvantorTrapezoidProfile p;
  return motionPlanner_createTrapezoid(&p, start, end, acc, dec, time);
}
int32_t scurve(float acc, float dec, float time, float jerk) {
  BelvantorSCurveProfile p;
  return motionPlanner_createSCurve(&p, 0, 1, acc, dec, time, jerk);
}
// The ramp fractions are fixed at 0.2, and the computed duration is discarded; only the return
// code is checked.
int32_t fixedSpeed(float start, float end, float speed, float jerk) {
  BelvantorSCurveProfile p;
  float d = 0;
  return motionPlanner_createSCurve_fixedSpeed(&p, &d, start, end, 0.2f, 0.2f, speed, jerk);
}

TEST(Generators, RefuseBadInputsWithMinusOne) {
  const std::vector<float> eight(8, 0.5f);
  const std::vector<float> twelve(12, 0.5f);
  std::vector<float> withNaN = eight;
  withNaN[3] = kNaN;
  const std::vector<float> zeros(8, 0.0f);
  const std::vector<float> huge(8, 3e38f);
  // Boundaries shown by the table: the bender takes 2 to kBenderMaxPoints points. 16777.3 s is
  // just over 2^24 = 16777216 ms, and 16000 s at 10^6 calls per second is 1.6 x 10^10 calls. A
  // timelapse needs at least as many shots as sections: eight points give seven sections, so six
  // shots are refused.
  const std::vector<Refusal> table = {
      {"bender: one point", [&] { return bender(eight, 1, 0, 1, 1, 25); }},
      {"bender: twelve points", [&] { return bender(twelve, 12, 0, 1, 1, 25); }},
      {"bender: null points", [&] { return motionBender_init(nullptr, 8, 0, 1, 1, 25); }},
      {"bender: NaN point", [&] { return bender(withNaN, 8, 0, 1, 1, 25); }},
      {"bender: infinite start", [&] { return bender(eight, 8, kInf, 1, 1, 25); }},
      {"bender: NaN end", [&] { return bender(eight, 8, 0, kNaN, 1, 25); }},
      {"bender: zero time", [&] { return bender(eight, 8, 0, 1, 0, 25); }},
      {"bender: negative time", [&] { return bender(eight, 8, 0, 1, -2, 25); }},
      {"bender: NaN time", [&] { return bender(eight, 8, 0, 1, kNaN, 25); }},
      {"bender: time past 2^24 ms", [&] { return bender(eight, 8, 0, 1, 16777.3f, 25); }},
      {"bender: zero rate", [&] { return bender(eight, 8, 0, 1, 1, 0); }},
      {"bender: negative rate", [&] { return bender(eight, 8, 0, 1, 1, -25); }},
      {"bender: NaN rate", [&] { return bender(eight, 8, 0, 1, 1, kNaN); }},
      {"bender: infinite rate", [&] { return bender(eight, 8, 0, 1, 1, kInf); }},
      {"bender: rate too small for a float interval", [&] { return bender(eight, 8, 0, 1, 1, 1e-40f); }},
      {"bender: too many calls", [&] { return bender(eight, 8, 0, 1, 16000, 1e6f); }},
      {"bender: zero area", [&] { return bender(zeros, 8, 0, 1, 1, 25); }},
      {"bender: area overflows", [&] { return bender(huge, 8, 0, 1, 100, 25); }},
      {"timelapse: one point", [&] { return timelapse(eight, 1, 100, 100); }},
      {"timelapse: twelve points", [&] { return timelapse(twelve, 12, 100, 100); }},
      {"timelapse: NaN point", [&] { return timelapse(withNaN, 8, 100, 100); }},
      {"timelapse: zero shots", [&] { return timelapse(eight, 8, 0, 100); }},
      {"timelapse: fewer shots than sections", [&] { return timelapse(eight, 8, 6, 100); }},
      {"timelapse: 2^24 shots", [&] { return timelapse(eight, 8, 16777216, 100); }},
      {"timelapse: zero time", [&] { return timelapse(eight, 8, 100, 0); }},
      {"timelapse: zero intervals", [&] { return timelapse(zeros, 8, 100, 100); }},
      {"trapezoid: fractions sum above 0.99", [&] { return trapezoid(0, 1, 0.5f, 0.5f, 1); }},
      {"trapezoid: zero acceleration fraction", [&] { return trapezoid(0, 1, 0, 0.3f, 1); }},
      {"trapezoid: zero deceleration fraction", [&] { return trapezoid(0, 1, 0.3f, 0, 1); }},
      {"trapezoid: negative fraction", [&] { return trapezoid(0, 1, -0.1f, 0.3f, 1); }},
      {"trapezoid: zero time", [&] { return trapezoid(0, 1, 0.3f, 0.3f, 0); }},
      {"trapezoid: NaN time", [&] { return trapezoid(0, 1, 0.3f, 0.3f, kNaN); }},
      {"trapezoid: infinite end", [&] { return trapezoid(0, kInf, 0.3f, 0.3f, 1); }},
      {"trapezoid: NaN fraction", [&] { return trapezoid(0, 1, kNaN, 0.3f, 1); }},
      {"S-curve: jerk fraction 0.46", [&] { return scurve(0.3f, 0.3f, 1, 0.46f); }},
      {"S-curve: zero jerk fraction", [&] { return scurve(0.3f, 0.3f, 1, 0); }},
      {"S-curve: NaN jerk fraction", [&] { return scurve(0.3f, 0.3f, 1, kNaN); }},
      {"S-curve: zero ramp fraction", [&] { return scurve(0, 0.3f, 1, 0.2f); }},
      {"S-curve: zero time", [&] { return scurve(0.3f, 0.3f, 0, 0.2f); }},
      {"fixed speed: zero speed", [&] { return fixedSpeed(0, 1, 0, 0.2f); }},
      {"fixed speed: NaN speed", [&] { return fixedSpeed(0, 1, kNaN, 0.2f); }},
      {"fixed speed: no distance", [&] { return fixedSpeed(1, 1, 0.5f, 0.2f); }},
      {"fixed speed: jerk fraction 0.46", [&] { return fixedSpeed(0, 1, 0.5f, 0.46f); }},
  };
  for (const auto& r : table) EXPECT_EQ(r.call(), -1) << r.name;
  // The accepted neighbours of two refused limits: a jerk fraction of 0.45 against 0.46, and
  // trapezoid fractions summing to 0.99 against 1.0.
  EXPECT_EQ(scurve(0.3f, 0.3f, 1, 0.45f), 0);
  EXPECT_EQ(trapezoid(0, 1, 0.495f, 0.495f, 1), 0);
}

TEST(Planners, UpdatesRefuseABadStepWithoutOutput) {
  BelvantorTrapezoidProfile t;
  BelvantorSCurveProfile s;
  ASSERT_EQ(motionPlanner_createTrapezoid(&t, 0, 1, 0.3f, 0.3f, 1), 0);
  ASSERT_EQ(motionPlanner_createSCurve(&s, 0, 1, 0.3f, 0.3f, 1, 0.2f), 0);
  // Zero, negative, NaN and infinite steps are all refused.
  for (float dt : {0.0f, -0.01f, kNaN, kInf}) {
    float out = 42;
    EXPECT_EQ(motionPlanner_updateSimulationTrapezoid(&t, &out, dt), -1);
    EXPECT_EQ(motionPlanner_updateSimulationSCurve(&s, &out, dt), -1);
    EXPECT_EQ(out, 42);
  }
  // elapsed still 0 shows that a refused step did not advance the planner's time.
  EXPECT_EQ(t.elapsed, 0);
  EXPECT_EQ(s.elapsed, 0);
}

TEST(Planners, TrapezoidWithAHundredthStepEndsOnTimeExactlyAtTheEnd) {
  for (float acc : {0.1f, 0.3f, 0.45f}) {
    BelvantorTrapezoidProfile t;
    ASSERT_EQ(motionPlanner_createTrapezoid(&t, 0, 1, acc, acc, 1), 0);
    std::vector<int32_t> phases;
    const auto out = runToEnd(
        [&](float* p) {
          const int32_t rc = motionPlanner_updateSimulationTrapezoid(&t, p, 0.01f);
          // The phase is read after each update, so the list follows the phase the update left the
          // planner in.
          phases.push_back(t.phase);
          return rc;
        },
        1000);
    // 0.01 s steps over a 1 s profile: 100 updates, with the last one landing exactly on the end.
    EXPECT_EQ(out.size(), 100u) << acc;  // the hundredth update reaches 1 s
    expectReachesEndNeverPast(out, 0, 1);
    // Trapezoid phases may be skipped but never revisited.
    for (size_t i = 1; i < phases.size(); ++i) ASSERT_GE(phases[i], phases[i - 1]);
  }
}

TEST(Planners, SCurveFixedSpeedRunsTowardTheEndWhateverTheSpeedSign) {
  for (float speed : {0.5f, -0.5f}) {
    BelvantorSCurveProfile s;
    float duration = 0;
    // From 2 to -1 is a distance of 3; the speed is given once as +0.5 and once as -0.5.
    ASSERT_EQ(motionPlanner_createSCurve_fixedSpeed(&s, &duration, 2, -1, 0.2f, 0.2f, speed, 0.2f), 0);
    // 3 units at a top speed of 0.5 with ramps of 0.2 of the time on each side.
    EXPECT_NEAR(duration, 3.0f / (0.8f * 0.5f), 1e-4f);
    // The top speed takes the sign of end - start, not of the speed argument.
    EXPECT_LT(s.topSpeed, 0);
    const auto out = runToEnd([&](float* p) { return motionPlanner_updateSimulationSCurve(&s, p, 0.01f); }, 10000);
    expectReachesEndNeverPast(out, 2, -1);
    EXPECT_LT(out[out.size() / 2], 1.0f);  // it went down, not up
  }
}

TEST(Planners, SCurveResetRestartsFromRestAtTheStart) {
  BelvantorSCurveProfile s;
  ASSERT_EQ(motionPlanner_createSCurve(&s, 0, 10, 0.3f, 0.3f, 2, 0.2f), 0);
  std::vector<float> first;
  float p = 0;
  // 120 steps of 0.01 s cover 1.2 s of the 2 s profile, so the run is stopped mid-motion with
  // speed not zero.
  for (int i = 0; i < 120; ++i) motionPlanner_updateSimulationSCurve(&s, &p, 0.01f), first.push_back(p);
  motionPlanner_resetModelSCurve(&s);
  EXPECT_EQ(s.speed, 0);
  EXPECT_EQ(s.position, 0);
  for (int i = 0; i < 120; ++i) {
    motionPlanner_updateSimulationSCurve(&s, &p, 0.01f);
    // An exact replay shows that no other state from the first run carries over past the reset.
    // The start here is 0, so position 0 is also the start.
    ASSERT_EQ(p, first[i]) << i;
  }
}

// ---------------------------------------------------------------------------
// Properties over a fixed-seed table of shapes.

struct Shape {
  const char* name;
  // Gives the value of point i out of n; only "random" uses the generator.
  std::function<float(int32_t i, int32_t n, std::mt19937&)> point;
};

const std::vector<Shape>& shapes() {
  // Built once. "zero ends" puts 0 at the first and last points, and "peak" puts nearly all the
  // area in the middle point.
  static const std::vector<Shape> table = {
      {"flat", [](int32_t, int32_t, std::mt19937&) { return 0.5f; }},
      {"rising", [](int32_t i, int32_t n, std::mt19937&) { return 0.1f + 0.9f * i / (n - 1); }},
      {"falling", [](int32_t i, int32_t n, std::mt19937&) { return 1.0f - 0.9f * i / (n - 1); }},
      {"peak", [](int32_t i, int32_t n, std::mt19937&) { return i == n / 2 ? 5.0f : 0.01f; }},
      {"zero ends", [](int32_t i, int32_t n, std::mt19937&) { return (i == 0 || i == n - 1) ? 0.0f : 1.0f; }},
      {"random", [](int32_t, int32_t, std::mt19937& g) { return std::uniform_real_distribution<float>(0, 3)(g); }},
  };
  return table;
}

std::vector<float> makePoints(const Shape& shape, int32_t n, std::mt19937& g) {
  std::vector<float> p(static_cast<size_t>(n));
  // Points are drawn in index order, so the random shape uses the shared generator in a fixed
  // order and the seed reproduces the same points.
  for (int32_t i = 0; i < n; ++i) p[static_cast<size_t>(i)] = shape.point(i, n, g);
  return p;
}

TEST(Properties, MotionBenderReachesTheEndAndNeverPassesIt) {
  std::mt19937 g(16);
  for (const Shape& shape : shapes()) {
    for (int round = 0; round < 8; ++round) {
      const int32_t n = std::uniform_int_distribution<int32_t>(2, proto::kBenderMaxPoints)(g);
      const auto points = makePoints(shape, n, g);
      const float start = std::uniform_real_distribution<float>(-100, 100)(g);
      const float end = std::uniform_real_distribution<float>(-100, 100)(g);
      const float seconds = std::uniform_real_distribution<float>(0.05f, 20)(g);
      const float rate = std::uniform_real_distribution<float>(1, 200)(g);
      proto::MotionBenderState s;
      ASSERT_EQ(proto::motionBenderInit(s, points.data(), n, start, end, seconds, rate), 0) << shape.name;
      // The state's own call limit bounds the run, so a generator that never ends fails instead of
      // hanging.
      const auto out = runToEnd([&](float* p) { return proto::motionBenderNext(s, p); }, s.maxCalls);
      SCOPED_TRACE(std::string(shape.name) + " n=" + std::to_string(n));
      expectReachesEndNeverPast(out, start, end);
      // The call count follows the time and the rate (one more where
      // rounding puts the last section end past a call).
      const double calls = std::ceil(seconds * 1000.0 / (1000.0 / rate));
      EXPECT_LE(std::fabs(static_cast<double>(out.size()) - calls), 1.0);
      for (size_t i = 1; i < out.size(); ++i) {
        if (end >= start) {
          // The 1e-3 slack allows tiny float steps against the direction of travel.
          ASSERT_GE(out[i], out[i - 1] - 1e-3f);
        } else {
          ASSERT_LE(out[i], out[i - 1] + 1e-3f);
        }
      }
    }
  }
}

TEST(Properties, TimelapseTriggersFillTheTotalTimeInOrder) {
  std::mt19937 g(1616);
  for (const Shape& shape : shapes()) {
    for (int round = 0; round < 8; ++round) {
      const int32_t n = std::uniform_int_distribution<int32_t>(2, proto::kBenderMaxPoints)(g);
      auto points = makePoints(shape, n, g);
      // The shift keeps every interval above 0, including "zero ends", since all-zero intervals
      // are refused.
      for (float& p : points) p += 0.01f;  // intervals are positive
      // The lower bound n - 1 is the number of sections, the fewest shots init accepts.
      const int32_t shots = std::uniform_int_distribution<int32_t>(n - 1, 3000)(g);
      const int32_t total = std::uniform_int_distribution<int32_t>(1, 100000)(g);
      proto::TimelapseBenderState s;
      ASSERT_EQ(proto::timelapseBenderInit(s, points.data(), n, shots, total), 0) << shape.name;
      // One call beyond the shot count is allowed, so an extra trigger would show up in the size
      // check instead of being cut off.
      const auto out = runToEnd([&](float* t) { return proto::timelapseBenderNext(s, t); }, shots + 1);
      SCOPED_TRACE(std::string(shape.name) + " shots=" + std::to_string(shots));
      EXPECT_EQ(out.size(), static_cast<size_t>(shots));
      expectReachesEndNeverPast(out, 0, static_cast<float>(total));
      for (size_t i = 1; i < out.size(); ++i) ASSERT_GE(out[i], out[i - 1]);
    }
  }
}

TEST(Properties, PlannersRunTheirPhasesInOrderToTheEnd) {
  std::mt19937 g(160);
  std::uniform_real_distribution<float> pos(-50, 50), frac(0.01f, 0.49f), jerk(0.01f, 0.45f);
  std::uniform_real_distribution<float> time(0.1f, 20), steps(5, 2000);
  for (int round = 0; round < 60; ++round) {
    const float start = pos(g), end = pos(g), acc = frac(g), dec = frac(g), t = time(g), j = jerk(g);
    // Between 5 and 2000 steps per profile, so both coarse and fine steps are tried.
    const float dt = t / steps(g);
    // Ten calls of slack above t / dt allow for rounding in the accumulated time.
    const int64_t limit = static_cast<int64_t>(t / dt) + 10;
    SCOPED_TRACE("round " + std::to_string(round));

    BelvantorTrapezoidProfile tr;
    ASSERT_EQ(motionPlanner_createTrapezoid(&tr, start, end, acc, dec, t), 0);
    int32_t phase = 0;
    const auto a = runToEnd(
        [&](float* p) {
          const int32_t rc = motionPlanner_updateSimulationTrapezoid(&tr, p, dt);
          EXPECT_GE(tr.phase, phase);
          phase = tr.phase;
          return rc;
        },
        limit);
    expectReachesEndNeverPast(a, start, end);

    BelvantorSCurveProfile sc;
    ASSERT_EQ(motionPlanner_createSCurve(&sc, start, end, acc, dec, t, j), 0);
    phase = 0;
    const auto b = runToEnd(
        [&](float* p) {
          const int32_t rc = motionPlanner_updateSimulationSCurve(&sc, p, dt);
          // S-curve phases may advance by at most one per update, so no phase is skipped even with
          // coarse steps.
          EXPECT_TRUE(sc.phase == phase || sc.phase == phase + 1) << phase << " -> " << sc.phase;
          EXPECT_GE(sc.progress, 0.0f);
          EXPECT_LE(sc.progress, 1.0f);
          phase = sc.phase;
          return rc;
        },
        limit);
    // The run must finish in phase 7 with progress exactly 1.
    EXPECT_EQ(sc.phase, 7);
    EXPECT_EQ(sc.progress, 1.0f);
    expectReachesEndNeverPast(b, start, end);
  }
}

}  // namespace
