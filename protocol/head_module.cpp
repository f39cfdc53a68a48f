/*
 * Builds request packets for the head module and reads its replies, using PacketWriter to append
 * payload fields after a command byte and ByteReader to pull fields from fixed reply offsets after
 * a length check. One piece of state joins the two sides: libHeadModuleMk2_statusParse records the
 * remote device type and the setup angle estimate, and remoteSign then flips the sign of slide and
 * jib tilt values in both builders and the numeric parser. Until a status reply with the remote
 * bit set reports type 135 or 137, no value is negated, so a status should be parsed before those
 * commands are built. The laser helpers in proto turn a table index into a wire offset and back,
 * and settingsParse uses the reverse mapping.
 */
#include "protocol/head_module.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "protocol/command_util.hpp"
#include "protocol/packet.hpp"

using proto::ByteReader;
using proto::PacketWriter;
using namespace proto::cmd;

namespace {

// Remote device (a jib reached through the head) and its setup angle, as
// the last head status reported them.
int32_t m_remoteDeviceType = 0;
// Overwritten by every successful status parse, whether or not the remote bit is set, while the
// device type above changes only when that bit is set and otherwise keeps its last value.
float m_gorvelSetupAngle_deg_estimation = 0.0f;

// Negation needs both a known jib type (135 or 137) and an angle of 0 or more, so the starting
// type 0 never negates. A NaN angle fails the comparison and leaves values as given. Example: type
// 135 with angle 0.0 negates; type 135 with angle -3.5 does not.
bool remoteNegates() {
  return m_gorvelSetupAngle_deg_estimation >= 0.0f && (m_remoteDeviceType == 135 || m_remoteDeviceType == 137);
}

// Applied on the way out and on the way in under the same state, so a slide or jib tilt saved and
// read back before the next status parse comes back with its original sign.
float remoteSign(float v) { return remoteNegates() ? -v : v; }

// Speed x 1000 x 32000: two products, both in double precision.
int32_t speedWire(float v) { return proto::toWireInt(static_cast<double>(v) * 1000.0 * 32000.0); }

// Shared by the keypose, target and remote position id parsers: needs bytes 0..5, reads the slot
// as an unsigned byte (0..255, unlike the signed slot of the numeric parser) and the id from the
// 32-bit field at bytes 2..5. On a short reply or null output nothing is written.
int32_t slotAndId(const uint8_t* reply, size_t len, int32_t* slot, int32_t* id) {
  ByteReader r(reply, len);
  if (!r.has(0, 6) || !slot || !id) return -1;
  *slot = r.u8(1);
  *id = r.s32(2);
  return 0;
}

// Reads the signed 32-bit field at bytes 1..4 and divides by 1000, so a wire value of 2500 yields
// 2.5; used for move durations and the timelapse frame rate.
int32_t thousandths(const uint8_t* reply, size_t len, float* out) {
  ByteReader r(reply, len);
  if (!r.has(0, 5) || !out) return -1;
  *out = ratio(r.s32(1), 1000.0);
  return 0;
}

// Request layout for both numeric save commands: slot, pan, tilt, the third field already encoded
// by the caller, slide (sign rule applied), id, jib pan, jib tilt (sign rule applied). The id sits
// between slide and jib pan here, while the reply read by numericControlParse carries no id and
// ends with the focus encoder.
PacketWriter& numericValues(PacketWriter& w, uint8_t slot, uint32_t id, const BelvantorHeadNumericValues& v,
                            int32_t third) {
  return w.u8(slot)
      .i32(x1000(v.pan))
      .i32(x1000(v.tilt))
      .i32(third)
      .i32(x1000(remoteSign(v.slide)))
      .be32(id)
      .i32(x1000(v.jibPan))
      .i32(x1000(remoteSign(v.jibTilt)));
}

// Jib and rod length codes of the head's jib calibration.
int32_t jibCode(int32_t jibLength) {
  // Jib length code is length times 10 plus 74, computed in double after a pass through float; a
  // length of 50 gives 574.
  return proto::toWireInt(static_cast<double>(static_cast<float>(jibLength)) * 10.0 + 74.0);
}
int32_t rodCode(int32_t rodLength) {
  // Rod length code is length times 9 plus 70.5, so an integer length always reaches toWireInt
  // with a half fraction; a length of 30 gives 340.5 before conversion.
  return proto::toWireInt(static_cast<double>(static_cast<float>(rodLength)) * 9.0 + 70.5);
}

// Fourteen payload bytes: four 16-bit fields, the 32-bit speed, then the last 16-bit field. The
// easy tracking with region command and the arbitrary object learn command share this exact
// layout.
PacketWriter& roiFields(PacketWriter& w, float a, float b, float c, float d, float e, float f) {
  return w.i16(x32000(a)).i16(x32000(b)).i16(x32000(c)).i16(x32000(d)).i32(speedWire(e)).i16(x32000(f));
}

// Every vision command uses this one command byte; the first payload byte selects the operation
// (0x00 to 0x13).
constexpr uint8_t kVision = 0x88;

}  // namespace

namespace proto {

// Laser offsets.

int32_t headLaserXIndexLimit(uint8_t flag) { return flag ? 15 : 9; }
// With the flag set the Z index runs 0..13, otherwise 0..9; the X limit above runs 0..15 or 0..9.
// The byIndex setters and nearestIndex both stop at these bounds, and laserZ repeats the Z values,
// so all must change together.
int32_t headLaserZIndexLimit(uint8_t flag) { return flag ? 13 : 9; }

namespace {
// X offset in the device's units grows with the index in steps of 4.62 from a base picked by the
// flag, computed in double then narrowed to float; flag 1, index 2 gives 92.14, flag 0, index 0
// gives 78.5.
float laserX(uint8_t flag, int32_t index) { return static_cast<float>(index * 4.62 + (flag ? 82.9 : 78.5)); }
// Z runs downward: index 0 gives the largest offset and the top index gives the base. Without the
// flag, index 0 gives 9 x 6.7 + 46.85 = 107.15 and index 9 gives 46.85.
float laserZ(uint8_t flag, int32_t index) {
  // Repeats headLaserZIndexLimit; if the two disagree, index and offset would no longer map back
  // to each other.
  const int32_t top = flag ? 13 : 9;
  return static_cast<float>((top - index) * 6.7 + (flag ? 56.7 : 46.85));
}
// Linear search over indices 0..limit for the table value whose hundredths lie closest to the
// stored offset. The strict comparison keeps the lower index on a tie, and an offset beyond either
// end maps to the end index. Example: flag 0, X offset 8000 is 150 from index 0 (7850) and 312
// from index 1, so index 0 wins.
template <typename F>
uint16_t nearestIndex(uint16_t offset, int32_t limit, F value) {
  uint16_t best = 0;
  double bestDistance = 0;
  for (int32_t i = 0; i <= limit; ++i) {
    const double d = std::fabs(static_cast<double>(offset) - static_cast<double>(value(i)) * 100.0);
    // Index 0 always seeds the best match, so the starting distance of 0 is never compared
    // against.
    if (i == 0 || d < bestDistance) best = static_cast<uint16_t>(i), bestDistance = d;
  }
  return best;
}
}  // namespace

// Wire offset is the table value times 100 passed to toWireInt; flag 0, index 0 gives 7850.
int32_t headLaserXOffsetForIndex(uint8_t flag, int32_t index) {
  return toWireInt(static_cast<double>(laserX(flag, index)) * 100.0);
}
int32_t headLaserZOffsetForIndex(uint8_t flag, int32_t index) {
  return toWireInt(static_cast<double>(laserZ(flag, index)) * 100.0);
}
// Inverse of the function above, used by settingsParse to report the index for a stored offset;
// the flag must match the one used when setting, or the index is found in the wrong table.
uint16_t headLaserXIndexForOffset(uint8_t flag, uint16_t offset) {
  return nearestIndex(offset, headLaserXIndexLimit(flag), [flag](int32_t i) { return laserX(flag, i); });
}
uint16_t headLaserZIndexForOffset(uint8_t flag, uint16_t offset) {
  return nearestIndex(offset, headLaserZIndexLimit(flag), [flag](int32_t i) { return laserZ(flag, i); });
}

}  // namespace proto

