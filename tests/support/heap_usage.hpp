#pragma once
// The bytes the process's heap holds for live allocations now: what a test
// of a memory bound compares before, during and after a flood. Under the
// sanitizers their allocator's count (freed blocks it keeps aside are not
// live), otherwise the C library's.

#include <cstddef>

namespace testsupport {

std::size_t heapBytesInUse();

}  // namespace testsupport
