// Every builder of the device command sets against its layout row: length
// byte, command byte (and sub-command), whole length, a sum that the
// family's checker accepts, and nothing written past the packet.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "protocol/dolly.hpp"
#include "protocol/gorvel.hpp"
#include "protocol/head_module.hpp"
#include "protocol/mirelo.hpp"
#include "protocol/moco.hpp"
#include "protocol/packet.hpp"
#include "protocol/slip.hpp"
#include "protocol/sorvane.hpp"

namespace {

// Selects which checksum routine familyCheck runs on a built packet. tarvik rows come only from R8
// and moco rows only from R32, because those builders take a length out-parameter of a different
// width; every other family goes through R16.
enum class Family { head, tarvik, sorvane, gorvel, dolly, mirelo, moco };

// One expected layout per builder call, checked the same way for every row: byte 0 holds whole
// minus 2, byte 1 holds cmd, byte 2 holds sub when one is given, and the last two bytes hold a
// 16-bit sum of everything before them.
struct Row {
  // The call text turned into a string by the macro. It is streamed into every failure message, so
  // a broken row is named by the exact expression that built it.
  const char* name;
  Family family;
  // Expected value of byte 1. Several rows share a command byte, such as stopmotionAbort and
  // timelapseStop at 0x2C, so the table does not map each command to a single builder.
  int cmd;
  // When non-negative, byte 2 is compared too. This is how rows under one command, such as
  // timelapsePause (0x01) and timelapseResume (0x00), are told apart.
  int sub;  // -1: none
  // Total packet length the builder must report through its length pointer, sum included. A row
  // with no payload has 4: the length byte, the command byte and two sum bytes. So keyposeStore at
  // 9 carries 5 bytes between the command and the sum.
  int whole;
  // Uniform entry point taking the buffer and a 16-bit length slot and returning the builder's
  // status, which must be 0. The macros adapt builders whose own length parameter has another
  // width to this one signature.
  std::function<int32_t(uint8_t*, uint16_t*)> build;
};

// Rows: the builder call is written with b (buffer) and l (length pointer).
#define R16(fam, cmd, sub, whole, call) \
  Row { #call, Family::fam, cmd, sub, whole, [](uint8_t* b, uint16_t* l) { return call; } }
// Adapter for builders whose length out-parameter is uint8_t*. The local pointer is named l, so
// call text written the R16 way compiles unchanged. It starts at 0xEE, which matches none of the
// R8 rows' expected lengths (4, 12, 20, 32), so a builder that never writes its length fails the
// length check. The 8-bit result is then widened into the row's 16-bit slot.
#define R8(cmd, sub, whole, call)                                                      \
  Row {                                                                                \
    #call, Family::tarvik, cmd, sub, whole, [](uint8_t* b, uint16_t* l16) {           \
      uint8_t n = 0xEE;                                                                \
      uint8_t* l = &n;                                                                 \
      const int32_t rc = call;                                                         \
      *l16 = n;                                                                        \
      return rc;                                                                       \
    }                                                                                  \
  }
// Same adapter for builders taking int32_t*. The seed -7 becomes 65529 after the cast to uint16_t,
// which equals no moco row's length, so an unwritten length is caught. A reported length above
// 65535 would be cut down by the cast.
#define R32(cmd, sub, whole, call)                                                     \
  Row {                                                                                \
    #call, Family::moco, cmd, sub, whole, [](uint8_t* b, uint16_t* l16) {             \
      int32_t n = -7;                                                                  \
      int32_t* l = &n;                                                                 \
      const int32_t rc = call;                                                         \
      *l16 = static_cast<uint16_t>(n);                                                 \
      return rc;                                                                       \
    }                                                                                  \
  }

// Six-byte address passed to the addPanModuleToGorvel and addPeer rows. Its contents are never
// compared directly; they only feed the length and sum checks.
const uint8_t kAddr[6] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};