// ---------------------------------------------------------------------------
// Builders used by the bundle.

int32_t libHeadModuleMk2_headCalibrate(uint8_t* buf, uint16_t* len) { return bare(buf, len, 0x04); }

// Slot byte followed by the unsigned 32-bit id; the remote position store command uses the same
// layout under another command byte.
int32_t libHeadModuleMk2_keyposeStore(uint8_t* buf, uint16_t* len, uint8_t slot, uint32_t id) {
  return PacketWriter(buf, kCap, 0x05).u8(slot).be32(id).finish(len);
}

int32_t libHeadModuleMk2_keyposeDelete(uint8_t* buf, uint16_t* len, uint8_t slot) {
  return oneByte(buf, len, 0x06, slot);
}

// Layout: first index, aim index and loop bytes, two 16-bit ramps, the 32-bit speed, then duration
// times 1000. The remote position move puts the speed before the ramps, so the two orders are not
// interchangeable.
int32_t libHeadModuleMk2_keyposeMove(uint8_t* buf, uint16_t* len, BelvantorHeadKeyposeMove m) {
  return PacketWriter(buf, kCap, 0x07)
      .u8(static_cast<uint32_t>(m.firstIndex))
      .u8(static_cast<uint32_t>(m.aimIndex))
      .u8(m.loop)
      .i16(x32000(m.ramp1))
      .i16(x32000(m.ramp2))
      .i32(speedWire(m.speed))
      .i32(x1000(m.duration))
      .finish(len);
}

int32_t libHeadModuleMk2_keyposeAbort(uint8_t* buf, uint16_t* len) { return bare(buf, len, 0x09); }

// Head pan and tilt go out as given; only slide and jib tilt pass through the sign rule.
int32_t libHeadModuleMk2_manualPanTilt(uint8_t* buf, uint16_t* len, float pan, float tilt) {
  return PacketWriter(buf, kCap, 0x0A).i16(x32000(pan)).i16(x32000(tilt)).finish(len);
}

// Single 16-bit field; the sign rule flips the slide while a jib of type 135 or 137 reports an
// angle of 0 or more.
int32_t libHeadModuleMk2_manualSlide(uint8_t* buf, uint16_t* len, float slide) {
  return PacketWriter(buf, kCap, 0x0B).i16(x32000(remoteSign(slide))).finish(len);
}

// The focus delta goes out as a raw signed 32-bit value without scaling.
int32_t libHeadModuleMk2_manualFocus(uint8_t* buf, uint16_t* len, int32_t delta) {
  return PacketWriter(buf, kCap, 0x0C).i32(delta).finish(len);
}

int32_t libHeadModuleMk2_remoteSorvaneCalibrate(uint8_t* buf, uint16_t* len, uint8_t mode) {
  return oneByte(buf, len, 0x28, mode);
}

int32_t libHeadModuleMk2_settingsTriggerDurationSet(uint8_t* buf, uint16_t* len, int32_t ms) {
  return PacketWriter(buf, kCap, 0x38).i16(ms).finish(len);
}

int32_t libHeadModuleMk2_triggerPhotoTest(uint8_t* buf, uint16_t* len) { return bare(buf, len, 0x3B); }

// Asks for one saved slot; the reply is read by numericControlParse.
int32_t libHeadModuleMk2_numericControlRead(uint8_t* buf, uint16_t* len, uint8_t slot) {
  return oneByte(buf, len, 0x53, slot);
}

// Same layout as the 0x57 save, except the third field carries the focus encoder count raw instead
// of thirdValue times 1000.
int32_t libHeadModuleMk2_numericControlSave_withFocusValueInEncoder(uint8_t* buf, uint16_t* len, uint8_t slot,
                                                                    uint32_t id, BelvantorHeadNumericValues values) {
  PacketWriter w(buf, kCap, 0x8C);
  return numericValues(w, slot, id, values, values.focusEncoder).finish(len);
}

// Sends only the jib and rod codes; the 0x7F calibrate command appends the setup angle in tenths.
int32_t libHeadModuleMk2_gorvelCalibrate_withoutSetupAngle(uint8_t* buf, uint16_t* len, int32_t jibLength,
                                                           int32_t rodLength) {
  return PacketWriter(buf, kCap, 0x8D).i16(jibCode(jibLength)).i16(rodCode(rodLength)).finish(len);
}

int32_t libHeadModuleMk2_inclineWarningConfirm(uint8_t* buf, uint16_t* len) { return bare(buf, len, 0x81); }

// Jib pan as given and jib tilt under the sign rule, in that order.
int32_t libHeadModuleMk2_manualJibPanTilt(uint8_t* buf, uint16_t* len, float pan, float tilt) {
  return PacketWriter(buf, kCap, 0x83).i16(x32000(pan)).i16(x32000(remoteSign(tilt))).finish(len);
}

int32_t libHeadModuleMk2_simpleFocusCalibrationDo(uint8_t* buf, uint16_t* len) { return bare(buf, len, 0x71); }

// Needs 30 bytes: signed slot at byte 1 (0xFF reads as -1), six signed 32-bit values in
// thousandths at 2, 6, 10, 14, 18 and 22, and the raw focus encoder at 26. Slide and jib tilt are
// negated by the negation state at parse time, so they match a save built under the same state.
int32_t libHeadModuleMk2_numericControlParse(const uint8_t* reply, size_t len, int32_t* slot,
                                             BelvantorHeadNumericValues* v) {
  ByteReader r(reply, len);
  if (!r.has(0, 30) || !slot || !v) return -1;
  *slot = r.s8(1);
  v->pan = ratio(r.s32(2), 1000.0);
  v->tilt = ratio(r.s32(6), 1000.0);
  v->thirdValue = ratio(r.s32(10), 1000.0);
  v->slide = remoteSign(ratio(r.s32(14), 1000.0));
  v->jibPan = ratio(r.s32(18), 1000.0);
  v->jibTilt = remoteSign(ratio(r.s32(22), 1000.0));
  v->focusEncoder = r.s32(26);
  return 0;
}

