#pragma once
// The stand-in web app's pages: what the program is, where its API listens
// (ports read from the start page's query), and two short pages of links.

#include <string>

namespace webapp {

struct Page {
  int status = 200;
  std::string body;  // HTML
};

// The page for a request target (path and query). Query values are shown
// only when they have the expected form, so nothing from the address ever
// reaches the page as markup.
Page pageFor(const std::string& target);

// The value of `key` in the target's query; empty when missing.
std::string queryValue(const std::string& target, const std::string& key);

}  // namespace webapp
