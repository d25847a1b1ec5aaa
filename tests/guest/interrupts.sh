#!/usr/bin/env bash
# guest_interrupts: the card behind a PCI Express root port, by I/O ports.
# SIGINT in the middle of a /w (sent at the stand-in's cue, the command
# register's I/O bit cleared first so that the run writes `enable`): the
# board is finished and recorded, status 130, and `enable` and the command
# register are as before (the kernel's disable of `enable` clears Bus
# Master too).  The card pulled out (QEMU's device_del) in the middle of a
# /w: one line saying the card is gone, status 1, no verification, the node
# ID's record kept, the function gone from the guest's sysfs.
#
#   tests/guest/interrupts.sh BUILD
source "$(dirname "$0")/test_start.sh"

boot "$work" interrupts "$here/machines/rootport.json" -device pcie-root-port,id=rp,chassis=1,slot=1,addr=06.0 \
  -device "x-pci-proxy-dev,id=card,fd={fd},bus=rp,addr=00.0" || exit 1
r=$work/results
interrupted "$r/int-ports" "$work/int-ports.json"

u=$r/unplug
same "unplug: the exit status" 1 "$(cat "$u/status")"
grep -q 'no longer answers (its vendor ID reads FFFF): the card has been removed' "$u/stderr" ||
  bad "unplug: no line says the card is gone: $(cat "$u/stderr")"
grep -q 'SUCCESSED' "$u/stdout" && bad "unplug: a pulled card verified: $(cat "$u/stdout")"
# The node ID was taken before the first write: the file has moved on.
grep -q '^NODEID = 02 A0 B1 C2 D3 E5' "$u/5823.cfg" || bad "unplug: the node ID's record is lost: $(head -n 2 "$u/5823.cfg")"
same "unplug: the card in the guest's sysfs afterwards" gone "$(cat "$u/after")"
finish
