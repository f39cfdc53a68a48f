/*
 * Moves the calling process into a new network namespace and brings its loopback interface up,
 * reporting failure through why. Without the privilege for that, it unshares a user namespace
 * together with the network one and maps the current uid and gid to themselves.
 */
#include "tests/support/private_network.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace testsupport {

namespace {

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

bool enterPrivateNetwork(std::string& why) {
  if (unshare(CLONE_NEWNET) != 0) {
    // Without the privilege, a user namespace of our own grants it.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      why = std::string("unshare: ") + std::strerror(errno);
      return false;
    }
    // setgroups must be denied before an unprivileged process may write gid_map; the result of
    // this write is not checked.
    writeFile("/proc/self/setgroups", "deny");
    if (!writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
        !writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
      why = "cannot map the user into the new namespace";
      return false;
    }
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The loopback interface of a new namespace starts down. Its flags are read, IFF_UP is added,
  // and they are written back.
  const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                  (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  if (!up) why = std::string("cannot bring up the loopback interface: ") + std::strerror(errno);
  if (fd >= 0) close(fd);
  return up;
}

}  // namespace testsupport
