#!/usr/bin/env bash
# Builds the guest's initramfs:
#
#   tests/guest/initramfs.sh KERNEL_DIR OUT.cpio.gz PROGRAM[=NAME] ...
#
# KERNEL_DIR is an unpacked Debian kernel package (tools/deps.sh puts one in
# the folder tests/guest/kernel-cache.sh names).  The archive holds busybox
# with its links, the vfio modules with their modules.dep and the kernel's
# modules.builtin, the PROGRAMs (into /bin, as NAME when given) with every
# library ldd names (a 32-bit one's too),
# strace, /etc/passwd and /etc/group with root and the user `line` (uid and
# gid 1000), the station folder /station, and tests/guest/init as /init with
# the scenarios beside it in /scenarios.  Every file belongs to root in the
# archive (cpio --owner, no root needed to build it); /init gives the user's
# folders to the user at boot.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kernel=$1 out=$2
shift 2
version=$(basename "$(ls -d "$kernel"/lib/modules/*/ | head -n 1)")
[ -f "$kernel/boot/vmlinuz-$version" ] || { echo "initramfs.sh: no kernel in $kernel" >&2; exit 1; }
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

mkdir -p "$root"/{bin,sbin,etc,proc,sys,dev,tmp,run,results,station,home/line,lib64,usr/bin}
cp /bin/busybox "$root/bin/busybox"
for applet in $(/bin/busybox --list); do
  [ -e "$root/bin/$applet" ] || ln -s busybox "$root/bin/$applet"
done

# The programs and what they load.
copy_with_libraries() {  # FILE DEST
  cp "$1" "$2"
  ldd "$1" 2>/dev/null | grep -o '/[^ ]*' | while read -r lib; do
    [ -e "$root$lib" ] && continue
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done || true
}
for program in "$@"; do
  name=$(basename "${program%%=*}")
  [[ $program == *=* ]] && name=${program#*=}
  copy_with_libraries "${program%%=*}" "$root/bin/$name"
done
copy_with_libraries "$(command -v strace)" "$root/bin/strace"

# vfio-pci and what it needs, in load order; the tulip driver, which a
# scenario binds to the foreign card beside ours (nothing loads it unasked:
# the guest has no udev).
modules=(virt/lib/irqbypass.ko drivers/vfio/vfio.ko drivers/vfio/vfio_iommu_type1.ko
  drivers/vfio/vfio_virqfd.ko drivers/vfio/pci/vfio-pci-core.ko drivers/vfio/pci/vfio-pci.ko
  drivers/net/ethernet/dec/tulip/tulip.ko)
moddir=lib/modules/$version
for m in "${modules[@]}"; do
  mkdir -p "$root/$moddir/kernel/$(dirname "$m")"
  cp "$kernel/$moddir/kernel/$m" "$root/$moddir/kernel/$m"
done
cp "$kernel/$moddir/modules.builtin" "$kernel/$moddir/modules.order" "$root/$moddir/"
/bin/busybox depmod -b "$root" "$version"
[ -s "$root/$moddir/modules.dep" ] || { echo "initramfs.sh: depmod wrote no modules.dep" >&2; exit 1; }
echo "$version" >"$root/etc/kernel-version"

cat >"$root/etc/passwd" <<'PASSWD'
root:x:0:0:root:/root:/bin/sh
line:x:1000:1000:line engineer:/home/line:/bin/sh
PASSWD
cat >"$root/etc/group" <<'GROUP'
root:x:0:
line:x:1000:
GROUP

cp "$here/init" "$root/init"
chmod 755 "$root/init"
mkdir -p "$root/scenarios"
cp "$here"/scenarios/*.sh "$root/scenarios/"
cp "$here"/station/* "$root/station/"

(cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --owner=0:0 --quiet) | gzip -1 >"$out"
