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
