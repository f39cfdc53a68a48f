#pragma once
// Motion-profile generators: pure simulators that turn a handful of user
// points into a time series.
//
// - The motion bender: speed points equally spaced in time, linear between
//   them, integrated step by step (at most 1 ms per step) and scaled so that
//   the motion runs exactly from a start to an end position.
// - The timelapse bender: interval points over shot numbers, summed shot by
//   shot and scaled so that the triggers fill a given total time.
// - The planners: trapezoid and S-curve (jerk-limited) velocity profiles with
//   explicit phases, stepped with a caller-given time step.
//
// Every generator works on an explicit state record passed in; nothing keeps
// a clock. The C-style motionBender_ and timelapseBender_ functions keep one
// record each in a file static (one profile per bender at a time, not
// reentrant); the record-based functions in proto:: can run side by side.
//
// Refusals (-1, before any loop, the state left as it was): non-finite
// inputs, non-positive rates and times, more points than the sections hold,
// zero divisors (a zero total time, a zero summed area, a zero ramp fraction,
// a zero fixed speed). Every loop is bounded by a count derived from the
// inputs, and no float time is accumulated up to 2^24, where adding a step
// would stop changing it. The last position of every generator is exactly
// its end, and no position is ever past the end in the direction of travel.

#include <cstddef>
#include <cstdint>

namespace proto {

inline constexpr int32_t kBenderMaxPoints = 11;
inline constexpr int32_t kBenderMaxSections = kBenderMaxPoints - 1;
// Longest motion-bender profile in ms, and most shots of a timelapse: below
// 2^24 a float still counts whole milliseconds and whole shots.
inline constexpr double kBenderMaxSteps = 16777216.0 - 1.0;
// Most calls one profile may take to run; a rate that would need more is
// refused.
inline constexpr double kBenderMaxCalls = 16777216.0;

// One linear piece of a bender's profile, over its running variable (ms for
// the motion bender, shots for the timelapse bender).
struct BenderSection {
  float slope = 0;     // change per unit of the running variable
  float start = 0;     // value at the section start
  float end = 0;       // value at the section end
  float duration = 0;  // length in units of the running variable
};

struct MotionBenderState {
  BenderSection sections[kBenderMaxSections];
  int32_t numberOfSections = 0;  // 0 until a successful init
  float iterationTime_ms = 0;    // ms advanced per call, 1000 / rate
  float posOffset = 0;           // start position
  float deltaDist = 0;           // end - start
  float val = 0;                 // time reached, ms
  float totalPos = 0;            // scaled area so far
  float prevLimit = 0;           // start time of the current section
  float areaCoeff = 1;           // scale from area to distance
  float nextLimit = 0;           // end time of the current section
  int32_t currentSectionIndex = 0;
  float totalTime_ms = 0;        // end time of the last section
  float endPosition = 0;         // outputs never pass it
  bool clampToEnd = false;       // false only while init measures the area
  bool finished = false;         // the end was reached; the position holds
  float lastOutput = 0;
  int64_t maxCalls = 0;          // calls enough to reach the end from the start
  int64_t maxStepsPerCall = 0;
};

struct TimelapseBenderState {
  BenderSection sections[kBenderMaxSections];
  int32_t numberOfSections = 0;  // 0 until a successful init
  float val = 0;                 // shot number reached
  float prevLimit = 0;
  float nextLimit = 0;
  int32_t currentSectionIndex = 0;
  float areaCoeff = 1;           // scale from summed intervals to time
  float totalTime = 0;           // time of the last trigger
  int32_t shots = 0;
  int32_t shot = 0;              // triggers given so far (an integer: it never stalls)
  float endTime = 0;             // the total time; triggers never pass it
  bool clampToEnd = false;
  bool finished = false;
};

// Motion bender. init: 0, or -1 (state untouched) for fewer than 2 or more
// than kBenderMaxPoints points, a non-finite point, start or end, a total
// time that is not positive or not below kBenderMaxSteps ms, a rate that is
// not positive, a rate needing more than kBenderMaxCalls calls, or a profile
// whose area is zero or not finite.
int32_t motionBenderInit(MotionBenderState& s, const float* points, int32_t count, float start, float end,
                         float totalSeconds, float rate);
// Position after one more call interval: -1 while the profile runs, 0 on the
// call that reaches the end and on every call after it (the end position is
// held). Without a profile: -1 and no output.
int32_t motionBenderNext(MotionBenderState& s, float* out);
// The same for one step of at most 1 ms that stops at the next section end.
int32_t motionBenderNext1ms(MotionBenderState& s, float* out);
// Runs the rest of the profile and writes, for each section end reached, the
// fraction of the whole travel done by then: at most numberOfSections
// entries (the last may be missing when rounding puts that section end after
// the final call). Returns the number of entries written, or -1 without a
// profile or when start and end are equal.
int32_t motionBenderPartialPercentages(MotionBenderState& s, float* out);

// Timelapse bender. init: 0, or -1 (state untouched) for fewer than 2 or
// more than kBenderMaxPoints points, a non-finite point, fewer shots than
// sections (a section shorter than one shot) or more than kBenderMaxSteps, a
// total time that is not positive, or intervals whose sum is not positive.
int32_t timelapseBenderInit(TimelapseBenderState& s, const float* points, int32_t count, int32_t shots,
                            int32_t totalTime);
// Time of the next trigger: -1 while shots remain, 0 on the last one and on
// every call after it (the last time is held). Without a profile: -1 and no
// output.
int32_t timelapseBenderNext(TimelapseBenderState& s, float* out);
// (start + end) x 0.5 x duration of one section; -1 for an index outside the
// profile.
float timelapseBenderArea(const TimelapseBenderState& s, uint32_t index);

}  // namespace proto

