#!/usr/bin/env bash
# Instructions of one whole vornak-sim process (start, machine file, the
# default job's /w, write-back, exit) on a one-adapter machine with a blank
# 93C46 and with a blank 93C56, as callgrind counts them, and per port access.
# The 93C46 run is flagged above 20 million instructions.
#
#   bench/callgrind.sh [PATH-OF-VORNAK-SIM]     (default: build-bench/vornak-sim)
set -euo pipefail
cd "$(dirname "$0")/.."
sim=$(realpath "${1:-build-bench/vornak-sim}")
command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind is needed (tools/deps.sh bench installs it)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
printf '%-6s %14s %14s %11s\n' part instructions port_accesses per_access
for part in 93C46 93C56; do
  printf '{"adapters": [{"bus": 1, "device": 0, "eeprom": {"part": "%s"}}]}\n' "$part" >"$work/m.json"
  printf '%s\n' "NODEID = 02 A0 B1 C2 D3 E4" "VID    = 1D 4F" "DID    = 58 23" "SVID   = 1D 4F" \
    "SMID   = 58 23" "CONFIG1 = 15" "PMC    = C2 F7" >"$work/5823.cfg"
  rm -f "$work/5823.bak"
  (cd "$work" && valgrind --tool=callgrind --callgrind-out-file=cg.out "$sim" --machine m.json /w >/dev/null 2>vg.txt) ||
    { echo "callgrind.sh: the run on the $part machine failed" >&2; cat "$work/vg.txt" >&2; exit 1; }
  total=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/vg.txt")
  accesses=$(sed -n 's/.*"port_accesses": \([0-9]*\).*/\1/p' "$work/m.json")
  flag=""
  if [ "$part" = 93C46 ] && [ "$total" -gt 20000000 ]; then flag="  ABOVE 20 MILLION"; status=1; fi
  awk -v p="$part" -v t="$total" -v a="$accesses" -v f="$flag" 'BEGIN { printf "%-6s %14d %14d %11.1f%s\n", p, t, a, t / a, f }'
done
exit $status