// Head keypose-move argument shared by keyposeMove and remotePositionMove (19 bytes each) and
// keyposeTempDurationArgumentTransfer (13 bytes). Only the framing is checked, so the field values
// matter only in being fixed, which gives the same bytes on every run.
BelvantorHeadKeyposeMove hm() {
  BelvantorHeadKeyposeMove m;
  m.firstIndex = 2;
  m.aimIndex = 5;
  m.loop = 1;
  m.speed = -0.3f;
  m.ramp1 = 0.7f;
  m.ramp2 = -0.6f;
  m.duration = 4.5f;
  return m;
}
// Slide-move argument shared by the Sorvane and Gorvel slide and slideFixedTime builders. All four
// rows expect 15 bytes.
BelvantorSlideKeyposeMove sm() {
  BelvantorSlideKeyposeMove m;
  m.aimIndex = 4;
  m.firstIndex = 1;
  m.loop = 1;
  m.speed = 0.8f;
  m.ramp1 = 0.2f;
  m.ramp2 = 0.3f;
  m.duration = 3.0f;
  return m;
}
// Dolly keypose argument for libDolly_slide and libDolly_slideFixedTime, both expected at 13
// bytes.
BelvantorDollyKeyposeMove dm() {
  BelvantorDollyKeyposeMove m;
  m.firstIndex = 1;
  m.aimIndex = 2;
  m.loop = 1;
  m.speed = 0.4f;
  m.duration = 1.5f;
  m.acceleration = 0.9f;
  return m;
}
// Focus-motor keypose argument for libMirelo_keyposeSlide, expected at 19 bytes. It has a negative
// firstIndex and a zero duration, and the row still requires status 0 from the builder with those
// values.
BelvantorMireloKeyposeMove fm() {
  BelvantorMireloKeyposeMove m;
  m.aimIndex = 6;
  m.firstIndex = -1;
  m.speed = 0.1f;
  m.ramp1 = m.ramp2 = 0.5f;
  m.duration = 0;
  return m;
}
// Numeric-values argument shared by the head numericControlSave and
// numericControlSave_withFocusValueInEncoder rows. Both expect 33 bytes, though their command
// bytes differ (0x57 and 0x8C).
BelvantorHeadNumericValues nv() {
  BelvantorHeadNumericValues v;
  v.pan = 12.5f;
  v.tilt = -3.25f;
  v.thirdValue = 1.0f;
  v.slide = -0.75f;
  v.jibPan = 90.0f;
  v.jibTilt = -10.0f;
  // A negative encoder value, so this argument's bytes include a signed integer as well as
  // mixed-sign floats.
  v.focusEncoder = -1234;
  return v;
}
// Builds the lens model once, on the first call, through an immediately invoked lambda stored in a
// function-local static, and hands out a const reference. The head and focus-motor
// lensModelTransfer rows share it, and both expect 27 bytes.
const BelvantorLensModel& lens3() {
  static BelvantorLensModel m = [] {
    BelvantorLensModel l;
    l.x = 3.9f;
    l.count = 3;
    // For i = 0, 1, 2 this gives first = 1.5, 3.0, 4.5 and second = -100, -200, -300, matching
    // count = 3. The comma operator keeps both assignments in one loop statement.
    for (int i = 0; i < 3; ++i) l.first[i] = 1.5f * static_cast<float>(i + 1), l.second[i] = -100.0f * (i + 1);
    return l;
  }();
  return m;
}
// Sequence argument for sequencerMove. index runs 1 to 6, value runs 0.0 to 0.4 in steps of 0.1,
// and sixth is 0.5. The builder takes a pointer, which is why its row copies this into a named
// local first.
BelvantorHeadSequence seq() {
  BelvantorHeadSequence s;
  for (int i = 0; i < 6; ++i) s.index[i] = i + 1;
  for (int i = 0; i < 5; ++i) s.value[i] = 0.1f * static_cast<float>(i);
  s.sixth = 0.5f;
  s.flag = 1;
  return s;
}
// Wi-Fi argument for wifiInfoSet, expected at 69 bytes, the longest packet in the table.
BelvantorMocoWifiInfo wifi() {
  BelvantorMocoWifiInfo w;
  w.ssidLength = 30;
  w.passwordLength = 32;
  w.channel = 3;
  // Both loops write 32 entries, so ssid and password must each hold at least 32 bytes, even
  // though ssidLength says 30. ssid cycles 'a' to 'z' and wraps: i = 26 gives 'a' again, and i =
  // 31 ends at 'f'. password runs 0xC0 to 0xDF.
  for (int i = 0; i < 32; ++i) w.ssid[i] = static_cast<uint8_t>('a' + i % 26), w.password[i] = static_cast<uint8_t>(0xC0 + i);
  return w;
}

