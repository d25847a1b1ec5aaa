#!/usr/bin/env bash
# The bash completion of vornak-report, in a folder of two station folders
# and a pool file: each case is a command line (the last word is the one
# being completed) and the words offered.
set -u
source "$1"
source "$(dirname "$0")/complete_line.sh"
cd "$(mktemp -d)" || exit 1
trap 'rm -rf "$PWD"' EXIT
mkdir st1 st2
touch line.pool

failures=0
check() {
    local line=$1 want=$2
    complete_line "$line"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    if [[ ${got% } != "$want" ]]; then
        echo "FAIL: '$line': got '${got% }', want '$want'"
        failures=$((failures + 1))
    fi
}

check "vornak-report --" "--csv --help --now= --output= --pool= --version"
check "vornak-report --csv --" "--help --now= --output= --pool= --version"
check "vornak-report --now=2027-01-03T12:00:00 --o" "--output="
check "vornak-report --output=x.html --csv --o" ""
check "vornak-report " "st1 st2"
check "vornak-report st1 s" "st1 st2"
check "vornak-report --pool=li" "--pool=line.pool"
[ "$(complete -p vornak-report)" = "complete -F _vornak_report vornak-report" ] || { echo "FAIL: not bound"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] || exit 1
echo "vornak-report completion: every case offers what it should"
