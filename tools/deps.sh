#!/usr/bin/env bash
# Installs the Debian packages a purpose needs, when missing:
#
#   tools/deps.sh [PURPOSE ...]
#
#   build     building the two programs (what the demo needs; the default)
#   test      the tests as well: GoogleTest and what the tests run, and the
#             guest tests' QEMU, busybox and Debian kernel (below)
#   bench     the benchmarks as well: Google Benchmark and valgrind
#   fuzz      the fuzz targets as well: clang, its libFuzzer and sanitizer runtimes
#   format    clang-format 14, the version .clang-format is written for
#   package   the Debian package as well: debhelper, lintian, autopkgtest
#
#   tools/deps.sh --list PURPOSE   that purpose's own packages, one a line
#                                  (tools/package.sh checks debian/control
#                                  against the build's and the tests'); the
#                                  guest tests' packages are `--list guest`:
#                                  the package build does not run them
#
# The guest tests (tests/guest) boot Debian's own kernel in QEMU.  The kernel
# package that linux-image-amd64 depends on is fetched with apt-get download
# and unpacked into the cache folder tests/guest/kernel-cache.sh names; it is
# never installed on this machine.
set -euo pipefail

build=(
  g++
  cmake
  ninja-build
  pkg-config
  nlohmann-json3-dev
  libpq-dev
  nettle-dev
)
# The tests' own.  One package a line; the servers and libraries the tests
# start or link go here too.
test=(
  libgtest-dev
  libgmock-dev
  groff-base
  postgresql
  openssl
  libcsv-dev
  chromium
  g++-multilib
)
# What tests/guest needs besides: the emulator, the guest's shell and tools,
# the initramfs archiver, the tracer run inside the guest, and for the 32-bit
# build of vornak that runs in the same guest (the 32-bit compiler is the
# tests' g++-multilib) the i386 library it links, dynamically: the guest gets
# what ldd names.
guest=(
  qemu-system-x86
  busybox-static
  cpio
  strace
  nettle-dev:i386
)
bench=(
  libbenchmark-dev
  valgrind
)
fuzz=(
  clang
  libclang-rt-dev
)
format=(
  clang-format-14
)
package=(
  dpkg-dev
  debhelper
  lintian
  autopkgtest
)

purposes="build, test, guest, bench, fuzz, format, package"
if [ "${1:-}" = --list ]; then
  [ $# -eq 2 ] || { echo "usage: tools/deps.sh --list PURPOSE" >&2; exit 2; }
  case "$2" in
    build | test | guest | bench | fuzz | format | package) list="$2[@]"; printf '%s\n' "${!list}" ;;
    *) echo "tools/deps.sh: no purpose \"$2\" ($purposes)" >&2; exit 2 ;;
  esac
  exit 0
fi

packages=("${build[@]}")
kernel=false
for purpose in "$@"; do
  case "$purpose" in
    build) ;;
    test) packages+=("${test[@]}" "${guest[@]}"); kernel=true ;;
    guest) packages+=("${guest[@]}"); kernel=true ;;
    bench) packages+=("${bench[@]}") ;;
    fuzz) packages+=("${fuzz[@]}") ;;
    format) packages+=("${format[@]}") ;;
    package) packages+=("${package[@]}") ;;
    *) echo "tools/deps.sh: no purpose \"$purpose\" ($purposes)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  # An i386 package needs the architecture in dpkg's list.
  if [[ " ${missing[*]}" == *:i386* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The guest's kernel: the linux-image-6.1.0-N-amd64 that linux-image-amd64
# names, unpacked (boot/vmlinuz-*, lib/modules/*), once per version.
if $kernel; then
  cache=$("$(dirname "$0")/../tests/guest/kernel-cache.sh")
  image=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n 1)
  [ -n "$image" ] || { echo "tools/deps.sh: apt-cache names no kernel for linux-image-amd64" >&2; exit 1; }
  version=${image#linux-image-}
  if ! [ -f "$cache/$version/boot/vmlinuz-$version" ]; then
    mkdir -p "$cache/$version.tmp"
    # As root, apt would hand the download to its own user, who may not
    # reach a folder under root's home.
    sandbox=()
    [ "$(id -u)" -ne 0 ] || sandbox=(-o APT::Sandbox::User=root)
    (cd "$cache/$version.tmp" && rm -f ./*.deb && apt-get download -qq "${sandbox[@]}" "$image" &&
      dpkg-deb -x ./*.deb unpacked && rm -f ./*.deb)
    rm -rf "${cache:?}/$version"
    mv "$cache/$version.tmp/unpacked" "$cache/$version"
    rm -rf "$cache/$version.tmp"
  fi
  ln -sfn "$version" "$cache/current"
  echo "tools/deps.sh: guest kernel $version in $cache/$version"
fi
