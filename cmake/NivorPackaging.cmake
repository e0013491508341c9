# Install rules and packages: a Debian package of the Linux program, a zip
# of the Windows one.
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME nivor)
set(CPACK_PACKAGE_VENDOR "NIVOR-Projekt")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "NIVOR-Projekt <pakete@nivor.invalid>")
set(CPACK_STRIP_FILES ON)

# The packages' times are the commit's, so that two builds give the same bytes.
find_package(Git QUIET)
configure_file(cmake/NivorCPackTime.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/NivorCPackTime.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/NivorCPackTime.cmake)

# Debian's policy wants manual pages and changelogs compressed, and gzip -n
# keeps the time and name of the source out of them.
function(nivor_gzip source output)
  add_custom_command(OUTPUT ${output} COMMAND gzip -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/${source} > ${output}
                     DEPENDS ${source} VERBATIM)
endfunction()

# The sources of what the C++ runtime and libcap bring into nivor when they
# are linked in, as Debian's Built-Using field names them ("gcc-12 (= ...)").
function(nivor_built_using out)
  foreach(runtime libstdc++.a libgcc.a libgcc_eh.a)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime} OUTPUT_VARIABLE archive
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND archives ${archive})
  endforeach()
  list(APPEND archives ${NIVOR_LIBCAP_ARCHIVE})
  set(sources)
  foreach(archive IN LISTS archives)
    execute_process(COMMAND dpkg-query --search ${archive} OUTPUT_VARIABLE owner OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX REPLACE ":.*" "" package "${owner}")
    execute_process(COMMAND dpkg-query --show "--showformat=\${source:Package} (= \${source:Version})" ${package}
                    OUTPUT_VARIABLE source COMMAND_ERROR_IS_FATAL ANY)
    list(APPEND sources "${source}")
  endforeach()
  list(REMOVE_DUPLICATES sources)
  list(SORT sources)
  list(JOIN sources ", " built_using)
  set(${out} "${built_using}" PARENT_SCOPE)
endfunction()

if(WIN32)
  install(TARGETS nivor RUNTIME DESTINATION .)
  install(FILES README.md DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  install(TARGETS nivor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set(docs ${CMAKE_CURRENT_BINARY_DIR}/package-docs)
  file(MAKE_DIRECTORY ${docs}/man1 ${docs}/de/man1)
  nivor_gzip(docs/nivor.1 ${docs}/man1/nivor.1.gz)
  nivor_gzip(docs/nivor.de.1 ${docs}/de/man1/nivor.1.gz)
  nivor_gzip(cmake/debian/changelog ${docs}/changelog.gz)
  add_custom_target(nivor_package_docs ALL
                    DEPENDS ${docs}/man1/nivor.1.gz ${docs}/de/man1/nivor.1.gz ${docs}/changelog.gz)
  install(FILES ${docs}/man1/nivor.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${docs}/de/man1/nivor.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/de/man1)
  install(FILES ${docs}/changelog.gz cmake/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # postinst grants the capability with setcap.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcap2-bin")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/postinst)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  file(READ cmake/debian/description CPACK_PACKAGE_DESCRIPTION)
  if(NOT NIVOR_SANITIZE)
    # cpack writes no Built-Using field: the package is made once more with
    # it by dpkg-deb.
    nivor_built_using(CPACK_NIVOR_BUILT_USING)
    set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/NivorBuiltUsing.cmake)
  endif()
endif()

include(CPack)
