#!/usr/bin/env bash
# guest_lockdown: the kernel booted with lockdown=integrity.  I/O ports are
# refused, with the lockdown named as the reason (securityfs mounted), and
# without securityfs, not put down to Secure Boot; the commands offered work
# after sudo; vfio-pci works (a /w equal
# to vornak-sim's); SIGINT in the middle of a /w through vfio-pci finishes
# and records the board, status 130, `enable` and the command register as
# before.
#
#   tests/guest/lockdown.sh BUILD
source "$(dirname "$0")/test_start.sh"

APPEND=lockdown=integrity boot "$work" lockdown "$here/machines/card.json" || exit 1
r=$work/results
grep -q '\[integrity\]' "$r/lockdown" || bad "the guest is not locked down: $(cat "$r/lockdown")"
same "refused-ports: the exit status" 1 "$(cat "$r/refused-ports/status")"
grep -q 'the kernel is in lockdown mode (integrity) and refuses I/O port access' "$r/refused-ports/stderr" ||
  bad "refused-ports: the refusal does not name the lockdown: $(cat "$r/refused-ports/stderr")"
grep -q 'SUCCESSED\|EEPROM Content' "$r/refused-ports/stdout" && bad "refused-ports: the card was read"
same "refused-unmounted: the exit status" 1 "$(cat "$r/refused-unmounted/status")"
grep -q 'refuses I/O port access' "$r/refused-unmounted/stderr" ||
  bad "refused-unmounted: the refusal does not say so: $(cat "$r/refused-unmounted/stderr")"
grep -q 'EEPROM Content' "$r/refused-unmounted/stdout" && bad "refused-unmounted: the card was read"
# Lockdown from the command line is no Secure Boot, and the commands offered
# work when typed after sudo (a redirection would be the shell's, not root's).
grep -q 'Secure Boot' "$r/refused-unmounted/stderr" &&
  bad "refused-unmounted: a lockdown nothing tells the cause of is put down to Secure Boot: $(cat "$r/refused-unmounted/stderr")"
for run in refused-ports refused-unmounted; do
  grep -qE 'echo [^;|]*> */sys' "$r/$run/stderr" &&
    bad "$run: a command offered fails after sudo (echo ... > /sys/...): $(cat "$r/$run/stderr")"
done
# The vfio /w equals vornak-sim's on the same machine (the refused run
# changed nothing).
grep -v '^refused-' "$r/runs.txt" >"$r/runs.replay"
mv "$r/runs.replay" "$r/runs.txt"
replay "$r" "$here/machines/card.json" "$here/station"
interrupted "$r/int-vfio" "$work/int-vfio.json"
finish
