#pragma once
// Moves the calling test process into a network namespace of its own with
// only a loopback interface, up. Everything the test starts from then on
// (the staged program, its web-app server, a browser) shares it, so no
// listener, multicast group or browser request reaches a real network.

#include <string>

namespace testsupport {

// Call first thing, before the test starts any thread. Returns false, with
// the reason in `why`, when this machine cannot make a namespace.
bool enterPrivateNetwork(std::string& why);

}  // namespace testsupport
