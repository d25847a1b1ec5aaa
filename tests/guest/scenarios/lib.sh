# What the scenarios share (sourced by /init's shell, in /results).
#
# The card of the family is at $CARD; the stand-in listens on the second
# serial port (/dev/ttyS1, held open as fd 3 by /init): a line to it is
# answered with the byte 'k'.
CARD=${CARD:-0000:00:07.0}
DEV=/sys/bus/pci/devices
set -u

# Says a line to the stand-in and waits for its answer.
standin() {
  printf '%s\n' "$*" >&3
  dd bs=1 count=1 <&3 2>/dev/null >/dev/null
}

# Waits for the stand-in's cue byte.
wait_cue() { dd bs=1 count=1 <&3 2>/dev/null >/dev/null; }

fail() { echo "guest: FAIL: $*"; exit 1; }

load_vfio() {
  for m in virt/lib/irqbypass drivers/vfio/vfio drivers/vfio/vfio_iommu_type1 drivers/vfio/vfio_virqfd \
    drivers/vfio/pci/vfio-pci-core drivers/vfio/pci/vfio-pci; do
    grep -q "^$(basename $m | tr - _) " /proc/modules ||
      insmod /lib/modules/$(uname -r)/kernel/$m.ko || fail "insmod $m"
  done
}

to_vfio() {  # DEVICE
  echo vfio-pci >$DEV/$1/driver_override || fail "driver_override of $1"
  echo "$1" >/sys/bus/pci/drivers_probe || fail "drivers_probe $1"
  [ "$(basename "$(readlink $DEV/$1/driver)")" = vfio-pci ] || fail "$1 is not bound to vfio-pci"
}

from_vfio() {  # DEVICE
  echo >$DEV/$1/driver_override
  echo "$1" >/sys/bus/pci/drivers/vfio-pci/unbind || fail "unbind $1 from vfio-pci"
}

group_of() { basename "$(readlink $DEV/$1/iommu_group)"; }

# What sysfs shows of a function: its driver, enable, and configuration
# space's header (64 bytes) in hexadecimal.
sysfs_state() {  # DEVICE
  echo "driver=$(basename "$(readlink $DEV/$1/driver 2>/dev/null)" 2>/dev/null)"
  echo "enable=$(cat $DEV/$1/enable)"
  echo "config=$(od -An -tx1 -N64 -v $DEV/$1/config | tr -s ' \n' '  ')"
}

# A fresh station folder for one way of reaching the card.
station() {  # NAME [OWNER]
  rm -rf "/run/$1"
  cp -r /station "/run/$1"
  [ -n "${2:-}" ] && chown -R "$2:$2" "/run/$1"
  echo "/run/$1"
}

# One run of vornak with its results in /results/NAME: stdout, stderr,
# status, the station's 5823.cfg, the card's sysfs state before and after,
# and (snap) the machine as the stand-in holds it afterwards.
# "run NAME WAY FOLDER USER ARGS...": the host replays the runs of runs.txt
# on vornak-sim; WAY "refused" marks a run the way cannot make, which must
# change nothing.  TRACE=FILE: under strace into FILE (as root);
# PROGRAM=vornak32: the 32-bit build instead.
run() {
  name=$1 way=$2 folder=$3 user=$4
  shift 4
  mkdir -p "/results/$name"
  echo "guest: run $name: vornak $*" >/dev/console
  sysfs_state "$CARD" >"/results/$name/before"
  if [ -n "${TRACE:-}" ]; then
    (cd "$folder" && exec strace -f -o "$TRACE" -e trace=ioperm,iopl,open,openat,pwrite64,write vornak "$@")
  elif [ "$user" = root ]; then
    (cd "$folder" && exec "${PROGRAM:-vornak}" "$@")
  else
    su -s /bin/sh "$user" -c 'cd "$0" && exec vornak "$@"' "$folder" "$@"
  fi >"/results/$name/stdout" 2>"/results/$name/stderr"
  echo $? >"/results/$name/status"
  cp "$folder/5823.cfg" "/results/$name/5823.cfg"
  sysfs_state "$CARD" >"/results/$name/after"
  standin snap "$name"
  printf '%s\t%s\t%s\t%s\n' "$name" "$way" "$(basename "$folder")" "$*" >>/results/runs.txt
}

# Clears the I/O space bit of the card's command register, so that the run
# must turn decoding on (through the card's `enable`) and put it back.
io_off() {
  v=$(od -An -tu1 -j4 -N1 "$DEV/$CARD/config")
  printf "\\$(printf %03o $((v & ~1)))" | dd of="$DEV/$CARD/config" bs=1 seek=4 count=1 conv=notrunc 2>/dev/null
}

# A /w sent SIGNAL at the stand-in's cue (its port access AT from now, held
# for a second so that the signal lands in the middle of that access).  The
# results as run's, with the status as the shell gives it (128 + N for a
# process that a signal ended).
signalled() {  # NAME SIGNAL AT [USER]
  name=$1
  mkdir -p "/results/$name"
  f=$(station "$name" "${4:-}")
  io_off
  sysfs_state "$CARD" >"/results/$name/before"
  standin cue "$3" 1000
  if [ -n "${4:-}" ]; then
    su -s /bin/sh "$4" -c 'cd "$0" && exec vornak /w' "$f" >"/results/$name/stdout" 2>"/results/$name/stderr" &
  else
    (cd "$f" && exec vornak /w) >"/results/$name/stdout" 2>"/results/$name/stderr" &
  fi
  pid=$!
  if timeout 120 dd bs=1 count=1 <&3 2>/dev/null >/dev/null; then
    [ "$2" = none ] || kill -s "$2" $pid
  else
    echo "no cue" >"/results/$name/nocue"
  fi
  wait $pid
  echo $? >"/results/$name/status"
  sysfs_state "$CARD" >"/results/$name/after"
  cp "$f/5823.cfg" "/results/$name/5823.cfg"
  standin snap "$name"
}
