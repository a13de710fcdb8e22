# Cross-build for Windows x86-64 with Debian's mingw-w64 g++ 12, in its
# "-posix" thread model (std::thread and std::mutex need it).
#
# Libraries are looked up in the mingw-w64 system root and in the prefix that
# scripts/windows-deps.sh fills (curl, nghttp2, fmt headers), passed
# as LORWICK_WINDOWS_DEPS. Programs and tests run through wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LORWICK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LORWICK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LORWICK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LORWICK_MINGW_TRIPLE}-windres)
set(CMAKE_AR /usr/bin/${LORWICK_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${LORWICK_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT LORWICK_WINDOWS_DEPS AND DEFINED ENV{LORWICK_WINDOWS_DEPS})
  set(LORWICK_WINDOWS_DEPS $ENV{LORWICK_WINDOWS_DEPS})
endif()
set(LORWICK_WINDOWS_DEPS "${LORWICK_WINDOWS_DEPS}" CACHE PATH
    "Prefix with the Windows builds of curl and nghttp2, and the fmt headers")
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LORWICK_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${LORWICK_MINGW_TRIPLE} ${LORWICK_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything is linked in: the exe needs no DLL beyond Windows' own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# zlib from libz-mingw-w64-dev: its archive, not zlib1.dll's import library.
set(ZLIB_USE_STATIC_LIBS ON)

find_program(LORWICK_WINE NAMES wine64 wine HINTS /usr/lib/wine)
if(LORWICK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LORWICK_WINE})
endif()
