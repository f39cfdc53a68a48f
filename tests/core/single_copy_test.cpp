#include "core/single_copy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "tests/support/log_capture.hpp"
#include "tests/support/other_user.hpp"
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

// Another user of the machine can bind any abstract name and could open a
// lock file that an older copy left readable to all. Neither is a copy of
// the program: this one starts, and says which claim it went without.
TEST(SingleCopy, ClaimsHeldByAnotherUserDoNotCount) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user takes root";
  char pattern[] = "/tmp/belvantor-single-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  ASSERT_EQ(chmod(pattern, 0755), 0);
  const std::string file = std::string(pattern) + "/belvantor_sdk.lock";
  const int old = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);  // as an older copy left it
  ASSERT_GE(old, 0);
  ASSERT_EQ(fchmod(old, 0644), 0);
  close(old);

  const auto port = static_cast<std::uint16_t>(testsupport::freeLoopbackPort());
  testsupport::OtherUserHold lockAndClaim({PortClaim::name(port), true, file});
  ASSERT_TRUE(lockAndClaim.ready()) << lockAndClaim.why();
  const auto boundPort = static_cast<std::uint16_t>(port + 1);
  testsupport::OtherUserHold boundOnly({PortClaim::name(boundPort), false, ""});
  ASSERT_TRUE(boundOnly.ready()) << boundOnly.why();

  testsupport::LogCapture log;
  EXPECT_EQ(refusal([&] { PortClaim claim(port); }), "") << "a listening claim of another user";
  EXPECT_EQ(refusal([&] { PortClaim claim(boundPort); }), "") << "a bound claim of another user";
  EXPECT_TRUE(log.contains("port " + std::to_string(port) + " is claimed by process " +
                           std::to_string(lockAndClaim.pid()) +
                           " of another user: a second copy on this port is not kept out."));

  std::optional<RunTreeLock> lock;
  EXPECT_EQ(refusal([&] { lock.emplace(file); }), "") << "a read lock of another user";
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(log.contains(file + " was locked by process " + std::to_string(lockAndClaim.pid()) +
                           " of another user: replaced with a file only this user may open."));
  struct stat now {};
  ASSERT_EQ(stat(file.c_str(), &now), 0);
  EXPECT_EQ(now.st_mode & 0777, 0600u) << "only its owner may open the lock file";
  // The file in place is the one this process locked: a copy of the same
  // user finds it locked.
  const int second = open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(second, 0);
  struct flock holder {};
  holder.l_type = F_WRLCK;
  holder.l_whence = SEEK_SET;
  // F_GETLK does not see this process's own locks: ask from a child.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(fcntl(second, F_SETLK, &holder) == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "a second copy would take the lock";
  close(second);
  lock.reset();
  std::filesystem::remove_all(pattern);
}

}  // namespace
