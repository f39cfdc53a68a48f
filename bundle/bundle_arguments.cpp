#include "bundle/bundle_arguments.hpp"

namespace bundle_arguments {

namespace {

using client_arguments::Beyond;
using client_arguments::Kind;
using client_arguments::Rule;
using client_arguments::Table;

constexpr Kind I = Kind::integer;
constexpr Kind N = Kind::number;
constexpr Beyond refused = Beyond::refused;
constexpr Beyond clamped = Beyond::clamped;

// Units, as the reference names them.
constexpr const char* kSeconds = "s";
constexpr const char* kMilliseconds = "ms";
constexpr const char* kSlot = "keypose slot";
constexpr const char* kDegrees = "degrees";
constexpr const char* kSlideUnits = "device slide units";
constexpr const char* kFocusUnits = "focus units";
constexpr const char* kEncoderSteps = "encoder steps";
constexpr const char* kFullSpeed = "fraction of full speed";
constexpr const char* kSpeedUnits = "device speed units";
constexpr const char* kRampUnits = "device ramp units";
constexpr const char* kAngleUnits = "device angle units";
constexpr const char* kLengthUnits = "device length units";

// Bounds, each a float that scales exactly into its field.
// A keypose slot: one byte that the devices read back as a signed byte,
// 0xFF marking "no slot".
constexpr double kSlotMax = 127;
// A signed 32-bit field in thousandths.
constexpr double kThousandths = 2147483;
// A focus value: x 1.6146 encoder steps, then thousandths.
constexpr double kFocusThousandths = 1330000;
// An integer carried through a float: every integer up to 2^24 is exact.
constexpr double kExactInteger = 16777216;
// A signed 32-bit field in hundredths.
constexpr double kHundredths = 21474836;
// A signed 32-bit field in 1/32000.
constexpr double kOn32000 = 67108;
// A ramp in a signed 16-bit field in 1/32000. A negative one is refused:
// none of the families is known to give its sign a meaning.
constexpr double kRampMax = 1.0239;
// A speed says how fast, never which way: one not above zero is refused.
// A keypose move takes -1 as "no speed" (the fixed-duration moves send it),
// and a slide unit or jib would read a negative speed code as a huge one.
// The slowest speed taken is one every family still carries as a speed above
// its zero: a slide unit's or jib's code (x 1070 + 10) is 11 for it, one
// above the code of speed 0.
constexpr double kSlowestSpeed = 0.001;
// A keypose speed: the head sends it x 32,000,000 in a signed 32-bit field,
// the narrowest of the families.
constexpr double kKeyposeSpeed = 67.1;
// A head's speed x 2,000,000 in a signed 32-bit field.
constexpr double kDynamicSpeed = 1073;
// A duration in milliseconds: 16 bits in the real-time move, a signed
// 32-bit field elsewhere.
constexpr double kRealTimeDuration = 65.535;
constexpr double kLongDuration = 2147483;

Table build() {
  Table t;
  const auto axes = [&t](const char* command, double position, double focusMax, const char* focusUnit) {
    t.push_back({command, "headPan", nullptr, N, -position, position, refused, kDegrees});
    t.push_back({command, "headTilt", nullptr, N, -position, position, refused, kDegrees});
    t.push_back({command, "slide", nullptr, N, -position, position, refused, kSlideUnits});
    t.push_back({command, "feltraPan", nullptr, N, -position, position, refused, kDegrees});
    t.push_back({command, "feltraTilt", nullptr, N, -position, position, refused, kDegrees});
    t.push_back({command, "focus", nullptr, N, -focusMax, focusMax, refused, focusUnit});
  };
  const auto slot = [&t](const char* command, const char* argument) {
    t.push_back({command, argument, nullptr, I, 0, kSlotMax, refused, kSlot});
  };
  const auto ramp = [&t](const char* command) {
    t.push_back({command, "acceleration", nullptr, N, 0, kRampMax, refused, kRampUnits});
  };

  t.push_back({"realTimeMoveFixedDuration", "duration", nullptr, N, 0, kRealTimeDuration, refused, kSeconds});
  axes("realTimeMoveFixedDuration", kThousandths, kFocusThousandths, kFocusUnits);

  for (const char* axis : {"headPan", "headTilt", "slide", "feltraPan", "feltraTilt"}) {
    t.push_back({"joystickMove", axis, nullptr, N, -1, 1, clamped, kFullSpeed});
  }

  slot("keyposeStoreCurrentPose", "index");
  slot("keyposeDeletePose", "index");

  slot("keyposeStoreWithNumericData", "index");
  axes("keyposeStoreWithNumericData", kThousandths, kFocusThousandths, kFocusUnits);
  // A head stores the lens position as the encoder count itself.
  t.push_back({"keyposeStoreWithNumericData", "focus", "head", I, -kExactInteger, kExactInteger, refused,
               kEncoderSteps});

  slot("keyposeMoveFixedSpeed", "index");
  t.push_back({"keyposeMoveFixedSpeed", "speed", nullptr, N, kSlowestSpeed, kKeyposeSpeed, refused, kSpeedUnits});
  ramp("keyposeMoveFixedSpeed");

  slot("keyposeMoveFixedDuration", "index");
  t.push_back({"keyposeMoveFixedDuration", "duration", nullptr, N, 0, kLongDuration, refused, kSeconds});
  ramp("keyposeMoveFixedDuration");

  slot("keyposeLoopFixedSpeed", "index1");
  slot("keyposeLoopFixedSpeed", "index2");
  t.push_back({"keyposeLoopFixedSpeed", "speed", nullptr, N, kSlowestSpeed, kKeyposeSpeed, refused, kSpeedUnits});
  ramp("keyposeLoopFixedSpeed");

  slot("keyposeLoopFixedDuration", "index1");
  slot("keyposeLoopFixedDuration", "index2");
  t.push_back({"keyposeLoopFixedDuration", "duration", nullptr, N, 0, kLongDuration, refused, kSeconds});
  ramp("keyposeLoopFixedDuration");

  slot("keyposeReadNumericValues", "index");

  // A head drives its lens by whole encoder steps; the focus motor takes
  // hundredths.
  t.push_back({"focusManualMove", "deltaEnc", nullptr, I, -kExactInteger, kExactInteger, refused, kEncoderSteps});
  t.push_back({"focusManualMove", "deltaEnc", "focus", N, -kHundredths, kHundredths, refused, kEncoderSteps});

  // A head sends x 10 + 74 and x 9 + 70.5 in signed 16-bit fields.
  t.push_back({"calibrate", "jibLength", nullptr, I, 0, 3269, refused, kLengthUnits});
  t.push_back({"calibrate", "rodLength", nullptr, I, 0, 3633, refused, kLengthUnits});

  for (const char* command : {"dynamicMoveFixedSpeed", "dynamicMoveFixedDuration"}) {
    t.push_back({command, "headPan", nullptr, N, -kOn32000, kOn32000, refused, kAngleUnits});
    t.push_back({command, "headTilt", nullptr, N, -kOn32000, kOn32000, refused, kAngleUnits});
    t.push_back({command, "acceleration", nullptr, N, 0, kOn32000, refused, kRampUnits});
  }
  t.push_back({"dynamicMoveFixedSpeed", "speed", nullptr, N, kSlowestSpeed, kDynamicSpeed, refused, kSpeedUnits});
  t.push_back({"dynamicMoveFixedDuration", "duration", nullptr, N, 0, kLongDuration, refused, kSeconds});

  // A head keeps the trigger duration in an unsigned 16-bit field.
  t.push_back({"shutterTrigger", "triggerDuration_ms", nullptr, I, 0, 65535, refused, kMilliseconds});
  return t;
}

}  // namespace

const client_arguments::Table& table() {
  static const client_arguments::Table rows = build();
  return rows;
}

}  // namespace bundle_arguments
