#!/usr/bin/env bash
# guest_ways: every action through the real kernel, by I/O ports as root and
# by vfio-pci as root and as a user given the group file; each run's
# console, exit status and EEPROM bytes equal those of vornak-sim on the same
# machine (runs replayed in the same order).  The foreign cards (tulip, pcnet)
# are left untouched.
#
#   tests/guest/ways.sh BUILD
source "$(dirname "$0")/test_start.sh"

boot "$work" ways "$here/machines/card.json" -device tulip,addr=03.0 -device pcnet,addr=05.0,romfile= || exit 1
r=$work/results
replay "$r" "$here/machines/card.json" "$here/station"

# The foreign cards: neither a port grant nor a file of theirs opened, their
# configuration space as before.
untouched() {  # NAME DEVICE
  local range first last
  range=$(cat "$r/$1.resource")
  first=$((16#$(echo "$range" | awk '{print substr($1,3)}')))
  last=$((16#$(echo "$range" | awk '{print substr($2,3)}')))
  same "$1's sysfs state" "$(cat "$r/$1.before")" "$(cat "$r/$1.after")"
  # Its attributes may be read (class, vendor, device: how it is told
  # apart); its configuration space never, nor any of its files for writing.
  local touched
  touched=$(grep "$2/" "$r/strace.txt" | grep -E "$2/config\"|O_WRONLY|O_RDWR")
  [ -z "$touched" ] || bad "vornak opened files of the $1 card $2: $touched"
  grep -q "$2/class" "$r/strace.txt" || bad "the strace run shows no look at the $1 card $2 at all"
  while read -r from num; do
    if [ $((from + num - 1)) -ge "$first" ] && [ "$from" -le "$last" ]; then
      bad "vornak asked for the $1 card's ports: ioperm($from, $num)"
    fi
  done < <(sed -n 's/.*ioperm(\(0x[0-9a-f]*\|[0-9]*\), \(0x[0-9a-f]*\|[0-9]*\), 1).*/\1 \2/p' "$r/strace.txt" |
    while read -r a b; do echo $((a)) $((b)); done)
  grep -q 'iopl(' "$r/strace.txt" && bad "vornak called iopl"
}
grep -q 'ioperm(' "$r/strace.txt" || bad "the strace run shows no ioperm at all: $(head -n 5 "$r/strace.txt")"
untouched tulip 0000:00:03.0
untouched pcnet 0000:00:05.0
finish
