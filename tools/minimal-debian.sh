#!/usr/bin/env bash
# Runs the README's two commands (tools/demo.sh, then tools/test.sh) in a
# fresh minimal Debian: a `debootstrap --variant=minbase` chroot of this
# machine's own Debian release, from the archive this machine's apt sources
# name, with a clean clone of the project's current commit under /root.
#
#   tools/minimal-debian.sh [FOLDER]
#
# The chroot is made in a new folder under FOLDER (default $TMPDIR or
# /var/tmp) and removed at the end, whatever happened.  Needs root (chroot
# and mounts).  Not part of CI: it downloads a whole base system.  Exits with
# the status of the first command that failed.
set -euo pipefail
cd "$(dirname "$0")/.."
project=$PWD

say() { echo "### minimal-debian: $*"; }
die() { echo "minimal-debian.sh: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, chroot and mounts)"
[ -r /etc/os-release ] || die "no /etc/os-release: not a Debian system?"
# shellcheck disable=SC1091
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$release" ] || die "/etc/os-release names no release (VERSION_CODENAME)"
commit=$(git -C "$project" rev-parse HEAD) || die "$project is not a git clone"
for tool in debootstrap git; do
  command -v "$tool" >/dev/null || die "$tool is needed (apt-get install $tool)"
done

# The archive: the first `deb` entry of this machine's apt sources that
# carries the release's own suite with its main component.  Both formats:
# one-line entries in sources.list and *.list, deb822 stanzas in *.sources.
# Prints "URI KEYRING" (KEYRING "-" when the entry names none).
find_archive() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    awk -v suite="$release" '
      { sub(/#.*/, "") }
      $1 != "deb" { next }
      {
        i = 2; keyring = "-"
        if ($i ~ /^\[/) {
          # Options: [ key=value ... ], perhaps spread over several fields.
          while (1) {
            opt = $i; gsub(/[][]/, "", opt)
            if (opt ~ /^signed-by=/) { keyring = substr(opt, 11) }
            if ($i ~ /\]$/) break
            i++
          }
          i++
        }
        uri = $i; s = $(i + 1)
        if (s != suite && s != suite "/") next
        for (j = i + 2; j <= NF; j++) if ($j == "main") { print uri, keyring; exit }
      }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    awk -v suite="$release" '
      function finish() {
        if (types ~ /(^| )deb( |$)/ && enabled != "no" &&
            (" " suites " ") ~ (" " suite " ") && (" " comps " ") ~ / main /) {
          split(uris, u, " "); print u[1], (keyring == "" ? "-" : keyring); found = 1
        }
        types = uris = suites = comps = keyring = enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { finish(); if (found) exit; next }
      /^[ \t]/ { next }          # a continuation line (an inline key block)
      {
        key = tolower($1); sub(/:$/, "", key)
        value = $0; sub(/^[^:]*:[ \t]*/, "", value); sub(/[ \t]+$/, "", value)
        if (key == "types") types = value
        else if (key == "uris") uris = value
        else if (key == "suites") suites = value
        else if (key == "components") comps = value
        else if (key == "signed-by") keyring = value
        else if (key == "enabled") enabled = tolower(value)
      }
      END { if (!found) finish() }' "$f"
  done
}
read -r mirror keyring < <(find_archive | head -n 1) ||
  die "no apt source of this machine names the suite $release with main"
keyring_opt=()
if [ "$keyring" != "-" ] && [ -f "$keyring" ]; then keyring_opt=(--keyring="$keyring"); fi

base=${1:-${TMPDIR:-/var/tmp}}
root=$(mktemp -d "$base/vornak-minbase.XXXXXX")
# The chroot's / as on any Debian system: other users must get through it.
chmod 0755 "$root"
mounts=()

cleanup() {
  local status=$? m i
  set +e
  # Unmount in reverse order; a mount still busy is detached.
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    m=${mounts[i]}
    umount "$m" 2>/dev/null || umount -l "$m"
  done
  # Nothing is removed while anything is still mounted below the chroot.
  if awk -v r="$root/" 'index($2 "/", r) == 1 { found = 1 } END { exit !found }' /proc/mounts; then
    echo "minimal-debian.sh: $root still has mounts; it is left in place" >&2
  else
    rm -rf --one-file-system "$root" "$root.debootstrap.log"
    say "removed the chroot $root"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say "$release (minbase) from $mirror into $root"
debootstrap --variant=minbase "${keyring_opt[@]}" "$release" "$root" "$mirror" >"$root.debootstrap.log" 2>&1 || {
  tail -n 30 "$root.debootstrap.log"; rm -f "$root.debootstrap.log"; die "debootstrap failed"; }
rm -f "$root.debootstrap.log"
cp /etc/resolv.conf "$root/etc/resolv.conf"

# /proc, /dev (this machine's device nodes, its mounts not passed back) with
# its pseudo-terminals (a console test opens one), and a /dev/shm of its own.
mount -t proc proc "$root/proc"
mounts+=("$root/proc")
mount --bind /dev "$root/dev"
mounts+=("$root/dev")
mount --make-private "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mounts+=("$root/dev/pts")
mount --make-private "$root/dev/pts"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
mounts+=("$root/dev/shm")

# A clean clone of the current commit, where a new user would make it.
git clone --quiet --no-hardlinks "$project" "$root/root/vornak"
git -C "$root/root/vornak" checkout --quiet --detach "$commit"
say "clone of $commit in /root/vornak"

status=0
for cmd in tools/demo.sh tools/test.sh; do
  say "running $cmd"
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 TERM=dumb /bin/bash -c "cd /root/vornak && $cmd" || status=$?
  if [ $status -ne 0 ]; then
    say "$cmd failed (exit status $status)"
    exit $status
  fi
  say "$cmd passed"
done
say "both commands passed in a fresh $release minbase"
