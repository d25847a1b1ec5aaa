#!/usr/bin/env bash
# A production line on the simulated PC: the example machine (two boards, a
# 93C46 and a 93C56, both blank) is programmed from examples/5823.cfg, and
# then read back.  Works on a scratch copy, so examples/ stays as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh build
# The build's progress is shown only when it fails.
echo "### building into build/ ..."
log=$(mktemp)
if ! tools/build.sh build -DVORNAK_TESTS=OFF >"$log" 2>&1; then
  cat "$log"
  rm -f "$log"
  echo "### the build failed" >&2
  exit 1
fi
rm -f "$log"
rm -rf scratch
mkdir -p scratch
cp examples/5823.cfg examples/vornak-sim.json scratch/
cd scratch
echo "### vornak-sim            (the default action: write, verify, reload, next node ID)"
status=0
../build/vornak-sim || status=$?
echo
echo "### exit status: $status"
echo "### 5823.cfg now begins:  $(head -n 1 5823.cfg | tr -d '\r')"
echo "### 5823.bak begins:      $(head -n 1 5823.bak | tr -d '\r')"
echo
echo "### vornak-sim /r         (read both EEPROMs back)"
status=0
../build/vornak-sim /r || status=$?
echo
echo "### exit status: $status"
echo "### The machine after the runs is in scratch/vornak-sim.json."
