#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it from its run tree.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DBELVANTOR_TESTS=OFF
cmake --build "$root/build" -j"$(nproc)"
exec "$root/build/run/bin/belvantor_sdk"
