#!/usr/bin/env bash
# Cross-builds the Windows x86-64 exe and runs its unit tests natively under
# wine (the windows preset), after building the Windows libraries once
# (scripts/windows-deps.sh keeps them in a cache outside the clone).
# Afterwards `LORWICK_WINDOWS_EXE=build/windows/src/main/lorwick-mcp.exe
# scripts/test.sh` also runs the child-process tests against the exe.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${LORWICK_SKIP_SETUP:-}" != "1" ]; then bash scripts/setup.sh; fi
# The build reads the libraries from the folder of this recipe, not through
# the cache's "current" link, which a checkout of another recipe on the same
# machine may point elsewhere.
deps="$(bash scripts/windows-deps.sh | tail -n 1)"
cmake --preset windows -DLORWICK_WINDOWS_DEPS="$deps" >/dev/null
cmake --build --preset windows
exe=build/windows/src/main/lorwick-mcp.exe
# Nothing but Windows' own DLLs may be needed at run time.
bash scripts/check-imports.sh "$exe"
ctest --preset windows
