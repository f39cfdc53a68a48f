// The headless tray backend: no menu, and a loop that sleeps in the kernel
// until the process is asked to end, whatever the deadline.
#include "desktop/tray_headless.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "tests/support/eventually.hpp"

namespace {

using namespace std::chrono_literals;

// Whether thread `tid` of this process is blocked in poll().
bool blockedInPoll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  in >> number;
  return number == SYS_poll || number == SYS_ppoll;
}

struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    close(fds[0]);
    close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

class HeadlessFixture : public ::testing::Test {
 protected:
  void startLoop() {
    tray t{"../res/tray_iconTemplate.png", {{"Quit", false, false, {}, 0, {}}}, "", ""};
    kit.tray_update(t);
    thread = std::thread([this] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      // A deadline long past: a backend without a desktop waits anyway.
      result = kit.tray_loop(TrayKit::Clock::now() - 1s);
    });
    ASSERT_TRUE(testsupport::eventually([&] { return tid.load() != 0 && blockedInPoll(tid); }));
    EXPECT_EQ(result.load(), 1) << "returned before the end";
  }
  void TearDown() override {
    kit.tray_exit();
    if (thread.joinable()) thread.join();
  }

  Pipe end;
  HeadlessTray kit{end.fds[0]};
  std::atomic<pid_t> tid{0};
  std::atomic<int> result{1};
  std::thread thread;
};

TEST_F(HeadlessFixture, BlocksUntilTheEndDescriptorIsReadableAndLeavesItUnread) {
  startLoop();
  ASSERT_EQ(write(end.fds[1], "x", 1), 1);
  thread.join();
  EXPECT_EQ(result.load(), -1);
  char c = 0;
  EXPECT_EQ(read(end.fds[0], &c, 1), 1) << "the signal stays for its owner to read";
}

TEST_F(HeadlessFixture, TrayExitEndsTheLoop) {
  startLoop();
  kit.tray_exit();
  thread.join();
  EXPECT_EQ(result.load(), -1);
}

}  // namespace
