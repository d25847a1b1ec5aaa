#!/usr/bin/env bash
# Runs one libFuzzer target for a number of seconds:
#
#   tools/fuzz.sh TARGET SECONDS
#   tools/fuzz.sh --list          the target names, one a line
#   tools/fuzz.sh --build         builds every target, runs none
#
# Builds the targets with clang into build-fuzz/ when needed, copies the seed
# corpus fuzz/corpus/TARGET into a scratch folder outside the repository
# (under TMPDIR, or /dev/shm, or /tmp) and
# fuzzes from there; the inputs of fuzz/regressions/TARGET (faults found
# before) are run first.  Exits non-zero on a finding, leaving the scratch
# folder with the input that shows it under findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
targets=(readtxt map_load cmdline machine_file rewrite)

usage() {
  echo "usage: tools/fuzz.sh TARGET SECONDS | tools/fuzz.sh --list | tools/fuzz.sh --build" >&2
  exit 2
}

# Builds TARGET... into the targets' build folder, configured for clang when
# it is not yet.  Several targets may be run at once (CI does): the packages'
# installation, the configuration and the build are made one at a time.
build=$root/build-fuzz
build_targets() {
  mkdir -p "$build"
  (
    flock 9
    tools/deps.sh fuzz
    if [ ! -f "$build/CMakeCache.txt" ]; then
      cmake -S . -B "$build" -G Ninja -DVORNAK_FUZZ=ON -DVORNAK_TESTS=OFF \
        -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    cmake --build "$build" -j "$(nproc)" --target "${@/#/fuzz_}"
  ) 9>"$build/.build-lock"
}

case "${1:-}" in
  --list)
    [ $# -eq 1 ] || usage
    printf '%s\n' "${targets[@]}"
    exit 0 ;;
  --build)
    [ $# -eq 1 ] || usage
    build_targets "${targets[@]}"
    exit 0 ;;
esac
[ $# -eq 2 ] || usage
target=$1
seconds=$2
known=no
for t in "${targets[@]}"; do [ "$t" = "$target" ] && known=yes; done
[ $known = yes ] || { echo "tools/fuzz.sh: no target \"$target\" (see --list)" >&2; exit 2; }
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "tools/fuzz.sh: SECONDS must be a whole number above 0" >&2; exit 2; }

build_targets "$target"

# The scratch folder: in TMPDIR when set, else in memory where the system
# offers it (the targets sync every file they replace), else in /tmp.
base=${TMPDIR:-}
if [ -z "$base" ]; then
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; else base=/tmp; fi
fi
scratch=$(mktemp -d "$base/vornak-fuzz-$target.XXXXXX")
mkdir "$scratch/corpus" "$scratch/findings" "$scratch/work"
cp "$root/fuzz/corpus/$target/." "$scratch/corpus/" -r
dirs=("$scratch/corpus")
[ -d "$root/fuzz/regressions/$target" ] && dirs+=("$root/fuzz/regressions/$target")

status=0
# The target works in a folder of its own under TMPDIR.
TMPDIR=$scratch/work "$build/fuzz/fuzz_$target" \
  -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$scratch/findings/" -print_final_stats=1 "${dirs[@]}" || status=$?

if [ $status -ne 0 ]; then
  echo "tools/fuzz.sh: $target: a finding (status $status); the input is in $scratch/findings/" >&2
  exit 1
fi
rm -rf "$scratch"
echo "tools/fuzz.sh: $target: no finding in $seconds seconds"
