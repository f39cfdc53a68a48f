#pragma once
// Whole small text files, for tests that set up folders of their own.

#include <sys/types.h>

#include <string>

namespace testsupport {

// The file's text; empty when it cannot be read.
std::string readTextFile(const std::string& path);
// Replaces the file with `text` and sets its mode.
void writeTextFile(const std::string& path, const std::string& text, mode_t mode = 0644);

}  // namespace testsupport
