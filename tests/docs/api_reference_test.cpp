// docs/API.md against the code: every command row of the link and bundle
// tables, every command the registry and the accessory endpoints compare
// against, every configuration key and every INI key of cfg/config.ini has
// its entry, and the reference names no command the code does not take;
// every numeric argument has its line with the kind, range and unit of its
// row in the argument tables, and no other numeric line is there; the
// examples of the registry, link and bundle endpoints have the shape of the
// replies the program gives them with an emulated dongle; each command that
// acts once per packet carries the note on repeats; and each endpoint's
// error table gives what a text that is not JSON gets over HTTP and over a
// WebSocket, as the program answers it. The web app's documentation page is
// the same text rendered.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <map>
#include <set>
#include <sstream>

#include "assets/default_configuration.hpp"
#include "bundle/bundle_arguments.hpp"
#include "bundle/bundle_handler.hpp"
#include "core/ini_reader.hpp"
#include "link/link_handler.hpp"
#include "tests/discovery/registry_rig.hpp"
#include "tests/gateway/gateway_test_support.hpp"
#include "webapp_server/markdown.hpp"
#include "webapp_server/pages.hpp"

namespace {

const std::string kSource = BELVANTOR_SOURCE_DIR;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The first `code` span of `line` after `prefix`, when the line starts
// with it; empty otherwise.
std::string codeAfter(const std::string& line, const std::string& prefix) {
  if (line.rfind(prefix + "`", 0) != 0) return {};
  const auto start = prefix.size() + 1;
  const auto end = line.find('`', start);
  return end == std::string::npos ? std::string() : line.substr(start, end - start);
}

// The reference's endpoint sections: the "## " heading's first `code` span
// (an endpoint path) mapped to the names of its "### `name`" headings.
std::map<std::string, std::set<std::string>> commandEntries(const std::string& markdown) {
  std::map<std::string, std::set<std::string>> sections;
  std::istringstream lines(markdown);
  std::string current;
  bool inCode = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("```", 0) == 0) inCode = !inCode;
    if (inCode) continue;
    if (line.rfind("## ", 0) == 0) {
      current = codeAfter(line, "## ");
      if (!current.empty()) sections[current];
    } else if (!current.empty()) {
      const std::string name = codeAfter(line, "### ");
      if (!name.empty()) sections[current].insert(name);
    }
  }
  return sections;
}

// The commands a handler file compares a request's command against:
// `request.command == "x"` or `!= "x"`.
std::set<std::string> comparedCommands(const std::vector<std::string>& files) {
  std::set<std::string> names;
  const std::string subject = "request.command ";
  for (const auto& file : files) {
    const std::string text = readFile(kSource + "/" + file);
    EXPECT_FALSE(text.empty()) << file;
    for (auto at = text.find(subject); at != std::string::npos; at = text.find(subject, at + 1)) {
      const auto op = at + subject.size();
      if (text.compare(op, 4, "== \"") != 0 && text.compare(op, 4, "!= \"") != 0) continue;
      const auto end = text.find('"', op + 4);
      if (end != std::string::npos) names.insert(text.substr(op + 4, end - op - 4));
    }
  }
  return names;
}

std::set<std::string> asSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

std::string listed(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += " " + n;
  return out;
}

struct Vocabulary {
  const char* endpoint;  // as the reference's section names it
  std::set<std::string> commands;
};

std::vector<Vocabulary> vocabularies() {
  nlohmann::json configuration = nlohmann::json::parse(assets::kStaticConfiguration);
  configuration.update(nlohmann::json::parse(assets::kDefaultServerConfiguration));
  std::set<std::string> keys;
  for (const auto& [key, value] : configuration.items()) keys.insert(key);
  return {
      {"/v1/link/<linkID>", asSet(LinkHandler::commandNames())},
      {"/v1/bundle/<linkID>", asSet(BundleHandler::commandNames())},
      {"/v1/device", comparedCommands({"discovery/device_manager.cpp"})},
      {"/v1/vision", comparedCommands({"vision/optrix_controller.cpp"})},
      {"/v1/vision/<id>", comparedCommands({"vision/optrix_handler.cpp"})},
      {"/v1/configuration", keys},
  };
}

