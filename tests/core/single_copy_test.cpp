#include "core/single_copy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/process_runner.hpp"

namespace {

// The text of the CopyRunning that `claim` throws, or empty.
template <typename Claim>
std::string refusal(Claim claim) {
  try {
    claim();
  } catch (const CopyRunning& e) {
    return e.what();
  }
  return {};
}

TEST(SingleCopy, ARunTreeLockedByAnotherProcessNamesItUntilItEnds) {
  char pattern[] = "/tmp/belvantor-single-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string file = std::string(pattern) + "/belvantor_sdk.lock";

  // Another process holds the lock; it leaves nothing behind when it dies.
  int locked[2];
  int release[2];
  ASSERT_EQ(pipe2(locked, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const char ok = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
    [[maybe_unused]] auto n = write(locked[1], &ok, 1);
    char c;
    n = read(release[0], &c, 1);
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(locked[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  EXPECT_EQ(refusal([&] { RunTreeLock lock(file); }),
            "another copy of the program is running as process " + std::to_string(holder) + " from this run tree");

  kill(holder, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_EQ(refusal([&] { RunTreeLock lock(file); }), "") << "the system gave the lock back";
  for (int fd : {locked[0], locked[1], release[0], release[1]}) close(fd);
  std::filesystem::remove_all(pattern);
}

TEST(SingleCopy, AClaimedPortNamesItsHolderUntilItIsGivenBack) {
  const auto port = static_cast<std::uint16_t>(testsupport::freeLoopbackPort());
  auto claim = std::make_unique<PortClaim>(port);
  const std::string expected = "another copy of the program is running as process " + std::to_string(getpid()) +
                               " on port " + std::to_string(port);
  // Asked many times: each asking connection is taken off the queue.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(refusal([&] { PortClaim again(port); }), expected) << "ask " << i;
  EXPECT_EQ(refusal([&] { PortClaim other(static_cast<std::uint16_t>(port + 1)); }), "") << "another port is free";
  claim.reset();
  EXPECT_EQ(refusal([&] { PortClaim again(port); }), "") << "given back";
}

}  // namespace
