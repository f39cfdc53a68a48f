#pragma once
// Opens a device as another program of the same user would: from a thread
// that has given up the administrator's right to pass a device's exclusive
// claim (tests often run as root, which passes it).

#include <string>

namespace testsupport {

// 0 when the device opened (it is closed again at once), else the errno of
// the failed open.
int openAsAnotherProgram(const std::string& path);

}  // namespace testsupport
