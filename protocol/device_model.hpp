#pragma once
// Device models and the shared axis order of the device protocols.

#include <cstdint>

// Device model: one byte on the wire, a 32-bit value in records.
enum BvtDevice_Api : int32_t {
  BvtDevice_Api_sorvane = 0,
  BvtDevice_Api_tarvik = 1,
  BvtDevice_Api_tarvikPro = 2,
  BvtDevice_Api_belmor = 3,
  BvtDevice_Api_nimbra = 4,
  BvtDevice_Api_trundo = 5,
  BvtDevice_Api_veskelPro = 6,
  BvtDevice_Api_veskel = 7,
  BvtDevice_Api_rombel = 8,
  BvtDevice_Api_trundoPro = 9,
  BvtDevice_Api_gorvel = 10,
  BvtDevice_Api_pelvex = 11,
  BvtDevice_Api_sorvaneV3 = 12,
  BvtDevice_Api_quenta = 13,
  BvtDevice_Api_gorvelV2 = 14,
  BvtDevice_Api_mireloPro = 15,
  BvtDevice_Api_tarvikV2 = 16,
  BvtDevice_Api_tarvikProV2 = 17,
  BvtDevice_Api_sorvaneV1 = 201,
  BvtDevice_Api_none = 255,
};

// Axis order of every axis mask and multi-axis message.
enum BvtAxis : int32_t {
  BvtAxis_headPan = 0,
  BvtAxis_headTilt = 1,
  BvtAxis_slide = 2,
  BvtAxis_focus = 3,
  BvtAxis_zoom = 4,
  BvtAxis_jibPan = 5,
  BvtAxis_jibTilt = 6,
};

// Axis combination that a device or bundle reports (advertisements, limits).
enum BvtSetup_Api : int32_t {
  BvtSetup_Api_none = 0,
  BvtSetup_Api_panOnly = 1,
  BvtSetup_Api_tiltOnly = 2,
  BvtSetup_Api_panTilt = 3,
  BvtSetup_Api_slideOnly = 4,
  BvtSetup_Api_dollyOnly = 5,
  BvtSetup_Api_panAndSlide = 6,
  BvtSetup_Api_tiltAndSlide = 7,
  BvtSetup_Api_panAndDolly = 8,
  BvtSetup_Api_tiltAndDolly = 9,
  BvtSetup_Api_panTiltAndSlide = 10,
  BvtSetup_Api_panTiltAndDolly = 11,
  BvtSetup_Api_groupMember = 12,
  BvtSetup_Api_panAndJib = 13,
  BvtSetup_Api_tiltAndJib = 14,
  BvtSetup_Api_panTiltAndJib = 15,
  BvtSetup_Api_jibOnly = 16,
  BvtSetup_Api_panAndFeltra = 17,
  BvtSetup_Api_tiltAndFeltra = 18,
  BvtSetup_Api_panTiltAndFeltra = 19,
  BvtSetup_Api_feltraOnly = 20,
  BvtSetup_Api_followFocusOnly = 21,
  BvtSetup_Api_possibleCanbusMaster = 31,
  BvtSetup_Api_bootingUp = 96,
  BvtSetup_Api_firmwareError = 112,
  BvtSetup_Api_ignore = 127,
};
