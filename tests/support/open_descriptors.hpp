#pragma once
// The descriptors this process holds open now, for tests that show that
// something leaves none behind.

#include <dirent.h>

namespace testsupport {

inline int openDescriptors() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* e = readdir(dir)) n += e->d_name[0] == '.' ? 0 : 1;
  closedir(dir);
  return n - 1;  // the listing's own
}

}  // namespace testsupport
