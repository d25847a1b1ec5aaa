#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing:
# among them the PostgreSQL client library (the pool of node IDs) and the
# server, which the pool's tests start as a throwaway cluster of their own.
# With "fuzz", also what the fuzz targets need (clang and its libFuzzer and
# sanitizer runtimes); with "package", what building and checking the Debian
# package needs.
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev nlohmann-json3-dev libbenchmark-dev valgrind
          groff-base man-db libpq-dev nettle-dev postgresql)
case "${1:-}" in
  fuzz) packages+=(clang libclang-rt-dev) ;;
  package) packages+=(dpkg-dev lintian file) ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
