#pragma once
// The small part of Markdown the API reference is written in, turned into
// HTML: headings (# to ####), paragraphs, "- " lists, pipe tables, fenced
// code blocks, and inline `code`, **bold** and [links](target). Every
// character of the text is escaped; only these constructs become markup, and
// a link keeps only a relative target, a fragment or an http(s) address.

#include <string>
#include <string_view>

namespace webapp {

std::string escapeHtml(std::string_view text);
std::string markdownToHtml(std::string_view markdown);

}  // namespace webapp
