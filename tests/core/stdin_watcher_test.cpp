/*
 * Checks StdinWatcher on the read end of a pipe or on the slave side of a pseudo-terminal. Each
 * test builds the watcher on that descriptor and starts Waiter objects. Each Waiter calls
 * waitForKey on its own thread with its own StopSignal. The test then types a character, closes
 * the input or raises a stop. A typed character is latched, so waiters started before it and after
 * it return true. End of input or a raised stop returns false and leaves the other waiters
 * untouched. The last test checks that a terminal this process does not control keeps its settings
 * and its pending input.
 */
#include "core/stdin_watcher.hpp"

#include "tests/support/log_capture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

class Pipe {
 public:
  // Aborts the whole test program when no pipe can be made, since no test here can run without
  // one.
  Pipe() {
    if (pipe(m_fds) != 0) std::abort();
  }
  // The write end is closed only once: closeWrite marks it -1, so after an earlier call in a test
  // the destructor closes only the read end.
  ~Pipe() {
    closeWrite();
    close(m_fds[0]);
  }
  int readEnd() const { return m_fds[0]; }
  // Writes only the first character of text, one byte, which is all the tests ever type.
  void put(const char* text) { [[maybe_unused]] auto n = write(m_fds[1], text, 1); }
  void closeWrite() {
    if (m_fds[1] >= 0) close(m_fds[1]);
    m_fds[1] = -1;
  }

 private:
  int m_fds[2] = {-1, -1};
};

// Waits in the background; `stop` ends the wait once raised.
struct Waiter {
  explicit Waiter(StdinWatcher& watcher) : watcher(watcher) {
    // The task captures this, so a Waiter must stay where it was built. A future from std::async
    // blocks in its destructor until waitForKey returns, so each Waiter needs a key or a call to
    // end() before it goes out of scope.
    result = std::async(std::launch::async, [this] { return this->watcher.waitForKey(stop); });
  }
  // Raises this waiter's own stop and returns what waitForKey gave: false when the stop ended the
  // wait, true when a key came first.
  bool end() {
    stop.raise();
    return result.get();
  }
  StdinWatcher& watcher;
  bus::StopSignal stop;
  std::future<bool> result;
};

TEST(StdinWatcher, ACharacterReleasesEveryWaiterNowAndLater) {
  testsupport::LogCapture log;
  Pipe input;
  StdinWatcher watcher(input.readEnd());
  Waiter first(watcher);
  Waiter second(watcher);
  EXPECT_EQ(first.result.wait_for(50ms), std::future_status::timeout) << "nothing typed yet";
  input.put("q");
  ASSERT_EQ(first.result.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(second.result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(first.result.get());
  EXPECT_TRUE(second.result.get());
  bus::StopSignal stop;
  // A fresh waitForKey after the key returns true at once, yet the log still holds a single line
  // for all three calls.
  EXPECT_TRUE(watcher.waitForKey(stop)) << "a listener started later stops as well";
  const std::vector<std::string> said = {
      "A key was typed on standard input: the HTTP, WebSocket and camera accessory listeners stop; the program runs "
      "on (Ctrl-C or SIGTERM end it)."};
  EXPECT_EQ(log.texts(), said) << "one line for every listener it stops";
}

TEST(StdinWatcher, EndOfInputIsNotAKey) {
  Pipe input;
  StdinWatcher watcher(input.readEnd());
  Waiter waiter(watcher);
  input.closeWrite();
  // Closing the write end gives the watcher end of input; no result within 300ms shows that end of
  // input does not count as a key.
  EXPECT_EQ(waiter.result.wait_for(300ms), std::future_status::timeout);
  EXPECT_FALSE(waiter.end());
  EXPECT_FALSE(watcher.keyPressed());
}

TEST(StdinWatcher, StoppingAWaiterLeavesTheOthersWaiting) {
  Pipe input;
  StdinWatcher watcher(input.readEnd());
  Waiter stopped(watcher);
  Waiter other(watcher);
  EXPECT_FALSE(stopped.end());
  EXPECT_EQ(other.result.wait_for(50ms), std::future_status::timeout);
  input.put("x");
  EXPECT_TRUE(other.result.get());
}

TEST(StdinWatcher, ATerminalOfAnotherSessionIsNeitherChangedNorRead) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // O_NOCTTY keeps the slave from becoming this process's controlling terminal, so the watcher
  // faces a terminal that is not its foreground one.
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  {
    StdinWatcher watcher(slave);
    Waiter waiter(watcher);
    ASSERT_EQ(write(master, "k", 1), 1);
    EXPECT_EQ(waiter.result.wait_for(1500ms), std::future_status::timeout)
        << "not our foreground terminal: its input is not ours to take";
    EXPECT_FALSE(waiter.end());
  }
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  // The key is still there for its owner (canonical mode: needs the line end).
  ASSERT_EQ(write(master, "\n", 1), 1);
  char line[4] = {};
  // Reading back two bytes, 'k' and the newline, shows that the watcher neither consumed the key
  // nor took the terminal out of canonical mode.
  EXPECT_EQ(read(slave, line, sizeof line), 2);
  EXPECT_EQ(line[0], 'k');
  close(slave);
  close(master);
}

}  // namespace
