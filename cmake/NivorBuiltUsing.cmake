# Run by cpack once it has made the packages. cpack cannot write Debian's
# Built-Using field, which names the sources of what nivor links in
# statically (the C++ runtime, libcap) so that the distribution's security
# tracking sees that a fix to them needs a new nivor. dpkg-deb makes the
# package once more with it; SOURCE_DATE_EPOCH keeps its times the commit's.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  # One paragraph: cpack ends it with an empty line, after which a field
  # would open a second one.
  file(READ "${tree}/DEBIAN/control" control)
  string(STRIP "${control}" control)
  file(WRITE "${tree}/DEBIAN/control" "${control}\nBuilt-Using: ${CPACK_NIVOR_BUILT_USING}\n")
  execute_process(COMMAND dpkg-deb --root-owner-group --build "${tree}" "${package}" OUTPUT_QUIET
                  COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
