# libmicrohttpd, the server library of the HTTP service, as the target
# lorwick::microhttpd:
#   - development builds: Debian's libmicrohttpd-dev, through pkg-config;
#   - the static Linux build and the Windows build: the static library that
#     `scripts/deps.sh static|windows` built from Debian's source package
#     into the same prefix as libcurl (no TLS: a proxy in front terminates it).
add_library(lorwick::microhttpd INTERFACE IMPORTED)
if(LORWICK_STATIC OR WIN32)
  if(WIN32)
    set(mhd_prefix "${LORWICK_WINDOWS_DEPS}")
    set(mhd_deps_target windows)
  else()
    set(mhd_prefix "${LORWICK_STATIC_DEPS}")
    set(mhd_deps_target static)
  endif()
  if(NOT EXISTS "${mhd_prefix}/lib/libmicrohttpd.a" OR NOT EXISTS "${mhd_prefix}/include/microhttpd.h")
    message(FATAL_ERROR "libmicrohttpd is missing from '${mhd_prefix}': "
                        "run scripts/deps.sh ${mhd_deps_target} first")
  endif()
  set_target_properties(lorwick::microhttpd PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${mhd_prefix}/include"
    INTERFACE_LINK_LIBRARIES "${mhd_prefix}/lib/libmicrohttpd.a")
  if(WIN32)
    set_property(TARGET lorwick::microhttpd APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32)
  else()
    set_property(TARGET lorwick::microhttpd APPEND PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads)
  endif()
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)
  set_target_properties(lorwick::microhttpd PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::MICROHTTPD)
endif()
