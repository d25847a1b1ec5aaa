#!/bin/sh
# examples/5823cb.cfg programs a CardBus card with a 93C56: the IDs, the CIS
# pointer and the CIS in bytes 0x80 and up, and its node ID advances.
#   cardbus_example_test.sh VORNAK-SIM EXAMPLES
set -eu
sim=$1
examples=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/vornak-cb-example.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$examples/5823cb.cfg" .
echo '{ "adapters": [ { "bus": 1, "device": 0, "eeprom": { "part": "93C56" } } ] }' > m.json

fail() { echo "FAIL: $*"; cat out.txt 2>/dev/null; exit 1; }
status=0
"$sim" --machine m.json /cb >out.txt 2>&1 || status=$?
[ $status -eq 0 ] || fail "vornak-sim /cb: exit status $status"
grep -qx ' VERIFY EEPROM by Serial Clock SUCCESSED !' out.txt || fail "no verified write"
[ "$(head -n 1 5823cb.cfg | tr -d '\r')" = "NODEID = 02 A0 B1 C3 00 01" ] || fail "5823cb.cfg did not advance: $(head -n 1 5823cb.cfg)"
[ "$(head -n 1 5823cb.bak | tr -d '\r')" = "NODEID = 02 A0 B1 C3 00 00" ] || fail "5823cb.bak: $(head -n 1 5823cb.bak)"
# The dump's lines 1, 4, 9 and 10: IDs, CIS pointer and checksum, the CIS.
dump=$(sed -n '/Programming the following data/,/VERIFY/p' out.txt | sed '1d;$d')
line() { echo "$dump" | sed -n "$1p"; }
[ "$(line 1)" = " 10 58 4F 1D 27 58 4F 1D 27 58 00 00 8D 20 02 A0" ] || fail "IDs: $(line 1)"
[ "$(line 4)" = " 02 00 00 2B 00 00 00 00 00 00 00 00 00 00 00 00" ] || fail "CIS pointer and checksum: $(line 4)"
[ "$(line 9)" = " 13 03 43 49 53 15 0C 08 00 56 51 45 00 35 38 32" ] || fail "CIS: $(line 9)"
[ "$(line 10)" = " 37 00 FF 20 04 4F 1D 27 58 21 02 06 00 FF 00 00" ] || fail "CIS: $(line 10)"
echo "examples/5823cb.cfg: programmed and advanced"