// Returns the full table by value on each call. Nothing is built here: each row's lambda runs only
// when the test calls build, so argument helpers such as hm() run once per row at check time.
std::vector<Row> rows() {
  // Rows are grouped by family, as their comments mark. The dolly path-start rows show that the
  // argument is not copied straight into the sub-command byte: arguments 0, 1, 3, 4, 5 expect
  // sub-commands 0x00, 0x01, 0x02, 0x08, 0x09. The head dollyPathCreate rows expect 6-byte packets
  // where the dolly ones expect 5.
  return {
      // Head, used by the bundle.
      R16(head, 0x04, -1, 4, libHeadModuleMk2_headCalibrate(b, l)),
      R16(head, 0x05, -1, 9, libHeadModuleMk2_keyposeStore(b, l, 7, 0x89ABCDEFu)),
      R16(head, 0x06, -1, 5, libHeadModuleMk2_keyposeDelete(b, l, 9)),
      R16(head, 0x07, -1, 19, libHeadModuleMk2_keyposeMove(b, l, hm())),
      R16(head, 0x09, -1, 4, libHeadModuleMk2_keyposeAbort(b, l)),
      R16(head, 0x0A, -1, 8, libHeadModuleMk2_manualPanTilt(b, l, -0.9f, 0.9f)),
      R16(head, 0x0B, -1, 6, libHeadModuleMk2_manualSlide(b, l, 0.3f)),
      R16(head, 0x0C, -1, 8, libHeadModuleMk2_manualFocus(b, l, -77)),
      R16(head, 0x28, -1, 5, libHeadModuleMk2_remoteSorvaneCalibrate(b, l, 3)),
      R16(head, 0x38, -1, 6, libHeadModuleMk2_settingsTriggerDurationSet(b, l, 250)),
      R16(head, 0x3B, -1, 4, libHeadModuleMk2_triggerPhotoTest(b, l)),
      R16(head, 0x53, -1, 5, libHeadModuleMk2_numericControlRead(b, l, 4)),
      R16(head, 0x8C, -1, 33, libHeadModuleMk2_numericControlSave_withFocusValueInEncoder(b, l, 3, 99, nv())),
      R16(head, 0x8D, -1, 8, libHeadModuleMk2_gorvelCalibrate_withoutSetupAngle(b, l, 120, 45)),
      R16(head, 0x81, -1, 4, libHeadModuleMk2_inclineWarningConfirm(b, l)),
      R16(head, 0x83, -1, 8, libHeadModuleMk2_manualJibPanTilt(b, l, 0.1f, -0.2f)),
      R16(head, 0x71, -1, 4, libHeadModuleMk2_simpleFocusCalibrationDo(b, l)),
      // Head, no payload.
      R16(head, 0x01, -1, 4, libHeadModuleMk2_statusGet(b, l)),
      R16(head, 0x03, -1, 4, libHeadModuleMk2_configurationClear(b, l)),
      R16(head, 0x0D, -1, 4, libHeadModuleMk2_headVersionGet(b, l)),
      R16(head, 0x0F, -1, 4, libHeadModuleMk2_keyposeMoveDurationGet(b, l)),
      R16(head, 0x14, -1, 4, libHeadModuleMk2_targetTransitionAbort(b, l)),
      R16(head, 0x16, -1, 4, libHeadModuleMk2_targetTransitionDurationGet(b, l)),
      R16(head, 0x17, -1, 4, libHeadModuleMk2_targetDisengage(b, l)),
      R16(head, 0x1A, -1, 4, libHeadModuleMk2_remotePositionMoveDurationGet(b, l)),
      R16(head, 0x1B, -1, 4, libHeadModuleMk2_remotePositionMoveAbort(b, l)),
      R16(head, 0x1F, -1, 4, libHeadModuleMk2_recordStart(b, l)),
      R16(head, 0x20, -1, 4, libHeadModuleMk2_recordComplete(b, l)),
      R16(head, 0x21, -1, 4, libHeadModuleMk2_recordAbort(b, l)),
      R16(head, 0x22, -1, 4, libHeadModuleMk2_recordPlaybackRestart(b, l)),
      R16(head, 0x23, -1, 4, libHeadModuleMk2_recordPlaybackStop(b, l)),
      R16(head, 0x24, -1, 4, libHeadModuleMk2_recordPlaybackDelete(b, l)),
      R16(head, 0x25, -1, 4, libHeadModuleMk2_recordStatusGet(b, l)),
      R16(head, 0x26, -1, 4, libHeadModuleMk2_recordPlaybackGotoInitialPose(b, l)),
      R16(head, 0x2C, -1, 4, libHeadModuleMk2_stopmotionAbort(b, l)),
      R16(head, 0x2C, -1, 4, libHeadModuleMk2_timelapseStop(b, l)),
      R16(head, 0x3F, -1, 4, libHeadModuleMk2_stopmotionCaptureAndStay(b, l)),
      R16(head, 0x40, -1, 4, libHeadModuleMk2_stopmotionCaptureAndGoNextFrame(b, l)),
      R16(head, 0x41, -1, 4, libHeadModuleMk2_stopmotionStatusGet(b, l)),
      R16(head, 0x43, -1, 4, libHeadModuleMk2_mode360GetStatus(b, l)),
      R16(head, 0x44, -1, 4, libHeadModuleMk2_mode360MoveAndShoot(b, l)),
      R16(head, 0x45, -1, 4, libHeadModuleMk2_mode360Abort(b, l)),
      R16(head, 0x4D, -1, 4, libHeadModuleMk2_slaveFirmwareVersionGet(b, l)),
      R16(head, 0x59, -1, 4, libHeadModuleMk2_sequencerStatusGet(b, l)),
      R16(head, 0x5A, -1, 4, libHeadModuleMk2_sequencerRewind(b, l)),
      R16(head, 0x5B, -1, 4, libHeadModuleMk2_sequencerMoveAbort(b, l)),
      R16(head, 0x70, -1, 4, libHeadModuleMk2_stopmotionShotListGet(b, l)),
      R16(head, 0x80, -1, 4, libHeadModuleMk2_remoteVersionGet(b, l)),
      R16(head, 0xBE, -1, 4, libHeadModuleMk2_gorvelHardLimitCalibrate(b, l)),
      R16(head, 0xCA, -1, 4, libHeadModuleMk2_remoteDeviceTypeGet(b, l)),
      R16(head, 0x2D, -1, 4, libHeadModuleMk2_timelapseStatusGet(b, l)),
      R16(head, 0x2E, -1, 4, libHeadModuleMk2_timelapseFpsGet(b, l)),
      R16(head, 0x33, -1, 4, libHeadModuleMk2_lensLearnStatusGet(b, l)),
      R16(head, 0x36, -1, 4, libHeadModuleMk2_settingsGet(b, l)),
      // Head, with payload.
      R16(head, 0xC9, -1, 5, libHeadModuleMk2_configurationSet(b, l, 0x1FF)),
      R16(head, 0x08, -1, 5, libHeadModuleMk2_keyposeUniqueIdGet(b, l, 2)),
      R16(head, 0x0E, -1, 5, libHeadModuleMk2_uiStateChange(b, l, 6)),
      R16(head, 0x10, -1, 13, libHeadModuleMk2_keyposeTempDurationArgumentTransfer(b, l, hm())),
      R16(head, 0x11, -1, 14, libHeadModuleMk2_targetLearn(b, l, BelvantorHeadTargetLearn{3, -9, 2.5f, 1})),
      R16(head, 0x12, -1, 9, libHeadModuleMk2_targetTransition(b, l, BelvantorHeadTargetTransition{4, 0.25f})),
      R16(head, 0x13, -1, 5, libHeadModuleMk2_targetUniqueIdGet(b, l, 8)),
      R16(head, 0x15, -1, 8, libHeadModuleMk2_targetShift(b, l, 0.1f, -0.1f)),
      R16(head, 0x18, -1, 9, libHeadModuleMk2_remotePositionStore(b, l, 1, 0xFFFFFFFFu)),
      R16(head, 0x19, -1, 19, libHeadModuleMk2_remotePositionMove(b, l, hm())),
      R16(head, 0x1C, -1, 6, libHeadModuleMk2_focusControlDirectDistance(b, l, 3.7f)),
      R16(head, 0x1D, -1, 27, libHeadModuleMk2_lensModelTransfer(b, l, lens3())),
      R16(head, 0x27, -1, 5, libHeadModuleMk2_remotePosUniqueIdGet(b, l, 3)),
      R16(head, 0x29, -1, 5, libHeadModuleMk2_targetDelete(b, l, 3)),
      R16(head, 0x2A, -1, 5, libHeadModuleMk2_remotePositionDelete(b, l, 3)),
      R16(head, 0x6F, 0x01, 5, libHeadModuleMk2_timelapsePause(b, l)),
      R16(head, 0x6F, 0x00, 5, libHeadModuleMk2_timelapseResume(b, l)),
      R16(head, 0x31, -1, 5, libHeadModuleMk2_cameraPortTestRun(b, l, 1)),
      R16(head, 0x32, -1, 8, libHeadModuleMk2_lensLearnCommand(b, l, 1, 2, -4.5f)),
      R16(head, 0x34, 0x01, 9, libHeadModuleMk2_focusBacklashCalibrationStart(b, l, 500)),
      R16(head, 0x34, 0x00, 5, libHeadModuleMk2_focusBacklashCalibrationAbort(b, l)),
      R16(head, 0x35, -1, 5, libHeadModuleMk2_focusBacklashCalibrationDoYouSeeMotion(b, l, 1)),
      R16(head, 0x37, -1, 5, libHeadModuleMk2_settingsBuzzerMutedSet(b, l, 1)),
      R16(head, 0x39, -1, 6, libHeadModuleMk2_laserModule_xOffsetSet(b, l, 95.5f)),
      R16(head, 0x39, -1, 6, libHeadModuleMk2_laserModule_xOffsetSet_byIndex(b, l, 1, 15)),
      R16(head, 0x3A, -1, 6, libHeadModuleMk2_laserModule_zOffsetSet(b, l, 60.1f)),
      R16(head, 0x3A, -1, 6, libHeadModuleMk2_laserModule_zOffsetSet_byIndex(b, l, 0, 9)),
      R16(head, 0xBF, 0x00, 7, libHeadModuleMk2_laserModule_zOffsetSet_byIndex_v2(b, l, 12.5f)),
      R16(head, 0xBF, 0x01, 7, libHeadModuleMk2_sensor_xOffsetSet_byIndex(b, l, -1.5f)),
      R16(head, 0xBF, 0x02, 7, libHeadModuleMk2_sensor_yOffsetSet_byIndex(b, l, 2.5f)),
      R16(head, 0xBF, 0x03, 7, libHeadModuleMk2_sensor_zOffsetSet_byIndex(b, l, 3.5f)),
      R16(head, 0x3C, -1, 6, libHeadModuleMk2_focusDistanceOffset_directSet(b, l, 1.2f)),
      R16(head, 0x3D, -1, 9, libHeadModuleMk2_focusDistanceOffset_relativeSet(b, l, -3)),
      R16(head, 0x42, -1, 22,
          libHeadModuleMk2_mode360Start(b, l, BelvantorHeadMode360{0x1234, 0.5f, 7, 12.34f, 2, -1, 100000})),
      R16(head, 0x4B, -1, 5, libHeadModuleMk2_highPowerMode_panTiltEnable(b, l, 1)),
      R16(head, 0x4E, 0x00, 6, libHeadModuleMk2_dollyPathCreate_startProcedure(b, l, 3)),
      R16(head, 0x4E, 0x01, 6, libHeadModuleMk2_dollyPathCreate_initialRotationOk(b, l)),
      R16(head, 0x4E, 0x02, 6, libHeadModuleMk2_dollyPathCreate_curveFinalise(b, l)),
      R16(head, 0x4E, 0x03, 6, libHeadModuleMk2_dollyPathCreate_deleteCurrentPath(b, l)),
      R16(head, 0x4E, 0x04, 6, libHeadModuleMk2_dollyPathCreate_abort(b, l)),
      R16(head, 0x4E, 0x05, 6, libHeadModuleMk2_dollyPathRecover(b, l)),
      R16(head, 0x4E, 0x07, 6, libHeadModuleMk2_dollyPathCreate_headDolyOrientationOK(b, l)),
      R16(head, 0x4F, -1, 8, libHeadModuleMk2_dollyFreeMove(b, l, 0.2f, -0.4f)),
      R16(head, 0x55, 0x00, 9, libHeadModuleMk2_numericControl_panMove(b, l, 45.0f)),
      R16(head, 0x55, 0x01, 9, libHeadModuleMk2_numericControl_tiltMove(b, l, -12.0f)),
      R16(head, 0x55, 0x02, 9, libHeadModuleMk2_numericControl_focusMove(b, l, 1.0f)),
      R16(head, 0x55, 0x03, 9, libHeadModuleMk2_numericControl_sliderMove(b, l, 0.5f)),
      R16(head, 0x55, 0x04, 9, libHeadModuleMk2_numericControl_feltraPanMove(b, l, 5.0f)),
      R16(head, 0x55, 0x05, 9, libHeadModuleMk2_numericControl_feltraTiltMove(b, l, 6.0f)),
      R16(head, 0x56, 0x63, 9, libHeadModuleMk2_numericControl_moveStop(b, l)),
      R16(head, 0x57, -1, 33, libHeadModuleMk2_numericControlSave(b, l, 2, 77, nv())),
      R16(head, 0x58, -1, 24, [&] {
        // sequencerMove takes a pointer, and the address of the temporary returned by seq() cannot
        // be taken. So the call text is an immediately invoked lambda, capturing b and l by
        // reference, that holds a named copy.
        BelvantorHeadSequence q = seq();
        // The builder's status is returned from the inner lambda and becomes the row's result,
        // just like a plain call.
        return libHeadModuleMk2_sequencerMove(b, l, 9, &q);
      }()),
      R16(head, 0x5C, -1, 5, libHeadModuleMk2_sequencerModeEnable(b, l, 1)),
      R16(head, 0x7F, -1, 10, libHeadModuleMk2_gorvelCalibrate(b, l, 100, 50, -12.5f)),
      R16(head, 0x82, -1, 8, libHeadModuleMk2_periodicWakeupTimeSet(b, l, 3600)),
      R16(head, 0x84, -1, 12, libHeadModuleMk2_addPanModuleToGorvel(b, l, kAddr, 0xBEEF)),
      R16(head, 0x86, -1, 8, libHeadModuleMk2_settingsAutoPowerOffSet(b, l, 600)),
      R16(head, 0xC0, -1, 5, libHeadModuleMk2_focusDirectionCalibration(b, l, 1)),
      // Head, vision tracking.
      R16(head, 0x88, 0x00, 5, libHeadModuleMk2_visionTrackingAbort(b, l)),
      R16(head, 0x88, 0x01, 11, libHeadModuleMk2_visionEasyTrackingTrigger(b, l, 0.3f, -0.2f)),
      R16(head, 0x88, 0x02, 19, libHeadModuleMk2_visionEasyTracking_wRoi(b, l, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f)),
      R16(head, 0x88, 0x03, 12, libHeadModuleMk2_visionSpecificFaceTracking(b, l, 4, 0.3f, 0.2f)),
      R16(head, 0x88, 0x04, 10, libHeadModuleMk2_visionSpecificFaceLearn(b, l, 4, 0.3f, 0.2f)),
      R16(head, 0x88, 0x05, 6, libHeadModuleMk2_visionFaceDelete(b, l, 2)),
      R16(head, 0x88, 0x06, 9, libHeadModuleMk2_visionTargetShift(b, l, -0.5f, 0.5f)),
      R16(head, 0x88, 0x07, 6, libHeadModuleMk2_visionLimitLearn(b, l, 1)),
      R16(head, 0x88, 0x09, 9, libHeadModuleMk2_visionLensCalibration(b, l, BelvantorHeadVisionLensCalibration{1.5f, 800})),
      R16(head, 0x88, 0x0A, 5, libHeadModuleMk2_visionSettingsDataGet(b, l)),
      R16(head, 0x88, 0x0B, 7, libHeadModuleMk2_visionTrackingSensitivitySet(b, l, 0.75f)),
      R16(head, 0x88, 0x0C, 5, libHeadModuleMk2_visionTargetShiftReset(b, l)),
      R16(head, 0x88, 0x0D, 19, libHeadModuleMk2_visionArbitraryObjectLearn(b, l, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f)),
      R16(head, 0x88, 0x0E, 6, libHeadModuleMk2_visionTrackingEasyModeSet(b, l, 1)),
      R16(head, 0x88, 0x0F, 5, libHeadModuleMk2_visionFaceSearchAbort(b, l)),
      R16(head, 0x88, 0x10, 12, libHeadModuleMk2_visionFaceSearch(b, l, 1, 2, 0.3f, 0.9f)),
      R16(head, 0x88, 0x11, 9, libHeadModuleMk2_visionTargetShift_absolute(b, l, 0.25f, -0.25f)),
      R16(head, 0x88, 0x12, 7, libHeadModuleMk2_visionTrackingDeadzoneSet(b, l, 0.05f)),
      R16(head, 0x88, 0x13, 5, libHeadModuleMk2_visionToggleCameraRecord(b, l)),
      // Older head set.
      R8(0xB6, -1, 20, tarvikApi_keypose_moveSimple_fixedSpeed(b, l, 0.1f, 0.2f, 0.3f, 0.004f)),
      R8(0xB7, -1, 20, tarvikApi_keypose_moveSimple_fixedDuration(b, l, 0.1f, 0.2f, 0.3f, 2.0f)),
      R8(0xB8, -1, 32, tarvikApi_keypose_moveAdvanced_fixedSpeed(b, l, 0xDEADBEEFu, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.006f)),
      R8(0xB9, -1, 32, tarvikApi_keypose_moveAdvanced_fixedDuration(b, l, 7u, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 6.0f)),
      R8(0xB5, -1, 12, tarvikApi_keypose_calibrate(b, l, -0.5f, 0.5f)),
      R8(0xB9, -1, 4, tarvikApi_keypose_abortMotion(b, l)),
      R8(0xB4, -1, 4, tarvikApi_keypose_motionResponseGet(b, l)),
      R8(0xBD, -1, 4, tarvikApi_dynamicMove_abortMotion(b, l)),
      R8(0xBB, -1, 20, tarvikApi_dynamicMove_simpleFixedSpeed(b, l, 0.5f, -0.5f, 0.1f, 0.002f)),
      R8(0xBC, -1, 20, tarvikApi_dynamicMove_simpleFixedDuration(b, l, 0.5f, -0.5f, 0.1f, 3.0f)),
      // Slide unit.
      R16(sorvane, 0x0F, -1, 4, libSorvane_statusGet(b, l)),
      R16(sorvane, 0xC9, -1, 5, libSorvane_configurationSet(b, l, 2)),
      R16(sorvane, 0x07, -1, 9, libSorvane_storeLocation(b, l, 3, 1234)),
      R16(sorvane, 0x1D, -1, 5, libSorvane_deleteLocation(b, l, 3)),
      R16(sorvane, 0x08, -1, 5, libSorvane_gotoLocation(b, l, 3)),
      R16(sorvane, 0x0B, -1, 15, libSorvane_slide(b, l, sm())),
      R16(sorvane, 0x1E, -1, 15, libSorvane_slideFixedTime(b, l, sm())),
      R16(sorvane, 0x0C, -1, 4, libSorvane_abortMotion(b, l)),
      R16(sorvane, 0x0D, -1, 8, libSorvane_manualSlide_fixedReflex(b, l, -0.7f)),
      R16(sorvane, 0x0D, -1, 8, libSorvane_manualSlide(b, l, -0.7f, 0.5f)),
      R16(sorvane, 0x0E, -1, 4, libSorvane_versionInfo_get(b, l)),
      R16(sorvane, 0x15, -1, 4, libSorvane_timelapseAbort(b, l)),
      R16(sorvane, 0x15, -1, 4, libSorvane_stopmotionAbort(b, l)),
      R16(sorvane, 0x16, -1, 4, libSorvane_timelapseStatusGet(b, l)),
      R16(sorvane, 0x17, -1, 4, libSorvane_timelapseFpsGet(b, l)),
      R16(sorvane, 0x18, -1, 5, libSorvane_settingsBuzzerMutedSet(b, l, 1)),
      R16(sorvane, 0x19, -1, 4, libSorvane_settingsRead(b, l)),
      R16(sorvane, 0x1C, -1, 4, libSorvane_uniqueIdGet(b, l)),
      R16(sorvane, 0x1F, -1, 4, libSorvane_triggerTest(b, l)),
      R16(sorvane, 0x20, -1, 8, libSorvane_settingsTriggerDurationSet(b, l, 70000)),
      R16(sorvane, 0x21, -1, 5, libSorvane_highPowerSlideEnable(b, l, 1)),
      R16(sorvane, 0x23, -1, 4, libSorvane_stopmotionCaptureAndStay(b, l)),
      R16(sorvane, 0x24, -1, 4, libSorvane_stopmotionCaptureAndGoNextFrame(b, l)),
      R16(sorvane, 0x25, -1, 4, libSorvane_stopmotionStatusGet(b, l)),
      R16(sorvane, 0x2A, -1, 8, libSorvane_numericControl_sliderMove(b, l, 0.33f)),
      R16(sorvane, 0x2B, -1, 4, libSorvane_numericControlStop(b, l)),
      R16(sorvane, 0x2C, -1, 13, libSorvane_numericControlSave(b, l, 1, 2, 0.5f)),
      R16(sorvane, 0x2D, -1, 5, libSorvane_numericControlRead(b, l, 1)),
      R16(sorvane, 0x2E, 0x01, 5, libSorvane_timelapsePause(b, l)),
      R16(sorvane, 0x2E, 0x00, 5, libSorvane_timelapseResume(b, l)),
      R16(sorvane, 0x10, -1, 5, libSorvane_calibrate(b, l, 2)),
      R16(sorvane, 0x31, -1, 4, libSorvane_stopmotionShotListGet(b, l)),
      R16(sorvane, 0x32, -1, 8, libSorvane_stopmotionGoThisFrame(b, l, 42)),
      R16(sorvane, 0x32, -1, 4, libSorvane_inclineWarningConfirm(b, l)),
      R16(sorvane, 0x33, -1, 8, libSorvane_settingsAutoPowerOffSet(b, l, 900)),
      R16(sorvane, 0x35, -1, 8, libSorvane_periodicWakeupTimeSet(b, l, 60)),
      // Jib.
      R16(gorvel, 0x0F, -1, 4, libGorvel_statusGet(b, l)),
      R16(gorvel, 0xC9, -1, 5, libGorvel_configurationSet(b, l, 2)),
      R16(gorvel, 0x07, -1, 9, libGorvel_storeLocation(b, l, 3, 1234)),
      R16(gorvel, 0x1D, -1, 5, libGorvel_deleteLocation(b, l, 3)),
      R16(gorvel, 0x08, -1, 5, libGorvel_gotoLocation(b, l, 3)),
      R16(gorvel, 0x0B, -1, 15, libGorvel_slide(b, l, sm())),
      R16(gorvel, 0x1E, -1, 15, libGorvel_slideFixedTime(b, l, sm())),
      R16(gorvel, 0x0C, -1, 4, libGorvel_abortMotion(b, l)),
      R16(gorvel, 0x0D, -1, 8, libGorvel_manualSlide_fixedReflex(b, l, -0.7f)),
      R16(gorvel, 0x0D, -1, 8, libGorvel_manualSlide(b, l, -0.7f, 0.5f)),
      R16(gorvel, 0x0E, -1, 4, libGorvel_versionInfo_get(b, l)),
      R16(gorvel, 0x15, -1, 4, libGorvel_timelapseAbort(b, l)),
      R16(gorvel, 0x15, -1, 4, libGorvel_stopmotionAbort(b, l)),
      R16(gorvel, 0x16, -1, 4, libGorvel_timelapseStatusGet(b, l)),
      R16(gorvel, 0x17, -1, 4, libGorvel_timelapseFpsGet(b, l)),
      R16(gorvel, 0x18, -1, 5, libGorvel_settingsBuzzerMutedSet(b, l, 0)),
      R16(gorvel, 0x19, -1, 4, libGorvel_settingsRead(b, l)),
      R16(gorvel, 0x1C, -1, 4, libGorvel_uniqueIdGet(b, l)),
      R16(gorvel, 0x1F, -1, 4, libGorvel_triggerTest(b, l)),
      R16(gorvel, 0x20, -1, 8, libGorvel_settingsTriggerDurationSet(b, l, 250)),
      R16(gorvel, 0x21, -1, 5, libGorvel_highPowerSlideEnable(b, l, 1)),
      R16(gorvel, 0x23, -1, 4, libGorvel_stopmotionCaptureAndStay(b, l)),
      R16(gorvel, 0x24, -1, 4, libGorvel_stopmotionCaptureAndGoNextFrame(b, l)),
      R16(gorvel, 0x25, -1, 4, libGorvel_stopmotionStatusGet(b, l)),
      R16(gorvel, 0x2A, -1, 8, libGorvel_numericControl_sliderMove(b, l, 0.33f)),
      R16(gorvel, 0x2B, -1, 4, libGorvel_numericControlStop(b, l)),
      R16(gorvel, 0x2C, -1, 13, libGorvel_numericControlSave(b, l, 1, 2, 0.5f)),
      R16(gorvel, 0x2D, -1, 5, libGorvel_numericControlRead(b, l, 1)),
      R16(gorvel, 0x2E, 0x01, 5, libGorvel_timelapsePause(b, l)),
      R16(gorvel, 0x2E, 0x00, 5, libGorvel_timelapseResume(b, l)),
      R16(gorvel, 0x46, -1, 8, libGorvel_settingsAutoPowerOffSet(b, l, 900)),
      R16(gorvel, 0x34, -1, 8, libGorvel_periodicWakeupTimeSet(b, l, 60)),
      R16(gorvel, 0x31, -1, 16, libGorvel_calibrate(b, l, 120, 45, 7.5f)),
      R16(gorvel, 0x45, -1, 12, libGorvel_calibrate_withoutSetupAngle(b, l, 120, 45)),
      R16(gorvel, 0x35, -1, 12, libGorvel_addPanModuleToGorvel(b, l, kAddr, 0x0102)),
      R16(gorvel, 0x3C, -1, 8, libGorvel_numericControl_feltraPanMove(b, l, 30.0f)),
      R16(gorvel, 0x3D, -1, 8, libGorvel_numericControl_feltraTiltMove(b, l, -30.0f)),
      R16(gorvel, 0x3E, -1, 17, libGorvel_numericControlSave_feltra(b, l, 5, 6, 10.0f, -20.0f)),
      R16(gorvel, 0x41, -1, 4, libGorvel_remoteVersionGet(b, l)),
      R16(gorvel, 0x42, -1, 8, libGorvel_manualJibPanTilt(b, l, -0.5f, -0.5f)),
      R16(gorvel, 0x44, 0x01, 5, libGorvel_hardLimitCalibrate(b, l)),
      R16(gorvel, 0x44, 0x00, 5, libGorvel_hardLimitClear(b, l)),
      // Dolly.
      R16(dolly, 0x02, -1, 4, libDolly_abortMotion(b, l)),
      R16(dolly, 0x06, -1, 8, libDolly_setFreePeriod(b, l, 10)),
      R16(dolly, 0x08, 0x00, 5, libDolly_pathCreate_startProcedure(b, l, 0)),
      R16(dolly, 0x08, 0x01, 5, libDolly_pathCreate_startProcedure(b, l, 1)),
      R16(dolly, 0x08, 0x02, 5, libDolly_pathCreate_startProcedure(b, l, 3)),
      R16(dolly, 0x08, 0x08, 5, libDolly_pathCreate_startProcedure(b, l, 4)),
      R16(dolly, 0x08, 0x09, 5, libDolly_pathCreate_startProcedure(b, l, 5)),
      R16(dolly, 0x08, 0x04, 5, libDolly_pathCreate_curveFinalise(b, l)),
      R16(dolly, 0x08, 0x05, 5, libDolly_pathCreate_initialRotationOk(b, l)),
      R16(dolly, 0x08, 0x06, 5, libDolly_pathCreate_abort(b, l)),
      R16(dolly, 0x08, 0x07, 5, libDolly_pathCreate_headDolyOrientationOK(b, l)),
      R16(dolly, 0x08, 0x0A, 5, libDolly_pathCreate_smartPathAddPoint(b, l)),
      R16(dolly, 0x09, -1, 4, libDolly_pathCreate_deleteCurrentPath(b, l)),
      R16(dolly, 0x0A, -1, 12, libDolly_freeMove(b, l, 0.25f, -0.125f)),
      R16(dolly, 0x0B, -1, 8, libDolly_manualSlide_fixedReflex(b, l, 0.9f)),
      R16(dolly, 0x0C, -1, 4, libDolly_pathRecover(b, l)),
      R16(dolly, 0x0D, -1, 9, libDolly_storeLocation(b, l, 2, 3)),
      R16(dolly, 0x0E, -1, 5, libDolly_deleteLocation(b, l, 2)),
      R16(dolly, 0x10, -1, 13, libDolly_slideFixedTime(b, l, dm())),
      R16(dolly, 0x15, -1, 4, libDolly_statusGet(b, l)),
      R16(dolly, 0x16, -1, 13, libDolly_slide(b, l, dm())),
      R16(dolly, 0x17, -1, 4, libDolly_versionInfo_get(b, l)),
      R16(dolly, 0x18, -1, 5, libDolly_settingsBuzzerMutedSet(b, l, 1)),
      R16(dolly, 0x19, -1, 8, libDolly_settingsTriggerDurationSet(b, l, 300)),
      R16(dolly, 0x1A, -1, 4, libDolly_settingsRead(b, l)),
      R16(dolly, 0x1B, -1, 4, libDolly_keyposeUniqueIdGet(b, l)),
      R16(dolly, 0x1C, -1, 8, libDolly_triggerTest(b, l, 250)),
      R16(dolly, 0x1D, -1, 5, libDolly_powerModeEnable(b, l, 1)),
      R16(dolly, 0x21, -1, 4, libDolly_timelapseAbort(b, l)),
      R16(dolly, 0x21, -1, 4, libDolly_stopmotionAbort(b, l)),
      R16(dolly, 0x22, -1, 4, libDolly_timelapseStatusGet(b, l)),
      R16(dolly, 0x24, -1, 4, libDolly_stopmotionCaptureAndStay(b, l)),
      R16(dolly, 0x25, -1, 4, libDolly_stopmotionCaptureAndGoNextFrame(b, l)),
      R16(dolly, 0x26, -1, 4, libDolly_stopmotionStatusGet(b, l)),
      R16(dolly, 0x28, 0x00, 9, libDolly_numericControl_sliderMove(b, l, 12.3f)),
      R16(dolly, 0x29, -1, 13, libDolly_numericControlSave(b, l, 4, 5, -1.5f)),
      R16(dolly, 0x2A, -1, 5, libDolly_numericControlRead(b, l, 4)),
      R16(dolly, 0x2B, 0x01, 5, libDolly_timelapsePause(b, l)),
      R16(dolly, 0x2B, 0x00, 5, libDolly_timelapseResume(b, l)),
      R16(dolly, 0x2C, -1, 12, libDolly_pathCreate_smartPathJoystickMove(b, l, 0.5f, -0.5f)),
      R16(dolly, 0x2C, -1, 18, libDolly_mode360Start(b, l, BelvantorDollyMode360{0.5f, 1, 2, 3, 4})),
      R16(dolly, 0x2D, -1, 4, libDolly_mode360GetStatus(b, l)),
      R16(dolly, 0x2E, -1, 4, libDolly_mode360MoveAndShoot(b, l)),
      R16(dolly, 0x2F, -1, 4, libDolly_mode360Abort(b, l)),
      R16(dolly, 0x31, -1, 4, libDolly_stopmotionShotListGet(b, l)),
      R16(dolly, 0x32, -1, 8, libDolly_stopmotionGoThisFrame(b, l, 12)),
      R16(dolly, 0x32, -1, 8, libDolly_periodicWakeupTimeSet(b, l, 12)),
      R16(dolly, 0xC9, -1, 5, libDolly_configurationSet(b, l, 1)),
      // Focus motor.
      R16(mirelo, 0x04, -1, 4, libMirelo_motionAbort(b, l)),
      R16(mirelo, 0x06, -1, 8, libMirelo_numericControlMove(b, l, 2.5f)),
      R16(mirelo, 0x09, -1, 4, libMirelo_brushlessCalibration(b, l)),
      R16(mirelo, 0x0C, -1, 19, libMirelo_keyposeSlide(b, l, fm())),
      R16(mirelo, 0x0E, -1, 9, libMirelo_keyposeStore(b, l, 1, 2)),
      R16(mirelo, 0x0F, -1, 5, libMirelo_keyposeDelete(b, l, 1)),
      R16(mirelo, 0x10, -1, 4, libMirelo_simpleLensCalibration(b, l)),
      R16(mirelo, 0x11, -1, 4, libMirelo_statusGet(b, l)),
      R16(mirelo, 0x12, -1, 8, libMirelo_manualSlideFixedReflex(b, l, 0.2f)),
      R16(mirelo, 0x12, -1, 8, libMirelo_manualSlide(b, l, 0.2f, 0.9f)),
      R16(mirelo, 0x13, -1, 4, libMirelo_versionInfoGet(b, l)),
      R16(mirelo, 0x14, -1, 8, libMirelo_settingsAutoPowerOffSet(b, l, 100)),
      R16(mirelo, 0x15, -1, 4, libMirelo_settingsRead(b, l)),
      R16(mirelo, 0x16, -1, 5, libMirelo_numericControlRead(b, l, 1)),
      R16(mirelo, 0x17, -1, 13, libMirelo_numericControlSave(b, l, 1, 2, 3.5f)),
      R16(mirelo, 0x18, -1, 4, libMirelo_keyposeUniqueIdGet(b, l)),
      R16(mirelo, 0x19, -1, 8, libMirelo_dynamicMoveRelative(b, l, -4.25f)),
      R16(mirelo, 0x1A, -1, 8, libMirelo_periodicWakeupTimeSet(b, l, 5)),
      R16(mirelo, 0x1E, -1, 27, libMirelo_lensModelTransfer(b, l, lens3())),
      R16(mirelo, 0x1F, -1, 8, libMirelo_lensLearnCommand(b, l, 3, 4, 5.5f)),
      R16(mirelo, 0x20, -1, 4, libMirelo_lensLearnStatusGet(b, l)),
      R16(mirelo, 0x21, -1, 5, libMirelo_focusDirectionCalibration(b, l, 1)),
      R16(mirelo, 0x27, -1, 13, libMirelo_numericControlSave_withFocusValueInEncoder(b, l, 1, 2, -3)),
      R16(mirelo, 0xC9, -1, 5, libMirelo_configurationSet(b, l, 1)),
      // Radio module.
      R32(0x01, -1, 14, libBelvantorMoco_addPeer(b, l, kAddr, 1, 2, 0x0304)),
      R32(0x02, -1, 4, libBelvantorMoco_ioctlStatusGet(b, l)),
      R32(0x03, -1, 69, libBelvantorMoco_wifiInfoSet(b, l, wifi())),
      R32(0x04, -1, 4, libBelvantorMoco_wifiInfoGet(b, l)),
      R32(0x05, -1, 5, libBelvantorMoco_wifiAutoConnectSet(b, l, 1)),
      R32(0x07, -1, 5, libBelvantorMoco_wifiChannelSet(b, l, 13)),
      R32(0x09, -1, 6, libBelvantorMoco_groupIdSelfSet(b, l, 0xC0DB)),
      R32(0xC4, -1, 4, libBelvantorMoco_canbusInfoGet(b, l)),
      R32(0xC5, -1, 4, libBelvantorMoco_canbusAutoPair(b, l)),
  };
}

