#!/usr/bin/env bash
# Builds the statically linked Linux program (the static preset) and runs
# every test against it: the whole suite, plus its own tests, which check its
# linkage and run it in a chroot holding nothing else and in a Debian 11 root
# (tests/static; they need root). Its libraries are built once by
# scripts/deps.sh static, and the Debian 11 root is made once by
# scripts/roots.sh bullseye; both keep what they make in caches outside the
# clone.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${LORWICK_SKIP_SETUP:-}" != "1" ]; then bash scripts/setup.sh; fi
# The build reads the libraries from the folder of this recipe, not through
# the cache's "current" link, which a checkout of another recipe on the same
# machine may point elsewhere.
deps="$(bash scripts/deps.sh static | tail -n 1)"
bash scripts/roots.sh bullseye >/dev/null
cmake --preset static -DLORWICK_STATIC_DEPS="$deps" >/dev/null
cmake --build --preset static
ctest --preset static
