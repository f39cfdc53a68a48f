#pragma once
// Process-level helpers for start-up and the one way out.

#include <string>

namespace process {

// Reopens closed descriptors 0 to 2 on /dev/null (so no socket or port ever
// becomes "standard output") and ignores SIGPIPE (a vanished peer is an
// error return, not the end of the program).
void hardenStandardDescriptors();

// Raises the soft limit of open descriptors to the hard limit, so the
// connection caps, not the limit, decide how many clients are served.
// Returns the soft limit in force afterwards.
long raiseOpenFilesLimit();

// Readies the process for load from outside: raises the open-files limit
// and folds repeated log lines (core/log_folding.hpp).
void prepareForOutsideLoad();

// The folder holding the executable's folder: it plays the application
// bundle, and the executable's own folder is the working directory from
// which every relative path ("../cfg/", "../www/", ...) resolves.
std::string executableFolder();

// Flushes the log and standard output and leaves at once. Components run
// detached threads that use each other, so destructors must not run.
[[noreturn]] void flushAndExit(int status);

}  // namespace process
