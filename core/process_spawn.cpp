#include "core/process_spawn.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

extern char** environ;

namespace process {

namespace {

// Owns the attribute and file-action records for one spawn.
class SpawnRecords {
 public:
  SpawnRecords() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnRecords() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnRecords(const SpawnRecords&) = delete;
  SpawnRecords& operator=(const SpawnRecords&) = delete;

  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
};

// This process's environment with `set` in place of the variables of the
// same names; null-terminated. The entries point into `environ` and `set`.
std::vector<char*> childEnvironment(const std::vector<std::string>& set) {
  std::vector<char*> out;
  const auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view name = nameOf(*e);
    const bool replaced =
        std::any_of(set.begin(), set.end(), [&](const std::string& s) { return nameOf(s) == name; });
    if (!replaced) out.push_back(*e);
  }
  for (const auto& entry : set) out.push_back(const_cast<char*>(entry.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Spawned spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  Spawned result;
  if (argv.empty()) {
    result.error = EINVAL;
    return result;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  SpawnRecords records;
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&records.attributes, &none);
  posix_spawnattr_setsigdefault(&records.attributes, &all);
  posix_spawnattr_setflags(&records.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (options.standardOutput >= 0)
    posix_spawn_file_actions_adddup2(&records.actions, options.standardOutput, STDOUT_FILENO);
  // A descriptor opened by another thread a moment ago may still lack its
  // close-on-exec flag: close them all in the child.
  posix_spawn_file_actions_addclosefrom_np(&records.actions, STDERR_FILENO + 1);

  const std::vector<char*> environment = childEnvironment(options.environment);
  pid_t pid = -1;
  result.error =
      options.searchPath
          ? posix_spawnp(&pid, args[0], &records.actions, &records.attributes, args.data(), environment.data())
          : posix_spawn(&pid, args[0], &records.actions, &records.attributes, args.data(), environment.data());
  if (result.error == 0) result.pid = pid;
  return result;
}

int waitForChild(pid_t pid) {
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return -1;
  }
}

}  // namespace process
