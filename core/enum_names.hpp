#pragma once
// Enums travel in JSON as names. Writing a value missing from its table
// gives the table's first name; reading a name missing from the table (or a
// value that is not a text) gives the first entry's value. Neither fails.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "protocol/device_model.hpp"

template <typename E>
using NameTable = std::vector<std::pair<E, std::string>>;

template <typename E>
void writeEnumName(nlohmann::json& j, E value, const NameTable<E>& table) {
  for (const auto& [v, name] : table) {
    if (v == value) {
      j = name;
      return;
    }
  }
  j = table.front().second;
}

template <typename E>
void readEnumName(const nlohmann::json& j, E& value, const NameTable<E>& table) {
  for (const auto& [v, name] : table) {
    if (j == nlohmann::json(name)) {
      value = v;
      return;
    }
  }
  value = table.front().first;
}

// Kind of link.
enum class LinkType : int32_t { kelvo = 0, corvan = 1, optrix = 2 };

// Route over which a dongle reaches its paired devices.
enum class LinkConnectionType : int32_t { wireless = 0, canbus = 1, rj45 = 2, none = 3 };

const NameTable<LinkType>& linkTypeNames();
const NameTable<LinkConnectionType>& linkConnectionTypeNames();
const NameTable<BvtDevice_Api>& deviceModelNames();

void to_json(nlohmann::json& j, const LinkType& v);
void from_json(const nlohmann::json& j, LinkType& v);
void to_json(nlohmann::json& j, const LinkConnectionType& v);
void from_json(const nlohmann::json& j, LinkConnectionType& v);
void to_json(nlohmann::json& j, const BvtDevice_Api& v);
void from_json(const nlohmann::json& j, BvtDevice_Api& v);
