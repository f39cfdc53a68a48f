#pragma once
// Dongle replies in JSON, the radio pairing argument read from JSON, and
// the name tables only these replies and the radio update status use.

#include <nlohmann/json.hpp>

#include "core/enum_names.hpp"
#include "link/link_handler.hpp"
#include "protocol/corvan_api.hpp"

const NameTable<BvtSetup_Api>& setupNames();
const NameTable<BelvantorRadioPairState>& radioPairStateNames();
const NameTable<BelvantorRadioPairError>& radioPairErrorNames();
const NameTable<BelvantorCanbusPairState>& canbusPairStateNames();
const NameTable<BelvantorCanbusPairError>& canbusPairErrorNames();
const NameTable<Firmware::RadioUpdateStatus>& radioUpdateStatusNames();

void to_json(nlohmann::json& j, const BvtSetup_Api& v);
void to_json(nlohmann::json& j, const BelvantorRadioPairState& v);
void to_json(nlohmann::json& j, const BelvantorRadioPairError& v);
void to_json(nlohmann::json& j, const BelvantorCanbusPairState& v);
void to_json(nlohmann::json& j, const BelvantorCanbusPairError& v);
namespace Firmware {
void to_json(nlohmann::json& j, const RadioUpdateStatus& v);
}

// {"data":[...]}: at most the record's annotated entries (17).
nlohmann::json radioScanResultToJson(const LibBelvantorRadioBleScanResult& r);
// {"data":[...]}
nlohmann::json canbusScanResultToJson(const LibBelvantorCanbusScanResult& r);
// {"lastPairError":..., "wirelessPairState":...}
nlohmann::json radioStatusToJson(const LibBelvantorRadioStatus& s);
// {"canbusPairState":..., "lastPairError":...}
nlohmann::json corvanStatusToJson(const LibBelvantorCorvanStatus& s);

// Reads "deviceCount" (by its row of LinkHandler::argumentTable: a number
// without fraction, 0 to kPairDevicesMax), "forcedMasterDevice" and
// "macList" (each address by macFromText). Throws the JSON library's errors:
// type_error on a wrong type, out_of_range on a missing key, a count beyond
// its range or with a fraction, too few list elements, or an address that
// is not one.
void pairDevicesArgFromJson(const nlohmann::json& j, LibBelvantorPairDevicesArg& arg);

// "0A:1B:2C:3D:4E:5F"
std::string macText(const uint8_t* mac);
// The one rule by which a client's MAC is read: six two-digit hexadecimal
// groups (either case) separated by ':' or '-', in any mix, nothing else.
// False, with `bytes` untouched, for any other text.
bool macFromText(const std::string& text, uint8_t* bytes);
