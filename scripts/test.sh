#!/usr/bin/env bash
# Sets up the machine, builds the debug configuration and runs every test.
# Usage: scripts/test.sh [preset]   (debug by default; asan and tsan also work)
# With LORWICK_WINDOWS_EXE naming the exe that scripts/test-windows.sh built,
# the tests that start the program as a child process also run it under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"
if [ "${LORWICK_SKIP_SETUP:-}" != "1" ]; then bash scripts/setup.sh; fi
cmake --preset "$preset" -DLORWICK_WINDOWS_EXE="${LORWICK_WINDOWS_EXE:-}" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
