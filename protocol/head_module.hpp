#pragma once
// Head-module command set (libHeadModuleMk2_): the packets that drive a
// pan/tilt head and, through it, the slide unit, jib, pan/tilt extension and
// focus motor mounted on it. The older head set (tarvikApi_) is in
// tarvik_api.hpp.
//
// Request packet (device packet frame):
//
//   offset   size  meaning
//   0        1     len: bytes before the sum (2 for a packet without payload)
//   1        1     command byte (0x01 .. 0xCA)
//   2        1     sub-command for the families 0x55, 0x88, 0xBF, 0x4E, 0x34
//   2|3      n     payload, multi-byte fields big-endian, two's complement
//   len      2     sum of bytes 0 .. len-1 modulo 65536, high byte first
//
// Reply (from the type byte on; the route header is already stripped):
//
//   offset   size  meaning
//   0        1     reply type (0x12: numeric keypose values)
//   1        n     fields at fixed positions, see each parser
//
// Builders write one whole packet into the caller's buffer (at least
// proto::kDevicePacketMax bytes), store the whole length (len + 2) and return
// 0; a builder that cannot build its packet stores length 0 and returns -1.
// A value marked x k travels as int(value x k), the float widened to double
// and truncated toward zero; a 16-bit field carries the low 16 bits.
// Parsers take the reply and its length, read nothing beyond it, fill the
// caller's record and return 0; a reply too short for the record gives -1
// and leaves the record untouched.
//
// Remote negation: once a head status has reported a remote jib (remote
// device type 135 or 137) with a setup angle estimate of 0 or more, the slide
// and jib-tilt values of the slide, jib and numeric builders, and of the
// numeric parser, change sign. Until a status parse sets it, nothing is
// negated.

#include <cstddef>
#include <cstdint>

// The older head set lives in its own file pair; it is included here so that
// a head's callers see both of its vocabularies.
#include "protocol/tarvik_api.hpp"

#include "protocol/family_records.hpp"
#include "protocol/motion_profile.hpp"

// ---------------------------------------------------------------------------
// Head records.

// Keypose move: first index (-1, sent as 0xFF, for a plain move; the loop's
// other end for a loop), aim index, loop flag, speed, two ramps, duration in
// seconds.
struct BelvantorHeadKeyposeMove {
  int32_t firstIndex = -1;
  int32_t aimIndex = 0;
  uint8_t loop = 0;
  float speed = 0;
  float ramp1 = 0;
  float ramp2 = 0;
  float duration = 0;
};

// Numeric keypose values: input of the two numeric save builders, output of
// the numeric parser.
struct BelvantorHeadNumericValues {
  float pan = 0;
  float tilt = 0;
  float thirdValue = 0;
  float slide = 0;
  float jibPan = 0;
  float jibTilt = 0;
  int32_t focusEncoder = 0;
};

struct BelvantorHeadTargetLearn {
  int32_t slot = 0;
  int32_t id = 0;
  float value = 0;
  int32_t b = 0;
};

struct BelvantorHeadTargetTransition {
  int32_t slot = 0;
  float speed = 0;
};

struct BelvantorHeadMode360 {
  uint16_t a = 0;
  float b = 0;
  uint8_t c = 0;
  float d = 0;
  uint8_t e = 0;
  int32_t f = 0;
  int32_t g = 0;
};

struct BelvantorHeadSequence {
  int32_t index[6] = {};
  float value[5] = {};
  float sixth = 0;  // replaced by min(sixth / 2, 0.49) when sent
  uint8_t flag = 0;
};

struct BelvantorHeadVisionLensCalibration {
  float v = 0;
  uint16_t w = 0;
};

// Face list as the vision module reports it: the entries start 208 bytes in.
inline constexpr int32_t kVisionFaceCount = 10;
struct BelvantorVisionFace {
  uint8_t bytes[20] = {};
};
struct BelvantorVisionFaceList {
  uint8_t header[208] = {};
  BelvantorVisionFace faces[kVisionFaceCount];
};

struct BelvantorHeadRecordStatus {
  float bytes1to4 = 0;
  float bytes5to8 = 0;
  uint8_t byte9 = 0;
};

struct BelvantorHeadMode360Status {
  int32_t byte7 = 0;
  int32_t bytes1to3 = 0;
  int32_t bytes4to6 = 0;
};