class ApiReference : public ::testing::Test {
 protected:
  std::string m_markdown = readFile(kSource + "/docs/API.md");
  std::map<std::string, std::set<std::string>> m_entries = commandEntries(m_markdown);
};

TEST_F(ApiReference, EveryCommandOfTheCodeHasItsEntryAndNoOther) {
  ASSERT_FALSE(m_markdown.empty());
  for (const auto& v : vocabularies()) {
    ASSERT_FALSE(v.commands.empty()) << v.endpoint << ": no command read from the code";
    ASSERT_EQ(m_entries.count(v.endpoint), 1u) << "no section ## `" << v.endpoint << "`";
    const auto& documented = m_entries.at(v.endpoint);
    std::set<std::string> missing, invented;
    for (const auto& c : v.commands)
      if (documented.count(c) == 0) missing.insert(c);
    for (const auto& c : documented)
      if (v.commands.count(c) == 0) invented.insert(c);
    EXPECT_TRUE(missing.empty()) << v.endpoint << ": commands without an entry (### `name`):" << listed(missing);
    EXPECT_TRUE(invented.empty()) << v.endpoint << ": entries for commands the code does not take:" << listed(invented);
  }
}

// Every section and key of the shipped configuration file is a row of the
// reference's table: | `[section]` | `key` | ...
TEST_F(ApiReference, EveryConfigurationKeyHasItsRow) {
  const nlohmann::json file = ini::parse(readFile(kSource + "/cfg/config.ini"));
  ASSERT_TRUE(file.is_object());
  int rows = 0;
  for (const auto& [section, keys] : file.items()) {
    for (const auto& [key, value] : keys.items()) {
      ++rows;
      EXPECT_NE(m_markdown.find("| `[" + section + "]` | `" + key + "` |"), std::string::npos)
          << "no row for [" << section << "] " << key;
    }
  }
  EXPECT_GE(rows, 7);
}

// Every endpoint section shows an example (a code block), and each example
// request given to curl (-d '...') is JSON, so a reader can paste it.
TEST_F(ApiReference, EveryEndpointHasAnExampleOfJsonRequests) {
  for (const auto& [endpoint, commands] : m_entries) {
    const auto start = m_markdown.find("## `" + endpoint + "`");
    ASSERT_NE(start, std::string::npos) << endpoint;
    const auto end = m_markdown.find("\n## ", start + 1);
    EXPECT_NE(m_markdown.substr(start, end - start).find("\n```\n"), std::string::npos)
        << endpoint << ": no example";
  }
  int examples = 0;
  const std::string flag = "-d '";
  for (auto at = m_markdown.find(flag); at != std::string::npos; at = m_markdown.find(flag, at + 1)) {
    const auto start = at + flag.size();
    const auto end = m_markdown.find('\'', start);
    ASSERT_NE(end, std::string::npos);
    ++examples;
    const std::string body = m_markdown.substr(start, end - start);
    EXPECT_FALSE(nlohmann::json::parse(body, nullptr, false).is_discarded()) << body;
  }
  EXPECT_GE(examples, 8);
}

// The documentation page is the reference itself, rendered: every entry is
// a heading there, and no markup of the text gets through unescaped.
TEST_F(ApiReference, TheDocumentationPageServesTheReference) {
  EXPECT_EQ(webapp::apiReferenceMarkdown(), m_markdown) << "the page is built from docs/API.md as it is now";
  const auto page = webapp::pageFor("/docs/index.html?port=32222&version=0.9.10&vision_port=32225");
  ASSERT_EQ(page.status, 200);
  for (const auto& [endpoint, commands] : m_entries) {
    EXPECT_NE(page.body.find("<code>" + webapp::escapeHtml(endpoint) + "</code></h2>"), std::string::npos) << endpoint;
    for (const auto& c : commands) EXPECT_NE(page.body.find("<code>" + c + "</code></h3>"), std::string::npos) << c;
  }
  EXPECT_EQ(page.body.find("<linkID>"), std::string::npos) << "endpoint placeholders are escaped";
}

// ---- Late answers and repeats ----

