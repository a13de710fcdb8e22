#!/usr/bin/env bash
# Builds the libraries that the Windows x86-64 exe links statically (libcurl
# with Schannel, HTTP/2 through nghttp2 and gzip through zlib; nghttp2; the
# {fmt} headers) from Debian's own source packages, once, into
# /var/cache/lorwick-windows-deps (or $LORWICK_WINDOWS_DEPS_CACHE). The
# recipe is shared with the static Linux program's: see scripts/deps.sh.
#
# Usage: scripts/windows-deps.sh            (run as root or with sudo)
# Prints the prefix on its last line.
set -euo pipefail
exec bash "$(dirname "${BASH_SOURCE[0]}")/deps.sh" windows
