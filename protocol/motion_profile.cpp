/*
 * Turns piecewise-linear curves into motion positions and timelapse trigger times, and steps
 * trapezoid and S-curve motion profiles. A bender splits its run into equal sections between
 * consecutive points and sums trapezoid areas under the linear value step by step. It scales that
 * sum by a coefficient that a dry run at init chooses, so the last output lands on the requested
 * end. The fixed C interface keeps one motion and one timelapse bender in file-level state, so
 * init must come before the next calls. Planners fill a caller's profile, which repeated update
 * calls with a time step then advance. The prepare functions use private benders to fill preview
 * entries.
 */
#include "protocol/motion_profile.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "protocol/packet.hpp"

namespace proto {

namespace {

bool finite(double v) { return std::isfinite(v); }

bool allFinite(const float* p, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    if (!finite(p[i])) return false;
  return true;
}

// Position limited so that it never passes `end` in the direction of travel.
float notPast(float position, float end, float direction) {
  if (direction > 0) return std::min(position, end);
  if (direction < 0) return std::max(position, end);
  return position;
}

// Sections of equal length over the points; false when a slope is not finite.
bool fillSections(BenderSection* sections, const float* points, int32_t count, float length) {
  // count points give count - 1 sections, each with a slope per unit of the running variable; e.g.
  // points 0 and 1 over length 500 give 0.002. On a non-finite slope, the sections already filled
  // stay written.
  for (int32_t k = 0; k + 1 < count; ++k) {
    BenderSection& s = sections[k];
    s.slope = (points[k + 1] - points[k]) / length;
    s.start = points[k];
    s.end = points[k + 1];
    s.duration = length;
    if (!finite(s.slope)) return false;
  }
  return true;
}

// Value of the current section at a point of the running variable, and the
// trapezoid area under it between two points.
template <typename State>
float valueAt(const State& s, float x) {
  const BenderSection& sec = s.sections[s.currentSectionIndex];
  // x counts from prevLimit, the start of the current section, so the value begins at sec.start
  // there.
  return sec.slope * (x - s.prevLimit) + sec.start;
}
template <typename State>
float areaBetween(const State& s, float from, float to) {
  // This is exact for a linear value only while from and to lie in the current section, which is
  // why the step functions split a step at a section end.
  return (valueAt(s, from) + valueAt(s, to)) * 0.5f * (to - from);
}

// End of section k+1 once section k is left; the last section ends exactly
// at the profile's end so that rounding in (k + 2) x duration cannot add a
// step.
template <typename State>
void nextSection(State& s, float lastEnd) {
  const int32_t k = s.currentSectionIndex;
  s.prevLimit = s.nextLimit;
  s.currentSectionIndex = k + 1;
  // Equal section lengths let the end of section k+1 be (k + 2) x duration; e.g. three sections of
  // 500 give 1000 after leaving section 0, then lastEnd after leaving section 1.
  s.nextLimit = (k + 2 >= s.numberOfSections) ? lastEnd
                                               : static_cast<float>(k + 2) * s.sections[k + 1].duration;
}

// ---------------------------------------------------------------------------
// Motion bender.

void benderRestart(MotionBenderState& s) {
  s.val = 0;
  s.totalPos = 0;
  s.prevLimit = 0;
  s.posOffset = 0;
  s.areaCoeff = 1;
  // clampToEnd, deltaDist and endPosition are left as they were, so motionBenderInit sets the
  // scaled fields after restarting.
  s.nextLimit = s.numberOfSections > 1 ? s.sections[0].duration : s.totalTime_ms;
  s.currentSectionIndex = 0;
  s.finished = false;
  s.lastOutput = 0;
}

float benderOutput(const MotionBenderState& s) {
  const float p = s.posOffset + s.totalPos;
  return s.clampToEnd ? notPast(p, s.endPosition, s.deltaDist) : p;
}

// One step of `step` ms. True when it reached the end of the last section.
bool benderStep(MotionBenderState& s, float step) {
  const float t = s.val;
  const float next = t + step;
  float area;
  bool done = false;
  // A step that crosses the section end is split: the area up to the limit comes from the old
  // section and the rest from the next. In the last section the rest is dropped and the step
  // reports done. Only one section end is handled per step.
  if (next >= s.nextLimit) {
    area = areaBetween(s, t, s.nextLimit);
    if (s.currentSectionIndex + 1 >= s.numberOfSections) {
      done = true;
    } else {
      nextSection(s, s.totalTime_ms);
      area += areaBetween(s, s.prevLimit, next);
    }
  } else {
    area = areaBetween(s, t, next);
  }
  s.totalPos += area * s.areaCoeff;
  s.val = next;
  return done;
}

int32_t benderFinish(MotionBenderState& s, float* out) {
  s.finished = true;
  // In the dry run clampToEnd is false, so lastOutput is the unscaled total area that init divides
  // by; a scaled run snaps exactly to endPosition.
  s.lastOutput = s.clampToEnd ? s.endPosition : s.posOffset + s.totalPos;
  if (out) *out = s.lastOutput;
  return 0;
}

bool benderReady(const MotionBenderState& s) {
  return s.numberOfSections >= 1 && s.numberOfSections <= kBenderMaxSections && s.iterationTime_ms > 0 &&
         s.maxStepsPerCall > 0;
}

// ---------------------------------------------------------------------------
// Timelapse bender.

void timelapseRestart(TimelapseBenderState& s) {
  s.val = 0;
  s.shot = 0;
  s.totalTime = 0;
  s.prevLimit = 0;
  s.areaCoeff = 1;
  s.nextLimit = s.numberOfSections > 1 ? s.sections[0].duration : static_cast<float>(s.shots);
  s.currentSectionIndex = 0;
  s.finished = false;
}

// ---------------------------------------------------------------------------
// Planners.

// A phase end counts as reached when the summed time is within a small part
// of the step from it, so that rounding in the sum does not add an update.
bool reached(double elapsed, float limit, float dt) {
  // The slack is one ten-thousandth of the step; e.g. with dt 1 and limit 500, an elapsed sum of
  // 499.99995 counts as reached.
  return elapsed + static_cast<double>(dt) * 1e-4 >= static_cast<double>(limit);
}

bool sameDirection(float speed, float topSpeed) { return (speed > 0) == (topSpeed > 0) || speed == 0; }

bool badFractions(float acc, float dec, float time) {
  // acc and dec are fractions of time. Each must be positive and together at most 0.99, so the
  // cruise part stays positive, and the negated comparisons reject NaN too.
  return !finite(acc) || !finite(dec) || !finite(time) || !(acc > 0) || !(dec > 0) || acc + dec > 0.99f ||
         !(time > 0);
}

int32_t buildSCurve(BelvantorSCurveProfile* p, float start, float end, float acc, float dec, float time,
                    float jerkFraction, float topSpeed) {
  const float a = acc * time;
  const float b = dec * time;
  const float c = time - a - b;
  const float j = jerkFraction;
  const float h = a * j;
  // a2 equals a x (1 - j), so t[2] = a2 + h is a, the end of acceleration, and t[6] is time; e.g.
  // time 10, acc 0.2, dec 0.2 and j 0.25 give t = 0.5, 1.5, 2, 8, 8.5, 9.5, 10.
  const float a2 = a * (1 - 2 * j) + h;
  // The jerk is set so the speed gained over the acceleration, jerk x h x a2, equals topSpeed;
  // jerkDown does the same over the braking.
  const float jerkUp = topSpeed / (h * a2);
  const float h2 = b * j;
  const float b2 = b * (1 - 2 * j);
  const float jerkDown = topSpeed / ((h2 + b2) * h2);
  BelvantorSCurveProfile r;
  r.t[0] = h;
  r.t[1] = a2;
  r.t[2] = a2 + h;
  r.t[3] = r.t[2] + c;
  r.t[4] = r.t[3] + h2;
  r.t[5] = r.t[4] + b2;
  r.t[6] = r.t[5] + h2;
  // The computed values are checked first, so *p is written only when all of them are usable.
  if (!finite(jerkUp) || !finite(jerkDown) || !finite(topSpeed) || !(r.t[6] > 0) || !(h > 0) || !(h2 > 0))
    return -1;
  r.topSpeed = topSpeed;
  r.startPosition = start;
  r.endPosition = end;
  r.jerkUp = jerkUp;
  r.jerkDown = jerkDown;
  *p = r;
  motionPlanner_resetModelSCurve(p);
  return 0;
}

// These states back the fixed interface below: there is one motion bender and one timelapse
// bender, and each successful init replaces the run in progress.
MotionBenderState m_motionBender;
TimelapseBenderState m_timelapseBender;

}  // namespace

int32_t motionBenderInit(MotionBenderState& out, const float* points, int32_t count, float start, float end,
                         float totalSeconds, float rate) {
  if (!points || count < 2 || count > kBenderMaxPoints || !allFinite(points, count)) return -1;
  if (!finite(start) || !finite(end) || !finite(totalSeconds) || !finite(rate) || !(rate > 0) ||
      !(totalSeconds > 0))
    return -1;
  // e.g. rate 25 gives 40 ms per call, and 10 s give 10000 ms and 250 calls.
  const double totalMs = static_cast<double>(totalSeconds) * 1000.0;
  const float iteration = 1000.0f / rate;
  if (!(totalMs >= 1.0) || totalMs > kBenderMaxSteps || !finite(iteration) || !(iteration > 0)) return -1;
  const double calls = std::ceil(totalMs / iteration);
  if (calls > kBenderMaxCalls) return -1;

  MotionBenderState s;
  s.numberOfSections = count - 1;
  s.iterationTime_ms = iteration;
  s.totalTime_ms = static_cast<float>(totalMs);
  // e.g. 8 points over 10 s give 7 sections of about 1428.6 ms.
  const float length = totalSeconds * 1000.0f / static_cast<float>(count - 1);
  if (!(length > 0) || !fillSections(s.sections, points, count, length)) return -1;
  // Each call takes whole 1 ms steps and a part of one; a call never needs
  // more steps than the profile has milliseconds, and each section end may
  // take one step of its own.
  s.maxStepsPerCall = static_cast<int64_t>(std::ceil(std::min<double>(iteration, totalMs))) + s.numberOfSections + 2;
  // e.g. 40 ms per call and 7 sections allow 40 + 7 + 2 = 49 steps per call, and 250 calls allow
  // 259 calls in all.
  s.maxCalls = static_cast<int64_t>(calls) + s.numberOfSections + 2;

  // Dry run with unit scale: the last output is the whole area.
  benderRestart(s);
  s.clampToEnd = false;
  float area = 0;
  int64_t n = 0;
  while (n < s.maxCalls && motionBenderNext(s, &area) != 0) ++n;
  // A run that does not finish within maxCalls fails init.
  if (n >= s.maxCalls || !s.finished) return -1;
  // The coefficient makes the scaled area end at the travel; e.g. flat points of 1 over 10000 ms
  // give area 10000, and start 0 with end 100 give 0.01.
  const float coeff = (end - start) / area;
  if (!finite(area) || area == 0 || !finite(coeff)) return -1;

  benderRestart(s);
  s.posOffset = start;
  s.deltaDist = end - start;
  s.areaCoeff = coeff;
  s.endPosition = end;
  s.clampToEnd = true;
  out = s;
  return 0;
}

int32_t motionBenderNext(MotionBenderState& s, float* out) {
  if (!benderReady(s)) return -1;
  if (s.finished) {
    if (out) *out = s.lastOutput;
    return 0;
  }
  // A call covers iterationTime_ms in steps of at most 1 ms; e.g. 1000/30 ms is 33 whole steps and
  // one step of about 0.33 ms.
  float remaining = s.iterationTime_ms;
  for (int64_t i = 0; i < s.maxStepsPerCall && remaining > 0; ++i) {
    const float step = std::min(1.0f, remaining);
    remaining -= step;
    if (benderStep(s, step)) return benderFinish(s, out);
  }
  if (out) *out = benderOutput(s);
  // -1 means the run goes on, which is the same code as an unusable state; 0 marks the finishing
  // call and every call after it.
  return -1;
}

int32_t motionBenderNext1ms(MotionBenderState& s, float* out) {
  if (!benderReady(s)) return -1;
  if (s.finished) {
    if (out) *out = s.lastOutput;
    return 0;
  }
  // The step is shortened so it lands exactly on the current section end.
  const float step = std::max(0.0f, std::min(1.0f, s.nextLimit - s.val));
  if (benderStep(s, step)) return benderFinish(s, out);
  if (out) *out = benderOutput(s);
  return -1;
}

int32_t motionBenderPartialPercentages(MotionBenderState& s, float* out) {
  // A state scaled by init is required. The function runs the bender itself, so this call advances
  // the state, normally to its end.
  if (!benderReady(s) || !out || s.deltaDist == 0 || !s.clampToEnd) return -1;
  float recorded[kBenderMaxSections] = {};
  int32_t written = 0;
  float running = s.val;
  float limit = s.sections[0].duration;
  float position = 0;
  for (int64_t i = 0; i < s.maxCalls; ++i) {
    const int32_t rc = motionBenderNext(s, &position);
    running += s.iterationTime_ms;
    // The position is recorded at the first call whose summed time reaches each section end. E.g.
    // two equal flat sections over 1000 ms at 40 ms per call record after call 13, at 520 ms,
    // giving 0.52.
    if (written < s.numberOfSections && running >= limit) {
      recorded[written++] = position - s.posOffset;
      if (written < s.numberOfSections) limit += s.sections[written].duration;
    }
    if (rc == 0) break;
  }
  // out must hold numberOfSections entries; the return value is the count written.
  for (int32_t k = 0; k < written; ++k) out[k] = recorded[k] / s.deltaDist;
  return written;
}

int32_t timelapseBenderInit(TimelapseBenderState& out, const float* points, int32_t count, int32_t shots,
                            int32_t totalTime) {
  if (!points || count < 2 || count > kBenderMaxPoints || !allFinite(points, count)) return -1;
  // At least one shot per section keeps each section at least 1 shot long.
  if (shots < count - 1 || shots > kBenderMaxSteps || totalTime <= 0) return -1;
  TimelapseBenderState s;
  s.numberOfSections = count - 1;
  s.shots = shots;
  const float length = static_cast<float>(shots) / static_cast<float>(count - 1);
  if (!fillSections(s.sections, points, count, length)) return -1;

  timelapseRestart(s);
  s.clampToEnd = false;
  float sum = 0;
  for (int64_t i = 0; i <= shots && timelapseBenderNext(s, &sum) != 0; ++i) {
  }
  // e.g. flat points of 1 over 100 shots sum to 100, so a totalTime of 300 gives 3 per shot.
  const float coeff = static_cast<float>(totalTime) / sum;
  if (!s.finished || !finite(sum) || !(sum > 0) || !finite(coeff)) return -1;

  timelapseRestart(s);
  s.areaCoeff = coeff;
  s.endTime = static_cast<float>(totalTime);
  s.clampToEnd = true;
  out = s;
  return 0;
}

int32_t timelapseBenderNext(TimelapseBenderState& s, float* out) {
  if (s.numberOfSections < 1 || s.numberOfSections > kBenderMaxSections) return -1;
  if (s.finished) {
    if (out) *out = s.totalTime;
    return 0;
  }
  // The shot number is the count before this trigger; the shot runs from it
  // to the next whole number.
  const float shot = static_cast<float>(s.shot);
  s.shot += 1;
  s.val = static_cast<float>(s.shot);
  float area;
  bool last = false;
  // The shot that reaches the section limit is split between two sections, as in benderStep; e.g.
  // 100 shots in two sections of 50 split shot 49 at 50.
  if (static_cast<double>(shot) + 1.0 >= static_cast<double>(s.nextLimit)) {
    area = areaBetween(s, shot, s.nextLimit);
    if (s.currentSectionIndex + 1 >= s.numberOfSections) {
      last = true;
    } else {
      nextSection(s, static_cast<float>(s.shots));
      area += areaBetween(s, s.prevLimit, shot + 1.0f);
    }
  } else {
    area = areaBetween(s, shot, shot + 1.0f);
  }
  s.totalTime += area * s.areaCoeff;
  // When clamped, the running time never passes endTime, and the last trigger lands exactly on it.
  if (s.clampToEnd) s.totalTime = last ? s.endTime : std::min(s.totalTime, s.endTime);
  s.finished = last;
  if (out) *out = s.totalTime;
  return last ? 0 : -1;
}

float timelapseBenderArea(const TimelapseBenderState& s, uint32_t index) {
  if (s.numberOfSections < 1 || index >= static_cast<uint32_t>(s.numberOfSections)) return -1.0f;
  const BenderSection& sec = s.sections[index];
  // The trapezoid of the section's start and end values over its length in shots, without
  // areaCoeff.
  return (sec.start + sec.end) * 0.5f * sec.duration;
}

}  // namespace proto

