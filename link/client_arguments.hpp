#pragma once
// Numeric arguments of client requests, read by a table: one row per
// argument of a command, with its kind, the range a client may give, what
// happens beyond it, its unit and how it travels. A value that moves, times
// or counts something is taken only as a JSON number (never a boolean, a
// text, null, an array or an object), an integer only without a fraction,
// and only within its row's range, which never passes what the device field
// carries: so no value a client sends reaches a device as another one. The
// API reference lists the same rows (tests/docs checks it).
//
// A row may be for one case only (its `scope`: a bundle's device family),
// where the field differs from the other cases; the row without scope
// serves every other case.
//
// Refusals are the JSON library's exceptions, which every command loop
// answers with its parsing-error reply: a missing key json::out_of_range,
// a value of the wrong type json::type_error, a fraction for an integer or a
// value beyond a refusing range json::out_of_range.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace client_arguments {

enum class Kind { integer, number };
enum class Beyond { refused, clamped };

struct Rule {
  const char* command;
  const char* argument;
  const char* scope;  // nullptr: every case not named by a row of its own
  Kind kind;
  double min;
  double max;
  Beyond beyond;
  const char* unit;
};

using Table = std::vector<Rule>;

// The row of `argument` of `command` for `scope`: the scoped row if there
// is one, else the row without scope; nullptr when the table has neither.
const Rule* find(const Table& table, std::string_view command, std::string_view argument,
                 std::string_view scope = {});

// Throws json::type_error unless `value` is a JSON number. A boolean is
// none: true would move a device at 1. `what` names the value in the error.
void requireNumber(const nlohmann::json& value, std::string_view what);

// The value as the row takes it. A clamped row passes any number on (the
// command clamps it); a refusing row throws beyond its range.
double check(const Rule& rule, const nlohmann::json& value);

// `argument` of `args`, read by its row. Throws json::out_of_range when the
// key is missing, std::logic_error when the table has no row for it.
double read(const Table& table, const nlohmann::json& args, std::string_view command, std::string_view argument,
            std::string_view scope = {});

// As the reference writes them: "integer" / "number", and "0 to 65.535"
// (", clamped" for a clamping row).
const char* kindName(Kind kind);
std::string rangeText(const Rule& rule);

}  // namespace client_arguments
