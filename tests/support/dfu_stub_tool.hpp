#pragma once
// A stand-in for the DFU tool, in a folder of its own: it records its
// arguments and runs, and exits as the test says.

#include <string>

namespace testsupport {

class DfuStubTool {
 public:
  DfuStubTool();
  ~DfuStubTool();
  DfuStubTool(const DfuStubTool&) = delete;
  DfuStubTool& operator=(const DfuStubTool&) = delete;

  std::string path() const { return m_dir + "/dfu_util"; }
  // Its arguments of the last run, the tool's path first, one per line.
  std::string args() const;
  // How often it has run.
  int runs() const;
  // Runs from now on exit with `code`.
  void exitWith(int code) const;
  // Runs from now on end themselves by SIGTERM.
  void endBySignal() const;
  // Runs from now on wait for release() and exit with its code.
  void holdUntilReleased() const;
  // Bounded: the waiting run opens its FIFO once it has started.
  bool release(int code) const;

 private:
  std::string file(const char* name) const { return m_dir + "/" + name; }
  std::string m_dir;
};

}  // namespace testsupport
