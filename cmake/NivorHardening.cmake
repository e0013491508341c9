# The hardening every privileged program of the distribution carries, for
# every build a user gets (the release and windows presets, the packages).
#
# Linux: what dpkg-buildflags gives with hardening=+all (stack protector,
# _FORTIFY_SOURCE, format-security, RELRO, BIND_NOW), and what a newer dpkg
# adds that Debian 12's lacks (stack clash and control-flow protection),
# wherever the compiler has them: GCC probes the stack on every target
# Debian releases, control-flow protection exists on x86 only. Windows: the
# stack protector beside the DYNAMIC_BASE and NX_COMPAT that the linker sets
# by default.
option(NIVOR_HARDENING "Build with the distribution's hardening flags" ON)

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

# The flags of one kind (CPPFLAGS, CXXFLAGS, LDFLAGS) as dpkg-buildflags gives
# them, or the same by hand where it does not exist.
function(nivor_dpkg_buildflags kind fallback out)
  find_program(NIVOR_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT NIVOR_DPKG_BUILDFLAGS)
    set(${out} "${fallback}" PARENT_SCOPE)
    return()
  endif()
  # The build type sets optimisation and debug information, and
  # NivorReproducible.cmake maps out the build paths (dpkg's mapping knows
  # only the folder it runs in). A cross build asks for its target's flags.
  set(target)
  if(NIVOR_DEBIAN_ARCH)
    set(target DEB_HOST_ARCH=${NIVOR_DEBIAN_ARCH})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env
                          "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-fixfilepath,-fixdebugpath" ${target}
                          ${NIVOR_DPKG_BUILDFLAGS} --get ${kind}
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(REMOVE_ITEM flags -g -O2)
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

function(nivor_linux_hardening)
  nivor_dpkg_buildflags(CPPFLAGS "-D_FORTIFY_SOURCE=2" preprocessor)
  nivor_dpkg_buildflags(CXXFLAGS "-fstack-protector-strong;-Wformat;-Werror=format-security" compiler)
  nivor_dpkg_buildflags(LDFLAGS "-Wl,-z,relro;-Wl,-z,now" linker)
  foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "NIVOR_HAS${flag}" supported)
    check_cxx_compiler_flag(${flag} ${supported})
    if(${supported} AND NOT flag IN_LIST compiler)
      list(APPEND compiler ${flag})
    endif()
  endforeach()
  # Only compilers for x86 take -fcf-protection (CET); for other targets the
  # check above fails, and neither the flag nor the marking is added.
  if("-fcf-protection" IN_LIST compiler)
    # Debian 12's start files and libcap.a carry no CET marking, so the
    # linker would leave the program unmarked; it is told to mark it. Shadow
    # stacks need balanced calls and returns, which that code keeps, and
    # indirect-branch tracking has no user-space enforcement on Linux. Debian
    # 12's own glibc is unmarked, so nothing changes there at run time.
    list(APPEND linker -Wl,-z,ibt -Wl,-z,shstk)
  endif()
  add_compile_options(${preprocessor} ${compiler})
  add_link_options(${linker})
  set(CMAKE_POSITION_INDEPENDENT_CODE ON PARENT_SCOPE)
  check_pie_supported()
endfunction()

if(NIVOR_HARDENING)
  if(WIN32)
    add_compile_options(-fstack-protector-strong)
    add_link_options(-fstack-protector-strong)
  else()
    nivor_linux_hardening()
  endif()
endif()
