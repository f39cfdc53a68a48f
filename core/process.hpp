#pragma once
// Process-level helpers for start-up and the one way out.

#include <chrono>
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

// Readies the process for load from outside: raises the open-files limit,
// caps the heap arenas and folds repeated log lines (core/log_folding.hpp).
// Called in main before any thread starts.
void prepareForOutsideLoad();

// Threads come and go with accessories, probes and links, and the C library
// gives threads heaps of their own ("arenas", up to eight per core), each
// keeping what its threads freed (up to a few megabytes at its end, more
// where it is fragmented) after they have gone. Capped, the threads share
// kHeapArenas heaps that reuse what the last threads freed, so memory does
// not climb with churn. Before any thread starts.
constexpr int kHeapArenas = 2;
void capHeapArenas();

// Gives the memory that the heaps hold free back to the system (what a
// burst of threads used and freed), wherever it lies in them; without this
// only the free memory at a heap's end goes back. Called once something
// large has gone (an accessory's handler), not at every free. It walks the
// heaps, and memory given back costs a page fault when it is used again, so
// while things come and go it runs at most once every kFreedMemoryInterval;
// `lastGone` (nothing of the kind is left) runs it at once. Any thread.
constexpr std::chrono::seconds kFreedMemoryInterval{5};
void returnFreedMemory(bool lastGone);

// The folder holding the executable's folder: it plays the application
// bundle, and the executable's own folder is the working directory from
// which every relative path ("../cfg/", "../www/", ...) resolves.
std::string executableFolder();

// Flushes the log and standard output and leaves at once. Components run
// detached threads that use each other, so destructors must not run.
[[noreturn]] void flushAndExit(int status);

}  // namespace process
