#!/usr/bin/env bash
# Installs the Debian packages a purpose needs, when missing:
#
#   tools/deps.sh [PURPOSE ...]
#
#   build     building the two programs (what the demo needs; the default)
#   test      the tests as well: GoogleTest and what the tests run
#   bench     the benchmarks as well: Google Benchmark and valgrind
#   fuzz      the fuzz targets as well: clang, its libFuzzer and sanitizer runtimes
#   package   the Debian package as well: debhelper, lintian, autopkgtest
#
#   tools/deps.sh --list PURPOSE   that purpose's own packages, one a line
#                                  (tools/package.sh checks debian/control
#                                  against the build's and the tests')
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
bench=(
  libbenchmark-dev
  valgrind
)
fuzz=(
  clang
  libclang-rt-dev
)
package=(
  dpkg-dev
  debhelper
  lintian
  autopkgtest
)

purposes="build, test, bench, fuzz, package"
if [ "${1:-}" = --list ]; then
  [ $# -eq 2 ] || { echo "usage: tools/deps.sh --list PURPOSE" >&2; exit 2; }
  case "$2" in
    build | test | bench | fuzz | package) list="$2[@]"; printf '%s\n' "${!list}" ;;
    *) echo "tools/deps.sh: no purpose \"$2\" ($purposes)" >&2; exit 2 ;;
  esac
  exit 0
fi

packages=("${build[@]}")
for purpose in "$@"; do
  case "$purpose" in
    build) ;;
    test) packages+=("${test[@]}") ;;
    bench) packages+=("${bench[@]}") ;;
    fuzz) packages+=("${fuzz[@]}") ;;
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
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
