/*
 * Reads a whole file into a string through standard streams, and writes one and then sets its
 * mode.
 */
#include "tests/support/text_files.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace testsupport {

std::string readTextFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeTextFile(const std::string& path, const std::string& text, mode_t mode) {
  {
    std::ofstream out(path);
    out << text;
  }
  // This runs after the inner block has closed the stream, so the file exists and its text is
  // flushed before the mode changes.
  chmod(path.c_str(), mode);
}

}  // namespace testsupport
