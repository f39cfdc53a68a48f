/*
 * Finds an argument's row in a table and checks a JSON value against it, throwing the JSON
 * library's own exception types so callers answer refusals with the handlers they already have.
 * find prefers a row whose scope matches over the row without scope; read joins find, the key
 * lookup and check; rangeText formats the limits for messages and reference text.
 */
#include "link/client_arguments.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace client_arguments {

namespace {

std::string named(const Rule& rule) { return std::string("\"") + rule.argument + "\""; }

std::string numberText(double v) {
  char text[32];
  // %.10g writes 65.535 as "65.535" and 255 as "255", with no trailing zeros.
  std::snprintf(text, sizeof text, "%.10g", v);
  return text;
}

}  // namespace

// A matching scoped row returns at once; a row without scope is kept as the fallback, the last one
// winning if there are several. An empty scope never matches a scoped row.
const Rule* find(const Table& table, std::string_view command, std::string_view argument, std::string_view scope) {
  const Rule* general = nullptr;
  for (const Rule& rule : table) {
    if (command != rule.command || argument != rule.argument) continue;
    if (rule.scope == nullptr) {
      general = &rule;
    } else if (!scope.empty() && scope == rule.scope) {
      return &rule;
    }
  }
  return general;
}

void requireNumber(const nlohmann::json& value, std::string_view what) {
  if (!value.is_number()) {
    throw nlohmann::json::type_error::create(
        302, std::string(what) + " must be a number, not " + std::string(value.type_name()), &value);
  }
}

double check(const Rule& rule, const nlohmann::json& value) {
  requireNumber(value, named(rule));
  const double v = value.get<double>();
  // 3.0 passes as an integer; 3.5 has trunc 3 and throws.
  if (rule.kind == Kind::integer && std::trunc(v) != v) {
    throw nlohmann::json::out_of_range::create(406, named(rule) + " must be an integer", &value);
  }
  // Written as a negated range test so a NaN, which fails both comparisons, is refused as well;
  // clamped rows skip the test.
  if (rule.beyond == Beyond::refused && !(v >= rule.min && v <= rule.max)) {
    throw nlohmann::json::out_of_range::create(406, named(rule) + " must be within " + rangeText(rule), &value);
  }
  return v;
}

double read(const Table& table, const nlohmann::json& args, std::string_view command, std::string_view argument,
            std::string_view scope) {
  const Rule* rule = find(table, command, argument, scope);
  if (rule == nullptr) {
    throw std::logic_error("no argument row for " + std::string(command) + " " + std::string(argument));
  }
  // args.at throws json::out_of_range for a missing key before the value is checked.
  return check(*rule, args.at(std::string(argument)));
}

const char* kindName(Kind kind) { return kind == Kind::integer ? "integer" : "number"; }

std::string rangeText(const Rule& rule) {
  std::string text = numberText(rule.min) + " to " + numberText(rule.max);
  if (rule.beyond == Beyond::clamped) text += ", clamped";
  return text;
}

}  // namespace client_arguments
