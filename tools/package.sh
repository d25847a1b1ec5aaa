#!/usr/bin/env bash
# Builds the Debian package of the current commit with dpkg-buildpackage and
# checks it:
#
#   tools/package.sh [FOLDER]      (default build-package/)
#
# 1. debian/control's Build-Depends name every package the build and the
#    tests need (tools/deps.sh --list build, test).
# 2. Two builds of the commit (git archive HEAD), one after the other in two
#    different folders, with SOURCE_DATE_EPOCH from debian/changelog: their
#    .deb files must be the same byte for byte.
# 3. lintian on the first build's .changes (source and binary): any E: or W:
#    line fails; the pedantic and informational tags are shown.
# 4. Unless the package is installed already: install the .deb, run the
#    autopkgtest (debian/tests) against it, purge it, and check that none of
#    its files is left.
# FOLDER keeps the first build's files (.deb, .dsc, .tar.xz, .changes, the
# build log) and lintian's report.  Uncommitted changes are not packaged.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$(realpath -m "${1:-build-package}")
tools/deps.sh package

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
fail() { echo "package.sh: $*" >&2; exit 1; }

commit=$(git rev-parse HEAD) || fail "not a git clone: the package is built from a commit"
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  echo "package.sh: note: uncommitted changes are not in the package (it is built from $commit)"
version=$(dpkg-parsechangelog -l debian/changelog -SVersion)
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l debian/changelog -STimestamp)
export SOURCE_DATE_EPOCH
arch=$(dpkg --print-architecture)

# 1. The Build-Depends against the scripts' lists.
build_depends=$(sed -n '/^Build-Depends:/,/^[^ ]/{s/^Build-Depends://;/^[^ ]/d;p}' debian/control | tr -d '\n')
declared() { # PACKAGE [nocheck]: is it in Build-Depends (with <!nocheck> when asked)?
  local entry
  IFS=',' read -ra entries <<<"$build_depends"
  for entry in "${entries[@]}"; do
    entry=$(echo "$entry" | xargs)
    [ "${entry%% *}" = "$1" ] || continue
    if [ "${2:-}" = nocheck ]; then [[ $entry == *"<!nocheck>"* ]] && return 0
    else [[ $entry != *"<"* ]] && return 0; fi
  done
  return 1
}
for p in $(tools/deps.sh --list build); do
  # build-essential, which every Debian build has, brings the compiler.
  case $p in g++ | gcc | make | libc6-dev | dpkg-dev) continue ;; esac
  declared "$p" || fail "debian/control: Build-Depends lacks $p (tools/deps.sh build)"
done
for p in $(tools/deps.sh --list test); do
  declared "$p" nocheck || fail "debian/control: Build-Depends lacks \"$p <!nocheck>\" (tools/deps.sh test)"
done
echo "package.sh: Build-Depends cover tools/deps.sh build and test"

# 2. Two builds.  The tests are not run in them (nocheck): CI has run them,
# and step 4 runs the autopkgtest on the installed programs.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vornak-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
build_once() { # FOLDER: builds the commit in FOLDER/vornak-VERSION
  local src=$1/vornak-$version
  mkdir -p "$src"
  git archive "$commit" | tar -x -C "$src"
  if ! (cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" DEB_BUILD_PROFILES=nocheck \
        dpkg-buildpackage -us -uc) >"$1/build.log" 2>&1; then
    tail -n 60 "$1/build.log"
    fail "dpkg-buildpackage failed in $src (log above)"
  fi
}
first=$scratch/one
second=$scratch/second-build/in/another/folder
echo "package.sh: building $commit ($version, SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH) in $first"
build_once "$first"
sleep 1
echo "package.sh: building it again in $second"
build_once "$second"
debs=$(cd "$first" && ls ./*.deb)
[ -n "$debs" ] || fail "the build made no .deb"
for deb in $debs; do
  deb=${deb#./}
  cmp "$first/$deb" "$second/$deb" || fail "$deb differs between the two builds: not reproducible"
  echo "package.sh: reproducible: $deb $(sha256sum <"$first/$deb" | cut -d' ' -f1)"
done

rm -rf "$out"
mkdir -p "$out"
cp "$first"/*.deb "$first"/*.dsc "$first"/*.tar.* "$first"/*.changes "$first"/*.buildinfo "$first/build.log" "$out/"
changes=$out/vornak_${version}_${arch}.changes
deb=$out/vornak_${version}_${arch}.deb
echo "package.sh: built $deb"
dpkg-deb -c "$deb"

# 3. lintian.
echo "lintian --pedantic --display-info $(basename "$changes")"
lintian --pedantic --display-info "$changes" | tee "$out/lintian.txt"
if grep -q '^[EW]: ' "$out/lintian.txt"; then
  fail "lintian reports errors or warnings"
fi
echo "package.sh: lintian: no error, no warning"

# 4. Install, autopkgtest, purge.
if dpkg-query -W -f='${Status}' vornak 2>/dev/null | grep -q "install ok installed"; then
  echo "package.sh: vornak is installed on this machine; the install check is left out"
  exit 0
fi
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >"$out/install.log" 2>&1 ||
  { cat "$out/install.log"; fail "the package does not install"; }
files=$(dpkg-query -L vornak)
echo "package.sh: installed: $(command -v vornak-sim), /usr/sbin/vornak: $([ -x /usr/sbin/vornak ] && echo present || echo absent)"
status=0
(cd "$first/vornak-$version" && $SUDO autopkgtest --no-built-binaries . -- null) >"$out/autopkgtest.log" 2>&1 || status=$?
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq vornak >>"$out/install.log" 2>&1 ||
  { cat "$out/install.log"; fail "the package does not purge"; }
if [ $status -ne 0 ]; then
  cat "$out/autopkgtest.log"
  fail "the autopkgtest failed (status $status)"
fi
grep -E '^(simulated-pc|vornak|manual)' "$out/autopkgtest.log" | sort -u | sed 's/^/autopkgtest: /' || true
left=()
while IFS= read -r f; do
  [ -e "$f" ] || [ -L "$f" ] || continue
  # A folder other packages share (/usr/sbin, say) stays; the package's own go.
  if [ -d "$f" ] && [ ! -L "$f" ] && [[ $f != *vornak* ]]; then continue; fi
  left+=("$f")
done <<<"$files"
[ ${#left[@]} -eq 0 ] || fail "left behind after the purge: ${left[*]}"
if [ -n "$(dpkg-query -W -f='${Status}' vornak 2>/dev/null)" ]; then
  fail "dpkg still lists vornak after the purge: $(dpkg-query -W -f='${Status}' vornak)"
fi
echo "package.sh: installed, autopkgtest passed, purged: none of the package's $(wc -l <<<"$files") paths is left, dpkg lists no vornak"