// ---------------------------------------------------------------------------
// Further builders without payload.

void libHeadModuleMk2_init() {}
// The reply goes to libHeadModuleMk2_statusParse, the only place that sets the negation state used
// by the slide and jib tilt builders.
int32_t libHeadModuleMk2_statusGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x01); }
int32_t libHeadModuleMk2_configurationClear(uint8_t* b, uint16_t* l) { return bare(b, l, 0x03); }
int32_t libHeadModuleMk2_headVersionGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x0D); }
int32_t libHeadModuleMk2_keyposeMoveDurationGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x0F); }
int32_t libHeadModuleMk2_targetTransitionAbort(uint8_t* b, uint16_t* l) { return bare(b, l, 0x14); }
int32_t libHeadModuleMk2_targetTransitionDurationGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x16); }
int32_t libHeadModuleMk2_targetDisengage(uint8_t* b, uint16_t* l) { return bare(b, l, 0x17); }
int32_t libHeadModuleMk2_remotePositionMoveDurationGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x1A); }
int32_t libHeadModuleMk2_remotePositionMoveAbort(uint8_t* b, uint16_t* l) { return bare(b, l, 0x1B); }
int32_t libHeadModuleMk2_recordStart(uint8_t* b, uint16_t* l) { return bare(b, l, 0x1F); }
int32_t libHeadModuleMk2_recordComplete(uint8_t* b, uint16_t* l) { return bare(b, l, 0x20); }
int32_t libHeadModuleMk2_recordAbort(uint8_t* b, uint16_t* l) { return bare(b, l, 0x21); }
int32_t libHeadModuleMk2_recordPlaybackRestart(uint8_t* b, uint16_t* l) { return bare(b, l, 0x22); }
int32_t libHeadModuleMk2_recordPlaybackStop(uint8_t* b, uint16_t* l) { return bare(b, l, 0x23); }
int32_t libHeadModuleMk2_recordPlaybackDelete(uint8_t* b, uint16_t* l) { return bare(b, l, 0x24); }
int32_t libHeadModuleMk2_recordStatusGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x25); }
int32_t libHeadModuleMk2_recordPlaybackGotoInitialPose(uint8_t* b, uint16_t* l) { return bare(b, l, 0x26); }
// The stop-motion abort and timelapse stop builders produce identical 0x2C packets.
int32_t libHeadModuleMk2_stopmotionAbort(uint8_t* b, uint16_t* l) { return bare(b, l, 0x2C); }
int32_t libHeadModuleMk2_timelapseStop(uint8_t* b, uint16_t* l) { return bare(b, l, 0x2C); }
int32_t libHeadModuleMk2_stopmotionCaptureAndStay(uint8_t* b, uint16_t* l) { return bare(b, l, 0x3F); }
int32_t libHeadModuleMk2_stopmotionCaptureAndGoNextFrame(uint8_t* b, uint16_t* l) { return bare(b, l, 0x40); }
int32_t libHeadModuleMk2_stopmotionStatusGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x41); }
int32_t libHeadModuleMk2_mode360GetStatus(uint8_t* b, uint16_t* l) { return bare(b, l, 0x43); }
int32_t libHeadModuleMk2_mode360MoveAndShoot(uint8_t* b, uint16_t* l) { return bare(b, l, 0x44); }
int32_t libHeadModuleMk2_mode360Abort(uint8_t* b, uint16_t* l) { return bare(b, l, 0x45); }
int32_t libHeadModuleMk2_slaveFirmwareVersionGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x4D); }
int32_t libHeadModuleMk2_sequencerStatusGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x59); }
int32_t libHeadModuleMk2_sequencerRewind(uint8_t* b, uint16_t* l) { return bare(b, l, 0x5A); }
int32_t libHeadModuleMk2_sequencerMoveAbort(uint8_t* b, uint16_t* l) { return bare(b, l, 0x5B); }
int32_t libHeadModuleMk2_stopmotionShotListGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x70); }
int32_t libHeadModuleMk2_remoteVersionGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x80); }
int32_t libHeadModuleMk2_gorvelHardLimitCalibrate(uint8_t* b, uint16_t* l) { return bare(b, l, 0xBE); }
// Its reply is read by remoteDeviceTypeParse, which only returns the type; the negation state
// still changes only through statusParse.
int32_t libHeadModuleMk2_remoteDeviceTypeGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0xCA); }
int32_t libHeadModuleMk2_timelapseStatusGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x2D); }
int32_t libHeadModuleMk2_timelapseFpsGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x2E); }
int32_t libHeadModuleMk2_lensLearnStatusGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x33); }
int32_t libHeadModuleMk2_settingsGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x36); }

// Builds nothing for any input and always takes the refuse path, like an out-of-range laser index.
int32_t libHeadModuleMk2_stopmotionGoThisFrame(uint8_t* /*buf*/, uint16_t* len, int32_t /*frame*/) {
  return refuse(len);
}

// ---------------------------------------------------------------------------
// Further builders with payload.

int32_t libHeadModuleMk2_configurationSet(uint8_t* b, uint16_t* l, int32_t x) {
  return oneByte(b, l, 0xC9, static_cast<uint32_t>(x));
}
int32_t libHeadModuleMk2_keyposeUniqueIdGet(uint8_t* b, uint16_t* l, uint8_t slot) { return oneByte(b, l, 0x08, slot); }
int32_t libHeadModuleMk2_uiStateChange(uint8_t* b, uint16_t* l, int32_t x) {
  return oneByte(b, l, 0x0E, static_cast<uint32_t>(x));
}

// Carries only the aim index, ramps and speed; no first index, loop flag or duration as in the
// 0x07 move.
int32_t libHeadModuleMk2_keyposeTempDurationArgumentTransfer(uint8_t* buf, uint16_t* len,
                                                             BelvantorHeadKeyposeMove m) {
  return PacketWriter(buf, kCap, 0x10)
      .u8(static_cast<uint32_t>(m.aimIndex))
      .i16(x32000(m.ramp1))
      .i16(x32000(m.ramp2))
      .i32(speedWire(m.speed))
      .finish(len);
}

// Slot and second byte, the signed 32-bit id, then the value scaled with factor 10 in a 32-bit
// field.
int32_t libHeadModuleMk2_targetLearn(uint8_t* buf, uint16_t* len, BelvantorHeadTargetLearn t) {
  return PacketWriter(buf, kCap, 0x11)
      .u8(static_cast<uint32_t>(t.slot))
      .u8(static_cast<uint32_t>(t.b))
      .i32(t.id)
      .i32(proto::scaled(t.value, 10.0))
      .finish(len);
}

int32_t libHeadModuleMk2_targetTransition(uint8_t* buf, uint16_t* len, BelvantorHeadTargetTransition t) {
  return PacketWriter(buf, kCap, 0x12).u8(static_cast<uint32_t>(t.slot)).i32(speedWire(t.speed)).finish(len);
}

