# The libraries of the Windows build, from the prefix scripts/windows-deps.sh
# fills: the {fmt} headers (header-only) and libcurl (with nghttp2), which
# CURLConfig.cmake in the prefix describes. zlib is the mingw-w64 system
# root's own.
if(NOT LORWICK_WINDOWS_DEPS OR NOT EXISTS "${LORWICK_WINDOWS_DEPS}/include/fmt/format.h")
  message(FATAL_ERROR "The Windows libraries are missing from '${LORWICK_WINDOWS_DEPS}': "
                      "run scripts/windows-deps.sh first")
endif()

add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${LORWICK_WINDOWS_DEPS}/include"
  INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY=1")

# Programs run through wine in a prefix of this build's own; the first run
# creates it.
set(LORWICK_WINE_PREFIX "${CMAKE_BINARY_DIR}/wineprefix")
