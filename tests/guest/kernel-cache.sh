#!/bin/sh
# The folder that holds the guest tests' Debian kernels, unpacked by
# tools/deps.sh (one folder per version; `current` the one to boot).
echo "${VORNAK_KERNEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vornak/kernel}"
