#!/bin/sh
# What "cmake --install" puts under a prefix, as the Debian package gets it:
# the README among the documentation, and pool.sql where vornak(8) says.
#   install_test.sh BUILD-FOLDER SOURCE-FOLDER
set -u
build=$1
src=$2
failures=0
top=$(mktemp -d) || exit 1
trap 'rm -rf "$top"' EXIT
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

cmake --install "$build" --prefix "$top/opt/vornak" >"$top/install.log" 2>&1 || { cat "$top/install.log"; exit 1; }
prefix=$top/opt/vornak
cmp -s "$prefix/share/doc/vornak/README.md" "$src/README.md" || fail "README.md is not in share/doc/vornak"
[ -f "$prefix/share/vornak/pool.sql" ] || fail "pool.sql is not in share/vornak"
[ -x "$prefix/bin/vornak-report" ] || fail "vornak-report is not in bin"
[ -f "$prefix/share/man/man1/vornak-report.1" ] || fail "vornak-report(1) is not in share/man/man1"
# vornak(8)'s FILES names the place under the prefix, not only the Debian one.
sed -n '/^\.SH FILES/,/^\.SH /p' "$src/man/vornak.8" | grep -q 'share/vornak/pool.sql.*installation prefix' ||
    fail "vornak(8) FILES does not say where pool.sql is under another prefix"

[ "$failures" -eq 0 ] || exit 1
echo "install: README.md, pool.sql and vornak-report where they are named"
