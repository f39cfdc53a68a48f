/*
 * Checks ini::parse, which turns configuration text into a JSON object of sections. Each section
 * holds its keys with text values, or is null when it has no keys. The table covers case folding
 * of names, comments, lines that are dropped, repeated sections and keys, and escaped equals
 * signs. It also covers stray CR and NUL bytes and a byte-order mark.
 */
#include "core/ini_reader.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// One input text and the object ini::parse must give for it.
struct IniCase {
  const char* name;
  std::string text;
  json expected;
};

TEST(IniReader, ReadsTheFileRules) {
  // A text with no section gives null, not an empty object. The CR and NUL case passes its length,
  // 20, so the NUL byte stays in the string rather than ending it.
  const std::vector<IniCase> cases = {
      {"section and key are lower-cased", "[HttpServer]\nPort = 32222\n", {{"httpserver", {{"port", "32222"}}}}},
      {"quotes stay part of the value", "[s]\nport = \"32222\"\n", {{"s", {{"port", "\"32222\""}}}}},
      {"a semicolon after a value is part of it", "[s]\nport = 32222 ; the API port\n",
       {{"s", {{"port", "32222 ; the API port"}}}}},
      {"a hash line without = is ignored", "[s]\n# just words\na = 1\n", {{"s", {{"a", "1"}}}}},
      {"a hash line with = is a key", "[s]\n# note = x\n", {{"s", {{"# note", "x"}}}}},
      {"keys before the first section are dropped", "a = 1\n[s]\nb = 2\n", {{"s", {{"b", "2"}}}}},
      {"empty file has no sections", "", nullptr},
      {"only comments and blanks", "; comment\n\n   \n", nullptr},
      {"section without keys is null", "[empty]\n[s]\na = 1\n", {{"empty", nullptr}, {"s", {{"a", "1"}}}}},
      {"a bracket line without ] is a key line", "[x\n[s]\n[y = 2\n", {{"s", {{"[y", "2"}}}}},
      {"escaped = belongs to the key, not to the value", "[s]\na\\=b = c\\=d\n", {{"s", {{"a=b", "c\\=d"}}}}},
      {"CR and NUL bytes are dropped", std::string("[s]\r\nk\0ey = va\rlue\r\n", 20), {{"s", {{"key", "value"}}}}},
      {"comment after a section name", "[Web Server] ; where the app lives\nport=1\n", {{"web server", {{"port", "1"}}}}},
      {"section name is taken up to the last ]", "[a]b] trailing\nk=v\n", {{"a]b", {{"k", "v"}}}}},
      {"a repeated section continues, a repeated key keeps the later value",
       "[s]\na = 1\nb = 2\n[t]\nc = 3\n[S]\na = 4\n", {{"s", {{"a", "4"}, {"b", "2"}}}, {"t", {{"c", "3"}}}}},
      {"values keep case and inner blanks", "[s]\nName =  Mixed  Case \tText \n", {{"s", {{"name", "Mixed  Case \tText"}}}}},
      {"a line starting with ; is a comment even in a section", "[s]\n;a = 1\n", {{"s", nullptr}}},
      {"a line without = is ignored", "[s]\njust text\n", {{"s", nullptr}}},
      {"value may be empty", "[s]\nk =\n", {{"s", {{"k", ""}}}}},
      {"no final line feed", "[s]\nk = v", {{"s", {{"k", "v"}}}}},
      {"first = splits, later ones stay in the value", "[s]\nk = a=b\n", {{"s", {{"k", "a=b"}}}}},
      {"a UTF-8 byte-order mark at the start is read past", "\xEF\xBB\xBF[HttpServer]\nport = 1\n",
       {{"httpserver", {{"port", "1"}}}}},
  };
  for (const auto& c : cases) {
    // Each mismatch prints its case name, and the loop goes on through every case.
    EXPECT_EQ(ini::parse(c.text), c.expected) << c.name;
  }
}

}  // namespace
