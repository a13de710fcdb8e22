# The libraries of the statically linked Linux build (LORWICK_STATIC): libcurl
# from the prefix that `scripts/deps.sh static` fills, whose CMake files name
# the OpenSSL, zlib and nghttp2 it was built with: Debian's static
# archives, which FindOpenSSL and FindZLIB are told to prefer here.
if(NOT LORWICK_STATIC_DEPS OR NOT EXISTS "${LORWICK_STATIC_DEPS}/lib/cmake/CURL/CURLConfig.cmake")
  message(FATAL_ERROR "The static libraries are missing from '${LORWICK_STATIC_DEPS}': "
                      "run scripts/deps.sh static first")
endif()
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)
find_package(CURL CONFIG REQUIRED PATHS "${LORWICK_STATIC_DEPS}" NO_DEFAULT_PATH)

# c-ares, which answers the program's getaddrinfo (src/main/no_nss.cpp):
# Debian's static archive.
find_library(LORWICK_CARES_LIBRARY NAMES libcares.a REQUIRED)
find_path(LORWICK_CARES_INCLUDE NAMES ares.h REQUIRED)
add_library(lorwick_cares STATIC IMPORTED)
set_target_properties(lorwick_cares PROPERTIES IMPORTED_LOCATION "${LORWICK_CARES_LIBRARY}"
                                               INTERFACE_INCLUDE_DIRECTORIES "${LORWICK_CARES_INCLUDE}")
