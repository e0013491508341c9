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
# keeps the time and name of the source out of them. Each names the version
# as project() gives it.
function(nivor_gzip source output)
  get_filename_component(name ${source} NAME)
  set(configured ${CMAKE_CURRENT_BINARY_DIR}/package-sources/${name})
  configure_file(${source} ${configured} @ONLY)
  add_custom_command(OUTPUT ${output} COMMAND gzip -9 -n -c ${configured} > ${output}
                     DEPENDS ${configured} VERBATIM)
endfunction()

if(WIN32)
  install(TARGETS nivor RUNTIME DESTINATION .)
  # The notices of the runtime libraries linked into NIVOR.EXE, which their
  # licences ask a binary to carry; with Windows' line ends.
  configure_file(resources/NOTICES.txt.in ${CMAKE_CURRENT_BINARY_DIR}/NOTICES.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES README.md ${CMAKE_CURRENT_BINARY_DIR}/NOTICES.txt DESTINATION .)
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
  if(CMAKE_CROSSCOMPILING)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${NIVOR_DEBIAN_ARCH})
  endif()
  # postinst grants the capability with setcap; NivorDebianControl.cmake adds
  # the shared libraries' packages.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcap2-bin")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/postinst)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  file(READ cmake/debian/description CPACK_PACKAGE_DESCRIPTION)
  # What only Debian's tools can tell (Depends, Built-Using) is found when
  # the package is made, so that a build needs no dpkg.
  set(CPACK_NIVOR_COMPILER ${CMAKE_CXX_COMPILER})
  set(CPACK_NIVOR_TARGET_ROOT ${NIVOR_TARGET_ROOT})
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/NivorDebianControl.cmake)
endif()

include(CPack)
