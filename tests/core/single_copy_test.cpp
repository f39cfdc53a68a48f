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

// Whether the file now at `path` is locked against another process of this
// user (F_GETLK does not see the asking process's own locks: a child asks).
bool lockedAgainstThisUser(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const pid_t child = fork();
  if (child == 0) _exit(fcntl(fd, F_SETLK, &lock) == 0 ? 0 : 1);
  int status = 0;
  const bool asked = child > 0 && waitpid(child, &status, 0) == child;
  close(fd);
  return asked && WIFEXITED(status) && WEXITSTATUS(status) == 1;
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
  testsupport::OtherUserHold lockAndClaim({PortClaim::name(port), true, file, "", 0});
  ASSERT_TRUE(lockAndClaim.ready()) << lockAndClaim.why();
  const auto boundPort = static_cast<std::uint16_t>(port + 1);
  testsupport::OtherUserHold boundOnly({PortClaim::name(boundPort), false, "", "", 0});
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
  EXPECT_TRUE(lockedAgainstThisUser(file)) << "a second copy would take the lock";
  lock.reset();
  std::filesystem::remove_all(pattern);
}

// A lock file an older copy left readable to all, which another user opened
// meanwhile and keeps open. Once this copy has stopped, that user locks it
// through its descriptor, with a lock of the open file description, which
// names no process: the next start goes on all the same, whether this copy
// found the file as the older one left it or narrowed in place (as copies
// did before they replaced such a file).
TEST(SingleCopy, ALockFileAnotherUserOpenedDoesNotKeepTheProgramFromStarting) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user takes root";
  for (const bool narrowedInPlace : {false, true}) {
    const std::string name = narrowedInPlace ? "narrowed in place" : "as the older copy left it";
    char pattern[] = "/tmp/belvantor-single-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    ASSERT_EQ(chmod(pattern, 0755), 0);
    const std::string file = std::string(pattern) + "/belvantor_sdk.lock";
    const int old = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(old, 0);
    ASSERT_EQ(fchmod(old, 0644), 0);
    close(old);
    testsupport::OtherUserHold opener({"", true, "", file, 0});
    ASSERT_TRUE(opener.ready()) << name << ": " << opener.why();

    if (narrowedInPlace) {
      ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    } else {
      RunTreeLock running(file);  // a start, then the stop
    }
    ASSERT_TRUE(opener.lockOpenedFile()) << name << ": " << opener.why();
    if (!narrowedInPlace) {
      EXPECT_FALSE(lockedAgainstThisUser(file)) << "the other user holds the file in place, not one replaced";
    }

    testsupport::LogCapture log;
    std::optional<RunTreeLock> lock;
    EXPECT_EQ(refusal([&] { lock.emplace(file); }), "") << name;
    EXPECT_TRUE(lock.has_value()) << name;
    EXPECT_TRUE(lockedAgainstThisUser(file)) << name << ": a second copy would take the lock";
    struct stat now {};
    ASSERT_EQ(stat(file.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 0777, 0600u) << name;
    lock.reset();
    std::filesystem::remove_all(pattern);
  }
}

}  // namespace
