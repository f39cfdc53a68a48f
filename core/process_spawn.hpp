#pragma once
// The one way this program starts a child: an argument list (never a shell),
// posix_spawn, no descriptor of ours beyond standard input, output and error
// (everything from 3 up is closed in the child, whatever its close-on-exec
// flag), an empty signal mask and every signal at its default action (this
// process ignores SIGPIPE and its threads block SIGINT and SIGTERM).

#include <string>
#include <sys/types.h>
#include <vector>

namespace process {

struct SpawnOptions {
  bool searchPath = false;  // argv[0] is a name looked up in PATH
  int standardOutput = -1;  // -1: shared with this process
  // "NAME=value" entries set in the child's environment, each in place of
  // this process's variable of the same name.
  std::vector<std::string> environment;
};

struct Spawned {
  pid_t pid = -1;  // -1: not started
  int error = 0;   // errno of the failed start
  explicit operator bool() const { return pid > 0; }
};

// Starts argv[0] with `argv` as its arguments and this process's environment
// (with `options.environment` set in it).
Spawned spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Waits for the child, across interruptions. Returns its wait status, or -1
// if it cannot be waited for (errno set).
int waitForChild(pid_t pid);

}  // namespace process
