#!/usr/bin/env bash
# Builds both presets and runs every test: the host tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the Windows host
# test of the real DLL under wine.  Exits nonzero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
jobs=$(nproc)
cmake --preset host
cmake --build --preset host -j "$jobs"
ctest --preset host -j "$jobs"
cmake --preset windows
cmake --build --preset windows -j "$jobs"
bash tests/windows/run_wine_tests.sh
