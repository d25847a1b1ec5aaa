# The faults the Linux backend must handle, on the card at 00:07.0 with a
# tulip as function 1 of the same slot (one IOMMU group).
TULIP=0000:00:07.1
# SIGSEGV in the middle of a /w by I/O ports.
signalled segv-ports SEGV 2000

# The tulip taken by its driver: the group is not viable.
insmod /lib/modules/$(uname -r)/kernel/drivers/net/ethernet/dec/tulip/tulip.ko
basename "$(readlink $DEV/$TULIP/driver)" >/results/tulip.driver
run bind-refused bind "$(station bind-refused)" root --bind=$CARD
load_vfio
to_vfio "$CARD"
run nonviable vfio "$(station nonviable)" root /r
from_vfio "$CARD"
echo $TULIP >/sys/bus/pci/drivers/tulip/unbind

# Through vfio-pci: the 32-bit build reads what the 64-bit one reads;
# SIGSEGV and the card pulled in the middle of a /w.
to_vfio "$CARD"
run r64 vfio "$(station r64)" root /r
PROGRAM=vornak32 run r32 vfio "$(station r32)" root /r
signalled segv-vfio SEGV 2000
mkdir -p /results/pull
f=$(station pull)
standin pull 2000
(cd "$f" && exec vornak /w) >/results/pull/stdout 2>/results/pull/stderr
echo $? >/results/pull/status
cp "$f/5823.cfg" /results/pull/5823.cfg
standin plug
from_vfio "$CARD"

# Handed over by vornak itself, and given back.
run bind bind "$(station bind)" root --bind=$CARD
basename "$(readlink $DEV/$CARD/driver)" >/results/bind/driver
run unbind unbind "$(station unbind)" root --unbind=$CARD
basename "$(readlink $DEV/$CARD/driver 2>/dev/null)" >/results/unbind/driver 2>/dev/null
cat $DEV/$CARD/driver_override >/results/unbind/override
