# GoogleTest from Debian's sources (package googletest), built by the
# toolchain in use: a cross build cannot link the host's libgtest. Only
# GoogleTest itself, not its mocks, and outside `all`: what the tests link
# is built.
macro(nivor_googletest_from_sources)
  set(GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources to cross-build")
  set(BUILD_GMOCK OFF)
  set(INSTALL_GTEST OFF)
  add_subdirectory(${GTEST_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endmacro()