int32_t libHeadModuleMk2_targetUniqueIdGet(uint8_t* b, uint16_t* l, uint8_t slot) { return oneByte(b, l, 0x13, slot); }

int32_t libHeadModuleMk2_targetShift(uint8_t* buf, uint16_t* len, float a, float b) {
  return PacketWriter(buf, kCap, 0x15).i16(x32000(a)).i16(x32000(b)).finish(len);
}

int32_t libHeadModuleMk2_remotePositionStore(uint8_t* buf, uint16_t* len, uint8_t slot, uint32_t id) {
  return PacketWriter(buf, kCap, 0x18).u8(slot).be32(id).finish(len);
}

// Speed comes before the two ramps here, the reverse of the keypose move at 0x07.
int32_t libHeadModuleMk2_remotePositionMove(uint8_t* buf, uint16_t* len, BelvantorHeadKeyposeMove m) {
  return PacketWriter(buf, kCap, 0x19)
      .u8(static_cast<uint32_t>(m.firstIndex))
      .u8(static_cast<uint32_t>(m.aimIndex))
      .u8(m.loop)
      .i32(speedWire(m.speed))
      .i16(x32000(m.ramp1))
      .i16(x32000(m.ramp2))
      .i32(x1000(m.duration))
      .finish(len);
}

// Distance scaled with factor 10 into a 16-bit field, as in the direct focus distance offset
// command 0x3C.
int32_t libHeadModuleMk2_focusControlDirectDistance(uint8_t* buf, uint16_t* len, float d) {
  return PacketWriter(buf, kCap, 0x1C).i16(proto::scaled(d, 10.0)).finish(len);
}

// Layout is left to the shared proto helper; only the command byte is chosen here.
int32_t libHeadModuleMk2_lensModelTransfer(uint8_t* buf, uint16_t* len, const BelvantorLensModel& model) {
  return proto::lensModelTransfer(buf, len, 0x1D, model);
}

int32_t libHeadModuleMk2_remotePosUniqueIdGet(uint8_t* b, uint16_t* l, uint8_t s) { return oneByte(b, l, 0x27, s); }
int32_t libHeadModuleMk2_targetDelete(uint8_t* b, uint16_t* l, uint8_t s) { return oneByte(b, l, 0x29, s); }
int32_t libHeadModuleMk2_remotePositionDelete(uint8_t* b, uint16_t* l, uint8_t s) { return oneByte(b, l, 0x2A, s); }
// Pause and resume share command 0x6F; the flag byte 1 pauses and 0 resumes.
int32_t libHeadModuleMk2_timelapsePause(uint8_t* b, uint16_t* l) { return oneByte(b, l, 0x6F, 1); }
int32_t libHeadModuleMk2_timelapseResume(uint8_t* b, uint16_t* l) { return oneByte(b, l, 0x6F, 0); }
int32_t libHeadModuleMk2_cameraPortTestRun(uint8_t* b, uint16_t* l, int32_t x) {
  return oneByte(b, l, 0x31, static_cast<uint32_t>(x));
}

// Two bytes then the third value scaled with factor 10 into a 16-bit field.
int32_t libHeadModuleMk2_lensLearnCommand(uint8_t* buf, uint16_t* len, int32_t a, int32_t b, float c) {
  return PacketWriter(buf, kCap, 0x32)
      .u8(static_cast<uint32_t>(a))
      .u8(static_cast<uint32_t>(b))
      .i16(proto::scaled(c, 10.0))
      .finish(len);
}

// Start and abort share command 0x34: start sends sub-byte 1 plus a 32-bit value, abort sends only
// the byte 0.
int32_t libHeadModuleMk2_focusBacklashCalibrationStart(uint8_t* buf, uint16_t* len, int32_t x) {
  return PacketWriter(buf, kCap, 0x34).u8(1).i32(x).finish(len);
}
int32_t libHeadModuleMk2_focusBacklashCalibrationAbort(uint8_t* b, uint16_t* l) { return oneByte(b, l, 0x34, 0); }
int32_t libHeadModuleMk2_focusBacklashCalibrationDoYouSeeMotion(uint8_t* b, uint16_t* l, int32_t x) {
  return oneByte(b, l, 0x35, static_cast<uint32_t>(x));
}
int32_t libHeadModuleMk2_settingsBuzzerMutedSet(uint8_t* b, uint16_t* l, int32_t x) {
  return oneByte(b, l, 0x37, static_cast<uint32_t>(x));
}

// Offset in hundredths, 16 bits; the byIndex variants below build the same command from the table
// instead.
int32_t libHeadModuleMk2_laserModule_xOffsetSet(uint8_t* buf, uint16_t* len, float v) {
  return PacketWriter(buf, kCap, 0x39).i16(proto::scaled(v, 100.0)).finish(len);
}
int32_t libHeadModuleMk2_laserModule_zOffsetSet(uint8_t* buf, uint16_t* len, float v) {
  return PacketWriter(buf, kCap, 0x3A).i16(proto::scaled(v, 100.0)).finish(len);
}

// The index is checked against the flag's X limit before building; flag 0, index 10 is refused,
// while flag 1, index 10 sends about 12910 (10 x 4.62 + 82.9 = 129.1, times 100).
int32_t libHeadModuleMk2_laserModule_xOffsetSet_byIndex(uint8_t* buf, uint16_t* len, uint8_t flag, int32_t index) {
  if (index < 0 || index > proto::headLaserXIndexLimit(flag)) return refuse(len);
  return PacketWriter(buf, kCap, 0x39).i16(proto::headLaserXOffsetForIndex(flag, index)).finish(len);
}

// Same check against the Z limit; flag 0, index 9 sends 4685 and index 10 is refused.
int32_t libHeadModuleMk2_laserModule_zOffsetSet_byIndex(uint8_t* buf, uint16_t* len, uint8_t flag, int32_t index) {
  if (index < 0 || index > proto::headLaserZIndexLimit(flag)) return refuse(len);
  return PacketWriter(buf, kCap, 0x3A).i16(proto::headLaserZOffsetForIndex(flag, index)).finish(len);
}

namespace {
// Command 0xBF with a sub-byte choosing the axis (0 for the laser Z variant, 1..3 for sensor X, Y,
// Z) and the value scaled with factor 10.
int32_t sensorOffset(uint8_t* buf, uint16_t* len, uint8_t sub, float v) {
  return PacketWriter(buf, kCap, 0xBF).u8(sub).i16(proto::scaled(v, 10.0)).finish(len);
}
}  // namespace
int32_t libHeadModuleMk2_laserModule_zOffsetSet_byIndex_v2(uint8_t* b, uint16_t* l, float v) {
  return sensorOffset(b, l, 0, v);
}
int32_t libHeadModuleMk2_sensor_xOffsetSet_byIndex(uint8_t* b, uint16_t* l, float v) { return sensorOffset(b, l, 1, v); }
int32_t libHeadModuleMk2_sensor_yOffsetSet_byIndex(uint8_t* b, uint16_t* l, float v) { return sensorOffset(b, l, 2, v); }
int32_t libHeadModuleMk2_sensor_zOffsetSet_byIndex(uint8_t* b, uint16_t* l, float v) { return sensorOffset(b, l, 3, v); }

