/*
 * Builds and decodes the jib's packets. Where a packet is identical to the slide unit's, it calls
 * the slide unit's builders and parsers, and it writes its own packet where a value has to change
 * sign. The sign comes from a file-wide setup angle that only statusParse updates, and only after
 * a full status reply decodes. Every sign-adjusted builder and numericControlParse read it, so a
 * status must be parsed before their values follow the jib's current setup. Until then, and
 * whenever the estimate is zero or more, those values are negated.
 */
#include "protocol/gorvel.hpp"

#include "protocol/command_util.hpp"
#include "protocol/packet.hpp"

using proto::ByteReader;
using proto::PacketWriter;
using namespace proto::cmd;

namespace {

// Setup angle estimate of the last jib status.
float m_setupAngle_deg_estimation = 0.0f;

// Negates v when the last setup estimate is zero or more and passes it through when the estimate
// is negative. Applying it twice gives back the value, so a position saved and read back under the
// same estimate keeps its sign.
float jibSign(float v) { return m_setupAngle_deg_estimation >= 0.0f ? -v : v; }

// Length codes: x 10 (x 9) in double precision, plus 74 (70.5), rounded to
// single precision, truncated.
int32_t jibCode(int32_t jibLength) {
  // A jibLength of 150 gives 1574.
  return proto::toWireInt(static_cast<float>(static_cast<double>(jibLength) * 10.0 + 74.0));
}
int32_t rodCode(int32_t rodLength) {
  // A rodLength of 20 gives 250.5, sent as 250.
  return proto::toWireInt(static_cast<float>(static_cast<double>(rodLength) * 9.0 + 70.5));
}

}  // namespace

// The jib shares the slide unit's packets wherever nothing changes sign.

int32_t libGorvel_storeLocation(uint8_t* b, uint16_t* l, uint8_t slot, uint32_t id) {
  return libSorvane_storeLocation(b, l, slot, id);
}
int32_t libGorvel_deleteLocation(uint8_t* b, uint16_t* l, uint8_t slot) { return libSorvane_deleteLocation(b, l, slot); }
int32_t libGorvel_slide(uint8_t* b, uint16_t* l, BelvantorSlideKeyposeMove m) { return libSorvane_slide(b, l, m); }
int32_t libGorvel_slideFixedTime(uint8_t* b, uint16_t* l, BelvantorSlideKeyposeMove m) {
  return libSorvane_slideFixedTime(b, l, m);
}
int32_t libGorvel_abortMotion(uint8_t* b, uint16_t* l) { return libSorvane_abortMotion(b, l); }

int32_t libGorvel_manualSlide_fixedReflex(uint8_t* buf, uint16_t* len, float v) {
  // Same command 0x0D as manualSlide, but the reflex field is fixed to 0x707F instead of taken
  // from an argument.
  return PacketWriter(buf, kCap, 0x0D).i16(x32000(jibSign(v))).be16(0x707F).finish(len);
}

int32_t libGorvel_triggerTest(uint8_t* b, uint16_t* l) { return libSorvane_triggerTest(b, l); }
int32_t libGorvel_settingsTriggerDurationSet(uint8_t* b, uint16_t* l, int32_t ms) {
  return libSorvane_settingsTriggerDurationSet(b, l, ms);
}

int32_t libGorvel_numericControlSave(uint8_t* buf, uint16_t* len, uint8_t slot, uint32_t id, float slide) {
  // Slot, id and the sign-adjusted slide x 1000, under a different command byte from the slide
  // unit's save.
  return PacketWriter(buf, kCap, 0x2C).u8(slot).be32(id).i32(x1000(jibSign(slide))).finish(len);
}

int32_t libGorvel_numericControlRead(uint8_t* b, uint16_t* l, uint8_t slot) {
  return libSorvane_numericControlRead(b, l, slot);
}

