# The start of every guest test script (sourced): BUILD from its argument,
# the time-out of one boot (GUEST_TIMEOUT, seconds), boot.sh and check.sh,
# and an empty folder `work`, removed at the end unless KEEP is set.
set -uo pipefail
BUILD=$1
GUEST_TIMEOUT=${GUEST_TIMEOUT:-240}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/boot.sh"
source "$here/check.sh"
work=$(mktemp -d)
trap '[ "${KEEP:-}" ] || rm -rf "$work"' EXIT
