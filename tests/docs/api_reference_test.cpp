// docs/API.md against the code: every command row of the link and bundle
// tables, every command the registry and the accessory endpoints compare
// against, every configuration key and every INI key of cfg/config.ini has
// its entry, and the reference names no command the code does not take.
// The web app's documentation page is the same text rendered.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <map>
#include <set>
#include <sstream>

#include "assets/default_configuration.hpp"
#include "bundle/bundle_handler.hpp"
#include "core/ini_reader.hpp"
#include "link/link_handler.hpp"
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

}  // namespace
