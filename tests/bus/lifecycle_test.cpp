// The lifecycle every component runs on: endpoints recorded and announced,
// named threads, the one stop signal and its sleep, and the stop in one order.
#include "bus/lifecycle.hpp"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <dirent.h>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bus/message_queue_controller.hpp"
#include "tests/support/bus_client.hpp"
#include "tests/support/eventually.hpp"

namespace {

using namespace std::chrono_literals;

// Every socket in these tests comes from the controller's one shared context. inproc names are
// seen only by sockets of the same context, so sharing it lets the names bound here reach each
// other.
zmq::context_t& context() { return *MessageQueueController::getInstance().getSocketContext(); }

// Lists the names of this process's live threads. Each entry under /proc/self/task is one thread,
// and its comm file holds the name the kernel keeps, cut to 15 characters. The "." and ".."
// entries are skipped. If the folder cannot be opened the set is empty, so a later name check
// fails instead of crashing.
std::set<std::string> threadNames() {
  std::set<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  closedir(dir);
  return names;
}

// Lines in the order the steps happened.
struct Journal {
  // Called from both the test thread and the lifecycle's thread, so each push is made under the
  // lock.
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  }
  // Returns a copy made under the lock, so the caller can compare it while other threads still
  // add.
  std::vector<std::string> read() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// In recording order come the first close callback, rep, pull, push and the last close callback.
// stop raises the signal, then withdraws the announced name while the thread still runs, then
// joins the thread, then closes in reverse. So the last callback sees every socket still open, and
// the first sees rep already closed.
TEST(Lifecycle, StopRaisesWithdrawsJoinsThenClosesInReverse) {
  const std::string name = "inproc://" + testsupport::uniqueName("lifecycle-order");
  const std::string privateName = name + "/private";
  Journal journal;
  std::atomic<bool> threadEnded{false};
  zmq::socket_t rep(context(), zmq::socket_type::rep);
  zmq::socket_t pull(context(), zmq::socket_type::pull);
  zmq::socket_t push(context(), zmq::socket_type::push);
  {
    bus::Lifecycle lifecycle;
    // Recorded before any socket, so it must run after rep has been closed.
    lifecycle.atClose([&] { journal.add(rep.handle() == nullptr ? "first recorded, closed last" : "too early"); });
    lifecycle.bind(rep, name);
    // Bound for the push socket below, but never announced to the registry.
    lifecycle.bindPrivate(pull, privateName);
    push.connect(privateName);
    // The push socket is only connected, not bound; adopting it has the lifecycle close it with
    // the others.
    lifecycle.adopt(push);
    lifecycle.atClose([&] {
      journal.add(threadEnded && rep.handle() != nullptr && push.handle() != nullptr
                      ? "last recorded, closed first, after the join"
                      : "out of order");
    });
    // The registry applies announcements on its own thread, so the state is polled rather than
    // read once.
    lifecycle.announce();
    ASSERT_TRUE(testsupport::waitForEndpointState(name, true, 5s));
    EXPECT_FALSE(MessageQueueController::getInstance().getSocketStatus(privateName)) << "never announced";

    // The thread blocks until the stop is raised, then records each step it sees.
    ASSERT_TRUE(lifecycle.start("order-test", [&] {
      lifecycle.waitForStop();
      journal.add("raised");
      // The withdrawal comes before the join that waits for this thread.
      journal.add(testsupport::eventually([&] { return lifecycle.withdrawn(); }) ? "withdrawn before the join"
                                                                                 : "joined before withdrawal");
      threadEnded = true;
    }));
    // Runs the whole sequence on the test thread and returns only after the join and the closes.
    lifecycle.stop();
    const std::vector<std::string> expected = {"raised", "withdrawn before the join",
                                               "last recorded, closed first, after the join",
                                               "first recorded, closed last"};
    EXPECT_EQ(journal.read(), expected);
    // All three sockets, the adopted push included, are closed by the stop.
    EXPECT_EQ(rep.handle(), nullptr);
    EXPECT_EQ(pull.handle(), nullptr);
    EXPECT_EQ(push.handle(), nullptr);
    EXPECT_TRUE(testsupport::waitForEndpointState(name, false, 5s));
  }
  // Unbound at once: a successor takes both names right away.
  zmq::socket_t successor(context(), zmq::socket_type::rep);
  // Binding an inproc name that another socket still holds throws, so these binds show both names
  // were released, the private one too.
  EXPECT_NO_THROW(successor.bind(name));
  zmq::socket_t privateSuccessor(context(), zmq::socket_type::pull);
  EXPECT_NO_THROW(privateSuccessor.bind(privateName));
  // Releases the names again so no later test finds them bound.
  bus::unbindAndClose(successor, name);
  bus::unbindAndClose(privateSuccessor, privateName);
  // The destructor ran stop once more at the end of the block; still four lines means no close
  // callback ran twice.
  EXPECT_EQ(journal.read().size(), 4u) << "the destructor's stop closes nothing twice";
}

// A second withdrawal would close the name a successor has announced since.
TEST(Lifecycle, WithdrawsOnceHoweverOftenItIsStopped) {
  // One way of stopping a lifecycle whose name has been announced.
  struct Case {
    const char* name;
    int stops;            // explicit stop() calls before the destructor
    bool fromOwnThread;   // the first stop comes from one of its threads
    // raiseAndWithdraw is called first, so the later stop and the destructor find the name already
    // withdrawn.
    bool raiseAndWithdrawFirst;
  };
  const Case cases[] = {
      {"stop twice, then the destructor", 2, false, false},
      {"the destructor alone", 0, false, false},
      {"stop from its own thread, then the destructor", 1, true, false},
      {"raise and withdraw, then stop and the destructor", 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh name for each case keeps one case's announcements from showing in the next.
    const std::string name = "inproc://" + testsupport::uniqueName("lifecycle-once");
    // A second name, announced and closed after everything else, to tell when the registry has
    // caught up.
    const std::string marker = name + "/marker";
    {
      zmq::socket_t rep(context(), zmq::socket_type::rep);
      bus::Lifecycle lifecycle;
      lifecycle.bind(rep, name);
      lifecycle.announce();
      ASSERT_TRUE(testsupport::waitForEndpointState(name, true, 5s));
      if (c.raiseAndWithdrawFirst) {
        // raiseAndWithdraw withdraws the name but closes nothing; the sockets stay open for the
        // stop that joins.
        lifecycle.raiseAndWithdraw();
        EXPECT_EQ(rep.handle() != nullptr, true) << "nothing closed before the join";
        ASSERT_TRUE(testsupport::waitForEndpointState(name, false, 5s));
        // Announces the name again as a successor would; from here on, every stop must leave it
        // open.
        bus::announceOpen({{name, bus::EndpointKind::request}});
        ASSERT_TRUE(testsupport::waitForEndpointState(name, true, 5s));
      }
      if (c.fromOwnThread) {
        // The thread's own stop withdraws the name, and the test waits for that before any further
        // stop.
        lifecycle.start("stopper", [&] { lifecycle.stop(); });
        ASSERT_TRUE(testsupport::waitForEndpointState(name, false, 5s));
      }
      // Repeated explicit stops, of which only the first may withdraw.
      for (int i = 0; i < c.stops; ++i) lifecycle.stop();
      // Cases whose name an explicit stop withdrew get their successor here; the
      // raise-and-withdraw case already has one.
      if ((c.stops > 0 || c.fromOwnThread) && !c.raiseAndWithdrawFirst) {
        ASSERT_TRUE(testsupport::waitForEndpointState(name, false, 5s));
        // A successor announces the name; no later stop may withdraw it.
        bus::announceOpen({{name, bus::EndpointKind::request}});
        ASSERT_TRUE(testsupport::waitForEndpointState(name, true, 5s));
      }
      // One more stop on top of the explicit ones, before the destructor's.
      lifecycle.stop();
    }  // and the destructor's
    // With neither explicit stops nor its own thread's, the destructor's stop was the first
    // withdrawal, so the successor announces only after it.
    if (c.stops == 0 && !c.fromOwnThread) {
      ASSERT_TRUE(testsupport::waitForEndpointState(name, false, 5s));
      bus::announceOpen({{name, bus::EndpointKind::request}});
      ASSERT_TRUE(testsupport::waitForEndpointState(name, true, 5s));
    }
    // Everything pushed before the marker has been applied once it shows.
    bus::announceOpen({{marker, bus::EndpointKind::request}});
    ASSERT_TRUE(testsupport::waitForEndpointState(marker, true, 5s));
    // The marker is closed again so it leaves nothing behind in the registry.
    bus::announceClosed({{marker, bus::EndpointKind::request}});
    ASSERT_TRUE(testsupport::waitForEndpointState(marker, false, 5s));
    // The name still open means no stop after the first sent another withdrawal.
    EXPECT_TRUE(MessageQueueController::getInstance().getSocketStatus(name)) << "withdrawn a second time";
    bus::announceClosed({{name, bus::EndpointKind::request}});
  }
}

// sleepFor returns true when it slept its full length and false when the stop ended it. A raise
// wakes every sleeper and every waitForStop at once, and later sleeps return false without
// waiting.
TEST(Lifecycle, SleepEndsAtOnceWhenTheStopIsRaised) {
  bus::Lifecycle lifecycle;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(lifecycle.sleepFor(20ms)) << "a sleep without a stop lasts its length";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);

  auto sleeper = std::async(std::launch::async, [&] { return lifecycle.sleepFor(std::chrono::hours(1)); });
  auto waiter = std::async(std::launch::async, [&] { lifecycle.waitForStop(); });
  // Still pending after 50 ms shows the hour-long sleep is really blocked before the raise.
  EXPECT_EQ(sleeper.wait_for(50ms), std::future_status::timeout);
  lifecycle.raise();
  ASSERT_EQ(sleeper.wait_for(5s), std::future_status::ready) << "the raise ends a long sleep";
  EXPECT_FALSE(sleeper.get());
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(lifecycle.sleepFor(std::chrono::hours(1))) << "a sleep after the raise returns at once";
  EXPECT_TRUE(lifecycle.stopping());
}

// A descriptor passed to sleepFor ends the sleep once it becomes readable. The result stays true
// and the stop is not raised, so a thread can be woken for work without being told to end.
TEST(Lifecycle, SleepEndsEarlyOnItsWakeDescriptorWithoutStopping) {
  bus::Lifecycle lifecycle;
  bus::Wakeup wake;
  auto sleeper = std::async(std::launch::async, [&] { return lifecycle.sleepFor(std::chrono::hours(1), wake.fd()); });
  EXPECT_EQ(sleeper.wait_for(50ms), std::future_status::timeout);
  wake.notify();
  ASSERT_EQ(sleeper.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(sleeper.get()) << "woken, not stopped";
  EXPECT_FALSE(lifecycle.stopping());
}

// Two threads wait for the stop under their names: one name fits, the other is longer than the
// kernel keeps.
TEST(Lifecycle, ThreadsCarryTheirNames) {
  bus::Lifecycle lifecycle;
  std::atomic<int> running{0};
  for (const char* name : {"lc-first", "lifecycle-test-long-name"}) {
    lifecycle.start(name, [&] {
      ++running;
      lifecycle.waitForStop();
    });
  }
  // Both threads are running by now, so both show in the task list.
  ASSERT_TRUE(testsupport::eventually([&] { return running == 2; }));
  const auto names = threadNames();
  EXPECT_EQ(names.count("lc-first"), 1u);
  // "lifecycle-test-long-name" has 24 characters, and its first 15 are "lifecycle-test-".
  EXPECT_EQ(names.count("lifecycle-test-"), 1u) << "cut to the kernel's 15 characters";
  lifecycle.stop();
  // The stop joins the thread, so its task entry is gone.
  EXPECT_EQ(threadNames().count("lc-first"), 0u) << "joined";
}

// A stop called from one of the lifecycle's own threads joins every other thread and runs the
// closes. It cannot join the thread it runs on, which the destructor joins instead.
TEST(Lifecycle, AStopFromItsOwnThreadJoinsTheOthersAndTheDestructorJoinsIt) {
  zmq::socket_t rep(context(), zmq::socket_type::rep);
  const std::string name = "inproc://" + testsupport::uniqueName("lifecycle-own");
  std::atomic<bool> workerEnded{false};
  std::atomic<bool> closedAfterWorker{false};
  std::promise<void> supervisorStopped;
  std::promise<void> release;
  auto released = release.get_future().share();
  {
    bus::Lifecycle lifecycle;
    lifecycle.bind(rep, name);
    lifecycle.atClose([&] { closedAfterWorker = workerEnded.load(); });
    lifecycle.start("worker", [&] {
      lifecycle.waitForStop();
      std::this_thread::sleep_for(20ms);  // still running when the supervisor stops
      workerEnded = true;
    });
    lifecycle.start("supervisor", [&] {
      lifecycle.stop();
      supervisorStopped.set_value();
      released.wait();  // the supervisor goes on after its stop
    });
    // Waits on the supervisor's own signal, because the supervisor does not end until it is
    // released.
    ASSERT_EQ(supervisorStopped.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(workerEnded) << "the supervisor's stop joined the worker";
    EXPECT_TRUE(closedAfterWorker);
    EXPECT_EQ(rep.handle(), nullptr) << "closed by the stop that found every other thread ended";
    // Released before the block ends: the destructor joins the supervisor, which would otherwise
    // wait on this future forever.
    release.set_value();
  }  // joins the supervisor
  SUCCEED();
}

// A second start under the same name joins the first run before its thread begins. Once stop has
// been called, start returns false and runs nothing.
TEST(Lifecycle, ARestartJoinsThePreviousRunAndNothingStartsOnceStopping) {
  bus::Lifecycle lifecycle;
  std::atomic<int> runs{0};
  std::atomic<bool> firstEnded{false};
  lifecycle.start("run", [&] {
    ++runs;
    // Keeps the first run going long enough that the second start really has to wait for it.
    std::this_thread::sleep_for(20ms);
    firstEnded = true;
  });
  lifecycle.start("run", [&] {
    EXPECT_TRUE(firstEnded) << "the previous run was joined first";
    ++runs;
  });
  lifecycle.stop();
  EXPECT_EQ(runs, 2);
  // false, with the count still 2: the late function never ran.
  EXPECT_FALSE(lifecycle.start("late", [&] { ++runs; }));
  EXPECT_EQ(runs, 2);
}

}  // namespace
