/*
 * Holds the name tables that the JSON conversions of LinkType, LinkConnectionType and
 * BvtDevice_Api search linearly, one table per enum.
 */
#include "core/enum_names.hpp"

const NameTable<LinkType>& linkTypeNames() {
  // The first entry is the fallback both ways: an unlisted value writes "kelvo", and an unknown or
  // non-text name reads as LinkType::kelvo. Reordering the table changes that default.
  static const NameTable<LinkType> table = {
      {LinkType::kelvo, "kelvo"},
      {LinkType::corvan, "corvan"},
      {LinkType::optrix, "optrix"},
  };
  return table;
}

const NameTable<LinkConnectionType>& linkConnectionTypeNames() {
  // Here the fallback is wireless, not none: reading "bogus" yields LinkConnectionType::wireless.
  static const NameTable<LinkConnectionType> table = {
      {LinkConnectionType::wireless, "wireless"},
      {LinkConnectionType::canbus, "canbus"},
      {LinkConnectionType::rj45, "rj45"},
      {LinkConnectionType::none, "none"},
  };
  return table;
}

const NameTable<BvtDevice_Api>& deviceModelNames() {
  // The fallback is BvtDevice_Api_sorvane. A model missing from this list is written as "sorvane"
  // and reads back as sorvane.
  static const NameTable<BvtDevice_Api> table = {
      {BvtDevice_Api_sorvane, "sorvane"},         {BvtDevice_Api_tarvik, "tarvik"},
      {BvtDevice_Api_tarvikPro, "tarvikPro"},     {BvtDevice_Api_belmor, "belmor"},
      {BvtDevice_Api_nimbra, "nimbra"},           {BvtDevice_Api_trundo, "trundo"},
      {BvtDevice_Api_veskelPro, "veskelPro"},     {BvtDevice_Api_veskel, "veskel"},
      {BvtDevice_Api_rombel, "rombel"},           {BvtDevice_Api_trundoPro, "trundoPro"},
      {BvtDevice_Api_gorvel, "gorvel"},           {BvtDevice_Api_pelvex, "pelvex"},
      {BvtDevice_Api_sorvaneV3, "sorvaneV3"},     {BvtDevice_Api_quenta, "quenta"},
      {BvtDevice_Api_gorvelV2, "gorvelV2"},       {BvtDevice_Api_mireloPro, "mireloPro"},
      {BvtDevice_Api_tarvikV2, "tarvikV2"},       {BvtDevice_Api_tarvikProV2, "tarvikProV2"},
      {BvtDevice_Api_sorvaneV1, "sorvaneV1"},     {BvtDevice_Api_none, "none"},
  };
  return table;
}

// These free functions are what nlohmann::json calls for these enums, as Link::from_json's
// get<LinkType>() does. None of them throws for an unknown name.
void to_json(nlohmann::json& j, const LinkType& v) { writeEnumName(j, v, linkTypeNames()); }
void from_json(const nlohmann::json& j, LinkType& v) { readEnumName(j, v, linkTypeNames()); }
void to_json(nlohmann::json& j, const LinkConnectionType& v) { writeEnumName(j, v, linkConnectionTypeNames()); }
void from_json(const nlohmann::json& j, LinkConnectionType& v) { readEnumName(j, v, linkConnectionTypeNames()); }
void to_json(nlohmann::json& j, const BvtDevice_Api& v) { writeEnumName(j, v, deviceModelNames()); }
void from_json(const nlohmann::json& j, BvtDevice_Api& v) { readEnumName(j, v, deviceModelNames()); }
