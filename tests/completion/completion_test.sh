#!/usr/bin/env bash
# The bash completion of vornak and vornak-sim: each case is a command line
# (the last word is the one being completed) and the words offered.
set -u
source "$1"
source "$(dirname "$0")/complete_line.sh"

failures=0
check() {
    local line=$1 want=$2
    complete_line "$line"
    local got="${COMPREPLY[*]}"
    if [[ $got != "$want" ]]; then
        echo "FAIL: '$line': got '$got', want '$want'"
        failures=$((failures + 1))
    fi
}

check "vornak " "/r /w /c /d /l /nodeid /vid /svid /a /hr /hw /cb /h /? --ids= --device= --help --version --expect-boards= --dry-run"
check "vornak /h" "/hr /hw /h"
check "vornak /n" "/nodeid"
check "vornak /R " "/cb --ids= --device= --decode --json"
check "vornak /r --j" "--json"
check "vornak /hw --e" "--expect-boards="
check "vornak /w --d" "--device= --dry-run"
check "vornak /r --dr" ""
check "vornak --" "--ids= --device= --help --version --expect-boards= --dry-run"
check "vornak /cb /" "/r /w /c /d /l /nodeid /vid /svid /a /hr /hw /cb /h /?"
check "vornak /c " ""
check "vornak /c 15 " ""
check "vornak /c 15 00 " "/cb --ids= --device= --dry-run --keep-copy"
check "vornak /c 15 00 --dry-run " "/cb --ids= --device="
check "vornak /l --keep-copy --" "--ids= --device="
# A long option given narrows the actions and is not offered again.
check "vornak --dry-run " "/w /c /l /nodeid /vid /svid /hw /cb /h /? --ids= --device= --help --version --expect-boards="
check "vornak --dry-run /" "/w /c /l /nodeid /vid /svid /hw /cb /h /?"
check "vornak /w --dry-run --" "--ids= --device= --expect-boards="
check "vornak --decode /" "/r /hr /cb /h /?"
check "vornak --expect-boards=2 --" "--ids= --device= --help --version --dry-run --gang"
check "vornak /nodeid 02A0B1C2D3E4 /" "/cb"
check "vornak /svid 1D4F " ""
check "vornak /? " ""
check "vornak-sim --m" "--machine"
check "vornak-sim --" "--machine --trace --no-save --help --version --"
check "vornak-sim --no-save /w" "/w"
check "vornak-sim --machine m.json /r " "/cb --ids= --device= --decode --json"
check "vornak-sim /r --d" "--device= --decode"
check "vornak-sim -- /" "/r /w /c /d /l /nodeid /vid /svid /a /hr /hw /cb /h /?"
check "vornak-sim -- --" "--ids= --device= --help --version --expect-boards= --dry-run"
check "vornak-sim --no-save --" "--machine --trace --no-save --help --version --"
check "vornak-sim /c 1" ""
# The simulator's first word: a long option there would be its own.
check "vornak-sim " "/r /w /c /d /l /nodeid /vid /svid /a /hr /hw /cb /h /?"
check "vornak-sim --no-save " "/r /w /c /d /l /nodeid /vid /svid /a /hr /hw /cb /h /?"
check "vornak-sim /w " "/cb --ids= --device= --expect-boards= --dry-run --gang"
# --gang goes with /w and /hw alone, once, not with --dry-run, and with
# --expect-boards.
check "vornak /w --g" "--gang"
check "vornak /HW --" "--ids= --device= --expect-boards= --dry-run --gang"
check "vornak /w --gang --" "--ids= --device= --expect-boards="
check "vornak /hw --gang --g" ""
check "vornak --gang /" "/w /hw /cb /h /?"
check "vornak --gang /w --e" "--expect-boards="
check "vornak /w --dry-run --g" ""
check "vornak /hw --expect-boards=3 --g" "--gang"
check "vornak /r --g" ""
check "vornak /hr --g" ""
check "vornak /c 15 00 --g" ""
check "vornak /l --g" ""
check "vornak --g" ""
check "vornak-sim /hw --g" "--gang"
check "vornak-sim --machine m.json /w --gang --" "--ids= --device= --expect-boards="
check "vornak-sim --g" ""
check "vornak-sim /r --g" ""

if ((failures > 0)); then
    echo "$failures failed"
    exit 1
fi
echo "all completion cases passed"
