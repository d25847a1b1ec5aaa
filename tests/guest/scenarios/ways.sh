# Every action by I/O ports as root, then by vfio-pci as root and as the user
# `line` given the group file; the host replays runs.txt on vornak-sim.  Then
# the foreign cards under strace.
TULIP=0000:00:03.0 PCNET=0000:00:05.0
sysfs_state $TULIP >/results/tulip.before
sysfs_state $PCNET >/results/pcnet.before
head -n 1 $DEV/$TULIP/resource >/results/tulip.resource
head -n 1 $DEV/$PCNET/resource >/results/pcnet.resource

actions() {  # PREFIX WAY FOLDER USER
  i=0
  while read -r args; do
    i=$((i + 1))
    way=$2
    # The configuration window is not reachable through vfio-pci (the
    # kernel's own VPD code sits in front of it): refused there.
    [ "$2" = vfio ] && [ "$args" = /hw ] && way=refused
    run "$1-$i" "$way" "$3" "$4" $args
  done <<'ACTIONS'
/r
/w
/hw
/c 1C 5A
/nodeid 02A0B1C2D3F0
/svid 1234 5678
/d
/c 30 77
/l
/a
/r
ACTIONS
}

actions ports ports "$(station ports)" root
# The foreign cards under strace, on the ports way: the calls that reach a
# port (ioperm, iopl) or a device's files (open, pwrite).
TRACE=/results/strace.txt run strace ports "$(station strace)" root /w

load_vfio
to_vfio "$CARD"
actions vfio-root vfio "$(station vfio-root)" root
chown line "/dev/vfio/$(group_of "$CARD")"
actions vfio-line vfio "$(station vfio-line line)" line

sysfs_state $TULIP >/results/tulip.after
sysfs_state $PCNET >/results/pcnet.after