// ---------------------------------------------------------------------------
// Planners.

using proto::badFractions;
using proto::notPast;
using proto::reached;

int32_t motionPlanner_createTrapezoid(BelvantorTrapezoidProfile* p, float start, float end, float acc, float dec,
                                      float time) {
  if (!p || !std::isfinite(start) || !std::isfinite(end) || badFractions(acc, dec, time)) return -1;
  const float a = acc * time;
  const float b = dec * time;
  const float c = time - a - b;
  // Each ramp averages half the top speed, hence the divisor. E.g. 0 to 100 with acc 0.25, dec
  // 0.25 and time 10 gives a 2.5, c 5, v about 13.33 and acceleration about 5.33.
  const float v = (end - start) / (a / 2 + c + b / 2);
  BelvantorTrapezoidProfile r;
  r.topSpeed = v;
  r.acceleration = v / a;
  r.deceleration = v / b;
  r.accelerationEnd = a;
  r.cruiseEnd = a + c;
  r.motionEnd = a + c + b;
  r.position = start;
  r.endPosition = end;
  if (!std::isfinite(v) || !std::isfinite(r.acceleration) || !std::isfinite(r.deceleration) || !(a > 0) ||
      !(b > 0))
    return -1;
  *p = r;
  return 0;
}

int32_t motionPlanner_updateSimulationTrapezoid(BelvantorTrapezoidProfile* p, float* position, float dt) {
  if (!p || !std::isfinite(dt) || !(dt > 0)) return -1;
  BelvantorTrapezoidProfile& r = *p;
  if (r.phase >= 3) {
    if (position) *position = r.position;
    return 0;
  }
  // Speed changes before position, so each step moves at the speed reached at its end.
  if (r.phase == 0) r.speed += r.acceleration * dt;
  if (r.phase == 2) {
    r.speed -= r.deceleration * dt;
    if (!proto::sameDirection(r.speed, r.topSpeed)) r.speed = 0;  // braking never reverses
  }
  r.position = notPast(r.position + r.speed * dt, r.endPosition, r.topSpeed);
  r.elapsedSum += dt;
  r.elapsed = static_cast<float>(r.elapsedSum);
  int32_t rc = -1;
  // Phase ends are tested from the last one backward, so a step that passes several ends takes the
  // latest phase. The end of acceleration snaps speed to topSpeed, dropping the summation error.
  if (reached(r.elapsedSum, r.motionEnd, dt)) {
    r.phase = 3;
    r.position = r.endPosition;
    rc = 0;
  } else if (reached(r.elapsedSum, r.cruiseEnd, dt)) {
    r.phase = 2;
  } else if (reached(r.elapsedSum, r.accelerationEnd, dt)) {
    r.speed = r.topSpeed;
    r.phase = 1;
  }
  if (position) *position = r.position;
  return rc;
}

