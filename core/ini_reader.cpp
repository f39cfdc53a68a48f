/*
 * Applies the INI rules in two passes. splitLines turns the bytes into raw lines. parse then sorts
 * each trimmed line into a section header or a key line, collecting keys per section in sorted
 * maps. Finally it turns the sections into a JSON object.
 */
#include "core/ini_reader.hpp"

#include <map>
#include <string_view>
#include <vector>

namespace ini {
namespace {

constexpr const char* kBlanks = " \t\n\v\f\r";

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(kBlanks);
  // A line of blanks only trims to empty.
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Some editors start a UTF-8 file with a byte-order mark; it is no part of
// the text.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::vector<std::string> splitLines(std::string_view text) {
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    // A lone CR is dropped, not treated as a line end: "a\rb" becomes the single line "ab".
    if (c == '\r' || c == '\0') continue;
    if (c == '\n') {
      lines.push_back(std::move(line));
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  // The last line is kept even when empty, so text ending in LF yields an empty final line, which
  // parse skips.
  lines.push_back(std::move(line));
  return lines;
}

// Position of the first '=' that is not preceded by a backslash.
std::string::size_type findSeparator(const std::string& line) {
  for (std::string::size_type i = 0; i < line.size(); ++i)
    if (line[i] == '=' && (i == 0 || line[i - 1] != '\\')) return i;
  return std::string::npos;
}

std::string unescapeKey(const std::string& key) {
  std::string out;
  for (std::string::size_type i = 0; i < key.size(); ++i) {
    // Only a backslash before '=' is dropped; any other backslash stays in the key.
    if (key[i] == '\\' && i + 1 < key.size() && key[i + 1] == '=') continue;
    out.push_back(key[i]);
  }
  return out;
}

}  // namespace

nlohmann::json parse(const std::string& text) {
  // Sections in order of first appearance, each an ordered key map.
  std::vector<std::string> order;
  std::map<std::string, std::map<std::string, std::string>> sections;
  // Points at a key inside a map node, which later insertions into `sections` do not move.
  const std::string* current = nullptr;

  for (auto& raw : splitLines(text)) {
    std::string line = trim(raw);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // "[a=b;x" has no ']' once cut, so it falls through and is read as the key "[a" with value
      // "b".
      line = line.substr(0, line.find(';'));
      const auto close = line.rfind(']');
      if (close != std::string::npos) {
        // "[ Server ]" names the section "server"; "[]" names the empty section.
        const std::string name = lower(trim(line.substr(1, close - 1)));
        auto it = sections.find(name);
        if (it == sections.end()) {
          it = sections.emplace(name, std::map<std::string, std::string>{}).first;
          order.push_back(name);
        }
        current = &it->first;
        continue;
      }
    }
    const auto eq = findSeparator(line);
    if (eq == std::string::npos || current == nullptr) continue;
    const std::string key = lower(unescapeKey(trim(line.substr(0, eq))));
    // A repeated key overwrites the earlier value.
    sections[*current][key] = trim(line.substr(eq + 1));
  }

  if (order.empty()) return nullptr;
  nlohmann::json server = nlohmann::json::object();
  for (const auto& name : order) {
    const auto& keys = sections[name];
    if (keys.empty()) {
      server[name] = nullptr;
      continue;
    }
    auto& section = server[name];
    for (const auto& [key, value] : keys) section[key] = value;
  }
  return server;
}

}  // namespace ini
