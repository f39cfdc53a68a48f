/*
 * Converts a small subset of Markdown into HTML. markdownToHtml splits the input into lines and
 * walks them once. Each trimmed line is sent to a fenced code block, a blank line, a heading, a
 * list, a table, or the paragraph being built. Block loops move the shared index forward
 * themselves and then step back one line, so the outer ++i lands on the first line they did not
 * consume. Every piece of inline text passes through inlineHtml, which escapes each character that
 * is not part of a code, bold or link construct.
 */
#include "webapp_server/markdown.hpp"

#include <cctype>
#include <vector>

namespace webapp {

namespace {

// Strips a trailing '\r' as well as blanks, so CRLF lines match the same prefixes as LF lines.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Rejects any ':' that appears before the first '/', '?' or '#'. For example, "mailto:x" stops at
// ':' and is rejected, while "docs/a:b" stops at '/' and is accepted. An empty target is rejected.
bool safeTarget(std::string_view target) {
  if (target.empty()) return false;
  if (startsWith(target, "http://") || startsWith(target, "https://") || target.front() == '#') return true;
  // Relative: no scheme (no ':' before the first '/', '?' or '#').
  for (char c : target) {
    if (c == ':') return false;
    if (c == '/' || c == '?' || c == '#') break;
  }
  return true;
}

// An id for a heading: letters, digits and '-' from its text.
std::string anchorOf(std::string_view text) {
  // Separators only add a '-' after some text and never twice in a row. For example, "Link /
  // Device API" becomes "link-device-api", and other punctuation is dropped.
  std::string id;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) {
      id += static_cast<char>(std::tolower(u));
    } else if ((c == ' ' || c == '-' || c == '_' || c == '/') && !id.empty() && id.back() != '-') {
      id += '-';
    }
  }
  while (!id.empty() && id.back() == '-') id.pop_back();
  return id;
}

// A backtick, "**" or '[' with no closing partner falls through and is escaped as a literal
// character. Code spans are not scanned again, so no bold or links are found inside them.
std::string inlineHtml(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '`') {
      const auto end = text.find('`', i + 1);
      if (end != std::string_view::npos) {
        out += "<code>" + escapeHtml(text.substr(i + 1, end - i - 1)) + "</code>";
        i = end + 1;
        continue;
      }
    } else if (c == '*' && text.substr(i, 2) == "**") {
      const auto end = text.find("**", i + 2);
      if (end != std::string_view::npos) {
        out += "<b>" + inlineHtml(text.substr(i + 2, end - i - 2)) + "</b>";
        i = end + 2;
        continue;
      }
    } else if (c == '[') {
      const auto close = text.find(']', i + 1);
      // A link needs "](" right after the first ']' and then a ')'. The target ends at the first
      // ')', so a target that contains ')' is cut short there.
      const auto end = close == std::string_view::npos || text.substr(close, 2) != "]("
                           ? std::string_view::npos
                           : text.find(')', close + 2);
      if (end != std::string_view::npos) {
        const auto label = text.substr(i + 1, close - i - 1);
        const auto target = trimmed(text.substr(close + 2, end - close - 2));
        if (safeTarget(target)) {
          out += "<a href=\"" + escapeHtml(target) + "\">" + inlineHtml(label) + "</a>";
        } else {
          out += inlineHtml(label);
        }
        i = end + 1;
        continue;
      }
    }
    out += escapeHtml(text.substr(i, 1));
    ++i;
  }
  return out;
}

// Outer pipes are removed first. Then the row is split at each '|' that is outside backticks and
// not preceded by a backslash. For example, "| a | `x|y` |" gives "a" and "`x|y`". The extra pass
// at i == size adds the last cell.
std::vector<std::string_view> cells(std::string_view row) {
  row = trimmed(row);
  if (!row.empty() && row.front() == '|') row.remove_prefix(1);
  if (!row.empty() && row.back() == '|') row.remove_suffix(1);
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool inCode = false;
  for (std::size_t i = 0; i <= row.size(); ++i) {
    if (i < row.size() && row[i] == '`') inCode = !inCode;
    if (i == row.size() || (row[i] == '|' && !inCode && (i == 0 || row[i - 1] != '\\'))) {
      out.push_back(trimmed(row.substr(start, i - start)));
      start = i + 1;
    }
  }
  return out;
}

