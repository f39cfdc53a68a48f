#pragma once
// Runs the staged program in a run tree of its own and reads what it prints.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

// A temporary run tree: bin/ with a copy of the executable, cfg/ and the
// other sibling folders. Removed on destruction.
class RunTree {
 public:
  explicit RunTree(const std::string& executable);
  ~RunTree();
  RunTree(const RunTree&) = delete;
  RunTree& operator=(const RunTree&) = delete;

  const std::string& root() const { return m_root; }
  std::string binary() const { return m_root + "/bin/" + m_name; }
  void writeConfig(const std::string& text) const;

 private:
  std::string m_root;
  std::string m_name;
};

// A child process started with an argument list, its standard output and
// error read through one pipe.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads until `text` appears in the output, the child closes its output
  // or the time-out passes. Returns whether the text appeared.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for the child to end; returns its wait status, or -1 on time-out.
  int waitForExit(std::chrono::milliseconds timeout);
  void signal(int sig) const;
  const std::string& output() const { return m_output; }
  pid_t pid() const { return m_pid; }

 private:
  bool readSome(std::chrono::milliseconds timeout);

  pid_t m_pid = -1;
  int m_fd = -1;
  bool m_exited = false;
  std::string m_output;
};

// A TCP port on 127.0.0.1 that was free a moment ago, with no UDP socket on
// it either (tests listen there for datagrams too), and that this
// process was not given before (the system hands out the same free port
// twice now and then, and a test that takes several must not get one twice).
int freeLoopbackPort();

}  // namespace testsupport
