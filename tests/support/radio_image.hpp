#pragma once
// Generated radio firmware images for tests: the size and first byte of a
// real one, and plenty of C0 and DB bytes so the SLIP escaping is exercised.
// Never flash one to real hardware.

#include <cstdint>
#include <memory>
#include <vector>

namespace testsupport {

inline constexpr size_t kRadioImageSize = 819120;

std::shared_ptr<const std::vector<uint8_t>> generatedRadioImage(uint32_t seed = 1);

}  // namespace testsupport
