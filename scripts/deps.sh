#!/usr/bin/env bash
# Builds the libraries that the self-contained programs link statically, from
# Debian's own source packages (`apt-get source`, with Debian's patches) and
# Debian's own static libraries, one recipe for both targets:
#
#   windows  the Windows x86-64 exe, cross-built with mingw-w64:
#              libcurl with Schannel (Windows' own TLS and certificate store)
#              and its threaded resolver; nghttp2's library, built from source;
#              the {fmt} headers (used header-only) from libfmt-dev.
#              zlib itself comes from libz-mingw-w64-dev.
#              libmicrohttpd, built from source.
#   static   the statically linked Linux x86-64 program:
#              libcurl with OpenSSL and c-ares (a resolver that reads
#              /etc/hosts and /etc/resolv.conf itself, so no NSS module is
#              loaded at run time). OpenSSL (libssl-dev), zlib (zlib1g-dev),
#              nghttp2 (libnghttp2-dev) and c-ares (libc-ares-dev) are the
#              static archives that Debian ships. libmicrohttpd, built from
#              source.
#
# Either libcurl speaks HTTP and HTTPS only, with HTTP/2 through nghttp2,
# gzip through zlib and proxies, and nothing else: no other protocol, no IDN,
# PSL, brotli, zstd, SSH or GSSAPI, and no trust store fixed at build time
# (the program finds it at run time, see src/client/trust_store.h).
#
# libmicrohttpd, the server library of the program's HTTP service, is built
# from its source package for either target without TLS (a proxy in front of
# the service terminates TLS), so it needs no TLS library of its own; on
# Linux it waits on epoll, on Windows on select and poll.
#
# The result is a prefix (include/, lib/) under the target's cache folder, in
# a folder named after the source and library versions, the compiler and the
# recipe's number; "current" points at it. A machine that already has that
# folder skips the build (the curl build takes minutes on two cores).
#   windows: $LORWICK_WINDOWS_DEPS_CACHE, default /var/cache/lorwick-windows-deps
#   static:  $LORWICK_STATIC_DEPS_CACHE,  default /var/cache/lorwick-static-deps
#
# Usage: scripts/deps.sh windows|static      (run as root or with sudo)
# Prints the prefix on its last line.
set -euo pipefail

target="${1:-}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${LORWICK_DEPS_JOBS:-2}"
multiarch=x86_64-linux-gnu
syslib="/usr/lib/$multiarch"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

case "$target" in
  windows)
    log=windows-deps
    cache_root="${LORWICK_WINDOWS_DEPS_CACHE:-/var/cache/lorwick-windows-deps}"
    triple=x86_64-w64-mingw32
    sources=(curl nghttp2 libmicrohttpd)
    ;;
  static)
    log=static-deps
    cache_root="${LORWICK_STATIC_DEPS_CACHE:-/var/cache/lorwick-static-deps}"
    sources=(curl libmicrohttpd)
    ;;
  *)
    echo "usage: scripts/deps.sh windows|static" >&2
    exit 2
    ;;
esac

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
pkg_version() {
  dpkg-query -W -f='${Version}' "$1" 2>/dev/null || {
    echo "$log: the package $1 is not installed (run scripts/setup.sh)" >&2
    exit 1
  }
}

# The cache key: every version that goes into the result, the compiler, and
# the recipe's number. (The Windows key is computed as it always was, so
# caches made before the two recipes were joined stay valid.)
versions=""
for p in "${sources[@]}"; do
  v="$(src_version "$p")"
  if [ -z "$v" ]; then
    echo "$log: no source package for $p (is the deb-src entry in $src_list read?)" >&2
    exit 1
  fi
  versions+="$p=$v "
done
case "$target" in
  windows)
    versions+="fmt=$(pkg_version libfmt-dev) "
    compiler="$($triple-g++-posix -dumpfullversion) $(pkg_version mingw-w64-x86-64-dev)"
    # Bump when the way the libraries are built changes.
    recipe=5
    ;;
  static)
    for p in libssl-dev zlib1g-dev libnghttp2-dev libc-ares-dev; do
      versions+="$p=$(pkg_version "$p") "
    done
    compiler="$(gcc -dumpfullversion) libc6-dev=$(pkg_version libc6-dev)"
    # Bump when the way the libraries are built changes.
    recipe=4
    ;;
esac
key="$(printf '%s\n%s\nrecipe %s\n' "$versions" "$compiler" "$recipe" | sha256sum | cut -c1-16)"
prefix="$cache_root/$key"

if [ -f "$prefix/.complete" ]; then
  as_root ln -sfn "$key" "$cache_root/current"
  echo "$log: cached ($versions)" >&2
  echo "$prefix"
  exit 0
fi

echo "$log: building $versions into $prefix" >&2
as_root mkdir -p "$cache_root"
work="$(mktemp -d)"
# On a failure the end of each step's log is shown before it is removed.
trap 'rc=$?; if [ "$rc" -ne 0 ]; then tail -n 30 "$work"/*.log >&2 || true; fi; rm -rf "$work"' EXIT
stage="$work/prefix"
mkdir -p "$stage/include" "$stage/lib"

cd "$work"
# apt-get source unpacks each package with Debian's patches applied.
apt-get source -qq "${sources[@]}" >/dev/null 2>"$work/apt-source.log" || {
  cat "$work/apt-source.log" >&2
  exit 1
}
curl_src="$(find "$work" -maxdepth 1 -type d -name 'curl-*' | head -n 1)"
mhd_src="$(find "$work" -maxdepth 1 -type d -name 'libmicrohttpd-*' | head -n 1)"