// The text of the entry ### `command` under ## `endpoint`: up to the next
// heading.
std::string entryText(const std::string& markdown, const std::string& endpoint, const std::string& command) {
  const auto section = markdown.find("\n## `" + endpoint + "`");
  if (section == std::string::npos) return {};
  const auto sectionEnd = markdown.find("\n## ", section + 1);
  const auto entry = markdown.find("\n### `" + command + "`", section);
  if (entry == std::string::npos || entry > sectionEnd) return {};
  const auto end = markdown.find("\n#", entry + 1);
  return markdown.substr(entry, end == std::string::npos ? std::string::npos : end - entry);
}

// The text with every run of white space (line breaks and the indents of
// list items included) as one blank, as a reader reads it.
std::string asRead(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\n';
    if (blank && !out.empty() && out.back() == ' ') continue;
    out += blank ? ' ' : c;
  }
  return out;
}

// A command is written again when its answer is late (three attempts in
// all). The commands whose every packet acts again, so that a late answer
// may do the thing two or three times, each carry the note on repeats, and
// the paragraphs that say what "ok" means say it for all.
TEST_F(ApiReference, EveryCommandThatActsOncePerPacketCarriesTheNoteOnRepeats) {
  struct Acting {
    const char* endpoint;
    const char* command;
    const char* why;
  };
  const Acting acting[] = {
      {"/v1/bundle/<linkID>", "shutterTrigger", "fires the shutter"},
      {"/v1/bundle/<linkID>", "focusManualMove", "a relative move"},
      {"/v1/bundle/<linkID>", "calibrate", "starts a calibration"},
      {"/v1/link/<linkID>", "wirelessPairingCreateBundle", "starts a pairing"},
      {"/v1/link/<linkID>", "wirelessPairingAttachToBundle", "starts a pairing"},
      {"/v1/link/<linkID>", "link2PairingConnect", "starts a pairing"},
  };
  const auto overview = m_markdown.find("\n### Late answers and repeats\n");
  ASSERT_NE(overview, std::string::npos) << "no section on late answers";
  const std::string late = asRead(m_markdown.substr(overview, m_markdown.find("\n## ", overview) - overview));
  EXPECT_NE(late.find("up to three"), std::string::npos) << late;
  EXPECT_NE(late.find("does not mean that nothing was done"), std::string::npos) << late;
  for (const auto& a : acting) {
    const std::string entry = asRead(entryText(m_markdown, a.endpoint, a.command));
    ASSERT_FALSE(entry.empty()) << a.endpoint << " " << a.command << ": no entry";
    EXPECT_NE(entry.find("**Repeats:**"), std::string::npos)
        << a.command << " (" << a.why << "): no note on repeats in its entry";
    EXPECT_NE(entry.find("#late-answers-and-repeats"), std::string::npos)
        << a.command << ": its note does not lead to the section on late answers";
    EXPECT_NE(late.find("`" + std::string(a.command) + "`"), std::string::npos)
        << a.command << ": not listed among the commands that act once per packet";
  }
  for (const char* endpoint : {"/v1/link/<linkID>", "/v1/bundle/<linkID>"}) {
    const auto section = m_markdown.find("\n## `" + std::string(endpoint) + "`");
    ASSERT_NE(section, std::string::npos) << endpoint;
    const auto ok = m_markdown.find("**What \"ok\" means.**", section);
    ASSERT_LT(ok, m_markdown.find("\n### ", section)) << endpoint << ": no paragraph on what \"ok\" means";
    const std::string paragraph = asRead(m_markdown.substr(ok, m_markdown.find("\n\n", ok) - ok));
    EXPECT_NE(paragraph.find("up to three times"), std::string::npos) << endpoint << ":\n" << paragraph;
    EXPECT_NE(paragraph.find("does not mean that nothing was done"), std::string::npos) << endpoint << ":\n"
                                                                                           << paragraph;
  }
}

// ---- Argument tables ----

std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  std::string cell;
  for (size_t i = 1; i < line.size(); ++i) {
    if (line[i] == '|') {
      const auto first = cell.find_first_not_of(' ');
      const auto last = cell.find_last_not_of(' ');
      out.push_back(first == std::string::npos ? std::string() : cell.substr(first, last - first + 1));
      cell.clear();
    } else {
      cell += line[i];
    }
  }
  return out;
}

