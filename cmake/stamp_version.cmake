# Writes OUTPUT with the short git revision of SOURCE_DIR, plus "-dirty" when
# tracked files have uncommitted changes. Outside a git checkout the version is
# "unknown". The file is rewritten only when its text changes, so an unchanged
# revision does not cause a relink.
set(version "unknown")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=7 HEAD
                  OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND NOT rev STREQUAL "")
    set(version "${rev}")
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes RESULT_VARIABLE rc2 ERROR_QUIET)
    if(rc2 EQUAL 0 AND NOT changes STREQUAL "")
      set(version "${version}-dirty")
    endif()
  endif()
endif()
set(text "// Generated at build time; do not edit.\n#include \"main/version.h\"\nnamespace lorwick::app {\nconst char* const kBuildVersion = \"${version}\";\n}\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
