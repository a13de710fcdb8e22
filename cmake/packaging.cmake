# What `cmake --install` puts in place, and the Debian package CPack builds
# from it (scripts/package.sh makes every release artifact).
set(LORWICK_DOC_DIR share/doc/lorwick-mcp)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${LORWICK_DOC_DIR} COMPONENT program)
install(FILES ${CMAKE_SOURCE_DIR}/mcp/README.md DESTINATION ${LORWICK_DOC_DIR}
        RENAME wiring-guide.md COMPONENT program)

if(NOT WIN32)
  # The package version: the project's, then "-git" and the program's build
  # version exactly as `lorwick-mcp -version` prints it. (npm drops whatever
  # follows a "+", so the build version is a pre-release part, the same in
  # every package.)
  set(LORWICK_PACKAGE_REVISION "" CACHE STRING "Build version appended to the package version")
  # Who answers for the package; Debian tools refuse an address that cannot
  # receive mail.
  set(LORWICK_MAINTAINER "lorwick-mcp developers <lorwick-mcp@quorvel.io>"
      CACHE STRING "Maintainer of the Debian package: name <address>")
  set(CPACK_PACKAGE_NAME lorwick-mcp)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  if(LORWICK_PACKAGE_REVISION)
    string(APPEND CPACK_PACKAGE_VERSION "-git${LORWICK_PACKAGE_REVISION}")
  endif()
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "MCP server that lets AI agents read and write the Quorvel knowledge base")
  # The long description below the summary line, which CPack puts first.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "lorwick-mcp is started by an agent client (Claude Code, Gemini CLI, Codex,\n\
an IDE or a desktop app) and serves the Model Context Protocol over its\n\
standard input and output. Its tools search the knowledge base, read notes\n\
with their trust level and history, write drafts and complete translations,\n\
each through the knowledge base's HTTPS API.")
  set(CPACK_PACKAGE_CONTACT "${LORWICK_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LORWICK_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${LORWICK_HOME_PAGE}")
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Library dependencies from the binary itself (dpkg-shlibdeps).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The program verifies the service's certificate against the system's
  # trusted roots; without them every HTTPS call fails.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)

  # The files Debian asks of every package beside the program: the copyright
  # notice, the changelog of this version and the manual page (compressed as
  # dh_compress does), which the tarball carries too; and, in the .deb alone,
  # the reasons for the checks that a statically linked program trips on
  # purpose. A version with a "-" reads as one with a Debian revision, whose
  # changelog has the other name.
  set(generated ${CMAKE_BINARY_DIR}/packaging)
  if(CPACK_PACKAGE_VERSION MATCHES "-")
    set(changelog ${generated}/changelog.Debian)
  else()
    set(changelog ${generated}/changelog)
  endif()
  file(REMOVE ${generated}/changelog.gz ${generated}/changelog.Debian.gz)
  execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 --format=%aD
                  OUTPUT_VARIABLE changelog_date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT changelog_date)
    string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  endif()
  file(WRITE ${changelog}
       "lorwick-mcp (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
       "  * Built from the source revision in the version.\n\n"
       " -- ${LORWICK_MAINTAINER}  ${changelog_date}\n")
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/lorwick-mcp.1 ${generated}/lorwick-mcp.1 COPYONLY)
  execute_process(COMMAND gzip -9nf ${changelog} ${generated}/lorwick-mcp.1)
  install(FILES ${changelog}.gz ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
          DESTINATION ${LORWICK_DOC_DIR} COMPONENT program)
  install(FILES ${generated}/lorwick-mcp.1.gz DESTINATION share/man/man1 COMPONENT program)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/lintian-overrides
          DESTINATION share/lintian/overrides RENAME lorwick-mcp COMPONENT deb)
  include(CPack)
endif()