int32_t libHeadModuleMk2_focusDistanceOffset_directSet(uint8_t* buf, uint16_t* len, float d) {
  return PacketWriter(buf, kCap, 0x3C).i16(proto::scaled(d, 10.0)).finish(len);
}

int32_t libHeadModuleMk2_focusDistanceOffset_relativeSet(uint8_t* buf, uint16_t* len, int32_t x) {
  // The trailing byte carries nothing; it goes out as zero.
  return PacketWriter(buf, kCap, 0x3D).i32(x).zeros(1).finish(len);
}

// Field order follows the wire, not the member letters: a as unsigned 16-bit, c, d scaled with
// factor 100, e, f and g as raw 32-bit values, and b last in the 32000 scale.
int32_t libHeadModuleMk2_mode360Start(uint8_t* buf, uint16_t* len, BelvantorHeadMode360 m) {
  return PacketWriter(buf, kCap, 0x42)
      .be16(m.a)
      .u8(m.c)
      .i16(proto::scaled(m.d, 100.0))
      .u8(m.e)
      .i32(m.f)
      .i32(m.g)
      .i32(x32000(m.b))
      .finish(len);
}

int32_t libHeadModuleMk2_highPowerMode_panTiltEnable(uint8_t* b, uint16_t* l, int32_t x) {
  return oneByte(b, l, 0x4B, static_cast<uint32_t>(x));
}

namespace {
// Command 0x4E with a sub-step byte and one parameter byte; only the start procedure passes a
// value, every other step sends 0.
int32_t dollyPath(uint8_t* buf, uint16_t* len, uint8_t sub, uint32_t x) {
  return PacketWriter(buf, kCap, 0x4E).u8(sub).u8(x).finish(len);
}
}  // namespace
int32_t libHeadModuleMk2_dollyPathCreate_startProcedure(uint8_t* b, uint16_t* l, int32_t x) {
  return dollyPath(b, l, 0, static_cast<uint32_t>(x));
}
int32_t libHeadModuleMk2_dollyPathCreate_initialRotationOk(uint8_t* b, uint16_t* l) { return dollyPath(b, l, 1, 0); }
int32_t libHeadModuleMk2_dollyPathCreate_curveFinalise(uint8_t* b, uint16_t* l) { return dollyPath(b, l, 2, 0); }
int32_t libHeadModuleMk2_dollyPathCreate_deleteCurrentPath(uint8_t* b, uint16_t* l) { return dollyPath(b, l, 3, 0); }
int32_t libHeadModuleMk2_dollyPathCreate_abort(uint8_t* b, uint16_t* l) { return dollyPath(b, l, 4, 0); }
int32_t libHeadModuleMk2_dollyPathRecover(uint8_t* b, uint16_t* l) { return dollyPath(b, l, 5, 0); }
int32_t libHeadModuleMk2_dollyPathCreate_headDolyOrientationOK(uint8_t* b, uint16_t* l) {
  return dollyPath(b, l, 7, 0);
}

// The second argument is written first, then the first.
int32_t libHeadModuleMk2_dollyFreeMove(uint8_t* buf, uint16_t* len, float a, float b) {
  return PacketWriter(buf, kCap, 0x4F).i16(x32000(b)).i16(x32000(a)).finish(len);
}

namespace {
// Command 0x55 selects the axis with the sub-byte (0 pan, 1 tilt, 2 focus, 3 slider, 4 jib pan, 5
// jib tilt) and sends the value times 1000; only the slider and jib tilt calls apply the sign
// rule.
int32_t numericMove(uint8_t* buf, uint16_t* len, uint8_t sub, float v) {
  return PacketWriter(buf, kCap, 0x55).u8(sub).i32(x1000(v)).finish(len);
}
}  // namespace
int32_t libHeadModuleMk2_numericControl_panMove(uint8_t* b, uint16_t* l, float v) { return numericMove(b, l, 0, v); }
int32_t libHeadModuleMk2_numericControl_tiltMove(uint8_t* b, uint16_t* l, float v) { return numericMove(b, l, 1, v); }
int32_t libHeadModuleMk2_numericControl_focusMove(uint8_t* b, uint16_t* l, float v) { return numericMove(b, l, 2, v); }
int32_t libHeadModuleMk2_numericControl_sliderMove(uint8_t* b, uint16_t* l, float v) {
  return numericMove(b, l, 3, remoteSign(v));
}
int32_t libHeadModuleMk2_numericControl_feltraPanMove(uint8_t* b, uint16_t* l, float v) {
  return numericMove(b, l, 4, v);
}
int32_t libHeadModuleMk2_numericControl_feltraTiltMove(uint8_t* b, uint16_t* l, float v) {
  return numericMove(b, l, 5, remoteSign(v));
}
// Stop is a fixed five-byte payload: 0x63 then four zero bytes.
int32_t libHeadModuleMk2_numericControl_moveStop(uint8_t* buf, uint16_t* len) {
  return PacketWriter(buf, kCap, 0x56).u8(0x63).zeros(4).finish(len);
}

// Third field is thirdValue times 1000, unlike the 0x8C save that sends the focus encoder raw.
int32_t libHeadModuleMk2_numericControlSave(uint8_t* buf, uint16_t* len, uint8_t slot, uint32_t id,
                                            BelvantorHeadNumericValues values) {
  PacketWriter w(buf, kCap, 0x57);
  return numericValues(w, slot, id, values, x1000(values.thirdValue)).finish(len);
}

int32_t libHeadModuleMk2_sequencerMove(uint8_t* buf, uint16_t* len, uint8_t a, BelvantorHeadSequence* s) {
  if (!s) return refuse(len);
  // Because the halved value is stored back, calling again with the same record halves it again;
  // the caller has to restore it between calls.
  const float half = s->sixth / 2.0f;
  s->sixth = half < 0.49f ? half : 0.49f;
  PacketWriter w(buf, kCap, 0x58);
  // All index bytes go out first, then all values as 16-bit fields, then the flag, the capped
  // sixth value and the byte a.
  for (int32_t index : s->index) w.u8(static_cast<uint32_t>(index));
  for (float v : s->value) w.i16(x32000(v));
  return w.u8(s->flag).i16(x32000(s->sixth)).u8(a).finish(len);
}

int32_t libHeadModuleMk2_sequencerModeEnable(uint8_t* b, uint16_t* l, int32_t x) {
  return oneByte(b, l, 0x5C, static_cast<uint32_t>(x));
}

// Jib and rod codes as in 0x8D, then the setup angle scaled with factor 10.
int32_t libHeadModuleMk2_gorvelCalibrate(uint8_t* buf, uint16_t* len, int32_t jibLength, int32_t rodLength,
                                         float angle) {
  return PacketWriter(buf, kCap, 0x7F)
      .i16(jibCode(jibLength))
      .i16(rodCode(rodLength))
      .i16(proto::scaled(angle, 10.0))
      .finish(len);
}