struct BelvantorHeadSlaveFirmwareVersion {
  uint8_t byte3 = 0;
  uint8_t byte4 = 0;
  uint8_t byte1 = 0;
  uint8_t byte2 = 0;
};

struct BelvantorHeadSequencerStatus {
  int32_t byte1 = 0;
  float byte2 = 0;
  float tenths[5] = {};   // signed BE16 bytes 3 .. 12, / 10
  float scaled[5] = {};   // signed BE16 bytes 13 .. 22, / 32000
  int32_t bytes23to28[6] = {};
  uint8_t byte29 = 0;
  uint8_t byte30 = 0;
  float bytes31to32 = 0;  // signed BE16 / 32000 x 2
};

struct BelvantorRemoteVersionEntry {
  uint8_t a = 0;
  uint8_t b = 0;  // only the first entry carries it
  BelvantorVersionBlock version;
};
struct BelvantorHeadRemoteVersions {
  BelvantorRemoteVersionEntry entry[3];
};

struct BelvantorHeadVisionSettings {
  uint8_t bytes1to4[4] = {};
  float bytes5to6 = 0;    // BE16 / 1000
  float bytes11to12 = 0;  // BE16 / 1000
  int32_t byte13 = 0;
  float bytes9to10 = 0;   // BE16 / 1000
  uint16_t bytes7to8 = 0;
};

// Head settings; xIndex and zIndex are the laser offset indices nearest to
// the reported offsets.
struct BelvantorHeadSettings {
  uint8_t byte1 = 0;
  uint16_t bytes2to3 = 0;
  uint32_t bytes4to7 = 0;
  uint16_t bytes8to9 = 0;
  uint16_t laserXOffset = 0;  // x 100
  uint16_t laserZOffset = 0;  // x 100
  uint32_t bytes14to17 = 0;
  float tenths[4] = {};       // signed BE16 bytes 18 .. 25, / 10
  uint16_t xIndex = 0;
  uint16_t zIndex = 0;
};

// Head status (91 bytes from the type byte); fields named by reply offset.
struct BelvantorHeadStatus {
  int32_t byte1 = 0;
  bool flags2a[6] = {};
  bool flags2b[6] = {};
  bool flags3[8] = {};
  float byte4a = 0;  // byte 4 / 100
  float byte4b = 0;  // byte 4 / 100
  uint8_t byte5 = 0;
  int8_t byte5Low = 0;   // signed 4-bit
  int8_t byte5High = 0;  // signed 4-bit
  int32_t byte6 = 0;
  int32_t byte7Low = 0;
  int32_t byte7HighPercent = 0;
  float bytes8to9 = 0;
  bool flags10[6] = {};
  int8_t byte11Low = 0;
  int8_t byte11High = 0;
  float byte12 = 0;
  uint8_t byte13Low = 0;  // bits 0-4
  bool byte13Bit5 = false;
  bool byte13Bit6 = false;
  bool byte13Bit7 = false;
  bool flags14[8] = {};
  bool byte14Bit5Copy = false;
  int32_t byte15 = 0;
  int32_t byte16 = 0;
  int32_t byte17LowPercent = 0;
  int32_t byte17HighPercent = 0;
  bool flags18[8] = {};
  int32_t byte19 = 0;
  int32_t byte20 = 0;
  int32_t remoteDeviceType = 0;
  uint8_t bytes22to24[3] = {};
  float bytes25to26 = 0;
  float setupAngleEstimate = 0;  // bytes 27-28
  int32_t byte29 = 0;
  int32_t byte30 = 0;
  int32_t byte32 = 0;
  uint8_t byte31 = 0;
  uint8_t byte33 = 0;
  uint8_t byte34Low = 0;
  bool byte34Bit7 = false;
  int32_t byte35 = 0;
  bool flags36[3] = {};
  bool flags37[7] = {};
  int32_t bytes38to41[4] = {};
  uint8_t byte42 = 0;
  float bytes43to48[3] = {};
  int32_t byte49 = 0;
  int32_t byte50 = 0;
  uint8_t byte51 = 0;
  float bytes52to59[4] = {};
  uint8_t byte60 = 0;
  float bytes61to68[4] = {};
  uint8_t byte69 = 0;
  float bytes70to77[4] = {};
  uint8_t byte78 = 0;
  uint8_t byte79 = 0;
  uint32_t bytes80to83 = 0;
  uint32_t bytes84to87 = 0;
  int32_t byte88 = 0;
  int32_t byte89 = 0;
  int32_t byte90 = 0;
};

