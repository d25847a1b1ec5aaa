# Boots the guest with the stand-in serving the card (sourced by the guest
# tests):
#
#   boot WORK SCENARIO MACHINE [QEMU ARG ...]
#
# WORK is an empty folder; MACHINE the machine file of the card (copied to
# WORK/machine.json, which the stand-in writes back).  The card is
# x-pci-proxy-dev `card` at 00:07.0 unless the QEMU arguments place a device
# with id=card themselves (STANDIN_ARGS: more options for the stand-in;
# APPEND: more of the kernel's command line; CARD: its address in the guest).
# Afterwards WORK holds console (the first serial port), results/ (what the
# guest gave back) and standin.log; boot returns 1 with the reason on stderr
# when the guest did not come to its end.
# Needs BUILD (the build folder) and GUEST_TIMEOUT (seconds, for one boot).
set -u
guest_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

kernel_dir() {
  local cache
  cache=$("$guest_dir/kernel-cache.sh")/current
  if ! [ -d "$cache/boot" ]; then
    echo "guest: no kernel in $cache: run tools/deps.sh test" >&2
    return 1
  fi
  echo "$cache"
}

# vornak built for 32-bit x86 (-m32) from the same sources, in
# BUILD/guest/m32: brought up to date each time (nothing to do when it is).
build_m32() {
  local m32=$BUILD/guest/m32 source
  source=$(cd "$guest_dir/../.." && pwd)
  if ! [ -f "$m32/build.ninja" ]; then
    PKG_CONFIG_LIBDIR=/usr/lib/i386-linux-gnu/pkgconfig:/usr/lib/x86_64-linux-gnu/pkgconfig:/usr/share/pkgconfig \
      cmake -S "$source" -B "$m32" -G Ninja -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_C_FLAGS=-m32 \
      -DCMAKE_LIBRARY_ARCHITECTURE=i386-linux-gnu -DVORNAK_TESTS=OFF -DVORNAK_SIM_FAST_LINK=OFF >"$m32.log" 2>&1 ||
      { echo "guest: the -m32 build could not be configured (tools/deps.sh test):" >&2; tail -n 5 "$m32.log" >&2; return 1; }
  fi
  cmake --build "$m32" --target vornak >"$m32.log" 2>&1 ||
    { echo "guest: the -m32 build failed:" >&2; tail -n 20 "$m32.log" >&2; return 1; }
}

# The initramfs with the programs of BUILD (vornak, and the -m32 build as
# vornak32), made again when any part is newer.  One test at a time makes
# it.
initramfs() {
  local kernel=$1 out=$BUILD/guest/initramfs.cpio.gz
  mkdir -p "$BUILD/guest"
  (
    flock 9
    build_m32 || exit 1
    newest=$(find "$guest_dir" "$BUILD/vornak" "$BUILD/guest/m32/vornak" -newer "$out" 2>/dev/null | head -n 1)
    if ! [ -s "$out" ] || [ -n "$newest" ]; then
      tmp="$out.$$"
      "$guest_dir/initramfs.sh" "$kernel" "$tmp" "$BUILD/vornak" "$BUILD/guest/m32/vornak=vornak32" && mv "$tmp" "$out"
    fi
  ) 9>"$BUILD/guest/initramfs.lock" || return 1
  echo "$out"
}

boot() {
  local work=$1 scenario=$2 machine=$3
  shift 3
  local kernel image accel=tcg,thread=multi
  kernel=$(kernel_dir) || return 1
  image=$(initramfs "$kernel") || { echo "guest: the initramfs could not be built" >&2; return 1; }
  grep -qE '\b(vmx|svm)\b' /proc/cpuinfo && accel=kvm
  cp "$machine" "$work/machine.json"
  local card=(-device "x-pci-proxy-dev,id=card,fd={fd},addr=07.0")
  case " $* " in *id=card*) card=() ;; esac
  local status=0
  timeout -k 5 "$GUEST_TIMEOUT" "$BUILD/tests/guest/standin" --machine="$work/machine.json" \
    --control="$work/control" --monitor="$work/monitor" ${STANDIN_ARGS:-} -- \
    qemu-system-x86_64 -accel "$accel" -machine q35,memory-backend=mem -smp 2 -m 512 \
    -object memory-backend-memfd,id=mem,size=512M,share=on \
    -device intel-iommu,intremap=on -display none -no-reboot -nic none -nodefaults \
    -monitor "unix:$work/monitor,server=on,wait=off" \
    -serial "file:$work/console" -serial "pipe:$work/control" -serial "file:$work/results.tar" \
    "${card[@]}" "$@" \
    -kernel "$kernel"/boot/vmlinuz-* -initrd "$image" \
    -append "console=ttyS0 intel_iommu=on quiet loglevel=4 panic=-1 vornak.scenario=$scenario ${APPEND:-}" \
    </dev/null >"$work/standin.log" 2>&1 || status=$?
  mkdir -p "$work/results"
  local results_whole=1
  tar -x -C "$work/results" -f "$work/results.tar" 2>/dev/null || results_whole=0
  # QEMU 7.2 with the proxied card now and then dies of SIGSEGV while it
  # powers off, after the guest has ended and its results have come out.
  # That end is the guest's own: said on standard error, and not a failure
  # when the results came whole.
  if [ "$status" -ne 0 ] && [ "$results_whole" -eq 1 ] && grep -q '^guest: done 0' "$work/console" &&
    grep -q 'reboot: Power down' "$work/console" && grep -q '^standin: QEMU ended by signal' "$work/standin.log"; then
    echo "guest: QEMU ended by a signal after the $scenario boot powered off: $(grep '^standin: QEMU ended' "$work/standin.log")" >&2
    status=0
  fi
  if [ "$status" -ne 0 ] || ! grep -q '^guest: done 0' "$work/console"; then
    echo "guest: the $scenario boot did not come to its end (status $status$([ "$status" = 124 ] && echo ", timed out after ${GUEST_TIMEOUT}s"))" >&2
    echo "--- stand-in and QEMU:" >&2; tail -n 20 "$work/standin.log" >&2
    echo "--- console:" >&2; tail -n 40 "$work/console" >&2
    return 1
  fi
  echo "guest: the $scenario boot ran on $(sed -n 's/^guest: kernel \([^,]*\),.*/Debian kernel \1/p' "$work/console")"
}
