#!/bin/sh
# A production-line station: programs one board after another from 5823.cfg in
# the current directory and keeps a log of which node ID went to which board.
#
#   cd /srv/line1 && sudo sh /usr/share/doc/vornak/examples/line.sh
#
# For each board: swap the card, press Enter (q and Enter, or Ctrl-D, ends the
# shift).  The script runs "$VORNAK /w", shows the program's output and a large
# PASS or FAIL, appends one line to the CSV log and shows how many node IDs are
# left before the ENDID of 5823.cfg.  It stops by itself at the ENDID and when a
# node ID could not be recorded in 5823.cfg.
#
# Variables:
#   VORNAK   the program, default "vornak"; on the simulated PC, for example
#            VORNAK="vornak-sim --no-save" (a fresh board in every run)
#   STATION  the station's name in the log, default the host name
#   LINE_LOG the CSV log, default line-log.csv
#
# Log columns: time, station, PCI position (bus:device.function), node ID,
# PASS or FAIL, the program's exit status.  One line per board the program
# reported; a run that reported none gives one line with the position empty.
#
# Exit status: 0 when the operator ends the shift, 1 when the script stopped
# the line (ENDID reached, node ID not recorded, no configuration file, the
# program refused the configuration file or the disk, the program could not
# be started).

VORNAK=${VORNAK:-vornak}
STATION=${STATION:-$(uname -n)}
LINE_LOG=${LINE_LOG:-line-log.csv}
CFG=5823.cfg

# The six values after the "=" of the configuration file's line for a keyword
# (the first line for NODEID, the last ENDID line), comments and CR removed.
cfg_values() {
    tr -d '\r' <"$CFG" | sed -e 's/;.*//' | sed -n "$1"
}

# How many boards can still be programmed before ENDID: the node ID counts up
# in its last three bytes (FF FF FF wraps to 00 00 00), the first three never
# change.  Prints nothing when no ENDID is set or the series never meets it.
ids_left() {
    node=$(cfg_values '1s/^ *[Nn][Oo][Dd][Ee][Ii][Dd][^=]*=//p')
    end=$(cfg_values 's/^ *[Ee][Nn][Dd][Ii][Dd][^=]*=//p' | tail -n 1)
    # shellcheck disable=SC2086  # twelve values become twelve arguments
    set -- $node $end
    [ $# -eq 12 ] || return 0
    for v in "$@"; do
        case $v in [0-9A-Fa-f][0-9A-Fa-f]) ;; *) return 0 ;; esac
    done
    [ "$1$2$3" = "$7$8$9" ] || return 0
    n=$(( 0x$4$5$6 ))
    shift 6
    e=$(( 0x$4$5$6 ))
    echo $(( (e - n + 16777216) % 16777216 ))
}

banner() {
    if [ "$1" = PASS ]; then
        printf '\n  #####     ###     #####    #####\n'
        printf '  #    #   #   #   #        #\n'
        printf '  #####   #######   ####     ####\n'
        printf '  #       #     #       #        #\n'
        printf '  #       #     #  #####    #####\n\n'
    else
        printf '\n  ######    ###    #####   #\n'
        printf '  #        #   #     #     #\n'
        printf '  ####    #######    #     #\n'
        printf '  #       #     #    #     #\n'
        printf '  #       #     #  #####   ######\n\n'
    fi
}

stop() {
    printf '\n*** LINE STOPPED: %s\n' "$1"
    exit 1
}

if [ ! -f "$CFG" ] || [ ! -w "$CFG" ]; then
    stop "$CFG is missing or not writable in $(pwd)."
fi
[ -f "$LINE_LOG" ] || echo "time,station,pci,node_id,result,status" >"$LINE_LOG"

out=$(mktemp) || exit 1
trap 'rm -f "$out"' EXIT

while :; do
    left=$(ids_left)
    if [ "$left" = 0 ]; then
        stop "NODEID has reached ENDID in $CFG: no node ID left. Give the line a new range (NODEID and ENDID) before the next board."
    fi
    if [ -n "$left" ]; then
        printf '\n%s node IDs left before ENDID.\n' "$left"
    fi
    # Ctrl-C while waiting ends the script at once.
    trap 'exit 130' INT
    trap 'exit 143' TERM
    printf 'Insert the next board and press Enter (q and Enter to stop): '
    read -r answer || { echo; exit 0; }
    [ "$answer" = q ] && exit 0

    # Ctrl-C during the run reaches the program too, which finishes and
    # records the board in hand first: that board is still logged, then the
    # script ends.
    interrupted=
    trap 'interrupted=130' INT
    trap 'interrupted=143' TERM
    # The word splitting of $VORNAK is wanted: it may be a command with options.
    # shellcheck disable=SC2086
    $VORNAK /w >"$out" 2>&1
    status=$?
    cat "$out"

    # One "position node-id" line for each board reported: the report line
    # " BUS=01,DEV=00,FUN=00" and, after a verified write, " NodeID = ...".
    boards=$(awk '
        /^ BUS=[0-9A-F][0-9A-F],DEV=[0-9A-F][0-9A-F],FUN=[0-9A-F][0-9A-F]$/ {
            n++; pos[n] = substr($0, 6, 2) ":" substr($0, 13, 2) "." (substr($0, 20, 2) + 0); id[n] = ""
        }
        /^ NodeID = [0-9A-F][0-9A-F] / && NF == 8 && n > 0 {
            id[n] = $3 ":" $4 ":" $5 ":" $6 ":" $7 ":" $8
        }
        END { if (n == 0) print "- -"; for (i = 1; i <= n; i++) print pos[i], (id[i] == "" ? "-" : id[i]) }
    ' "$out")

    overall=PASS
    now=$(date '+%Y-%m-%d %H:%M:%S')
    echo "$boards" | while read -r pos id; do
        [ "$pos" = - ] && pos=
        [ "$id" = - ] && id=
        result=FAIL
        [ "$status" -eq 0 ] && [ -n "$id" ] && result=PASS
        echo "$now,$STATION,$pos,$id,$result,$status" >>"$LINE_LOG"
    done
    if [ "$status" -ne 0 ] || echo "$boards" | grep -q -e ' -$' -e '^- '; then
        overall=FAIL
    fi
    banner "$overall"
    [ "$overall" = FAIL ] && printf 'Exit status %s: keep this board aside.\n' "$status"

    if [ -n "$interrupted" ]; then
        printf '\n*** Interrupted.\n'
        exit "$interrupted"
    fi
    if grep -q "ENDID's boundary" "$out"; then
        stop "the program refused the board: NODEID has reached ENDID in $CFG."
    fi
    if grep -q -e '^ Error: ' -e 'open file .* fail$' "$out"; then
        stop "the program refused to program from $CFG: $(grep -o -e 'Error: .*' -e 'open file .* fail$' "$out" | head -n 1)"
    fi
    if grep -q "This character should be '='" "$out"; then
        stop "the node ID could not be recorded in $CFG: mend its first line (the NODEID line) before the next board."
    fi
    case $status in
        126 | 127) stop "could not start \"$VORNAK\"." ;;
        2) stop "\"$VORNAK\" refused its own command line or machine file (exit status 2)." ;;
    esac
done
