#!/usr/bin/env bash
# Builds the Debian package from a hardened Release build in build-package/
# (or the folder given as $1) and checks it with lintian: any E: or W: line
# fails.  Installs what packaging needs when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-package}
tools/deps.sh package

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNAK_HARDEN=ON -DVORNAK_TESTS=OFF &&
       cmake --build "$dir" -j "$(nproc)" &&
       rm -f "$dir"/vornak_*.deb &&
       (cd "$dir" && cpack -G DEB); } >"$log" 2>&1; then
  cat "$log"
  echo "package.sh: the build of the package failed" >&2
  exit 1
fi
deb=$(ls "$dir"/vornak_*.deb)
echo "Built $deb"
dpkg-deb -c "$deb"
echo "lintian $deb"
lintian --info --display-info "$deb" | tee "$log"
if grep -q '^[EW]: ' "$log"; then
  echo "package.sh: lintian reports errors or warnings" >&2
  exit 1
fi
echo "package.sh: lintian clean"