// Runs the family's own checksum validator over the first n bytes; 0 means accepted. tarvik's
// validator takes an 8-bit length, so n is narrowed. The R8 rows go no higher than 32, well inside
// that range.
int32_t familyCheck(Family f, const uint8_t* p, uint16_t n) {
  switch (f) {
    case Family::head: return libHeadModuleMk2_checksumControl(p, n);
    case Family::tarvik: return tarvikApi_checksumControl(p, static_cast<uint8_t>(n));
    case Family::sorvane: return libsorvane_checksumControl(p, n);
    case Family::gorvel: return libGorvel_checksumControl(p, n);
    case Family::dolly: return libDolly_checksumControl(p, n);
    case Family::mirelo: return libMirelo_checksumControl(p, n);
    case Family::moco: return libBelvantorMoco_checksumControl(p, n);
  }
  // Reached only for a value outside the listed enumerators. The -1 then makes the sum check fail
  // instead of passing, and it gives the non-void function a return on every path.
  return -1;
}

// Runs every row through the same checks, in table order. An ASSERT failure returns from the whole
// test, so a builder returning non-zero or a wrong length stops all remaining rows from being
// checked. EXPECT failures on header bytes and sums let the loop go on.
TEST(CommandStructure, EveryBuilderMatchesItsLayoutRow) {
  const std::vector<Row> table = rows();
  // Guards against the table losing rows, which would otherwise shrink what is covered without any
  // check failing.
  ASSERT_GE(table.size(), 300u);
  for (const Row& row : table) {
    // Eight bytes of slack past the largest device packet leave room for the overrun check below.
    // The buffer is declared and refilled per row, so no earlier packet carries over into the
    // next.
    uint8_t buf[proto::kDevicePacketMax + 8];
    std::fill(std::begin(buf), std::end(buf), 0xAA);
    // Seeded so that an R16 builder which leaves the length untouched fails the next check; 0xBEEF
    // is far above any row's expected length.
    uint16_t len = 0xBEEF;
    // Status 0 is the only result accepted. The row name is printed when a builder fails.
    ASSERT_EQ(row.build(buf, &len), 0) << row.name;
    ASSERT_EQ(len, row.whole) << row.name;
    // Example: libHeadModuleMk2_headCalibrate has whole 4, so byte 0 must be 2. That count takes
    // in the length and command bytes but not the two sum bytes.
    EXPECT_EQ(buf[0], row.whole - 2) << row.name << ": length byte";
    EXPECT_EQ(buf[1], row.cmd) << row.name << ": command byte";
    // Rows with sub -1 either have no byte between the command and the sum, or have one whose
    // value is not pinned here.
    if (row.sub >= 0) {
      EXPECT_EQ(buf[2], row.sub) << row.name << ": sub-command";
    }
    // The family checker gets the reported length rather than row.whole; the two are already known
    // equal from the assertion above.
    EXPECT_EQ(familyCheck(row.family, buf, len), 0) << row.name << ": sum";
    // Recomputes the sum with the shared proto::sum16 over the bytes before the sum, for example
    // the first 2 bytes of a 4-byte packet. The stored bytes must match this as well as satisfy
    // the family checker.
    const uint16_t sum = proto::sum16(buf, static_cast<size_t>(row.whole - 2));
    // The sum is stored high byte first: byte whole-2 holds the upper 8 bits and byte whole-1 the
    // lower 8.
    EXPECT_EQ(buf[row.whole - 2], sum >> 8) << row.name;
    EXPECT_EQ(buf[row.whole - 1], sum & 0xFF) << row.name;
    // Every byte from the reported end to the end of the buffer must still hold the 0xAA fill.
    // This catches a builder that writes beyond its own packet anywhere within the buffer's
    // length.
    for (size_t i = static_cast<size_t>(row.whole); i < sizeof buf; ++i)
      ASSERT_EQ(buf[i], 0xAA) << row.name << ": wrote past the packet at " << i;
  }
}

}  // namespace