# What both libcurls share: HTTP and HTTPS only, HTTP/2 through nghttp2,
# gzip through zlib, static, and no trust store of the build machine's.
# The multi handle's tables of connections and of names are sized for a
# client of one service: libcurl walks every slot of the first whenever a
# transfer leaves the multi handle and of the second whenever one ends, so
# their default sizes (97 and 71) cost every call some 1,000 instructions.
# Lookups stay cheap: all connections to one host share one entry.
curl_tables="-DCURL_CONNECTION_HASH_SIZE=7 -DCURL_DNS_HASH_SIZE=7"
curl_common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage"
  -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF
  -DBUILD_CURL_EXE=OFF -DHTTP_ONLY=ON -DCURL_ENABLE_SSL=ON -DCURL_DISABLE_NTLM=ON
  -DUSE_NGHTTP2=ON -DCURL_ZLIB=ON -DZLIB_USE_STATIC_LIBS=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF
  -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF
  -DENABLE_MANUAL=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none)

# libmicrohttpd: the static library and its header, without TLS, and
# without its tests and documentation. Takes the configure options of the
# target (the compiler, and for Windows the host triple).
build_microhttpd() {
  mkdir -p "$work/mhd-build"
  (cd "$work/mhd-build" &&
    "$mhd_src/configure" --prefix="$stage" --disable-shared --enable-static \
      --disable-https --disable-doc --disable-examples --disable-curl --disable-nls "$@" \
      >"$work/microhttpd.log" 2>&1 &&
    make -j"$jobs" -C src/microhttpd >>"$work/microhttpd.log" 2>&1 &&
    make -C src/microhttpd install >>"$work/microhttpd.log" 2>&1 &&
    make -C src/include install >>"$work/microhttpd.log" 2>&1)
  rm -f "$stage"/lib/libmicrohttpd.la
}

build_windows() {
  local toolchain="$here/cmake/mingw-w64-x86_64.cmake"
  local nghttp2_src nghttp2_lib
  nghttp2_src="$(find "$work" -maxdepth 1 -type d -name 'nghttp2-*' | head -n 1)"
  local cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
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

  # curl: Schannel, and the threaded resolver over Windows' own.
  cmake -S "$curl_src" -B "$work/curl-build" "${curl_common[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_C_FLAGS="-DNGHTTP2_STATICLIB $curl_tables" \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=OFF -DUSE_WIN32_IDN=OFF \
    -DNGHTTP2_INCLUDE_DIR="$stage/include" -DNGHTTP2_LIBRARY="$nghttp2_lib" \
    -DENABLE_THREADED_RESOLVER=ON \
    >"$work/curl.log"
  cmake --build "$work/curl-build" -j"$jobs" >>"$work/curl.log"
  cmake --install "$work/curl-build" >>"$work/curl.log"
  # The installed CMake files name nghttp2 by its path in the staging folder.
  sed -i "s|$stage/|\${_IMPORT_PREFIX}/|g" "$stage"/lib/cmake/CURL/*.cmake

  build_microhttpd --host="$triple" CC="$triple-gcc-posix"
  sed -i "s|$stage|$prefix|g" "$stage"/lib/pkgconfig/*.pc

  # {fmt}: the headers of the machine's libfmt-dev, used with FMT_HEADER_ONLY.
  cp -r /usr/include/fmt "$stage/include/"
}

build_static() {
  local lib
  for lib in libssl.a libcrypto.a libz.a libnghttp2.a libcares.a; do
    if [ ! -f "$syslib/$lib" ]; then
      echo "$log: $syslib/$lib is missing (run scripts/setup.sh)" >&2
      exit 1
    fi
  done
  # curl: OpenSSL, and the threaded resolver, whose getaddrinfo the program
  # serves itself with c-ares (src/main/no_nss.cpp): glibc's would load NSS
  # modules with dlopen. libcurl's own c-ares resolver is not used: it makes
  # a c-ares channel of some 74 KB for every transfer, which with many calls
  # in flight would be most of the program's memory. No netrc: it looks the
  # home folder up through NSS.
  # OpenSSL reads no configuration file of the machine's (the program asks
  # for that as well, before libcurl starts OpenSSL), and there is no
  # fallback to OpenSSL's own built-in certificate paths.
  cmake -S "$curl_src" -B "$work/curl-build" "${curl_common[@]}" \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_C_FLAGS="$curl_tables" \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON \
    -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON -DCURL_CA_FALLBACK=OFF \
    -DENABLE_ARES=OFF -DENABLE_THREADED_RESOLVER=ON \
    -DNGHTTP2_INCLUDE_DIR=/usr/include -DNGHTTP2_LIBRARY="$syslib/libnghttp2.a" \
    -DZLIB_LIBRARY="$syslib/libz.a" \
    -DCURL_DISABLE_NETRC=ON -DCURL_USE_LIBPSL=OFF \
    >"$work/curl.log"
  cmake --build "$work/curl-build" -j"$jobs" >>"$work/curl.log"
  cmake --install "$work/curl-build" >>"$work/curl.log"

  build_microhttpd CC=gcc --enable-epoll=yes
  sed -i "s|$stage|$prefix|g" "$stage"/lib/pkgconfig/*.pc
}

"build_$target"

printf '%s\n%s\n' "$versions" "$compiler" >"$stage/VERSIONS"
touch "$stage/.complete"
as_root rm -rf "$prefix"
as_root mkdir -p "$(dirname "$prefix")"
as_root cp -a "$stage" "$prefix"
as_root ln -sfn "$key" "$cache_root/current"
echo "$log: done" >&2
echo "$prefix"
