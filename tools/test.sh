#!/usr/bin/env bash
# Builds everything and runs every test (unit and end-to-end) through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh test
tools/build.sh build -DVORNAK_TESTS=ON
ctest --test-dir build --output-on-failure -j "$(nproc)"
