#pragma once
// Reader of config.ini.
//
// Rules, in the order they apply:
//  - A UTF-8 byte-order mark at the start is read past.
//  - CR and NUL bytes are dropped; lines end at LF; each line is trimmed of
//    space, tab, LF, VT, FF and CR.
//  - Empty lines and lines starting with ';' are skipped.
//  - A line starting with '[' is cut at its first ';'; if what remains holds
//    a ']', the trimmed text between '[' and the last ']' names a section.
//  - Any other line splits at its first '=' not preceded by a backslash into
//    a trimmed key and value; in the key "\=" stands for '='. Lines without
//    such '=', and key lines before the first section, are ignored.
//  - Section names and keys are lower-cased (ASCII); values stay as written.
//  - A repeated section continues; a repeated key keeps the later value.
// The result is one JSON object with a member per section mapping keys to
// texts; a section without keys is null, and so is a file without sections.

#include <nlohmann/json.hpp>
#include <string>

namespace ini {

nlohmann::json parse(const std::string& text);

}  // namespace ini
