// The process frame's heap settings, seen in an ordinary process (a
// sanitizer's allocator would stand in for the C library's heaps): waves of
// threads that come and go, as accessories' handlers do, share the capped
// heaps, and their memory goes back once they have gone. How much memory the
// program keeps under accessory churn is measured by bench/accessory/.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <map>
#include <sstream>
#include <string>

#include "core/process.hpp"
#include "tests/support/process_runner.hpp"

namespace {

using namespace std::chrono_literals;

// What heap_churn_program printed: "name value" per line.
std::map<std::string, long> churn(const std::string& mode) {
  testsupport::ChildProcess child({HEAP_CHURN_PROGRAM, mode});
  const int status = child.waitForExit(120s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << mode << ": " << child.output();
  std::map<std::string, long> out;
  std::istringstream lines(child.output());
  std::string name;
  long value = 0;
  while (lines >> name >> value) out[name] = value;
  return out;
}

TEST(ProcessFrame, ThreadsThatComeAndGoShareTheCappedHeapsAndGiveTheirMemoryBack) {
  // Without the frame the C library gives each of the threads alive at
  // once a heap of its own: the churn shows what the cap is for.
  const auto bare = churn("bare");
  ASSERT_GT(bare.at("arenas"), 2 * process::kHeapArenas) << "the C library made no heap per thread here";

  const auto framed = churn("framed");
  EXPECT_LE(framed.at("arenas"), process::kHeapArenas);
  EXPECT_LE(framed.at("gone"), framed.at("baseline") + 16 * 1024)
      << "KiB resident once the threads have gone, " << framed.at("baseline") << " before them";
}

}  // namespace