int32_t libHeadModuleMk2_periodicWakeupTimeSet(uint8_t* buf, uint16_t* len, int32_t x) {
  return PacketWriter(buf, kCap, 0x82).i32(x).finish(len);
}

// A null address is refused; otherwise the six address bytes go out in the given order, followed
// by x as unsigned 16-bit.
int32_t libHeadModuleMk2_addPanModuleToGorvel(uint8_t* buf, uint16_t* len, const uint8_t address[6], uint16_t x) {
  if (!address) return refuse(len);
  return PacketWriter(buf, kCap, 0x84).bytes(address, 6).be16(x).finish(len);
}

int32_t libHeadModuleMk2_settingsAutoPowerOffSet(uint8_t* buf, uint16_t* len, int32_t x) {
  return PacketWriter(buf, kCap, 0x86).i32(x).finish(len);
}

int32_t libHeadModuleMk2_focusDirectionCalibration(uint8_t* b, uint16_t* l, int32_t x) {
  return oneByte(b, l, 0xC0, static_cast<uint32_t>(x));
}

// Vision tracking.

int32_t libHeadModuleMk2_visionTrackingAbort(uint8_t* b, uint16_t* l) { return oneByte(b, l, kVision, 0x00); }

// Sub-command 0x01: speed as a 32-bit field, then b as a 16-bit field.
int32_t libHeadModuleMk2_visionEasyTrackingTrigger(uint8_t* buf, uint16_t* len, float a, float b) {
  return PacketWriter(buf, kCap, kVision).u8(0x01).i32(speedWire(a)).i16(x32000(b)).finish(len);
}

int32_t libHeadModuleMk2_visionEasyTracking_wRoi(uint8_t* buf, uint16_t* len, float a, float b, float c, float d,
                                                 float e, float f) {
  PacketWriter w(buf, kCap, kVision);
  return roiFields(w.u8(0x02), a, b, c, d, e, f).finish(len);
}

int32_t libHeadModuleMk2_visionSpecificFaceTracking(uint8_t* buf, uint16_t* len, int32_t x, float a, float b) {
  return PacketWriter(buf, kCap, kVision)
      .u8(0x03)
      .u8(static_cast<uint32_t>(x))
      .i32(speedWire(a))
      .i16(x32000(b))
      .finish(len);
}

int32_t libHeadModuleMk2_visionSpecificFaceLearn(uint8_t* buf, uint16_t* len, int32_t x, float a, float b) {
  return PacketWriter(buf, kCap, kVision)
      .u8(0x04)
      .u8(static_cast<uint32_t>(x))
      .i16(x32000(a))
      .i16(x32000(b))
      .finish(len);
}

int32_t libHeadModuleMk2_visionFaceDelete(uint8_t* buf, uint16_t* len, int32_t x) {
  return PacketWriter(buf, kCap, kVision).u8(0x05).u8(static_cast<uint32_t>(x)).finish(len);
}

int32_t libHeadModuleMk2_visionTargetShift(uint8_t* buf, uint16_t* len, float a, float b) {
  return PacketWriter(buf, kCap, kVision).u8(0x06).i16(x32000(a)).i16(x32000(b)).finish(len);
}

int32_t libHeadModuleMk2_visionLimitLearn(uint8_t* buf, uint16_t* len, int32_t x) {
  return PacketWriter(buf, kCap, kVision).u8(0x07).u8(static_cast<uint32_t>(x)).finish(len);
}

// Sub-command 0x09: w as unsigned 16-bit, then v times 1000 in a 16-bit field.
int32_t libHeadModuleMk2_visionLensCalibration(uint8_t* buf, uint16_t* len, BelvantorHeadVisionLensCalibration c) {
  return PacketWriter(buf, kCap, kVision).u8(0x09).be16(c.w).i16(x1000(c.v)).finish(len);
}

int32_t libHeadModuleMk2_visionSettingsDataGet(uint8_t* b, uint16_t* l) { return oneByte(b, l, kVision, 0x0A); }

int32_t libHeadModuleMk2_visionTrackingSensitivitySet(uint8_t* buf, uint16_t* len, float v) {
  return PacketWriter(buf, kCap, kVision).u8(0x0B).i16(x1000(v)).finish(len);
}

int32_t libHeadModuleMk2_visionTargetShiftReset(uint8_t* b, uint16_t* l) { return oneByte(b, l, kVision, 0x0C); }

int32_t libHeadModuleMk2_visionArbitraryObjectLearn(uint8_t* buf, uint16_t* len, float a, float b, float c,
                                                    float d, float e, float f) {
  PacketWriter w(buf, kCap, kVision);
  return roiFields(w.u8(0x0D), a, b, c, d, e, f).finish(len);
}

int32_t libHeadModuleMk2_visionTrackingEasyModeSet(uint8_t* buf, uint16_t* len, int32_t x) {
  return PacketWriter(buf, kCap, kVision).u8(0x0E).u8(static_cast<uint32_t>(x)).finish(len);
}

int32_t libHeadModuleMk2_visionFaceSearchAbort(uint8_t* b, uint16_t* l) { return oneByte(b, l, kVision, 0x0F); }

// y goes out before x. The last byte is the value from x1000(b) shifted right by 8, so a scaled
// 1000 sends 3 and any scaled value below 256 sends 0.
int32_t libHeadModuleMk2_visionFaceSearch(uint8_t* buf, uint16_t* len, int32_t x, int32_t y, float a, float b) {
  const uint32_t last = static_cast<uint32_t>(x1000(b)) >> 8;
  return PacketWriter(buf, kCap, kVision)
      .u8(0x10)
      .u8(static_cast<uint32_t>(y))
      .u8(static_cast<uint32_t>(x))
      .i32(speedWire(a))
      .u8(last)
      .finish(len);
}

int32_t libHeadModuleMk2_visionTargetShift_absolute(uint8_t* buf, uint16_t* len, float a, float b) {
  return PacketWriter(buf, kCap, kVision).u8(0x11).i16(x32000(a)).i16(x32000(b)).finish(len);
}

int32_t libHeadModuleMk2_visionTrackingDeadzoneSet(uint8_t* buf, uint16_t* len, float v) {
  return PacketWriter(buf, kCap, kVision).u8(0x12).i16(x1000(v)).finish(len);
}

int32_t libHeadModuleMk2_visionToggleCameraRecord(uint8_t* b, uint16_t* l) { return oneByte(b, l, kVision, 0x13); }

// Builds no packet: copies one entry of an already filled face list; an index outside
// 0..kVisionFaceCount-1 or a null output returns -1.
int32_t libHeadModuleMk2_visionFaceDetectionGet(BelvantorVisionFace* out, int32_t index,
                                                const BelvantorVisionFaceList& list) {
  if (!out || index < 0 || index >= kVisionFaceCount) return -1;
  *out = list.faces[index];
  return 0;
}

// ---------------------------------------------------------------------------
// Further parsers.

int32_t libHeadModuleMk2_responseTypeGet(const uint8_t* reply, size_t len) {
  // Byte 0 as 0..255, or -1 for an empty reply.
  ByteReader r(reply, len);
  return r.has(0, 1) ? r.u8(0) : -1;
}

