#!/usr/bin/env bash
# Builds everything and runs every test (unit, end-to-end, and the guest tests
# that boot a Debian kernel in QEMU) through ctest.
# VORNAK_WERROR=ON (as CI sets it) makes every compiler warning an error.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh test
tools/build.sh build -DVORNAK_TESTS=ON -DVORNAK_WERROR="${VORNAK_WERROR:-OFF}"
ctest --test-dir build --output-on-failure -j "$(nproc)"