// ---------------------------------------------------------------------------
// Planners: records owned by the caller, reentrant per record.

struct BelvantorTrapezoidProfile {
  float acceleration = 0;
  float deceleration = 0;
  float elapsed = 0;
  float speed = 0;
  float position = 0;
  float topSpeed = 0;
  float accelerationEnd = 0;
  float cruiseEnd = 0;
  float motionEnd = 0;
  int32_t phase = 0;  // 0 accelerating, 1 cruising, 2 decelerating, 3 finished
  float endPosition = 0;
  double elapsedSum = 0;  // elapsed time summed in double, so it never stalls
};

struct BelvantorSCurveProfile {
  int32_t phase = 0;  // 0 .. 6 moving, 7 finished
  float topSpeed = 0;
  float startPosition = 0;
  float jerkUp = 0;    // acceleration side
  float jerkDown = 0;  // deceleration side
  float t[7] = {};     // phase end times t1 .. t7
  float elapsed = 0;
  float speed = 0;
  float jerk = 0;
  float acceleration = 0;
  float position = 0;
  float nextLimit = 0;
  float progress = 0;  // elapsed / t7, at most 1
  float endPosition = 0;
  double elapsedSum = 0;
};

// 0, or -1 (record untouched) when a value is not finite, a fraction is not
// positive, the fractions sum above 0.99, or the time is not positive.
int32_t motionPlanner_createTrapezoid(BelvantorTrapezoidProfile* p, float start, float end, float accelerationFraction,
                                      float decelerationFraction, float totalTime);
// -1 while moving, 0 when finished (the position is then exactly the end).
// A time step that is not positive and finite: -1 without output.
int32_t motionPlanner_updateSimulationTrapezoid(BelvantorTrapezoidProfile* p, float* position, float dt);

// As the trapezoid, and also -1 for a jerk fraction outside (0, 0.45].
int32_t motionPlanner_createSCurve(BelvantorSCurveProfile* p, float start, float end, float accelerationFraction,
                                   float decelerationFraction, float totalTime, float jerkFraction);
