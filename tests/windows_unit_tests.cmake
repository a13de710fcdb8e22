# The Windows build's unit tests, run natively under wine: the test files
# that need no POSIX fake (pipes, child processes, loopback services). One
# test program per module, one wine process per test program. The tests that
# start the program as a child process run from the Linux build instead
# (wine_process_tests.cmake).
add_subdirectory(googletest)

set(LORWICK_WINE_PREFIX "${CMAKE_BINARY_DIR}/wineprefix")
# One wine session for all of them (see wine_session.sh): creating the prefix
# takes a while and happens here, once; the version line proves the exe runs.
add_test(NAME wine_start
         COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/wine_session.sh start ${LORWICK_WINE}
                 ${LORWICK_WINE_PREFIX} $<TARGET_FILE:lorwick-mcp>)
add_test(NAME wine_stop
         COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/wine_session.sh stop ${LORWICK_WINE}
                 ${LORWICK_WINE_PREFIX})
set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300 LABELS wine
                     PASS_REGULAR_EXPRESSION "lorwick-mcp [0-9a-z]")
set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60 LABELS wine)

function(lorwick_windows_tests name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  list(TRANSFORM arg_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  add_executable(win_${name}_tests ${arg_SOURCES})
  target_include_directories(win_${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(win_${name}_tests PRIVATE ${arg_LIBS} GTest::gmock GTest::gtest_main)
  # CMAKE_CROSSCOMPILING_EMULATOR (wine) runs it.
  add_test(NAME win_${name}_tests COMMAND win_${name}_tests)
  set_tests_properties(win_${name}_tests PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 600
                       LABELS wine
                       ENVIRONMENT "WINEPREFIX=${LORWICK_WINE_PREFIX};WINEDEBUG=-all")
endfunction()

lorwick_windows_tests(support LIBS lorwick_support SOURCES
  support/context_test.cpp support/event_loop_test.cpp support/json_test.cpp support/text_test.cpp support/platform_test.cpp
  support/handle_table_test.cpp)
lorwick_windows_tests(client LIBS lorwick_client SOURCES
  client/api_error_test.cpp client/records_test.cpp client/handle_options_test.cpp
  client/http_headers_test.cpp)
lorwick_windows_tests(protocol LIBS lorwick_protocol SOURCES
  protocol/framer_test.cpp protocol/server_test.cpp protocol/dispatcher_test.cpp)
lorwick_windows_tests(tools LIBS lorwick_tools SOURCES
  tools/arguments_test.cpp tools/outcome_test.cpp tools/selection_test.cpp)
lorwick_windows_tests(main LIBS lorwick_app SOURCES main/flags_test.cpp)
# The exe's libmicrohttpd (scripts/deps.sh windows), which waits on select
# and poll there.
lorwick_windows_tests(microhttpd LIBS lorwick::microhttpd CURL::libcurl SOURCES
  static/microhttpd_build_test.cpp)
target_compile_definitions(win_microhttpd_tests PRIVATE LORWICK_MHD_EPOLL=0)
# The program itself, started natively with standard handles left out.
lorwick_windows_tests(process SOURCES windows/absent_handles_test.cpp)
target_compile_definitions(win_process_tests PRIVATE LORWICK_BINARY="$<TARGET_FILE:lorwick-mcp>")
add_dependencies(win_process_tests lorwick-mcp)