// Jib and rod codes only, under 0x45; calibrate adds the setup angle under 0x31.
int32_t libGorvel_calibrate_withoutSetupAngle(uint8_t* buf, uint16_t* len, int32_t jibLength, int32_t rodLength) {
  return PacketWriter(buf, kCap, 0x45).i32(jibCode(jibLength)).i32(rodCode(rodLength)).finish(len);
}

int32_t libGorvel_numericControlSave_feltra(uint8_t* buf, uint16_t* len, uint8_t slot, uint32_t id, float pan,
                                            float tilt) {
  // Only tilt goes through jibSign; pan is sent as given.
  return PacketWriter(buf, kCap, 0x3E).u8(slot).be32(id).i32(x1000(pan)).i32(x1000(jibSign(tilt))).finish(len);
}

int32_t libGorvel_manualJibPanTilt(uint8_t* buf, uint16_t* len, float pan, float tilt) {
  // Both axes go out as 16-bit fractions of 32000, with tilt sign-adjusted.
  return PacketWriter(buf, kCap, 0x42).i16(x32000(pan)).i16(x32000(jibSign(tilt))).finish(len);
}

int32_t libGorvel_numericControlParse(const uint8_t* reply, size_t len, int32_t* slot, float* slide, float* pan,
                                      float* tilt) {
  ByteReader r(reply, len);
  // Needs 14 bytes: type, signed slot, then BE32 slide, pan and tilt, each divided by 1000. Slide
  // and tilt go back through jibSign so they match what was saved.
  if (!r.has(0, 14) || !slot || !slide || !pan || !tilt) return -1;
  *slot = r.s8(1);
  *slide = jibSign(ratio(r.s32(2), 1000.0));
  *pan = ratio(r.s32(6), 1000.0);
  *tilt = jibSign(ratio(r.s32(10), 1000.0));
  return 0;
}

float libGorvel_hardLimitGet_cm(int32_t code) {
  // Turns the code back into the length that jibCode encodes, then scales it: code 150 gives 157.4
  // and about 120.72 at the end.
  const float range = static_cast<float>((static_cast<double>(static_cast<float>(code)) * 10.0 + 74.0) / 10.0);
  float g = range * 0.0003834952f;
  g = g * 2000.0f;
  return g;
}

// Further builders.