inline constexpr size_t kHeadStatusLength = 91;

// ---------------------------------------------------------------------------
// Builders used by the bundle.

int32_t libHeadModuleMk2_headCalibrate(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_keyposeStore(uint8_t* buf, uint16_t* len, uint8_t slot, uint32_t id);
int32_t libHeadModuleMk2_keyposeDelete(uint8_t* buf, uint16_t* len, uint8_t slot);
int32_t libHeadModuleMk2_keyposeMove(uint8_t* buf, uint16_t* len, BelvantorHeadKeyposeMove move);
int32_t libHeadModuleMk2_keyposeAbort(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_manualPanTilt(uint8_t* buf, uint16_t* len, float pan, float tilt);
int32_t libHeadModuleMk2_manualSlide(uint8_t* buf, uint16_t* len, float slide);
int32_t libHeadModuleMk2_manualFocus(uint8_t* buf, uint16_t* len, int32_t delta);
int32_t libHeadModuleMk2_remoteSorvaneCalibrate(uint8_t* buf, uint16_t* len, uint8_t mode);
int32_t libHeadModuleMk2_settingsTriggerDurationSet(uint8_t* buf, uint16_t* len, int32_t ms);
int32_t libHeadModuleMk2_triggerPhotoTest(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_numericControlRead(uint8_t* buf, uint16_t* len, uint8_t slot);  // reply type 0x12
int32_t libHeadModuleMk2_numericControlSave_withFocusValueInEncoder(uint8_t* buf, uint16_t* len, uint8_t slot,
                                                                    uint32_t id, BelvantorHeadNumericValues values);
int32_t libHeadModuleMk2_gorvelCalibrate_withoutSetupAngle(uint8_t* buf, uint16_t* len, int32_t jibLength,
                                                           int32_t rodLength);
int32_t libHeadModuleMk2_inclineWarningConfirm(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_manualJibPanTilt(uint8_t* buf, uint16_t* len, float pan, float tilt);
int32_t libHeadModuleMk2_simpleFocusCalibrationDo(uint8_t* buf, uint16_t* len);

// Parser used by the bundle: reply type 0x12, 30 bytes.
inline constexpr uint8_t kHeadNumericReplyType = 0x12;
int32_t libHeadModuleMk2_numericControlParse(const uint8_t* reply, size_t len, int32_t* slot,
                                             BelvantorHeadNumericValues* values);

// ---------------------------------------------------------------------------
// Further builders without payload.

void libHeadModuleMk2_init();
int32_t libHeadModuleMk2_statusGet(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_configurationClear(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_headVersionGet(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_keyposeMoveDurationGet(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_targetTransitionAbort(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_targetTransitionDurationGet(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_targetDisengage(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_remotePositionMoveDurationGet(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_remotePositionMoveAbort(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_recordStart(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_recordComplete(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_recordAbort(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_recordPlaybackRestart(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_recordPlaybackStop(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_recordPlaybackDelete(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_recordStatusGet(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_recordPlaybackGotoInitialPose(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_stopmotionAbort(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_timelapseStop(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_stopmotionCaptureAndStay(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_stopmotionCaptureAndGoNextFrame(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_stopmotionStatusGet(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_mode360GetStatus(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_mode360MoveAndShoot(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_mode360Abort(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_slaveFirmwareVersionGet(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_sequencerStatusGet(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_sequencerRewind(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_sequencerMoveAbort(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_stopmotionShotListGet(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_remoteVersionGet(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_gorvelHardLimitCalibrate(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_remoteDeviceTypeGet(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_timelapseStatusGet(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_timelapseFpsGet(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_lensLearnStatusGet(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_settingsGet(uint8_t* buf, uint16_t* len);
// Builds nothing: stores length 0 and returns -1.
int32_t libHeadModuleMk2_stopmotionGoThisFrame(uint8_t* buf, uint16_t* len, int32_t frame);

// ---------------------------------------------------------------------------
// Further builders with payload.

int32_t libHeadModuleMk2_configurationSet(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libHeadModuleMk2_keyposeUniqueIdGet(uint8_t* buf, uint16_t* len, uint8_t slot);
int32_t libHeadModuleMk2_uiStateChange(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libHeadModuleMk2_keyposeTempDurationArgumentTransfer(uint8_t* buf, uint16_t* len,
                                                             BelvantorHeadKeyposeMove move);
int32_t libHeadModuleMk2_targetLearn(uint8_t* buf, uint16_t* len, BelvantorHeadTargetLearn target);
int32_t libHeadModuleMk2_targetTransition(uint8_t* buf, uint16_t* len, BelvantorHeadTargetTransition target);
int32_t libHeadModuleMk2_targetUniqueIdGet(uint8_t* buf, uint16_t* len, uint8_t slot);
int32_t libHeadModuleMk2_targetShift(uint8_t* buf, uint16_t* len, float a, float b);
int32_t libHeadModuleMk2_remotePositionStore(uint8_t* buf, uint16_t* len, uint8_t slot, uint32_t id);
int32_t libHeadModuleMk2_remotePositionMove(uint8_t* buf, uint16_t* len, BelvantorHeadKeyposeMove move);
int32_t libHeadModuleMk2_focusControlDirectDistance(uint8_t* buf, uint16_t* len, float distance);
int32_t libHeadModuleMk2_lensModelTransfer(uint8_t* buf, uint16_t* len, const BelvantorLensModel& model);
int32_t libHeadModuleMk2_remotePosUniqueIdGet(uint8_t* buf, uint16_t* len, uint8_t slot);
int32_t libHeadModuleMk2_targetDelete(uint8_t* buf, uint16_t* len, uint8_t slot);
int32_t libHeadModuleMk2_remotePositionDelete(uint8_t* buf, uint16_t* len, uint8_t slot);
int32_t libHeadModuleMk2_timelapsePause(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_timelapseResume(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_cameraPortTestRun(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libHeadModuleMk2_lensLearnCommand(uint8_t* buf, uint16_t* len, int32_t a, int32_t b, float c);
int32_t libHeadModuleMk2_focusBacklashCalibrationStart(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libHeadModuleMk2_focusBacklashCalibrationAbort(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_focusBacklashCalibrationDoYouSeeMotion(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libHeadModuleMk2_settingsBuzzerMutedSet(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libHeadModuleMk2_laserModule_xOffsetSet(uint8_t* buf, uint16_t* len, float v);
int32_t libHeadModuleMk2_laserModule_zOffsetSet(uint8_t* buf, uint16_t* len, float v);
// Index above the limit (x: 15 with flag, 9 without; z: 13 or 9), or
// negative: length 0, -1.
int32_t libHeadModuleMk2_laserModule_xOffsetSet_byIndex(uint8_t* buf, uint16_t* len, uint8_t flag, int32_t index);
int32_t libHeadModuleMk2_laserModule_zOffsetSet_byIndex(uint8_t* buf, uint16_t* len, uint8_t flag, int32_t index);
int32_t libHeadModuleMk2_laserModule_zOffsetSet_byIndex_v2(uint8_t* buf, uint16_t* len, float v);
int32_t libHeadModuleMk2_sensor_xOffsetSet_byIndex(uint8_t* buf, uint16_t* len, float v);
int32_t libHeadModuleMk2_sensor_yOffsetSet_byIndex(uint8_t* buf, uint16_t* len, float v);
int32_t libHeadModuleMk2_sensor_zOffsetSet_byIndex(uint8_t* buf, uint16_t* len, float v);
int32_t libHeadModuleMk2_focusDistanceOffset_directSet(uint8_t* buf, uint16_t* len, float distance);
int32_t libHeadModuleMk2_focusDistanceOffset_relativeSet(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libHeadModuleMk2_mode360Start(uint8_t* buf, uint16_t* len, BelvantorHeadMode360 mode);
int32_t libHeadModuleMk2_highPowerMode_panTiltEnable(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libHeadModuleMk2_dollyPathCreate_startProcedure(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libHeadModuleMk2_dollyPathCreate_initialRotationOk(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_dollyPathCreate_curveFinalise(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_dollyPathCreate_deleteCurrentPath(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_dollyPathCreate_abort(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_dollyPathRecover(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_dollyPathCreate_headDolyOrientationOK(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_dollyFreeMove(uint8_t* buf, uint16_t* len, float a, float b);
int32_t libHeadModuleMk2_numericControl_panMove(uint8_t* buf, uint16_t* len, float v);
int32_t libHeadModuleMk2_numericControl_tiltMove(uint8_t* buf, uint16_t* len, float v);
int32_t libHeadModuleMk2_numericControl_focusMove(uint8_t* buf, uint16_t* len, float v);
int32_t libHeadModuleMk2_numericControl_sliderMove(uint8_t* buf, uint16_t* len, float v);
int32_t libHeadModuleMk2_numericControl_feltraPanMove(uint8_t* buf, uint16_t* len, float v);
int32_t libHeadModuleMk2_numericControl_feltraTiltMove(uint8_t* buf, uint16_t* len, float v);
int32_t libHeadModuleMk2_numericControl_moveStop(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_numericControlSave(uint8_t* buf, uint16_t* len, uint8_t slot, uint32_t id,
                                            BelvantorHeadNumericValues values);
// Replaces sequence->sixth by min(sixth / 2, 0.49) before sending it.
int32_t libHeadModuleMk2_sequencerMove(uint8_t* buf, uint16_t* len, uint8_t a, BelvantorHeadSequence* sequence);
int32_t libHeadModuleMk2_sequencerModeEnable(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libHeadModuleMk2_gorvelCalibrate(uint8_t* buf, uint16_t* len, int32_t jibLength, int32_t rodLength,
                                         float angle);
int32_t libHeadModuleMk2_periodicWakeupTimeSet(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libHeadModuleMk2_addPanModuleToGorvel(uint8_t* buf, uint16_t* len, const uint8_t address[6], uint16_t x);
int32_t libHeadModuleMk2_settingsAutoPowerOffSet(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libHeadModuleMk2_focusDirectionCalibration(uint8_t* buf, uint16_t* len, int32_t x);

// Vision tracking (command 0x88, sub-command first).
int32_t libHeadModuleMk2_visionTrackingAbort(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_visionEasyTrackingTrigger(uint8_t* buf, uint16_t* len, float a, float b);
int32_t libHeadModuleMk2_visionEasyTracking_wRoi(uint8_t* buf, uint16_t* len, float a, float b, float c, float d,
                                                 float e, float f);
int32_t libHeadModuleMk2_visionSpecificFaceTracking(uint8_t* buf, uint16_t* len, int32_t x, float a, float b);
int32_t libHeadModuleMk2_visionSpecificFaceLearn(uint8_t* buf, uint16_t* len, int32_t x, float a, float b);
int32_t libHeadModuleMk2_visionFaceDelete(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libHeadModuleMk2_visionTargetShift(uint8_t* buf, uint16_t* len, float a, float b);
int32_t libHeadModuleMk2_visionLimitLearn(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libHeadModuleMk2_visionLensCalibration(uint8_t* buf, uint16_t* len, BelvantorHeadVisionLensCalibration c);
int32_t libHeadModuleMk2_visionSettingsDataGet(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_visionTrackingSensitivitySet(uint8_t* buf, uint16_t* len, float v);
int32_t libHeadModuleMk2_visionTargetShiftReset(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_visionArbitraryObjectLearn(uint8_t* buf, uint16_t* len, float a, float b, float c,
                                                    float d, float e, float f);
int32_t libHeadModuleMk2_visionTrackingEasyModeSet(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libHeadModuleMk2_visionFaceSearchAbort(uint8_t* buf, uint16_t* len);
int32_t libHeadModuleMk2_visionFaceSearch(uint8_t* buf, uint16_t* len, int32_t x, int32_t y, float a, float b);
int32_t libHeadModuleMk2_visionTargetShift_absolute(uint8_t* buf, uint16_t* len, float a, float b);
int32_t libHeadModuleMk2_visionTrackingDeadzoneSet(uint8_t* buf, uint16_t* len, float v);
int32_t libHeadModuleMk2_visionToggleCameraRecord(uint8_t* buf, uint16_t* len);

// Copies face entry `index` of the list into out; -1 (out untouched) for an
// index outside 0 .. kVisionFaceCount-1.
int32_t libHeadModuleMk2_visionFaceDetectionGet(BelvantorVisionFace* out, int32_t index,
                                                const BelvantorVisionFaceList& list);

// ---------------------------------------------------------------------------
// Laser offset derivations (value x 100 as sent, and the nearest index).

// The flag selects the larger laser module (more indices, other bases). The
// value of an index is float(index x 4.62 + base) x 100 (x) and
// float((top - index) x 6.7 + base) x 100 (z), truncated; the index of an
// offset is the nearest such value, the lower index on ties.
namespace proto {
int32_t headLaserXIndexLimit(uint8_t flag);  // 15 or 9
int32_t headLaserZIndexLimit(uint8_t flag);  // 13 or 9
int32_t headLaserXOffsetForIndex(uint8_t flag, int32_t index);
int32_t headLaserZOffsetForIndex(uint8_t flag, int32_t index);
uint16_t headLaserXIndexForOffset(uint8_t flag, uint16_t offset);
uint16_t headLaserZIndexForOffset(uint8_t flag, uint16_t offset);
}  // namespace proto

// ---------------------------------------------------------------------------
// Further parsers.

int32_t libHeadModuleMk2_responseTypeGet(const uint8_t* reply, size_t len);  // byte 0, or -1
int32_t libHeadModuleMk2_keyposeUniqueIdParse(const uint8_t* reply, size_t len, int32_t* slot, int32_t* id);
int32_t libHeadModuleMk2_targetUniqueIdParse(const uint8_t* reply, size_t len, int32_t* slot, int32_t* id);
int32_t libHeadModuleMk2_remoteUniqueIdParse(const uint8_t* reply, size_t len, int32_t* slot, int32_t* id);
int32_t libHeadModuleMk2_keyposeMoveDurationParse(const uint8_t* reply, size_t len, float* seconds);
int32_t libHeadModuleMk2_targetTransitionDurationParse(const uint8_t* reply, size_t len, float* seconds);
int32_t libHeadModuleMk2_remotePositionMoveDurationParse(const uint8_t* reply, size_t len, float* seconds);
int32_t libHeadModuleMk2_timelapseFpsParse(const uint8_t* reply, size_t len, float* fps);
int32_t libHeadModuleMk2_headVersionParse(const uint8_t* reply, size_t len, BelvantorVersionBlock* out);
int32_t libHeadModuleMk2_recordStatusParse(const uint8_t* reply, size_t len, BelvantorHeadRecordStatus* out);
int32_t libHeadModuleMk2_stopmotionStatusParse(const uint8_t* reply, size_t len, BelvantorStopmotionStatus* out);
int32_t libHeadModuleMk2_timelapseStatusParse(const uint8_t* reply, size_t len, BelvantorTimelapseStatus* out);
// shots: kStopmotionShotListMax entries; entries 0 .. n are written.
int32_t libHeadModuleMk2_stopmotionShotListParse(const uint8_t* reply, size_t len, bool* shots);
int32_t libHeadModuleMk2_lensLearnStatusParse(const uint8_t* reply, size_t len, BelvantorLensLearnStatus* out);
int32_t libHeadModuleMk2_settingsParse(const uint8_t* reply, size_t len, BelvantorHeadSettings* out, uint8_t flag);
int32_t libHeadModuleMk2_mode360ParseStatus(const uint8_t* reply, size_t len, BelvantorHeadMode360Status* out);
int32_t libHeadModuleMk2_slaveFirmwareVersionParse(const uint8_t* reply, size_t len,
                                                   BelvantorHeadSlaveFirmwareVersion* out);
int32_t libHeadModuleMk2_remoteDeviceTypeParse(const uint8_t* reply, size_t len);  // byte 1, or -1
int32_t libHeadModuleMk2_sequencerStatusParse(const uint8_t* reply, size_t len, BelvantorHeadSequencerStatus* out);
int32_t libHeadModuleMk2_remoteVersionParse(const uint8_t* reply, size_t len, BelvantorHeadRemoteVersions* out);
int32_t libHeadModuleMk2_visionSettingsDataParse(const uint8_t* reply, size_t len, BelvantorHeadVisionSettings* out);
// Also records the remote device type and the setup angle estimate that
// drive the remote negation rule.
int32_t libHeadModuleMk2_statusParse(const uint8_t* reply, size_t len, BelvantorHeadStatus* out);

// Timelapse and stop-motion starts: fill the caller's preview table (at least
// kMotionPreviewEntries floats) and send the record. The speed points are
// clamped into [0.1, 0.9999] and the shots of a fixed interval computed, both
// written back into the record. -1 with length 0 for a record that cannot be
// started (see proto::timelapsePrepare).
int32_t libHeadModuleMk2_stopmotionStart(uint8_t* buf, uint16_t* len, BelvantorStopmotionStart* record, float* preview);
int32_t libHeadModuleMk2_timelapseStart(uint8_t* buf, uint16_t* len, BelvantorTimelapseStart* record, float* preview);
