#include "core/version.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "build_info.hpp"
#include "core/process_spawn.hpp"

namespace {

// The checkout's revision now, or empty where there is no git or checkout.
std::string currentRevision() {
  int out[2];
  if (pipe(out) != 0) return {};
  process::SpawnOptions options;
  options.searchPath = true;
  options.standardOutput = out[1];
  const auto child =
      process::spawn({"git", "-C", BELVANTOR_SOURCE_DIR, "rev-parse", "--short=7", "HEAD"}, options);
  close(out[1]);
  std::string text;
  char buffer[64];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  if (!child || process::waitForChild(child.pid) != 0) return {};
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(Version, TheRevisionIsTheCheckoutsAtBuildTime) {
  const std::string now = currentRevision();
  if (now.size() != 7) GTEST_SKIP() << "no git checkout";
  // A commit made after configuring must show in the next build.
  EXPECT_EQ(std::string(build_info::kRepositoryRevision), "\"" + now + "\"");
}

}  // namespace
