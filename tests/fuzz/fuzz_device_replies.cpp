// Arbitrary device replies into the status and limits parsers.
#include <cstdint>
#include <cstdlib>

#include "protocol/device_status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const int32_t len = static_cast<int32_t>(size);
  LibBelvantorApiStatus status;
  const int32_t rc = libBelvantorApi_statusParse(data, len, &status);
  // The parse must succeed exactly when at least kDeviceStatusSize bytes arrived; any other
  // outcome aborts.
  if ((rc == 0) != (len >= kDeviceStatusSize)) std::abort();

  BelvantorMocoNumericLimits limits;
  // A limits parse that succeeds on fewer than six bytes aborts.
  if (libBelvantorMoco_numericLimitParse(data, len, &limits) == 0 && len < 6) std::abort();
  return 0;
}