// The top speed instead of the time; its sign follows end - start. The
// duration it gives is written to *duration. -1 also for a zero speed or
// equal start and end.
int32_t motionPlanner_createSCurve_fixedSpeed(BelvantorSCurveProfile* p, float* duration, float start, float end,
                                              float accelerationFraction, float decelerationFraction, float topSpeed,
                                              float jerkFraction);
void motionPlanner_resetModelSCurve(BelvantorSCurveProfile* p);
int32_t motionPlanner_updateSimulationSCurve(BelvantorSCurveProfile* p, float* position, float dt);

// ---------------------------------------------------------------------------
// The benders' fixed interface (one static state record each).

int32_t motionBender_init(const float* points, int32_t count, float start, float end, float totalSeconds, float rate);
int32_t motionBender_getNextPosition(float* position);
int32_t motionBender_getNextPosition_simulationRun1msStep(float* position);
int32_t motionBender_getPartialPercentages(float* out);

// The last argument is not read.
int32_t timelapseBender_init(const float* points, int32_t count, int32_t shots, int32_t totalTime, float unused);
int32_t timelapseBender_getNextTriggerTime(float* time);
float timelapseBender_getAreaUnderSection(uint32_t index);

// ---------------------------------------------------------------------------
// Timelapse and stop-motion starts: the caller's records, and the preview
// table that the start builders of the head, dolly, jib and slide sets fill.

inline constexpr size_t kMotionPreviewEntries = 18;
inline constexpr int32_t kMotionStartPoints = 8;

// Stop-motion start. The head sends all five settings, the other sets the
// first two (each as one byte).
struct BelvantorStopmotionStart {
  int32_t settings[5] = {};
  float values[2] = {};  // BE16 x32000 each
  int32_t frames = 0;
  uint8_t speedRamp = 0;
  float speedPoints[kMotionStartPoints] = {};  // clamped into [0.1, 0.9999] by the builders
  int32_t tail = 0;                            // last BE32 of the packet
};

// Timelapse start. interval is in seconds; -1 asks for a ramped interval
// following intervalPoints.
struct BelvantorTimelapseStart {
  int32_t settings[5] = {};
  float values[2] = {};  // BE16 x32000 each
  int32_t word = 0;      // BE16 of the jib and slide sets (the head and dolly send the rate, 25)
  float totalTime = 0;   // sent truncated
  int32_t integers[2] = {};
  int32_t shots = 0;     // computed from the interval unless it is ramped
  float interval = 0;
  uint8_t speedRamp = 0;
  uint8_t minimumInterval = 0;  // preview entry 17: the smallest gap of a ramped interval
  float speedPoints[kMotionStartPoints] = {};
  float intervalPoints[kMotionStartPoints] = {};  // BE16 x32000, saturated
  int32_t tail = 0;
};

namespace proto {

// The shared first steps of the start builders: clamp the speed points (in
// the record), compute the shots of a fixed interval (in the record) and fill
// the preview table (kMotionPreviewEntries entries; only the entries the
// start defines are written). Preview entries: 0-6 the fraction of travel
// done at each speed-section end (with the speed ramp); 8-14 the trigger time
// of every (shots / 7)-th shot, from the first one (ramped interval); 16 the
// shots; 17 the interval, the smallest gap or -1.
// 0, or -1 (nothing built) for a zero or negative interval other than -1,
// fewer than seven shots with a ramped interval, or inputs a bender refuses.
// The benders run on records of their own: the static profiles of
// motionBender_ and timelapseBender_ are left as they were.
int32_t stopmotionPrepare(BelvantorStopmotionStart* record, float* preview);
int32_t timelapsePrepare(BelvantorTimelapseStart* record, float* preview);

// x32000 in a 16-bit field, saturated at its range instead of wrapping.
int32_t x32000Saturated16(float v);

}  // namespace proto