int32_t motionPlanner_createSCurve(BelvantorSCurveProfile* p, float start, float end, float acc, float dec,
                                   float time, float jerkFraction) {
  if (!p || !std::isfinite(start) || !std::isfinite(end) || badFractions(acc, dec, time)) return -1;
  // The cap of 0.45 keeps the constant-acceleration part, a x (1 - 2j), positive.
  if (!std::isfinite(jerkFraction) || !(jerkFraction > 0) || jerkFraction > 0.45f) return -1;
  const float a = acc * time;
  const float b = dec * time;
  const float c = time - a - b;
  const float v = (end - start) / (a / 2 + c + b / 2);
  return proto::buildSCurve(p, start, end, acc, dec, time, jerkFraction, v);
}

int32_t motionPlanner_createSCurve_fixedSpeed(BelvantorSCurveProfile* p, float* duration, float start, float end,
                                              float acc, float dec, float topSpeed, float jerkFraction) {
  if (!p || !std::isfinite(start) || !std::isfinite(end) || !std::isfinite(topSpeed) || topSpeed == 0) return -1;
  if (badFractions(acc, dec, 1.0f)) return -1;
  if (!std::isfinite(jerkFraction) || !(jerkFraction > 0) || jerkFraction > 0.45f) return -1;
  const float distance = end - start;
  if (distance == 0 || !std::isfinite(distance)) return -1;
  // The speed runs toward the end whatever sign the caller gave it.
  const float v = distance > 0 ? std::fabs(topSpeed) : -std::fabs(topSpeed);
  // The distance is v x time x (1 - acc/2 - dec/2); e.g. 100 at speed 20 with acc and dec 0.25
  // takes 100 / (0.75 x 20), about 6.67 s.
  const float time = std::fabs(distance / ((1 - acc / 2 - dec / 2) * v));
  if (!std::isfinite(time) || !(time > 0)) return -1;
  if (proto::buildSCurve(p, start, end, acc, dec, time, jerkFraction, v) != 0) return -1;
  if (duration) *duration = time;
  return 0;
}