// Holds only '|', '-', ':' and spaces, with at least one '-', as in "|---|:--:|".
bool isDividerRow(std::string_view row) {
  for (char c : row) {
    if (c != '|' && c != '-' && c != ':' && c != ' ') return false;
  }
  return row.find('-') != std::string_view::npos;
}

}  // namespace

// Covers the five characters that matter in element text and in quoted attribute values.
std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string markdownToHtml(std::string_view markdown) {
  std::vector<std::string_view> lines;
  // The "<=" bound means a trailing newline yields a final empty line. Empty input yields one
  // empty line.
  for (std::size_t start = 0; start <= markdown.size();) {
    auto end = markdown.find('\n', start);
    if (end == std::string_view::npos) end = markdown.size();
    lines.push_back(markdown.substr(start, end - start));
    start = end + 1;
  }

  std::string out;
  std::string paragraph;
  const auto flushParagraph = [&] {
    if (!paragraph.empty()) out += "<p>" + inlineHtml(paragraph) + "</p>\n";
    paragraph.clear();
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = trimmed(lines[i]);
    if (startsWith(line, "```")) {
      flushParagraph();
      out += "<pre><code>";
      // Code lines keep their indentation. A fence that is never closed runs to the end of the
      // input. The continue's ++i skips the closing fence.
      for (++i; i < lines.size() && !startsWith(trimmed(lines[i]), "```"); ++i) {
        std::string_view code = lines[i];
        if (!code.empty() && code.back() == '\r') code.remove_suffix(1);
        out += escapeHtml(code) + "\n";
      }
      out += "</code></pre>\n";
      continue;
    }
    if (line.empty()) {
      flushParagraph();
      continue;
    }
    if (line.front() == '#') {
      std::size_t level = 0;
      while (level < line.size() && line[level] == '#') ++level;
      // Only levels 1 to 4 followed by a space are headings. "#####" or "#tag" falls through to
      // the paragraph text.
      if (level <= 4 && level < line.size() && line[level] == ' ') {
        flushParagraph();
        const auto text = trimmed(line.substr(level));
        const std::string tag = "h" + std::to_string(level);
        out += "<" + tag + " id=\"" + anchorOf(text) + "\">" + inlineHtml(text) + "</" + tag + ">\n";
        continue;
      }
    }
    if (startsWith(line, "- ")) {
      flushParagraph();
      out += "<ul>\n";
      for (; i < lines.size() && startsWith(trimmed(lines[i]), "- "); ++i) {
        std::string item(trimmed(lines[i]).substr(2));
        // Continuation lines of the item.
        while (i + 1 < lines.size() && !trimmed(lines[i + 1]).empty() && lines[i + 1].front() == ' ' &&
               !startsWith(trimmed(lines[i + 1]), "- ")) {
          item += " ";
          item += trimmed(lines[++i]);
        }
        out += "<li>" + inlineHtml(item) + "</li>\n";
      }
      // The loop stopped on the first line that is not an item. Stepping back lets the outer loop
      // process that line.
      --i;
      out += "</ul>\n";
      continue;
    }
    if (line.front() == '|') {
      flushParagraph();
      out += "<table>\n";
      // Rows before the divider become th cells and rows after it become td cells. A table with no
      // divider row is made entirely of th rows.
      bool header = true;
      for (; i < lines.size() && !trimmed(lines[i]).empty() && trimmed(lines[i]).front() == '|'; ++i) {
        if (isDividerRow(trimmed(lines[i]))) {
          header = false;
          continue;
        }
        const char* cell = header ? "th" : "td";
        out += "<tr>";
        for (const auto& c : cells(lines[i])) out += std::string("<") + cell + ">" + inlineHtml(c) + "</" + cell + ">";
        out += "</tr>\n";
      }
      --i;
      out += "</table>\n";
      continue;
    }
    if (!paragraph.empty()) paragraph += ' ';
    paragraph += std::string(line);
  }
  flushParagraph();
  return out;
}

}  // namespace webapp
