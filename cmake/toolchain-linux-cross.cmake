# Cross-building nivor for one of Debian's other release architectures, named
# by NIVOR_DEBIAN_ARCH as Debian names it (arm64, armel, armhf, i386,
# mips64el, mipsel, ppc64el, s390x), with Debian's cross compiler
# (g++-TRIPLET) and the target's C library package unpacked by
# tools/install-deps.sh.
# Programs built here run under Debian's qemu-user-static, named as the
# emulator: binfmt_misc need not be set up.
set(CMAKE_SYSTEM_NAME Linux)

# try_compile projects read this file too, and need the architecture.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NIVOR_DEBIAN_ARCH NIVOR_TARGET_ROOT)

# Debian architecture: GNU triplet of the cross compiler, processor, qemu's
# name for it, and the folder of its libraries (multiarch; i386's differs).
set(nivor_cross_arm64 aarch64-linux-gnu aarch64 aarch64 aarch64-linux-gnu)
set(nivor_cross_armel arm-linux-gnueabi arm arm arm-linux-gnueabi)
set(nivor_cross_armhf arm-linux-gnueabihf arm arm arm-linux-gnueabihf)
set(nivor_cross_i386 i686-linux-gnu i686 i386 i386-linux-gnu)
set(nivor_cross_mips64el mips64el-linux-gnuabi64 mips64 mips64el mips64el-linux-gnuabi64)
set(nivor_cross_mipsel mipsel-linux-gnu mips mipsel mipsel-linux-gnu)
set(nivor_cross_ppc64el powerpc64le-linux-gnu ppc64le ppc64le powerpc64le-linux-gnu)
set(nivor_cross_s390x s390x-linux-gnu s390x s390x s390x-linux-gnu)
if(NOT DEFINED nivor_cross_${NIVOR_DEBIAN_ARCH})
  message(FATAL_ERROR "NIVOR_DEBIAN_ARCH is \"${NIVOR_DEBIAN_ARCH}\": give one of arm64, armel, armhf, i386, "
                      "mips64el, mipsel, ppc64el, s390x")
endif()
list(GET nivor_cross_${NIVOR_DEBIAN_ARCH} 0 NIVOR_CROSS_TRIPLET)
list(GET nivor_cross_${NIVOR_DEBIAN_ARCH} 1 CMAKE_SYSTEM_PROCESSOR)
list(GET nivor_cross_${NIVOR_DEBIAN_ARCH} 2 nivor_qemu)
list(GET nivor_cross_${NIVOR_DEBIAN_ARCH} 3 CMAKE_LIBRARY_ARCHITECTURE)

set(CMAKE_C_COMPILER ${NIVOR_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${NIVOR_CROSS_TRIPLET}-g++)

# The target's libc6 package, whose symbols give the Debian package's
# Depends, and its GoogleTest, unpacked by tools/install-deps.sh (it says why
# the packages are not installed).
set(NIVOR_TARGET_ROOT /var/cache/nivor/targets/${NIVOR_DEBIAN_ARCH} CACHE PATH
    "The target architecture's Debian packages, each unpacked into a folder of its name")
if(NOT EXISTS ${NIVOR_TARGET_ROOT}/libc6/DEBIAN/control)
  message(FATAL_ERROR "No libc6 for ${NIVOR_DEBIAN_ARCH} in ${NIVOR_TARGET_ROOT}: tools/install-deps.sh cross "
                      "unpacks it there")
endif()

# Libraries and headers: the cross compiler's own tree, then the unpacked
# GoogleTest; programs the build and the tests run (python3, qemu) come from
# the host.
set(CMAKE_FIND_ROOT_PATH /usr/${NIVOR_CROSS_TRIPLET} ${NIVOR_TARGET_ROOT}/libgtest-dev)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The target's C library and the C++ runtime come from the cross compiler's
# tree (-L), which Debian's libc6-*-cross packages fill. This machine's own
# processor runs i386 programs: there the tree's dynamic loader starts them,
# natively, so that the kernel itself answers them (a seccomp filter
# included, which qemu-user refuses).
if(NIVOR_DEBIAN_ARCH STREQUAL "i386" AND CMAKE_HOST_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/${NIVOR_CROSS_TRIPLET}/lib/ld-linux.so.2 --library-path
                                    /usr/${NIVOR_CROSS_TRIPLET}/lib)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${nivor_qemu}-static -L /usr/${NIVOR_CROSS_TRIPLET})
endif()