// Limits and jerks are kept, so a built profile can be run again from startPosition.
void motionPlanner_resetModelSCurve(BelvantorSCurveProfile* p) {
  if (!p) return;
  p->phase = 0;
  p->elapsed = 0;
  p->elapsedSum = 0;
  p->acceleration = 0;
  p->progress = 0;
  p->speed = 0;  // a restart begins at rest, whatever the last run left
  p->jerk = p->jerkUp;
  p->position = p->startPosition;
  p->nextLimit = p->t[0];
}

int32_t motionPlanner_updateSimulationSCurve(BelvantorSCurveProfile* p, float* position, float dt) {
  if (!p || !std::isfinite(dt) || !(dt > 0)) return -1;
  BelvantorSCurveProfile& r = *p;
  if (r.phase >= 7 || r.phase < 0) {
    if (position) *position = r.position;
    return 0;
  }
  // Position uses the old speed and speed uses the old acceleration, so each lags by one step.
  r.position = notPast(r.position + r.speed * dt, r.endPosition, r.topSpeed);
  r.speed += r.acceleration * dt;
  if (r.phase >= 4 && !proto::sameDirection(r.speed, r.topSpeed)) r.speed = 0;  // braking never reverses
  r.acceleration += r.jerk * dt;
  r.elapsedSum += dt;
  r.elapsed = static_cast<float>(r.elapsedSum);
  r.progress = static_cast<float>(std::min(1.0, r.elapsedSum / static_cast<double>(r.t[6])));
  int32_t rc = -1;
  // At most one phase end is taken per call. Phases 0 to 6 apply, in turn, rising jerk, constant
  // acceleration, jerk back to zero, cruise, falling jerk, constant braking and jerk back to zero.
  // Leaving phase 6 snaps to endPosition and returns 0.
  if (reached(r.elapsedSum, r.nextLimit, dt)) {
    switch (r.phase) {
      case 0: r.jerk = 0, r.nextLimit = r.t[1]; break;
      case 1: r.jerk = -r.jerkUp, r.nextLimit = r.t[2]; break;
      case 2: r.jerk = 0, r.acceleration = 0, r.speed = r.topSpeed, r.nextLimit = r.t[3]; break;
      case 3: r.jerk = -r.jerkDown, r.nextLimit = r.t[4]; break;
      case 4: r.jerk = 0, r.nextLimit = r.t[5]; break;
      case 5: r.jerk = r.jerkDown, r.nextLimit = r.t[6]; break;
      default: r.position = r.endPosition, rc = 0; break;
    }
    ++r.phase;
  }
  if (position) *position = r.position;
  return rc;
}

