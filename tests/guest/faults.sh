#!/usr/bin/env bash
# guest_faults: what the Linux backend must do on a real kernel when things
# go wrong, with a tulip beside the card as function 1 of its slot:
# - SIGSEGV in the middle of a /w, by I/O ports and through vfio-pci: the
#   process ends by the signal, `enable` and the command register as before;
# - a group that is not viable (the tulip held by its driver): --bind refuses
#   and a run lists the group's members with their drivers;
# - --bind= and --unbind= hand the card to vfio-pci and back;
# - the 32-bit build (-m32) through vfio-pci reads what the 64-bit one does;
# - the card reading all ones under vfio-pci (pulled): one clear line, the
#   node ID's record kept.
#
#   tests/guest/faults.sh BUILD
source "$(dirname "$0")/test_start.sh"

STANDIN_ARGS=--multifunction boot "$work" faults "$here/machines/card.json" \
  -device "x-pci-proxy-dev,id=card,fd={fd},addr=07.0,multifunction=on" -device tulip,addr=07.1 || exit 1
r=$work/results

segv() {  # NAME
  local g=$r/$1
  [ -e "$g/nocue" ] && bad "$1: the stand-in gave no cue"
  same "$1: the status (ended by SIGSEGV)" 139 "$(cat "$g/status")"
  same "$1: enable afterwards" "$(grep '^enable=' "$g/before")" "$(grep '^enable=' "$g/after")"
  same "$1: the command register afterwards" "$(command_register "$g/before")" "$(command_register "$g/after")"
}
segv segv-ports
segv segv-vfio

same "the tulip's driver" tulip "$(cat "$r/tulip.driver")"
[ "$(cat "$r/bind-refused/status")" != 0 ] || bad "bind-refused: --bind gave the card to vfio-pci in a group that is not viable"
grep -q '0000:00:07.1 (tulip' "$r/bind-refused/stderr" ||
  bad "bind-refused: the group's members are not listed: $(cat "$r/bind-refused/stderr")"
grep -q '0000:00:07.1 (tulip' "$r/nonviable/stderr" ||
  bad "nonviable: the group's members are not listed: $(cat "$r/nonviable/stderr")"

same "bind: the exit status" 0 "$(cat "$r/bind/status")"
same "bind: the card's driver afterwards" vfio-pci "$(cat "$r/bind/driver")"
grep -q '0000:00:07.0 is bound to vfio-pci' "$r/bind/stdout" || bad "bind: no line says what was done: $(cat "$r/bind/stdout")"
same "unbind: the exit status" 0 "$(cat "$r/unbind/status")"
same "unbind: the card's driver afterwards" "" "$(cat "$r/unbind/driver")"
same "unbind: driver_override afterwards" "(null)" "$(cat "$r/unbind/override")"

same "r64: the exit status" 0 "$(cat "$r/r64/status")"
grep -q 'EEPROM Content by Serial Clock' "$r/r64/stdout" || bad "r64: no EEPROM read: $(cat "$r/r64/stderr")"
same "r32 (the -m32 build): the console" "$(cat "$r/r64/stdout")" "$(cat "$r/r32/stdout")"
same "r32 (the -m32 build): the exit status" 0 "$(cat "$r/r32/status")"

same "pull: the exit status" 1 "$(cat "$r/pull/status")"
grep -q 'no longer answers (its vendor ID reads FFFF): the card has been removed' "$r/pull/stderr" ||
  bad "pull: no line says the card is gone: $(cat "$r/pull/stderr")"
grep -q '^NODEID = 02 A0 B1 C2 D3 E5' "$r/pull/5823.cfg" || bad "pull: the node ID's record is lost: $(head -n 1 "$r/pull/5823.cfg")"
finish
