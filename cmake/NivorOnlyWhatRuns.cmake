# Only what runs is linked into the programs users get (the release,
# windows and cross presets, the packages). NIVOR throws and catches nothing
# and asks no object for its type at run time, so its code is built as
# LLVM's and Chromium's is, without exceptions and RTTI. What the static C++
# runtime would still bring for exceptions (the unwinder, the personality
# routine, the default terminate handler and its name demangler: two thirds
# of the program) then has no caller, as long as nothing linked can throw:
#
# - operator new, which would throw std::bad_alloc, the C++ library's error
#   hooks (std::__throw_length_error and its kin, which libstdc++ calls
#   where it would throw, and which its own build without exceptions makes
#   abort) and its report of a broken precondition: app/runtime_failures.cpp
#   replaces them with functions that end the program at once with one line
#   on standard error;
# - std::string's members, which libstdc++ otherwise takes from its archive,
#   built with exceptions: with _GLIBCXX_ASSERTIONS, the library's checks of
#   its preconditions (hardening on its own), they are compiled into NIVOR's
#   code, without exceptions.
#
# tests/package/only_what_runs_test.py fails when the demangler or the
# unwinder comes back, or when the native program's read-only sections grow
# past NIVOR_TEXT_BUDGET; tests/system/runtime_failures_test.py forces each
# way the program ends. The unit tests link the same libraries with test
# code built with exceptions, which GoogleTest needs; nothing thrown passes
# through NIVOR's code.

# The peers' programs hold 64,254 (iputils ping) and 40,425 bytes (fping) of
# them; nivor, with its resolver process and system-call filter, about
# 35,000. The budget keeps it at fping's.
set(NIVOR_TEXT_BUDGET 40960 CACHE STRING
    "Bytes of read-only sections (size's text) the native program may hold; its test fails beyond")

# Besides: each function and datum in a section of its own, which the link
# drops unless used; and calls to the C library straight through the global
# offset table, which BIND_NOW (NivorHardening.cmake) fills before the
# program starts and RELRO then makes read-only, so the procedure linkage
# table's stub and its entry (32 bytes per function on x86) serve nothing.
set(NIVOR_ONLY_WHAT_RUNS_OPTIONS -fno-exceptions -fno-rtti -D_GLIBCXX_ASSERTIONS
                                 -ffunction-sections -fdata-sections -fno-plt)

# NIVOR's own libraries that `target` links, directly or through others.
function(nivor_own_libraries target out)
  set(found ${${out}})
  get_target_property(links ${target} LINK_LIBRARIES)
  foreach(library IN LISTS links)
    if(NOT TARGET ${library} OR library IN_LIST found)
      continue()
    endif()
    get_target_property(imported ${library} IMPORTED)
    get_target_property(type ${library} TYPE)
    if(NOT imported AND type MATCHES "^(STATIC|OBJECT)_LIBRARY$")
      list(APPEND found ${library})
      nivor_own_libraries(${library} found)
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(nivor_build_only_what_runs program)
  nivor_own_libraries(${program} libraries)
  foreach(target IN LISTS program libraries)
    # C++ only: windres, which compiles the Windows resources, takes none.
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${NIVOR_ONLY_WHAT_RUNS_OPTIONS}>")
  endforeach()
endfunction()

# For the program `program`: its code and that of every library of NIVOR's
# own it links, including those added after this call (the walk runs when
# the configuration of the top folder ends), built as above; the C++
# runtime linked in, and only what is used of it: at start-up the loader
# maps fewer pages, and peak memory and CPU time fall (docs/benchmarks.md
# has the figures).
function(nivor_only_what_runs program)
  target_sources(${program} PRIVATE ${PROJECT_SOURCE_DIR}/app/runtime_failures.cpp)
  target_link_options(${program} PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections)
  # The name now, the walk later (a deferred call's arguments are read when
  # it runs).
  cmake_language(EVAL CODE
                 "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL nivor_build_only_what_runs [[${program}]])")
endfunction()