std::vector<std::string> codeSpans(const std::string& text) {
  std::vector<std::string> spans;
  for (auto at = text.find('`'); at != std::string::npos;) {
    const auto end = text.find('`', at + 1);
    if (end == std::string::npos) break;
    spans.push_back(text.substr(at + 1, end - at - 1));
    at = text.find('`', end + 1);
  }
  return spans;
}

// "`focus` (head)" is the line for the head family's row; "(other bundles)"
// or nothing, the row without scope.
std::string scopeOf(const std::string& cell) {
  const auto open = cell.find('(');
  const auto close = cell.find(')', open);
  if (open == std::string::npos || close == std::string::npos) return {};
  const std::string scope = cell.substr(open + 1, close - open - 1);
  return scope == "other bundles" ? std::string() : scope;
}

// One line of a command's argument table ("| argument | kind | range |
// unit | on the wire |").
struct ArgumentLine {
  std::string endpoint;
  std::string command;
  std::vector<std::string> cells;
};

std::vector<ArgumentLine> argumentLines(const std::string& markdown) {
  std::vector<ArgumentLine> lines;
  std::istringstream in(markdown);
  std::string endpoint, command;
  bool inCode = false, inTable = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("```", 0) == 0) inCode = !inCode;
    if (inCode) continue;
    if (line.rfind("## ", 0) == 0) {
      endpoint = codeAfter(line, "## ");
      command.clear();
    } else if (line.rfind("### ", 0) == 0) {
      command = codeAfter(line, "### ");
    }
    if (line.rfind("| argument | kind | range | unit |", 0) == 0) {
      inTable = true;
      continue;
    }
    if (line.rfind("|", 0) != 0) {
      inTable = false;
      continue;
    }
    if (!inTable || line.rfind("|---", 0) == 0) continue;
    lines.push_back({endpoint, command, cells(line)});
  }
  return lines;
}

struct RuleSet {
  const char* endpoint;
  const client_arguments::Table* table;
};

std::vector<RuleSet> ruleSets() {
  return {{"/v1/link/<linkID>", &LinkHandler::argumentTable()},
          {"/v1/bundle/<linkID>", &bundle_arguments::table()}};
}

bool describes(const ArgumentLine& line, const RuleSet& set, const client_arguments::Rule& rule) {
  if (line.endpoint != set.endpoint || line.command != rule.command || line.cells.size() < 4) return false;
  const auto names = codeSpans(line.cells[0].substr(0, line.cells[0].find('(')));
  if (std::find(names.begin(), names.end(), rule.argument) == names.end()) return false;
  return scopeOf(line.cells[0]) == (rule.scope ? rule.scope : "") &&
         line.cells[1] == client_arguments::kindName(rule.kind) && line.cells[2] == client_arguments::rangeText(rule) &&
         line.cells[3] == rule.unit;
}

// Every row of the argument tables has its line, with the row's kind,
// range and unit, in its command's entry.
TEST_F(ApiReference, EveryNumericArgumentHasItsKindRangeAndUnit) {
  const auto lines = argumentLines(m_markdown);
  ASSERT_FALSE(lines.empty()) << "no argument table";
  int rules = 0;
  for (const auto& set : ruleSets()) {
    for (const auto& rule : *set.table) {
      ++rules;
      const bool found = std::any_of(lines.begin(), lines.end(),
                                     [&](const ArgumentLine& l) { return describes(l, set, rule); });
      EXPECT_TRUE(found) << set.endpoint << " " << rule.command << ": no line | `" << rule.argument << "`"
                         << (rule.scope ? std::string(" (") + rule.scope + ")" : "") << " | "
                         << client_arguments::kindName(rule.kind) << " | " << client_arguments::rangeText(rule)
                         << " | " << rule.unit << " |";
    }
  }
  EXPECT_GE(rules, 50);
}