// ---------------------------------------------------------------------------
// The benders' fixed interface.

int32_t motionBender_init(const float* points, int32_t count, float start, float end, float totalSeconds, float rate) {
  return proto::motionBenderInit(proto::m_motionBender, points, count, start, end, totalSeconds, rate);
}
int32_t motionBender_getNextPosition(float* position) { return proto::motionBenderNext(proto::m_motionBender, position); }
int32_t motionBender_getNextPosition_simulationRun1msStep(float* position) {
  return proto::motionBenderNext1ms(proto::m_motionBender, position);
}
int32_t motionBender_getPartialPercentages(float* out) {
  return proto::motionBenderPartialPercentages(proto::m_motionBender, out);
}

int32_t timelapseBender_init(const float* points, int32_t count, int32_t shots, int32_t totalTime, float /*unused*/) {
  return proto::timelapseBenderInit(proto::m_timelapseBender, points, count, shots, totalTime);
}
int32_t timelapseBender_getNextTriggerTime(float* time) {
  return proto::timelapseBenderNext(proto::m_timelapseBender, time);
}
float timelapseBender_getAreaUnderSection(uint32_t index) {
  return proto::timelapseBenderArea(proto::m_timelapseBender, index);
}

// ---------------------------------------------------------------------------
// Timelapse and stop-motion starts.

