# lockdown=integrity: I/O ports refused with the true reason, before
# securityfs is mounted (nothing tells the mode) and after (the mode can be
# read); vfio-pci working, SIGINT in the middle of a /w through vfio-pci.
run refused-unmounted refused "$(station refused-unmounted)" root /r
mount -t securityfs securityfs /sys/kernel/security
cat /sys/kernel/security/lockdown >/results/lockdown
run refused-ports ports "$(station refused-ports)" root /r
load_vfio
to_vfio "$CARD"
run vfio-w vfio "$(station vfio-w)" root /w
signalled int-vfio INT 2000
