#!/usr/bin/env bash
# The C++ sources laid out by clang-format 14, as .clang-format says:
#
#   tools/format.sh           rewrites each file that clang-format would change
#   tools/format.sh --check   changes nothing: names each such file, with
#                             clang-format's first differences, and exits 1
#
# Only clang-format-14 is run (another version lays some lines out otherwise,
# and the check would fail on a tree that 14 leaves alone).  Hand-laid tables
# stand between "// clang-format off" and "// clang-format on".
set -euo pipefail
cd "$(dirname "$0")/.."
check=false
case "${1:-}" in
  --check) check=true ;;
  "") ;;
  *) echo "usage: tools/format.sh [--check]" >&2; exit 2 ;;
esac
tools/deps.sh format
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.c')
if ! $check; then
  clang-format-14 -i --style=file "${files[@]}"
  exit 0
fi
differ=()
for f in "${files[@]}"; do
  clang-format-14 --style=file --dry-run --Werror --ferror-limit=3 "$f" 2>/dev/null || differ+=("$f")
done
[ ${#differ[@]} -eq 0 ] && exit 0
for f in "${differ[@]}"; do
  clang-format-14 --style=file --dry-run --ferror-limit=3 "$f" 2>&1 | head -n 12
done
echo "format.sh: ${#differ[@]} file(s) not as clang-format 14 lays them out: tools/format.sh rewrites them" >&2
exit 1