// A numeric line without its row (or with another kind, range or unit, or
// none) is an argument the code does not read that way.
TEST_F(ApiReference, EveryNumericArgumentLineIsARowOfTheCode) {
  for (const auto& line : argumentLines(m_markdown)) {
    ASSERT_GE(line.cells.size(), 4u) << line.endpoint << " " << line.command << ": a short line";
    if (line.cells[1] != "integer" && line.cells[1] != "number") continue;
    const auto names = codeSpans(line.cells[0].substr(0, line.cells[0].find('(')));
    EXPECT_FALSE(names.empty()) << line.command << ": " << line.cells[0];
    for (const auto& name : names) {
      bool found = false;
      for (const auto& set : ruleSets()) {
        for (const auto& rule : *set.table) {
          found = found || (rule.argument == name && describes(line, set, rule));
        }
      }
      EXPECT_TRUE(found) << line.endpoint << " " << line.command << ": `" << name << "` | " << line.cells[1] << " | "
                         << line.cells[2] << " | " << line.cells[3] << " | is no row of the argument tables";
    }
  }
}

// ---- Examples against the program ----

// A curl example: the request body and path, and the reply shown.
struct Example {
  std::string path;
  std::string body;
  std::string reply;
};

std::vector<Example> curlExamples(const std::string& markdown) {
  std::vector<Example> examples;
  std::istringstream in(markdown);
  bool inCode = false;
  std::vector<std::string> block;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("```", 0) == 0) {
      if (inCode) {
        for (size_t i = 0; i + 1 < block.size(); ++i) {
          const std::string& command = block[i];
          const auto body = command.find("-d '");
          const auto url = command.find("http://");
          if (command.rfind("$ curl", 0) != 0 || body == std::string::npos || url == std::string::npos) continue;
          const auto bodyEnd = command.find('\'', body + 4);
          const auto path = command.find('/', url + 7);
          examples.push_back({command.substr(path, command.find(' ', path) - path),
                              command.substr(body + 4, bodyEnd - body - 4), block[i + 1]});
        }
        block.clear();
      }
      inCode = !inCode;
      continue;
    }
    if (inCode) block.push_back(line);
  }
  return examples;
}

// Where `example` and `real` differ in shape: object keys, array lengths,
// and the kind of each value (a whole number and a number with a fraction
// are different kinds: -40 is not -40.0).
void compareShapes(const nlohmann::json& example, const nlohmann::json& real, const std::string& at,
                   std::vector<std::string>& out) {
  const auto kind = [](const nlohmann::json& j) -> std::string {
    if (j.is_number_integer()) return "integer";  // signed and unsigned alike
    return j.type_name();
  };
  if (kind(example) != kind(real)) {
    out.push_back(at + ": " + kind(example) + " in the example, " + kind(real) + " from the program (" +
                  real.dump() + ")");
    return;
  }
  if (example.is_object()) {
    for (const auto& [key, value] : example.items()) {
      if (!real.contains(key)) {
        out.push_back(at + "." + key + ": in the example only");
      } else {
        compareShapes(value, real.at(key), at + "." + key, out);
      }
    }
    for (const auto& [key, value] : real.items()) {
      if (!example.contains(key)) out.push_back(at + "." + key + ": from the program only (" + value.dump() + ")");
    }
  } else if (example.is_array()) {
    if (example.size() != real.size()) {
      out.push_back(at + ": " + std::to_string(example.size()) + " entries in the example, " +
                    std::to_string(real.size()) + " from the program");
    }
    for (size_t i = 0; i < std::min(example.size(), real.size()); ++i) {
      compareShapes(example[i], real[i], at + "[" + std::to_string(i) + "]", out);
    }
  }
}

