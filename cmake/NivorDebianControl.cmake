# Run by cpack once it has made the packages: the control fields that only
# Debian's own tools can fill, found here rather than when the build is
# configured, so that building nivor needs no dpkg.
#
# Depends: dpkg-shlibdeps, from the symbols of the target's C library (for a
# cross build, the target's libc6, unpacked).
# Built-Using: cpack cannot write it. It names the sources of what nivor
# links in statically (the C++ runtime) so that the distribution's security
# tracking sees that a fix to them needs a new nivor.
#
# dpkg-deb makes the package once more with them; SOURCE_DATE_EPOCH keeps its
# times the commit's.

# The source package, as Debian's Built-Using field names it ("gcc-12 (=
# 12.2.0-14)"), of a file that dpkg installed or that was unpacked from
# CPACK_NIVOR_TARGET_ROOT/PACKAGE.deb into the folder PACKAGE beside it.
function(nivor_source_of file out)
  set(format "\${source:Package} (= \${source:Version})")
  string(LENGTH "${CPACK_NIVOR_TARGET_ROOT}/" root_length)
  string(SUBSTRING "${file}" 0 ${root_length} start)
  if(CPACK_NIVOR_TARGET_ROOT AND start STREQUAL "${CPACK_NIVOR_TARGET_ROOT}/")
    string(SUBSTRING "${file}" ${root_length} -1 inside)
    string(REGEX REPLACE "/.*" "" package "${inside}")
    execute_process(COMMAND dpkg-deb --show "--showformat=${format}" "${CPACK_NIVOR_TARGET_ROOT}/${package}.deb"
                    OUTPUT_VARIABLE source COMMAND_ERROR_IS_FATAL ANY)
  else()
    execute_process(COMMAND dpkg-query --search "${file}" OUTPUT_VARIABLE owner OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX REPLACE ":.*" "" package "${owner}")
    execute_process(COMMAND dpkg-query --show "--showformat=${format}" ${package} OUTPUT_VARIABLE source
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
  set(${out} "${source}" PARENT_SCOPE)
endfunction()

function(nivor_built_using out)
  foreach(runtime libstdc++.a libgcc.a libgcc_eh.a)
    execute_process(COMMAND ${CPACK_NIVOR_COMPILER} -print-file-name=${runtime} OUTPUT_VARIABLE archive
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    list(APPEND archives ${archive})
  endforeach()
  set(sources)
  foreach(archive IN LISTS archives)
    nivor_source_of("${archive}" source)
    list(APPEND sources "${source}")
  endforeach()
  list(REMOVE_DUPLICATES sources)
  list(SORT sources)
  list(JOIN sources ", " built_using)
  set(${out} "${built_using}" PARENT_SCOPE)
endfunction()

# The shared libraries' packages nivor needs, for the package's
# architecture. `work` holds the package's tree at debian/nivor, where
# dpkg-shlibdeps expects it.
function(nivor_shared_library_depends work architecture out)
  file(WRITE "${work}/debian/control" "")
  if(CPACK_NIVOR_TARGET_ROOT)
    # The target's C library as a package tree, where dpkg-shlibdeps looks first.
    file(CREATE_LINK "${CPACK_NIVOR_TARGET_ROOT}/libc6" "${work}/debian/libc6" SYMBOLIC)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${architecture}
                          dpkg-shlibdeps -O -edebian/nivor/usr/bin/nivor
                  WORKING_DIRECTORY "${work}" OUTPUT_VARIABLE substitution OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "^shlibs:Depends=" "" depends "${substitution}")
  set(${out} "${depends}" PARENT_SCOPE)
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(work "${package}.control")
  set(tree "${work}/debian/nivor")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}/debian")
  execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND dpkg-deb --field "${package}" Architecture OUTPUT_VARIABLE architecture
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  nivor_shared_library_depends("${work}" ${architecture} libraries)
  nivor_built_using(built_using)
  # One paragraph: cpack ends it with an empty line, after which a field
  # would open a second one.
  file(READ "${tree}/DEBIAN/control" control)
  string(STRIP "${control}" control)
  string(REGEX REPLACE "\nDepends: ([^\n]*)" "\nDepends: \\1, ${libraries}" control "${control}")
  file(WRITE "${tree}/DEBIAN/control" "${control}\nBuilt-Using: ${built_using}\n")
  execute_process(COMMAND dpkg-deb --root-owner-group --build "${tree}" "${package}" OUTPUT_QUIET
                  COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${work}")
endforeach()