int32_t libHeadModuleMk2_keyposeUniqueIdParse(const uint8_t* reply, size_t len, int32_t* slot, int32_t* id) {
  return slotAndId(reply, len, slot, id);
}
int32_t libHeadModuleMk2_targetUniqueIdParse(const uint8_t* reply, size_t len, int32_t* slot, int32_t* id) {
  return slotAndId(reply, len, slot, id);
}
int32_t libHeadModuleMk2_remoteUniqueIdParse(const uint8_t* reply, size_t len, int32_t* slot, int32_t* id) {
  return slotAndId(reply, len, slot, id);
}

int32_t libHeadModuleMk2_keyposeMoveDurationParse(const uint8_t* reply, size_t len, float* s) {
  return thousandths(reply, len, s);
}
int32_t libHeadModuleMk2_targetTransitionDurationParse(const uint8_t* reply, size_t len, float* s) {
  return thousandths(reply, len, s);
}
int32_t libHeadModuleMk2_remotePositionMoveDurationParse(const uint8_t* reply, size_t len, float* s) {
  return thousandths(reply, len, s);
}
int32_t libHeadModuleMk2_timelapseFpsParse(const uint8_t* reply, size_t len, float* fps) {
  return thousandths(reply, len, fps);
}

// Needs at least 16 bytes, checked directly on the length; the version block starts after the type
// byte and its parser's result is returned unchanged.
int32_t libHeadModuleMk2_headVersionParse(const uint8_t* reply, size_t len, BelvantorVersionBlock* out) {
  if (!reply || len < 16) return -1;
  return proto::versionBlockParse(reply + 1, len - 1, out);
}

int32_t libHeadModuleMk2_recordStatusParse(const uint8_t* reply, size_t len, BelvantorHeadRecordStatus* out) {
  ByteReader r(reply, len);
  // Needs 10 bytes: two signed 32-bit values in thousandths at 1 and 5, then byte 9.
  if (!r.has(0, 10) || !out) return -1;
  out->bytes1to4 = ratio(r.s32(1), 1000.0);
  out->bytes5to8 = ratio(r.s32(5), 1000.0);
  out->byte9 = r.u8(9);
  return 0;
}

int32_t libHeadModuleMk2_stopmotionStatusParse(const uint8_t* reply, size_t len, BelvantorStopmotionStatus* out) {
  return proto::stopmotionStatusParse(reply, len, out);
}

int32_t libHeadModuleMk2_timelapseStatusParse(const uint8_t* reply, size_t len, BelvantorTimelapseStatus* out) {
  return proto::timelapseStatusParseHead(reply, len, out);
}

int32_t libHeadModuleMk2_stopmotionShotListParse(const uint8_t* reply, size_t len, bool* shots) {
  return proto::stopmotionShotListParse(reply, len, shots);
}

int32_t libHeadModuleMk2_lensLearnStatusParse(const uint8_t* reply, size_t len, BelvantorLensLearnStatus* out) {
  return proto::lensLearnStatusParse(reply, len, out);
}

int32_t libHeadModuleMk2_settingsParse(const uint8_t* reply, size_t len, BelvantorHeadSettings* out, uint8_t flag) {
  ByteReader r(reply, len);
  // Needs 26 bytes; the four tenths values at 18..25 are the last fields read. The stored laser
  // offsets at 10..13 are also turned into the nearest table index using the caller's flag, so an
  // offset of 7850 with flag 0 gives X index 0.
  if (!r.has(0, 26) || !out) return -1;
  out->byte1 = r.u8(1);
  out->bytes2to3 = r.be16(2);
  out->bytes4to7 = r.be32(4);
  out->bytes8to9 = r.be16(8);
  out->laserXOffset = r.be16(10);
  out->laserZOffset = r.be16(12);
  out->bytes14to17 = r.be32(14);
  for (size_t i = 0; i < 4; ++i) out->tenths[i] = ratio(r.s16(18 + 2 * i), 10.0);
  out->xIndex = proto::headLaserXIndexForOffset(flag, out->laserXOffset);
  out->zIndex = proto::headLaserZIndexForOffset(flag, out->laserZOffset);
  return 0;
}

int32_t libHeadModuleMk2_mode360ParseStatus(const uint8_t* reply, size_t len, BelvantorHeadMode360Status* out) {
  ByteReader r(reply, len);
  // Needs 8 bytes: two 24-bit fields at 1..3 and 4..6 and byte 7.
  if (!r.has(0, 8) || !out) return -1;
  out->byte7 = r.u8(7);
  out->bytes1to3 = u24(r, 1);
  out->bytes4to6 = u24(r, 4);
  return 0;
}

int32_t libHeadModuleMk2_slaveFirmwareVersionParse(const uint8_t* reply, size_t len,
                                                   BelvantorHeadSlaveFirmwareVersion* out) {
  ByteReader r(reply, len);
  if (!r.has(0, 5) || !out) return -1;
  out->byte3 = r.u8(3);
  out->byte4 = r.u8(4);
  out->byte1 = r.u8(1);
  out->byte2 = r.u8(2);
  return 0;
}

int32_t libHeadModuleMk2_remoteDeviceTypeParse(const uint8_t* reply, size_t len) {
  ByteReader r(reply, len);
  // Type byte 1 as 0..255, or -1 if fewer than 2 bytes; does not touch the negation state.
  return r.has(0, 2) ? r.u8(1) : -1;
}

int32_t libHeadModuleMk2_sequencerStatusParse(const uint8_t* reply, size_t len, BelvantorHeadSequencerStatus* out) {
  ByteReader r(reply, len);
  // Needs 33 bytes: five tenths values at 3..12, five values in the 32000 scale at 13..22, six raw
  // bytes at 23..28, then bytes 29, 30 and a 16-bit value at 31.
  if (!r.has(0, 33) || !out) return -1;
  out->byte1 = r.u8(1);
  out->byte2 = r.u8(2);
  for (size_t i = 0; i < 5; ++i) out->tenths[i] = ratio(r.s16(3 + 2 * i), 10.0);
  for (size_t i = 0; i < 5; ++i) out->scaled[i] = ratio(r.s16(13 + 2 * i), 32000.0);
  for (size_t i = 0; i < 6; ++i) out->bytes23to28[i] = r.u8(23 + i);
  out->byte29 = r.u8(29);
  out->byte30 = r.u8(30);
  // Scaled by 32000 then doubled in double before narrowing, so a wire 16000 gives 1.0.
  out->bytes31to32 = static_cast<float>(r.s16(31) / 32000.0 * 2.0);
  return 0;
}

int32_t libHeadModuleMk2_remoteVersionParse(const uint8_t* reply, size_t len, BelvantorHeadRemoteVersions* out) {
  ByteReader r(reply, len);
  // Needs 53 bytes: three entries whose 15-byte version blocks start at 4, 21 and 38; only the
  // first entry also reads b, and bytes 3, 20 and 37 are skipped. The entries are built in a local
  // record and copied out only at the end.
  if (!r.has(0, 53) || !out) return -1;
  BelvantorHeadRemoteVersions v;
  v.entry[0].a = r.u8(1);
  v.entry[0].b = r.u8(2);
  proto::versionBlockParse(reply + 4, 15, &v.entry[0].version);
  v.entry[1].a = r.u8(19);
  proto::versionBlockParse(reply + 21, 15, &v.entry[1].version);
  v.entry[2].a = r.u8(36);
  proto::versionBlockParse(reply + 38, 15, &v.entry[2].version);
  *out = v;
  return 0;
}

