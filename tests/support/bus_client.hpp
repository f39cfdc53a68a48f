#pragma once
// A client of the message bus for tests: one request, one reply.

#include <chrono>
#include <optional>
#include <string>

namespace testsupport {

// Sends `text` on a fresh REQ socket and waits up to `timeout` for the
// reply; nothing when none came.
std::optional<std::string> busRequest(const std::string& endpoint, const std::string& text,
                                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Waits until the endpoint registry reports `endpoint` open (or closed).
bool waitForEndpointState(const std::string& endpoint, bool open, std::chrono::milliseconds timeout);

// A unique name per call, for link ids and endpoints.
std::string uniqueName(const std::string& base);

}  // namespace testsupport
