# Two builds of one commit, in different folders and at different times,
# give the same bytes. The build paths are mapped out of what the compiler
# writes (debug information, and with it the build-id); the programs carry
# no time of their own; the packages' times are the commit's
# (SOURCE_DATE_EPOCH, set when cpack runs: see NivorCPackTime.cmake.in).
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
if(WIN32)
  # The PE header's time stamp would be the time of linking.
  add_link_options(-Wl,--no-insert-timestamp)
endif()
