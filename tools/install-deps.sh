#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the chosen part of the build
# lacks. Usage: tools/install-deps.sh program|test|package|linux|windows|cross|all|bench
#   program  what building and running the native nivor needs, and no more
#   test     program and what the quick loop (`make test`) needs: GoogleTest, Python
#   package  program and what making its Debian package needs
#   linux    program, package and the native tests' tools
#   windows  linux and the Windows build (MinGW-w64, Wine)
#   cross    the cross compilers, qemu and the targets' libraries for the
#            presets of Debian's other release architectures
#   all      linux, windows and cross: everything `make check` runs
#   bench    linux and the pingers the benchmark measures NIVOR against
set -euo pipefail

program_packages=(cmake ninja-build g++)
unit_test_packages=(googletest libgtest-dev python3)
test_packages=("${program_packages[@]}" "${unit_test_packages[@]}")
package_packages=("${program_packages[@]}" dpkg-dev)
linux_packages=("${package_packages[@]}" "${unit_test_packages[@]}" clang libclang-rt-14-dev iproute2 util-linux
                procps man-db libcap2-bin devscripts lintian)
windows_packages=(g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386 file)
bench_packages=(iputils-ping fping valgrind python3-matplotlib)

# Debian's release architectures besides amd64, and the GNU triplet of each
# one's cross compiler (g++-TRIPLET), from the table of the cross toolchain.
declare -A cross_triplets=()
while read -r architecture triplet; do
  cross_triplets[$architecture]=$triplet
done < <(sed -n 's/^set(nivor_cross_\([a-z0-9]*\) \([^ ]*\) .*/\1 \2/p' \
             "$(dirname "$0")/../cmake/toolchain-linux-cross.cmake")
# libc6:i386 lets this machine run the i386 program itself, for its
# end-to-end table (qemu-user runs everything else).
cross_packages=(qemu-user-static binutils libc6:i386)
for architecture in "${!cross_triplets[@]}"; do
  cross_packages+=("g++-${cross_triplets[$architecture]}")
done
# What the cross builds take from each target architecture's own packages:
# the C library's symbols, from which the package's dependency on libc6 is
# computed, and GoogleTest's library for the tests, built by Debian with the
# compiler the cross compilers are.
target_packages=(libc6 libgtest-dev)
target_cache=/var/cache/nivor
target_root="$target_cache/targets"

wanted=()
with_cross=false
case "${1:-all}" in
  program) wanted=("${program_packages[@]}") ;;
  test) wanted=("${test_packages[@]}") ;;
  package) wanted=("${package_packages[@]}") ;;
  linux) wanted=("${linux_packages[@]}") ;;
  windows) wanted=("${linux_packages[@]}" "${windows_packages[@]}") ;;
  cross) wanted=("${cross_packages[@]}" dpkg-dev); with_cross=true ;;
  all) wanted=("${linux_packages[@]}" "${windows_packages[@]}" "${cross_packages[@]}"); with_cross=true ;;
  bench) wanted=("${linux_packages[@]}" "${bench_packages[@]}") ;;
  *) echo "usage: $0 program|test|package|linux|windows|cross|all|bench" >&2; exit 2 ;;
esac

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  # Wine's 32-bit half, and libc6:i386, come from the i386 architecture.
  if printf '%s\n' "${missing[@]}" | grep -q ':i386$' && ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${as_root[@]}" dpkg --add-architecture i386
  fi
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

$with_cross || exit 0

# The targets' packages are downloaded and unpacked, one folder per
# architecture, rather than installed as libc6:ARCH: Multi-Arch "same"
# packages must carry the same version on every architecture, and Debian's
# security archive does not build for all of them (bookworm-security has no
# armel, mips64el, mipsel or s390x), so libc6:s390x can lag behind the
# host's libc6 and then cannot be installed beside it. Unpacked, they need
# neither dpkg's foreign architectures nor lists of those on every `apt-get
# update`: apt reads the targets' lists into a folder of its own here, only
# when a target's package is missing. A package
# is there once its .deb lies beside its unpacked tree (the .deb is moved
# there last), so that one added to the list later is fetched alone.
missing_targets=()
wanted_targets=()
for architecture in "${!cross_triplets[@]}"; do
  for package in "${target_packages[@]}"; do
    if [ ! -f "$target_root/$architecture/$package.deb" ]; then
      wanted_targets+=("$package:$architecture")
      [[ " ${missing_targets[*]} " == *" $architecture "* ]] || missing_targets+=("$architecture")
    fi
  done
done
[ ${#wanted_targets[@]} -eq 0 ] && exit 0

echo "Unpacking into $target_root: ${wanted_targets[*]}"
architectures=$(IFS=,; echo "${missing_targets[*]}")
downloads="$target_cache/downloads"
apt_options=(-o "Dir::State::Lists=$target_cache/lists" -o "Dir::Cache=$target_cache/apt"
             -o "APT::Architecture=${missing_targets[0]}" -o "APT::Architectures=$architectures")
"${as_root[@]}" rm -rf "$target_cache/lists" "$target_cache/apt" "$downloads"
"${as_root[@]}" mkdir -p "$target_cache/lists/partial" "$target_cache/apt/archives/partial"
# apt downloads as its own user, where that user may write.
"${as_root[@]}" install -d -o _apt "$downloads"
"${as_root[@]}" apt-get "${apt_options[@]}" update -qq
(cd "$downloads" && "${as_root[@]}" apt-get "${apt_options[@]}" download -qq "${wanted_targets[@]}")
for wanted in "${wanted_targets[@]}"; do
  package=${wanted%:*}
  architecture=${wanted#*:}
  folder="$target_root/$architecture"
  download=$(echo "$downloads/${package}_"*"_$architecture.deb")
  # Each package's files and control data (libc6's symbols among them) in
  # a tree of its own, beside the package it came from.
  "${as_root[@]}" mkdir -p "$folder"
  "${as_root[@]}" rm -rf "$folder/$package" "$folder/$package.deb"
  "${as_root[@]}" dpkg-deb --raw-extract "$download" "$folder/$package"
  "${as_root[@]}" mv "$download" "$folder/$package.deb"
done
# The targets' lists are large and only needed to download.
"${as_root[@]}" rm -rf "$target_cache/lists" "$target_cache/apt" "$downloads"
