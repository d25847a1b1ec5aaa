#!/usr/bin/env bash
# standin_protocol: the stand-in refuses a proxy whose messages are not
# QEMU 7.2's, with the reason.  A stand-in "QEMU" writes one message's bytes
# to the socket; the stand-in must end with status 1 and name what differs.
#
#   tests/guest/protocol.sh STANDIN
set -uo pipefail
standin=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here/machines/card.json" "$work/machine.json"
failures=0

# A header: command and payload size (little-endian), then the payload.
header() { printf "$(printf '\\x%02x\\x%02x\\x00\\x00\\x00\\x00\\x00\\x00\\x%02x\\x%02x\\x00\\x00\\x00\\x00\\x00\\x00' \
  $(($1 & 255)) $(($1 >> 8 & 255)) $(($2 & 255)) $(($2 >> 8 & 255)))"; }

while IFS='|' read -r cmd size payload expected; do
  {
    header "$cmd" "$size"
    head -c "$payload" /dev/zero
  } >"$work/message"
  out=$(timeout 20 "$standin" --machine="$work/machine.json" -- \
    bash -c "cat '$work/message' >&{fd}; sleep 10" 2>&1)
  status=$?
  if [ "$status" -ne 1 ] || [[ $out != *"protocol differs"*"$expected"* ]]; then
    echo "FAIL: command $cmd, $size bytes: status $status, said: $out"
    failures=$((failures + 1))
  fi
done <<'CASES'
3|12|12|PCI_CFGREAD came before the guest's memory (SYNC_SYSMEM)
5|24|24|BAR_READ came before the guest's memory
0|192|192|SYNC_SYSMEM came without the memory's descriptors
0|100|100|SYNC_SYSMEM carries 100 bytes, not 192
6|0|0|SET_IRQFD came with 0 descriptors, not 2
3|16|16|PCI_CFGREAD carries 16 bytes, not 12
9|0|0|QEMU sent command 9, which is none of the commands it sends
1|8|8|QEMU sent command 1
CASES
[ "$failures" -eq 0 ] && echo "all cases refused with their reason"
exit $((failures > 0))