// The examples' requests, sent in the reference's order to the registry, a
// link and its bundle with an emulated dongle set up as the examples show
// it (the link 204C38A95231, a tarvik head found by the radio scan, its status);
// each reply has the shape of the example's. The accessory examples are
// left to the accessory's own tests.
TEST_F(ApiReference, ExamplesHaveTheShapeOfTheProgramsReplies) {
  using namespace std::chrono_literals;
  const std::string linkID = "204C38A95231";
  ConfigurationController configuration{"/nonexistent-config-folder/"};
  auto lister = std::make_shared<testsupport::ScriptedPortLister>();
  registrytest::PortOpener opener;
  testsupport::DongleEmulator emu;
  testsupport::RadioScanEntry found;
  found.type = 1;
  found.rssi = -40;
  found.mac = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
  // A pan/tilt head with the latest firmware: radio 32, device 101 (x 2).
  found.advertisement = {0x03, 202, 32};
  emu.setRadioScan({found});
  testsupport::DeviceStatusWire head;
  head.deviceCount = 1;
  head.devices[0] = {1, 102, 0, 87};
  head.supportedAxesMask = head.realTimeAxesMask = head.calibratedAxesMask = 0x03;
  head.headPan = 12500;
  head.headTilt = -3250;
  head.keyposeAimIndex = head.keyposeStartIndex = -1;
  head.keyposeSlotsMask = 0x03;
  head.keyposeSlotCount = 6;
  head.everythingReady = 1;
  head.timestamp = 48213;
  emu.setStatus(head);
  {
    registrytest::Registry registry(lister, opener);
    lister->setPorts({registrytest::dongle(emu.portName(), linkID)});
    ASSERT_TRUE(testsupport::eventually([&] { return registrytest::listedValid(linkID); }, 20s));

    const auto examples = curlExamples(m_markdown);
    int checked = 0;
    for (const auto& example : examples) {
      const bool ours = example.path.rfind("/v1/device", 0) == 0 || example.path.rfind("/v1/link/", 0) == 0 ||
                        example.path.rfind("/v1/bundle/", 0) == 0;
      if (!ours) continue;
      if (example.path.rfind("/v1/bundle/", 0) == 0) {
        // The bundle carries commands out once the pairing of the example
        // before has shown in the link and the devices' status is held.
        EXPECT_TRUE(testsupport::eventually(
            [&] {
              const auto entry = registrytest::entryOf(linkID);
              const auto status = testsupport::busRequest("inproc://v1/bundle/" + linkID + "/status", "{}");
              return !entry.is_null() && entry.value("isPairingDone", false) && status &&
                     !nlohmann::json::parse(*status).at("data").is_null();
            },
            20s))
            << "the example's bundle is not paired";
      }
      const auto reply = testsupport::busRequest("inproc:/" + example.path, example.body, 10s);
      ASSERT_TRUE(reply.has_value()) << example.path << " " << example.body << ": no reply";
      const auto real = nlohmann::json::parse(*reply, nullptr, false);
      const auto shown = nlohmann::json::parse(example.reply, nullptr, false);
      ASSERT_FALSE(real.is_discarded()) << *reply;
      ASSERT_FALSE(shown.is_discarded()) << example.path << " " << example.body << ": the example's reply "
                                         << example.reply << " is no JSON";
      std::vector<std::string> differences;
      compareShapes(shown, real, "reply", differences);
      std::string listedDifferences;
      for (const auto& d : differences) listedDifferences += "\n  " + d;
      EXPECT_TRUE(differences.empty()) << example.path << " " << example.body << ":" << listedDifferences
                                       << "\n  program: " << *reply;
      ++checked;
    }
    EXPECT_GE(checked, 7);
  }
}

// ---- Replies to a text that is not JSON, over each API ----

// The row of an endpoint's error table for a text that is not one JSON
// value: "| the request is not one JSON value ... | HTTP: `a` ...; WebSocket:
// `b` ... |". `webSocket` is empty where the row says the reply is the one to
// any request.
struct NotJsonRow {
  std::string endpoint;
  std::string http;
  std::string webSocket;
};

std::vector<NotJsonRow> notJsonRows(const std::string& markdown) {
  std::vector<NotJsonRow> rows;
  std::istringstream in(markdown);
  std::string endpoint;
  bool inCode = false;
  const auto firstSpanAfter = [](const std::string& cell, const std::string& label, size_t end) {
    const auto at = cell.find(label);
    if (at == std::string::npos || at >= end) return std::string();
    const auto open = cell.find('`', at);
    if (open == std::string::npos || open >= end) return std::string();
    return cell.substr(open + 1, cell.find('`', open + 1) - open - 1);
  };
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("```", 0) == 0) inCode = !inCode;
    if (inCode) continue;
    if (line.rfind("## ", 0) == 0) endpoint = codeAfter(line, "## ");
    if (endpoint.empty() || line.rfind("| the request is not one JSON value", 0) != 0) continue;
    const auto c = cells(line);
    if (c.size() < 2) continue;
    const std::string& reply = c[1];
    const auto ws = reply.find("WebSocket:");
    rows.push_back({endpoint, firstSpanAfter(reply, "HTTP:", ws), firstSpanAfter(reply, "WebSocket:", reply.size())});
  }
  return rows;
}

