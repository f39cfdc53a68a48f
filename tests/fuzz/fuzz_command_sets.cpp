// Arbitrary replies into every parser of the device command sets, and
// arbitrary field values into the builders whose size depends on them.
// A parser must never read past the reply; a builder must either refuse
// (-1, length 0) or write one packet whose length byte and sum agree.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "protocol/dolly.hpp"
#include "protocol/gorvel.hpp"
#include "protocol/head_module.hpp"
#include "protocol/mirelo.hpp"
#include "protocol/moco.hpp"
#include "protocol/packet.hpp"
#include "protocol/sorvane.hpp"

namespace {

// Runs the same bytes through every parser in turn and throws the outputs away, so only a bad
// memory access or the wifi check below can fail the run.
void parseAll(const uint8_t* r, size_t n) {
  int32_t a = 0, b = 0, c = 0;
  float f = 0, g = 0, h = 0;
  BelvantorHeadNumericValues hv;
  libHeadModuleMk2_numericControlParse(r, n, &a, &hv);
  libHeadModuleMk2_keyposeUniqueIdParse(r, n, &a, &b);
  libHeadModuleMk2_keyposeMoveDurationParse(r, n, &f);
  libHeadModuleMk2_timelapseFpsParse(r, n, &f);
  BelvantorVersionBlock v;
  libHeadModuleMk2_headVersionParse(r, n, &v);
  libSorvane_versionInfo_parse(r, n, &v);
  libGorvel_versionInfo_parse(r, n, &v);
  libDolly_versionInfo_parse(r, n, &v);
  libMirelo_versionInfoParse(r, n, &v);
  BelvantorHeadRecordStatus rs;
  libHeadModuleMk2_recordStatusParse(r, n, &rs);
  BelvantorStopmotionStatus sm;
  libHeadModuleMk2_stopmotionStatusParse(r, n, &sm);
  BelvantorTimelapseStatus ts;
  libHeadModuleMk2_timelapseStatusParse(r, n, &ts);
  libSorvane_timelapseStatusParse(r, n, &ts);
  // Static, so one buffer of kStopmotionShotListMax flags is reused for every input.
  static bool shots[kStopmotionShotListMax];
  libHeadModuleMk2_stopmotionShotListParse(r, n, shots);
  BelvantorLensLearnStatus ll;
  libHeadModuleMk2_lensLearnStatusParse(r, n, &ll);
  BelvantorHeadSettings hs;
  // The last argument is the low bit of the first byte, so both values get exercised; on empty
  // input it is 0 and r[0] is never read.
  libHeadModuleMk2_settingsParse(r, n, &hs, n > 0 ? r[0] & 1 : 0);
  BelvantorHeadMode360Status m3;
  libHeadModuleMk2_mode360ParseStatus(r, n, &m3);
  BelvantorHeadSlaveFirmwareVersion sf;
  libHeadModuleMk2_slaveFirmwareVersionParse(r, n, &sf);
  libHeadModuleMk2_remoteDeviceTypeParse(r, n);
  libHeadModuleMk2_responseTypeGet(r, n);
  BelvantorHeadSequencerStatus sq;
  libHeadModuleMk2_sequencerStatusParse(r, n, &sq);
  BelvantorHeadRemoteVersions rv;
  libHeadModuleMk2_remoteVersionParse(r, n, &rv);
  BelvantorHeadVisionSettings vs;
  libHeadModuleMk2_visionSettingsDataParse(r, n, &vs);
  BelvantorHeadStatus st;
  libHeadModuleMk2_statusParse(r, n, &st);
  TarvikApiMotionResponse mr;
  tarvikApi_keypose_motionResponseParse(r, n, &mr);

  libSorvane_numericControlParse(r, n, &a, &f);
  libSorvane_timelapseFpsParse(r, n, &f);
  BelvantorSlideSettings ss;
  libSorvane_settingsParse(r, n, &ss);
  BelvantorSlideUniqueIds su;
  libSorvane_uniqueIdParse(r, n, &su);
  BelvantorSorvaneStatus sst;
  libSorvane_statusParse(r, n, &sst);
  libGorvel_numericControlParse(r, n, &a, &f, &g, &h);
  BelvantorGorvelRemoteVersion gv;
  libGorvel_remoteVersionParse(r, n, &gv);
  BelvantorGorvelStatus gs;
  libGorvel_statusParse(r, n, &gs);

  libDolly_numericControlParse(r, n, &a, &f);
  BelvantorDollySettings ds;
  libDolly_settingsParse(r, n, &ds);
  BelvantorDollyUniqueIds du;
  libDolly_keyposeUniqueIdParse(r, n, &du);
  BelvantorDollyMode360Status dm;
  libDolly_mode360ParseStatus(r, n, &dm);
  BelvantorDollyStatus dst;
  libDolly_statusParse(r, n, &dst);

  libMirelo_numericControlParse(r, n, &a, &f, &c);
  libMirelo_settingsParse(r, n, &a);
  BelvantorMireloUniqueIds mu;
  libMirelo_uniqueIdParse(r, n, &mu);
  BelvantorMireloStatus ms;
  libMirelo_statusParse(r, n, &ms);

  BelvantorMocoIoctlStatus io;
  libBelvantorMoco_ioctlStatusParse(r, n, &io);
  BelvantorMocoWifiInfo wi;
  // A wifi parse that reports success must leave ssidLength within kMocoWifiFieldSize; anything
  // larger aborts.
  if (libBelvantorMoco_wifiInfoParse(r, n, &wi) == 0 && wi.ssidLength > kMocoWifiFieldSize) std::abort();
  libBelvantorMoco_canbusInfoParse(r, n, &a, &b);
  BelvantorApiAdvertisement adv;
  libBelvantorMoco_advParse(r, n, &adv);
}

// A built packet: either refused, or a frame whose length byte and sum agree.
void checkPacket(int32_t rc, const uint8_t* p, size_t whole) {
  // A nonzero rc means refusal, and the reported length must then be 0: rc -1 with length 0
  // passes, rc -1 with length 5 aborts.
  if (rc != 0) {
    if (whole != 0) std::abort();
    return;
  }
  // A frame needs at least four bytes, must fit kDevicePacketMax, and its first byte counts all
  // but the two sum bytes: a 10-byte frame must start with 8.
  if (whole < 4 || whole > proto::kDevicePacketMax || p[0] != whole - 2) std::abort();
  // The 16-bit sum covers every byte before the last two, which hold it high byte first: a sum of
  // 0x1234 must end the frame 12 34.
  const uint16_t sum = proto::sum16(p, whole - 2);
  if (p[whole - 2] != (sum >> 8) || p[whole - 1] != (sum & 0xFF)) std::abort();
}

// Reads a native-order float at `off`, or gives 0 when the four bytes run past the input, so short
// inputs still yield defined values.
float floatAt(const uint8_t* d, size_t n, size_t off) {
  float f = 0;
  if (off + sizeof f <= n) std::memcpy(&f, d + off, sizeof f);
  return f;
}

void buildFromFields(const uint8_t* d, size_t n) {
  // The bytes d[0], d[1] and d[2] are read without further checks below.
  if (n < 3) return;
  uint8_t buf[proto::kDevicePacketMax];
  uint16_t len = 0;

  BelvantorMocoWifiInfo wifi;
  wifi.ssidLength = d[0];
  wifi.passwordLength = d[1];
  // ssid and password both take the bytes from offset 2, while their lengths come separately from
  // d[0] and d[1], so lengths up to 255 meet the fixed field size.
  for (size_t i = 0; i < kMocoWifiFieldSize && 2 + i < n; ++i) wifi.ssid[i] = wifi.password[i] = d[2 + i];
  // Starting at -1 means a builder that never sets the length fails the check, since -1 cast to
  // size_t is neither 0 nor a valid frame length.
  int32_t wlen = -1;
  checkPacket(libBelvantorMoco_wifiInfoSet(buf, &wlen, wifi), buf, static_cast<size_t>(wlen));

  auto lens = std::make_unique<BelvantorLensModel>();
  lens->count = static_cast<int8_t>(d[2]);
  lens->x = floatAt(d, n, 3);
  // Both tables cycle through eight floats at offsets 7 to 35: entry 9 reads offset 11 again.
  for (int i = 0; i < kLensModelTableSize; ++i) lens->first[i] = lens->second[i] = floatAt(d, n, 7 + (i % 8) * 4);
  checkPacket(libHeadModuleMk2_lensModelTransfer(buf, &len, *lens), buf, len);

  // The same three floats fill several fields at once, so NaN, infinity or huge values reach
  // speed, ramps and duration together.
  const float a = floatAt(d, n, 3), b = floatAt(d, n, 7), c = floatAt(d, n, 11);
  BelvantorHeadKeyposeMove hm;
  hm.firstIndex = d[0];
  hm.aimIndex = d[1];
  hm.speed = a;
  hm.ramp1 = b;
  hm.ramp2 = c;
  hm.duration = a;
  checkPacket(libHeadModuleMk2_keyposeMove(buf, &len, hm), buf, len);
  BelvantorSlideKeyposeMove sm;
  sm.speed = a;
  sm.ramp1 = b;
  checkPacket(libSorvane_slide(buf, &len, sm), buf, len);
  checkPacket(libGorvel_manualJibPanTilt(buf, &len, a, b), buf, len);
  // The index is the low bit of d[0] and the offset is d[1] read as signed: 0xFF gives -1.
  checkPacket(libHeadModuleMk2_laserModule_xOffsetSet_byIndex(buf, &len, d[0] & 1, static_cast<int8_t>(d[1])),
              buf, len);
  checkPacket(libHeadModuleMk2_laserModule_zOffsetSet_byIndex(buf, &len, d[0] & 1, static_cast<int8_t>(d[1])),
              buf, len);
  checkPacket(libDolly_pathCreate_startProcedure(buf, &len, static_cast<int8_t>(d[2])), buf, len);
  // This builder reports its length in a uint8_t, so it needs its own variable.
  uint8_t tlen = 0;
  checkPacket(tarvikApi_dynamicMove_simpleFixedSpeed(buf, &tlen, a, b, c, a), buf, tlen);
  (void)libGorvel_hardLimitGet_cm(static_cast<int16_t>((d[0] << 8) | d[1]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs over 4096 bytes return at once without being parsed.
  if (size > 4096) return 0;
  parseAll(data, size);
  buildFromFields(data, size);
  return 0;
}
