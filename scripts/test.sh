#!/usr/bin/env bash
# Installs what is missing, builds everything under AddressSanitizer and
# UBSan, and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-test}"
"$root/scripts/install-deps.sh" --tests
# Ninja starts a target's sources while the libraries it links are still
# being built (make waits for them), so the long compilations of the
# sanitized tests overlap. A build folder keeps the generator it was made with.
generator=()
[[ -f "$build/CMakeCache.txt" ]] || generator=(-G Ninja)
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBELVANTOR_SANITIZE=ON
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" -j"$(nproc)" --output-on-failure
if [[ -x "$root/scripts/run-fuzzers.sh" ]]; then
  "$root/scripts/run-fuzzers.sh" 5
fi
