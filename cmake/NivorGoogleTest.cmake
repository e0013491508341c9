# GoogleTest from Debian's packages, and the main every test program links in
# place of GoogleTest's (tests/support/test_main.cpp: on CI, a case skipped
# for no reason the platform gives fails).
#  - This machine's build: the host's libgtest-dev.
#  - Another of Debian's architectures: that architecture's libgtest-dev,
#    which tools/install-deps.sh unpacks under /var/cache/nivor/targets.
#    Debian built it with the gcc-12 its cross compilers come from, so it
#    matches their ABI, and it needs no compiling here.
#  - Windows: built from Debian's sources (package googletest) by MinGW-w64,
#    without threads, outside `all`: Debian builds no Windows library.
macro(nivor_googletest)
  if(WIN32)
    set(GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources to cross-build")
    set(BUILD_GMOCK OFF)
    set(INSTALL_GTEST OFF)
    set(gtest_disable_pthreads ON)
    add_subdirectory(${GTEST_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    # Without debug information, as the suites that link it.
    target_compile_options(gtest PRIVATE -g0)
  else()
    if(CMAKE_CROSSCOMPILING AND NOT EXISTS ${NIVOR_TARGET_ROOT}/libgtest-dev/usr/include/gtest/gtest.h)
      message(FATAL_ERROR "No GoogleTest for ${NIVOR_DEBIAN_ARCH} in ${NIVOR_TARGET_ROOT}: tools/install-deps.sh "
                          "cross unpacks it there")
    endif()
    find_package(GTest REQUIRED)
    include(GoogleTest)
  endif()
  add_library(nivor_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
  target_include_directories(nivor_test_main PUBLIC ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(nivor_test_main PUBLIC GTest::gtest)
  nivor_warnings(nivor_test_main)
endmacro()
