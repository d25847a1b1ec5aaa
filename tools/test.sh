#!/usr/bin/env bash
# Builds everything and runs every test (unit and end-to-end) through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
tools/build.sh build
ctest --test-dir build --output-on-failure -j "$(nproc)"