int32_t libHeadModuleMk2_visionSettingsDataParse(const uint8_t* reply, size_t len, BelvantorHeadVisionSettings* out) {
  ByteReader r(reply, len);
  // Needs 14 bytes; fields are read out of offset order but each comes from its own fixed
  // position.
  if (!r.has(0, 14) || !out) return -1;
  for (size_t i = 0; i < 4; ++i) out->bytes1to4[i] = r.u8(1 + i);
  out->bytes5to6 = ratio(r.s16(5), 1000.0);
  out->bytes11to12 = ratio(r.s16(11), 1000.0);
  out->byte13 = r.u8(13);
  out->bytes9to10 = ratio(r.s16(9), 1000.0);
  out->bytes7to8 = r.be16(7);
  return 0;
}

int32_t libHeadModuleMk2_statusParse(const uint8_t* reply, size_t len, BelvantorHeadStatus* out) {
  ByteReader r(reply, len);
  // The record is built in a local copy and the negation state changes only after every field is
  // read, so a short reply leaves both the output and the state untouched.
  if (!r.has(0, kHeadStatusLength) || !out) return -1;
  BelvantorHeadStatus s;
  s.byte1 = r.u8(1);
  // Both flag arrays receive the same six low bits of byte 2.
  for (int i = 0; i < 6; ++i) s.flags2a[i] = s.flags2b[i] = bit(r.u8(2), i);
  for (int i = 0; i < 8; ++i) s.flags3[i] = bit(r.u8(3), i);
  s.byte4a = s.byte4b = ratio(r.u8(4), 100.0);
  s.byte5 = r.u8(5);
  s.byte5Low = nibble(r.u8(5));
  s.byte5High = nibble(r.u8(5) >> 4);
  s.byte6 = r.u8(6);
  s.byte7Low = r.u8(7) & 0x0F;
  // High nibble as a whole percentage with integer division: 0xA gives 1000 / 15 = 66, 0xF gives
  // 100.
  s.byte7HighPercent = (r.u8(7) >> 4) * 100 / 15;
  s.bytes8to9 = ratio(r.s16(8), 10.0);
  for (int i = 0; i < 6; ++i) s.flags10[i] = bit(r.u8(10), i);
  s.byte11Low = nibble(r.u8(11));
  s.byte11High = nibble(r.u8(11) >> 4);
  // Magnitude of the signed byte in hundredths: 0xCE (-50) gives 0.5.
  s.byte12 = ratio(std::abs(static_cast<int>(r.s8(12))), 100.0);
  s.byte13Low = r.u8(13) & 0x1F;
  s.byte13Bit5 = bit(r.u8(13), 5);
  s.byte13Bit6 = bit(r.u8(13), 6);
  s.byte13Bit7 = bit(r.u8(13), 7);
  for (int i = 0; i < 8; ++i) s.flags14[i] = bit(r.u8(14), i);
  s.byte14Bit5Copy = bit(r.u8(14), 5);
  s.byte15 = r.u8(15);
  s.byte16 = r.u8(16);
  s.byte17LowPercent = (r.u8(17) & 0x0F) * 100 / 15;
  s.byte17HighPercent = (r.u8(17) >> 4) * 100 / 15;
  for (int i = 0; i < 8; ++i) s.flags18[i] = bit(r.u8(18), i);
  s.byte19 = r.u8(19);
  s.byte20 = r.u8(20);
  // Bit 3 of byte 3 decides whether byte 21 holds a remote device type; without it the record
  // reports type 0.
  const bool remote = bit(r.u8(3), 3);
  s.remoteDeviceType = remote ? r.u8(21) : 0;
  for (size_t i = 0; i < 3; ++i) s.bytes22to24[i] = r.u8(22 + i);
  s.bytes25to26 = ratio(r.s16(25), 10.0);
  s.setupAngleEstimate = ratio(r.s16(27), 10.0);
  s.byte29 = r.u8(29);
  s.byte30 = r.u8(30);
  s.byte32 = r.u8(32);
  s.byte31 = r.u8(31);
  s.byte33 = r.u8(33);
  s.byte34Low = r.u8(34) & 0x7F;
  s.byte34Bit7 = bit(r.u8(34), 7);
  s.byte35 = r.u8(35);
  for (int i = 0; i < 3; ++i) s.flags36[i] = bit(r.u8(36), i);
  for (int i = 0; i < 7; ++i) s.flags37[i] = bit(r.u8(37), i);
  for (size_t i = 0; i < 4; ++i) s.bytes38to41[i] = r.u8(38 + i);
  s.byte42 = r.u8(42);
  for (size_t i = 0; i < 3; ++i) s.bytes43to48[i] = ratio(r.s16(43 + 2 * i), 1000.0);
  s.byte49 = r.u8(49);
  s.byte50 = r.u8(50);
  s.byte51 = r.u8(51);
  for (size_t i = 0; i < 4; ++i) s.bytes52to59[i] = ratio(r.s16(52 + 2 * i), 1000.0);
  s.byte60 = r.u8(60);
  for (size_t i = 0; i < 4; ++i) s.bytes61to68[i] = ratio(r.s16(61 + 2 * i), 1000.0);
  s.byte69 = r.u8(69);
  for (size_t i = 0; i < 4; ++i) s.bytes70to77[i] = ratio(r.s16(70 + 2 * i), 1000.0);
  s.byte78 = r.u8(78);
  s.byte79 = r.u8(79);
  s.bytes80to83 = r.be32(80);
  s.bytes84to87 = r.be32(84);
  s.byte88 = r.u8(88);
  s.byte89 = r.u8(89);
  s.byte90 = r.u8(90);

  // The stored type keeps its previous value when the remote bit is clear, while the angle below
  // is always replaced, so negation can continue for the last known jib with a new angle.
  if (remote) m_remoteDeviceType = s.remoteDeviceType;
  m_gorvelSetupAngle_deg_estimation = s.setupAngleEstimate;
  *out = s;
  return 0;
}

// The record and preview table go straight to the shared stop-motion start builder with command
// 0x3E and the constant 5.
int32_t libHeadModuleMk2_stopmotionStart(uint8_t* buf, uint16_t* len, BelvantorStopmotionStart* record, float* preview) {
  return proto::cmd::stopmotionStart(buf, len, 0x3E, 5, record, preview);
}

// Same shared path for the timelapse start with command 0x2B, the constant 5 and false.
int32_t libHeadModuleMk2_timelapseStart(uint8_t* buf, uint16_t* len, BelvantorTimelapseStart* record, float* preview) {
  return proto::cmd::timelapseStart(buf, len, 0x2B, 5, false, record, preview);
}
