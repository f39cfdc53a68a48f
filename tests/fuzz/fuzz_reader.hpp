#pragma once
// Takes fixed-size values off the front of a fuzz input; past its end every
// value reads as zero.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fuzz {

struct Reader {
  const uint8_t* p;
  size_t n;
  template <typename T>
  T take() {
    T v{};
    if (n >= sizeof v) {
      std::memcpy(&v, p, sizeof v);
      p += sizeof v;
      n -= sizeof v;
    }
    return v;
  }
};

}  // namespace fuzz
