#pragma once
// A listening TCP socket of a test double on 127.0.0.1, on a free port.

#include <string>

namespace testsupport {

// The listener (non-blocking, close-on-exec); its port goes to `port`.
// Throws std::runtime_error naming `who` when none can be made.
int listenOnLoopback(int& port, const std::string& who);

}  // namespace testsupport
