#!/usr/bin/env bash
# Builds the libraries that the Windows x86-64 exe links statically, from
# Debian's own source packages, with the mingw-w64 cross compiler:
#   - libcurl with Schannel (Windows' own TLS and certificate store), HTTP and
#     HTTPS only, HTTP/2 through nghttp2, gzip through zlib;
#   - nghttp2's library;
#   - the {fmt} headers (used header-only) from libfmt-dev.
# zlib itself comes from libz-mingw-w64-dev.
#
# The result is a prefix (include/, lib/) under $LORWICK_WINDOWS_DEPS_CACHE
# (default /var/cache/lorwick-windows-deps), in a folder named after the
# source versions, the compiler and the build recipe's number; "current"
# points at it. A machine that already has that folder skips the build (the
# curl build takes several minutes on two cores).
#
# Usage: scripts/windows-deps.sh            (run as root or with sudo)
# Prints the prefix on its last line.
set -euo pipefail

cache_root="${LORWICK_WINDOWS_DEPS_CACHE:-/var/cache/lorwick-windows-deps}"
triple=x86_64-w64-mingw32
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
toolchain="$here/cmake/mingw-w64-x86_64.cmake"
jobs="${LORWICK_DEPS_JOBS:-2}"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Debian's source archive, beside the binary one the machine already uses.
src_list=/etc/apt/sources.list.d/lorwick-deb-src.sources
if [ ! -f "$src_list" ]; then
  as_root tee "$src_list" >/dev/null <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  as_root apt-get update -qq
fi

src_version() {
  apt-cache showsrc --only-source "$1" 2>/dev/null | awk '/^Version:/{print $2}' | sort -V | tail -n 1
}
versions=""
for p in curl nghttp2; do
  v="$(src_version "$p")"
  if [ -z "$v" ]; then
    echo "windows-deps: no source package for $p (is the deb-src entry in $src_list read?)" >&2
    exit 1
  fi
  versions+="$p=$v "
done
fmt_version="$(dpkg-query -W -f='${Version}' libfmt-dev)"
versions+="fmt=$fmt_version "
compiler="$($triple-g++-posix -dumpfullversion) $(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev)"
# Bump when the way the libraries are built changes.
recipe=3
key="$(printf '%s\n%s\nrecipe %s\n' "$versions" "$compiler" "$recipe" | sha256sum | cut -c1-16)"
prefix="$cache_root/$key"

if [ -f "$prefix/.complete" ]; then
  as_root ln -sfn "$key" "$cache_root/current"
  echo "windows-deps: cached ($versions)" >&2
  echo "$prefix"
  exit 0
fi

echo "windows-deps: building $versions into $prefix" >&2
as_root mkdir -p "$cache_root"
work="$(mktemp -d)"
# On a failure the end of each step's log is shown before it is removed.
trap 'rc=$?; if [ "$rc" -ne 0 ]; then tail -n 30 "$work"/*.log >&2 || true; fi; rm -rf "$work"' EXIT
stage="$work/prefix"
mkdir -p "$stage/include" "$stage/lib"

cd "$work"
# apt-get source unpacks each package with Debian's patches applied.
apt-get source -qq curl nghttp2 >/dev/null 2>"$work/apt-source.log" || {
  cat "$work/apt-source.log" >&2
  exit 1
}
curl_src="$(find "$work" -maxdepth 1 -type d -name 'curl-*' | head -n 1)"
nghttp2_src="$(find "$work" -maxdepth 1 -type d -name 'nghttp2-*' | head -n 1)"

cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
       -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF)

# nghttp2: the library only. Debian's rapid-reset fix takes its clock from
# clock_gettime when that exists, which needs a helper it only defines
# without GetTickCount64; mingw-w64 has both, so clock_gettime is left out.
cmake -S "$nghttp2_src" -B "$work/nghttp2-build" "${cross[@]}" \
  -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF \
  -DHAVE_CLOCK_GETTIME=0 \
  >"$work/nghttp2.log"
cmake --build "$work/nghttp2-build" -j"$jobs" >>"$work/nghttp2.log"
cmake --install "$work/nghttp2-build" >>"$work/nghttp2.log"
nghttp2_lib="$(find "$stage/lib" -name 'libnghttp2*.a' | head -n 1)"

# curl: HTTP and HTTPS only, Schannel, nghttp2, zlib; no other library.
cmake -S "$curl_src" -B "$work/curl-build" "${cross[@]}" \
  -DCMAKE_C_FLAGS="-DNGHTTP2_STATICLIB" \
  -DBUILD_CURL_EXE=OFF -DHTTP_ONLY=ON -DCURL_ENABLE_SSL=ON -DCURL_USE_SCHANNEL=ON \
  -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=OFF -DCURL_DISABLE_NTLM=ON \
  -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$stage/include" -DNGHTTP2_LIBRARY="$nghttp2_lib" \
  -DCURL_ZLIB=ON -DZLIB_USE_STATIC_LIBS=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
  -DCURL_USE_GSSAPI=OFF -DENABLE_MANUAL=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DENABLE_THREADED_RESOLVER=ON \
  >"$work/curl.log"
cmake --build "$work/curl-build" -j"$jobs" >>"$work/curl.log"
cmake --install "$work/curl-build" >>"$work/curl.log"
# The installed CMake files name nghttp2 by its path in the staging folder.
sed -i "s|$stage/|\${_IMPORT_PREFIX}/|g" "$stage"/lib/cmake/CURL/*.cmake
sed -i "s|$stage|$prefix|g" "$stage"/lib/pkgconfig/*.pc

# {fmt}: the headers of the machine's libfmt-dev, used with FMT_HEADER_ONLY.
cp -r /usr/include/fmt "$stage/include/"

printf '%s\n%s\n' "$versions" "$compiler" >"$stage/VERSIONS"
touch "$stage/.complete"
as_root rm -rf "$prefix"
as_root mkdir -p "$(dirname "$prefix")"
as_root cp -a "$stage" "$prefix"
as_root ln -sfn "$key" "$cache_root/current"
echo "windows-deps: done" >&2
echo "$prefix"
