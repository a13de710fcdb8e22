# What `cmake --install` puts in place, and the Debian package CPack builds
# from it (scripts/package.sh makes every release artifact).
set(LORWICK_DOC_DIR share/doc/lorwick-mcp)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${LORWICK_DOC_DIR} COMPONENT program)
install(FILES ${CMAKE_SOURCE_DIR}/mcp/README.md DESTINATION ${LORWICK_DOC_DIR}
        RENAME wiring-guide.md COMPONENT program)

if(NOT WIN32)
  # The package version: the project's, then the source revision.
  set(LORWICK_PACKAGE_REVISION "" CACHE STRING "Source revision appended to the package version")
  set(CPACK_PACKAGE_NAME lorwick-mcp)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  if(LORWICK_PACKAGE_REVISION)
    string(APPEND CPACK_PACKAGE_VERSION "+git${LORWICK_PACKAGE_REVISION}")
  endif()
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "MCP server that lets AI agents read and write the Quorvel knowledge base")
  set(CPACK_PACKAGE_CONTACT "lorwick-mcp developers <lorwick-mcp@localhost>")
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # Library dependencies from the binary itself (dpkg-shlibdeps).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  include(CPack)
endif()
