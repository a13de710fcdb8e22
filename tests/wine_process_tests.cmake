# The tests that start the program as a child process, run once more with the
# Windows exe under wine in place of the Linux binary. The test programs are
# the Linux ones; only the program they start changes, through a wrapper
# script that LORWICK_TEST_PROGRAM names (see fakes/process.h). The exe must
# come from the same source state as this build, since its version line is
# compared with this build's own (scripts/test-windows.sh, then
# scripts/test.sh, as .ci/run does).
find_program(LORWICK_WINE NAMES wine64 wine HINTS /usr/lib/wine REQUIRED)
if(NOT EXISTS "${LORWICK_WINDOWS_EXE}")
  message(WARNING "LORWICK_WINDOWS_EXE (${LORWICK_WINDOWS_EXE}) does not exist yet; "
                  "build it with the windows preset before running the wine tests")
endif()

# A wine prefix of this build's own: the first program to run creates it.
set(LORWICK_WINE_PREFIX "${CMAKE_BINARY_DIR}/wineprefix")
set(LORWICK_WINE_WRAPPER "${CMAKE_BINARY_DIR}/lorwick-mcp-wine")
file(WRITE "${LORWICK_WINE_WRAPPER}"
     "#!/bin/sh\n"
     "# lorwick-mcp.exe under wine, standing in for the Linux binary in tests.\n"
     "# wine reads the Unix environment in the locale's character set: UTF-8.\n"
     "LANG=C.UTF-8 WINEPREFIX='${LORWICK_WINE_PREFIX}' WINEDEBUG=-all exec '${LORWICK_WINE}' '${LORWICK_WINDOWS_EXE}' \"$@\"\n")
file(CHMOD "${LORWICK_WINE_WRAPPER}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# wine hands the program its Windows path as the first word.
string(REPLACE "/" "\\" exe_windows_path "${LORWICK_WINDOWS_EXE}")
set(wine_env "LORWICK_TEST_PROGRAM=${LORWICK_WINE_WRAPPER}"
             "LORWICK_TEST_PROGRAM_NAME=Z:${exe_windows_path}")

# One wine session for all of them (see wine_session.sh): creating the prefix
# takes a while and happens here, once; the version line proves the exe runs.
add_test(NAME wine_start
         COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/wine_session.sh start ${LORWICK_WINE}
                 ${LORWICK_WINE_PREFIX} ${LORWICK_WINDOWS_EXE})
add_test(NAME wine_stop
         COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/wine_session.sh stop ${LORWICK_WINE}
                 ${LORWICK_WINE_PREFIX})
set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300 LABELS wine
                     PASS_REGULAR_EXPRESSION "lorwick-mcp [0-9a-z]")
set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60 LABELS wine)

add_test(NAME wine_main_tests
         COMMAND main_tests --gtest_filter=App.*:SelftestBinary.*:Streams.*)
set(wine_tests wine_main_tests)
if(TARGET lorwick-sandbox)
  add_test(NAME wine_e2e_tests COMMAND e2e_tests)
  list(APPEND wine_tests wine_e2e_tests)
endif()
set_tests_properties(${wine_tests} PROPERTIES ENVIRONMENT "${wine_env}" FIXTURES_REQUIRED wine
                     TIMEOUT 900 LABELS wine)
