# The card behind a PCI Express root port (01:00.0), by I/O ports: SIGINT in
# the middle of a /w, then the card pulled out (device_del) in the middle of
# a /w.
CARD=0000:01:00.0
signalled int-ports INT 2000

# The card pulled: the stand-in asks QEMU to take it off the bus at its port
# access 2000 from now, and reads all ones from then on; the kernel then
# removes the function.
mkdir -p /results/unplug
f=$(station unplug)
sysfs_state "$CARD" >/results/unplug/before
standin unplug 2000 card
(cd "$f" && exec vornak /w) >/results/unplug/stdout 2>/results/unplug/stderr
echo $? >/results/unplug/status
cp "$f/5823.cfg" /results/unplug/5823.cfg
for i in $(seq 1 30); do [ -e "$DEV/$CARD" ] || break; sleep 1; done
[ -e "$DEV/$CARD" ] && echo present >/results/unplug/after || echo gone >/results/unplug/after
dmesg | tail -n 20 >/results/unplug/dmesg