// Every endpoint's table says what a text that is not JSON gets over HTTP
// (the gateway's reply, which never reaches the endpoint) and over a
// WebSocket (the endpoint's own error reply); the registry's, a link's and
// a paired bundle's endpoints give those replies, to a truncated text and to
// a number beyond the double range. The accessory endpoints are left to the
// accessory's tests.
TEST_F(ApiReference, ErrorTablesGiveTheRepliesOfBothApisToATextThatIsNotJson) {
  using namespace std::chrono_literals;
  std::set<std::string> withRow;
  const auto rows = notJsonRows(m_markdown);
  for (const auto& row : rows) {
    withRow.insert(row.endpoint);
    EXPECT_FALSE(row.http.empty()) << row.endpoint << ": no HTTP reply in the row";
  }
  for (const auto& [endpoint, commands] : m_entries) {
    EXPECT_EQ(withRow.count(endpoint), 1u) << endpoint << ": no row for a request that is not one JSON value";
  }

  gatewaytest::Gateway gateway;
  auto lister = std::make_shared<testsupport::ScriptedPortLister>();
  registrytest::PortOpener opener;
  testsupport::DongleEmulator emu;
  testsupport::DeviceStatusWire head;
  head.deviceCount = 1;
  head.devices[0] = {1, 102, 0, 87};
  head.supportedAxesMask = head.realTimeAxesMask = 0x03;
  emu.setStatus(head);
  emu.setPairedRoute(testsupport::EmulatedRoute::radio);
  const std::string linkID = testsupport::uniqueName("NOTJSON");
  registrytest::Registry registry(lister, opener);
  lister->setPorts({registrytest::dongle(emu.portName(), linkID)});
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        emu.pushStatus();
        const auto entry = registrytest::entryOf(linkID);
        return !entry.is_null() && entry.value("isPairingDone", false);
      },
      20s))
      << "the link is not paired";

  const std::vector<std::string> texts = {R"({"command":)", R"({"command":"status","value":1e999})"};
  int checked = 0;
  for (const auto& row : rows) {
    if (row.endpoint.rfind("/v1/vision", 0) == 0) continue;
    std::string path = row.endpoint;
    const auto placeholder = path.find("<linkID>");
    if (placeholder != std::string::npos) path.replace(placeholder, 8, linkID);
    const auto http = nlohmann::json::parse(row.http);
    gatewaytest::WsClient client;
    ASSERT_TRUE(client.connect(gateway.wsPort(), path)) << path;
    std::string anyRequest;  // the WebSocket reply to {}, for rows that point to it
    if (row.webSocket.empty()) {
      ASSERT_TRUE(client.write("{}")) << path;
      const auto frame = client.read(10s);
      ASSERT_TRUE(frame.ok) << path;
      anyRequest = frame.text;
    }
    for (const auto& text : texts) {
      const auto reply = gatewaytest::httpExchange(gateway.httpPort(), gatewaytest::httpRequest("POST", path, text),
                                                   10s);
      const auto body = reply.bytes.substr(std::min(reply.bytes.size(), reply.bytes.find("\r\n\r\n") + 4));
      EXPECT_EQ(nlohmann::json::parse(body, nullptr, false), http) << "HTTP " << path << " " << text << "\n"
                                                                     << reply.bytes;
      ASSERT_TRUE(client.write(text)) << path;
      const auto frame = client.read(10s);
      ASSERT_TRUE(frame.ok) << "WebSocket " << path << " " << text << ": no reply";
      const auto shown = nlohmann::json::parse(row.webSocket.empty() ? anyRequest : row.webSocket);
      const auto real = nlohmann::json::parse(frame.text, nullptr, false);
      std::vector<std::string> differences;
      compareShapes(shown, real, "reply", differences);
      EXPECT_TRUE(differences.empty()) << "WebSocket " << path << " " << text << ": " << frame.text;
      if (!row.webSocket.empty()) {
        EXPECT_EQ(real, shown) << "WebSocket " << path << " " << text;
      }
      ++checked;
    }
    client.close();
  }
  EXPECT_GE(checked, 2 * 8);
}

}  // namespace