void libGorvel_init() {}
int32_t libGorvel_statusGet(uint8_t* b, uint16_t* l) { return libSorvane_statusGet(b, l); }
int32_t libGorvel_configurationSet(uint8_t* b, uint16_t* l, int32_t x) { return libSorvane_configurationSet(b, l, x); }
int32_t libGorvel_gotoLocation(uint8_t* b, uint16_t* l, uint8_t slot) { return libSorvane_gotoLocation(b, l, slot); }
int32_t libGorvel_manualSlide(uint8_t* buf, uint16_t* len, float v, float reflex) {
  return PacketWriter(buf, kCap, 0x0D).i16(x32000(jibSign(v))).i16(x32000(reflex)).finish(len);
}
int32_t libGorvel_versionInfo_get(uint8_t* b, uint16_t* l) { return libSorvane_versionInfo_get(b, l); }
int32_t libGorvel_timelapseAbort(uint8_t* b, uint16_t* l) { return libSorvane_timelapseAbort(b, l); }
int32_t libGorvel_stopmotionAbort(uint8_t* b, uint16_t* l) { return libSorvane_stopmotionAbort(b, l); }
int32_t libGorvel_timelapseStatusGet(uint8_t* b, uint16_t* l) { return libSorvane_timelapseStatusGet(b, l); }
int32_t libGorvel_timelapseFpsGet(uint8_t* b, uint16_t* l) { return libSorvane_timelapseFpsGet(b, l); }
int32_t libGorvel_settingsBuzzerMutedSet(uint8_t* b, uint16_t* l, int32_t x) {
  return libSorvane_settingsBuzzerMutedSet(b, l, x);
}
int32_t libGorvel_settingsRead(uint8_t* b, uint16_t* l) { return libSorvane_settingsRead(b, l); }
int32_t libGorvel_uniqueIdGet(uint8_t* b, uint16_t* l) { return libSorvane_uniqueIdGet(b, l); }
int32_t libGorvel_highPowerSlideEnable(uint8_t* b, uint16_t* l, int32_t x) {
  return libSorvane_highPowerSlideEnable(b, l, x);
}
int32_t libGorvel_stopmotionCaptureAndStay(uint8_t* b, uint16_t* l) { return libSorvane_stopmotionCaptureAndStay(b, l); }
int32_t libGorvel_stopmotionCaptureAndGoNextFrame(uint8_t* b, uint16_t* l) {
  return libSorvane_stopmotionCaptureAndGoNextFrame(b, l);
}
int32_t libGorvel_stopmotionStatusGet(uint8_t* b, uint16_t* l) { return libSorvane_stopmotionStatusGet(b, l); }
int32_t libGorvel_numericControl_sliderMove(uint8_t* buf, uint16_t* len, float v) {
  // Sign-adjusted target x 1000.
  return PacketWriter(buf, kCap, 0x2A).i32(x1000(jibSign(v))).finish(len);
}
int32_t libGorvel_numericControlStop(uint8_t* b, uint16_t* l) { return libSorvane_numericControlStop(b, l); }
int32_t libGorvel_timelapsePause(uint8_t* b, uint16_t* l) { return libSorvane_timelapsePause(b, l); }
int32_t libGorvel_timelapseResume(uint8_t* b, uint16_t* l) { return libSorvane_timelapseResume(b, l); }
int32_t libGorvel_settingsAutoPowerOffSet(uint8_t* buf, uint16_t* len, int32_t x) {
  return PacketWriter(buf, kCap, 0x46).i32(x).finish(len);
}
int32_t libGorvel_periodicWakeupTimeSet(uint8_t* buf, uint16_t* len, int32_t x) {
  return PacketWriter(buf, kCap, 0x34).i32(x).finish(len);
}
int32_t libGorvel_calibrate(uint8_t* buf, uint16_t* len, int32_t jibLength, int32_t rodLength, float angle) {
  // The setup angle is scaled by 10, so 12.5 degrees is sent as 125.
  return PacketWriter(buf, kCap, 0x31)
      .i32(jibCode(jibLength))
      .i32(rodCode(rodLength))
      .i32(proto::scaled(angle, 10.0))
      .finish(len);
}
int32_t libGorvel_addPanModuleToGorvel(uint8_t* buf, uint16_t* len, const uint8_t address[6], uint16_t x) {
  // A null address builds nothing. Otherwise the six address bytes go out as given, then x high
  // byte first.
  if (!address) return refuse(len);
  return PacketWriter(buf, kCap, 0x35).bytes(address, 6).be16(x).finish(len);
}
int32_t libGorvel_numericControl_feltraPanMove(uint8_t* buf, uint16_t* len, float v) {
  return PacketWriter(buf, kCap, 0x3C).i32(x1000(v)).finish(len);
}
int32_t libGorvel_numericControl_feltraTiltMove(uint8_t* buf, uint16_t* len, float v) {
  // The tilt target is sign-adjusted like the jib's other tilt values; the pan move at 0x3C is
  // not.
  return PacketWriter(buf, kCap, 0x3D).i32(x1000(jibSign(v))).finish(len);
}
int32_t libGorvel_remoteVersionGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x41); }
int32_t libGorvel_hardLimitCalibrate(uint8_t* b, uint16_t* l) { return oneByte(b, l, 0x44, 1); }
int32_t libGorvel_hardLimitClear(uint8_t* b, uint16_t* l) { return oneByte(b, l, 0x44, 0); }

// Further parsers.