namespace proto {

namespace {

constexpr float kRampRate = 25.0f;  // preview calls per second, and frames per second of a shot list

void clampSpeedPoints(float* points) {
  for (int32_t i = 0; i < kMotionStartPoints; ++i) {
    float& v = points[i];
    // NaN fails the comparison and becomes 0.1, so every point ends up between 0.1 and 0.9999.
    if (!(v >= 0.1f)) v = 0.1f;  // NaN too
    if (v > 0.9999f) v = 0.9999f;
  }
}

// Entries 0-6: the travel done at each speed-section end, for a motion of
// the given length in seconds.
int32_t speedRampPreview(const float* speedPoints, float seconds, float* preview) {
  MotionBenderState bender;
  // A private bender runs from 0 to 100 at 25 calls a second. Up to 7 section-end fractions go to
  // entries 0-6, and fewer are written when fewer are recorded.
  if (motionBenderInit(bender, speedPoints, kMotionStartPoints, 0, 100, seconds, kRampRate) != 0) return -1;
  float fractions[kBenderMaxSections] = {};
  const int32_t n = motionBenderPartialPercentages(bender, fractions);
  for (int32_t k = 0; k < n && k < 7; ++k) preview[k] = fractions[k];
  return n < 0 ? -1 : 0;
}

// The ramped interval: trigger times into entries 8-14 and entry 17.
int32_t rampedIntervalPreview(const BelvantorTimelapseStart& r, float* preview) {
  // At least seven shots keep every = shots / 7 at 1 or more, so the modulo never divides by zero;
  // e.g. 70 shots record shots 0, 10, ..., 60.
  if (r.shots < 7) return -1;
  const int32_t totalTime = toWireInt(r.totalTime);
  TimelapseBenderState first;
  if (timelapseBenderInit(first, r.intervalPoints, kMotionStartPoints, r.shots, totalTime) != 0) return -1;
  // The untouched copy lets the minimum-interval pass replay the run from the start.
  const TimelapseBenderState fresh = first;
  const int32_t every = r.shots / 7;
  int32_t written = 0;
  float time = 0;
  // The shot index is taken before it moves on: shot 0 is the first trigger.
  for (int32_t shot = 0; shot <= r.shots; ++shot) {
    const int32_t rc = timelapseBenderNext(first, &time);
    if (shot % every == 0 && written < 7) preview[8 + written++] = time;
    if (rc == 0) break;
  }
  // Entry 17 holds the smallest gap between consecutive triggers. Otherwise it holds the even
  // interval when all interval points match, and -1 when they differ.
  if (r.minimumInterval) {
    TimelapseBenderState again = fresh;
    float smallest = 1e9f;
    float previous = 0;
    for (int32_t shot = 0; shot <= r.shots; ++shot) {
      const int32_t rc = timelapseBenderNext(again, &time);
      if (shot > 0) smallest = std::min(smallest, time - previous);
      previous = time;
      if (rc == 0) break;
    }
    preview[17] = smallest;
  } else {
    bool equal = true;
    for (int32_t i = 1; i < kMotionStartPoints; ++i) equal = equal && r.intervalPoints[i] == r.intervalPoints[0];
    preview[17] = equal ? r.totalTime / static_cast<float>(r.shots) : -1.0f;
  }
  return 0;
}

}  // namespace

int32_t x32000Saturated16(float v) {
  // Values outside the int16 range are pinned to its nearest end.
  return std::clamp<int32_t>(scaled(v, 32000.0), std::numeric_limits<int16_t>::min(),
                             std::numeric_limits<int16_t>::max());
}

int32_t stopmotionPrepare(BelvantorStopmotionStart* r, float* preview) {
  if (!r || !preview) return -1;
  clampSpeedPoints(r->speedPoints);
  // frames / kRampRate gives the preview length in seconds; e.g. 250 frames give 10 s.
  if (r->speedRamp && speedRampPreview(r->speedPoints, static_cast<float>(r->frames) / kRampRate, preview) != 0)
    return -1;
  return 0;
}

int32_t timelapsePrepare(BelvantorTimelapseStart* r, float* preview) {
  if (!r || !preview) return -1;
  clampSpeedPoints(r->speedPoints);
  // An interval of exactly -1 selects the ramped interval; otherwise the shot count is derived,
  // e.g. totalTime 600 and interval 2 give 300 shots.
  if (r->interval != -1.0f) {
    if (!std::isfinite(r->interval) || !(r->interval > 0)) return -1;
    r->shots = toWireInt(std::round(static_cast<double>(r->totalTime) / static_cast<double>(r->interval)));
    preview[17] = r->interval;
  } else if (rampedIntervalPreview(*r, preview) != 0) {
    return -1;
  }
  // Entry 16 holds the shot count either way. The speed preview, run when speedRamp is set, comes
  // after it because its length is shots / 25 seconds.
  preview[16] = static_cast<float>(r->shots);
  if (r->speedRamp && speedRampPreview(r->speedPoints, static_cast<float>(r->shots) / kRampRate, preview) != 0)
    return -1;
  return 0;
}

}  // namespace proto