int32_t libGorvel_getPacketHeader(const uint8_t* reply, size_t len) { return libSorvane_getPacketHeader(reply, len); }
int32_t libGorvel_versionInfo_parse(const uint8_t* reply, size_t len, BelvantorVersionBlock* out) {
  return libSorvane_versionInfo_parse(reply, len, out);
}
int32_t libGorvel_timelapseStatusParse(const uint8_t* reply, size_t len, BelvantorTimelapseStatus* out) {
  return proto::timelapseStatusParseSlide(reply, len, out);
}
int32_t libGorvel_timelapseFpsParse(const uint8_t* reply, size_t len, float* fps) {
  return libSorvane_timelapseFpsParse(reply, len, fps);
}
int32_t libGorvel_stopmotionStatusParse(const uint8_t* reply, size_t len, BelvantorStopmotionStatus* out) {
  return proto::stopmotionStatusParse(reply, len, out);
}
int32_t libGorvel_settingsParse(const uint8_t* reply, size_t len, BelvantorSlideSettings* out) {
  return libSorvane_settingsParse(reply, len, out);
}
int32_t libGorvel_uniqueIdParse(const uint8_t* reply, size_t len, BelvantorSlideUniqueIds* out) {
  return libSorvane_uniqueIdParse(reply, len, out);
}

int32_t libGorvel_remoteVersionParse(const uint8_t* reply, size_t len, BelvantorGorvelRemoteVersion* out) {
  ByteReader r(reply, len);
  // 19 bytes: bytes 1 and 2 go to a and b, byte 3 is skipped and the 15-byte version block starts
  // at byte 4.
  if (!r.has(0, 19) || !out) return -1;
  out->a = r.u8(1);
  out->b = r.u8(2);
  return proto::versionBlockParse(reply + 4, 15, &out->version);
}

int32_t libGorvel_statusParse(const uint8_t* reply, size_t len, BelvantorGorvelStatus* out) {
  ByteReader r(reply, len);
  // Byte 4 is not read. Bytes 8-9 are divided by 8000 and the setup angle at 19-20 by 10. Byte 22
  // splits into its top bit and its low seven bits.
  if (!r.has(0, kGorvelStatusLength) || !out) return -1;
  out->byte1 = r.u8(1);
  out->byte2 = r.u8(2);
  out->byte3 = r.u8(3);
  out->byte5 = r.u8(5);
  out->byte6 = ratio(r.s8(6), 100.0);
  for (int i = 0; i < 8; ++i) out->flags7[i] = bit(r.u8(7), i);
  out->bytes8to9 = static_cast<float>(r.s16(8)) / 8000.0f;
  out->byte10 = r.u8(10);
  out->byte11 = r.u8(11);
  out->bytes12to13 = ratio(r.s16(12), 10.0);
  out->byte14 = r.u8(14);
  for (int i = 0; i < 4; ++i) out->flags15[i] = bit(r.u8(15), i);
  out->byte16 = r.u8(16);
  out->bytes17to18 = ratio(r.s16(17), 10.0);
  out->setupAngleEstimate = ratio(r.s16(19), 10.0);
  out->byte21 = r.u8(21);
  out->byte22Bit7 = bit(r.u8(22), 7);
  out->byte22Low = r.u8(22) & 0x7F;
  // Stored last, after the length check has passed, so a short reply leaves the sign of later
  // packets as it was. A raw -125 gives -12.5, and jibSign then stops negating.
  m_setupAngle_deg_estimation = out->setupAngleEstimate;
  return 0;
}

// Stop-motion start under 0x22, through the builder the dolly uses.
int32_t libGorvel_stopmotionStart(uint8_t* buf, uint16_t* len, BelvantorStopmotionStart* record, float* preview) {
  return proto::cmd::stopmotionStart(buf, len, 0x22, 2, record, preview);
}

int32_t libGorvel_timelapseStart(uint8_t* buf, uint16_t* len, BelvantorTimelapseStart* record, float* preview) {
  // Timelapse start under 0x14, passing true where the dolly passes false.
  return proto::cmd::timelapseStart(buf, len, 0x14, 2, true, record, preview);
}
