#!/bin/sh
# A production-line station: programs one board after another from 5823.cfg in
# the current directory and keeps a log of which node ID went to which board.
#
#   cd /srv/line1 && sudo sh /usr/share/doc/vornak/examples/line.sh
#
# For each board: swap the card, press Enter (q and Enter, or Ctrl-D, ends the
# shift).  The script runs "$VORNAK /w" and shows the program's output as it
# comes (a wait for another station's lock shows at once).  Then it takes the
# result of every board of that run from the lines the program added to its
# journal, 5823.log, for that run (the journal's run column is the program's
# process ID): it shows each board, a large PASS or FAIL, appends one line per
# board to the CSV log and shows how many node IDs are left before the ENDID of
# 5823.cfg.  It stops by itself at the ENDID and when a node ID could not be
# recorded.
#
# Variables:
#   VORNAK   the program, default "vornak"; on the simulated PC, for example
#            VORNAK="vornak-sim --no-save" (a fresh board in every run).  It
#            must start the program itself (not through sudo): the script
#            knows the run by the process ID it starts.
#   STATION  the station's name in the log and in the journal (it is handed to
#            the program as VORNAK_STATION), default $VORNAK_STATION, else the
#            host name
#   LINE_LOG the CSV log, default line-log.csv
#
# Log columns: time, station, PCI position (bus:device.function), node ID,
# result as the journal has it (PASS, FAIL, or INTERRUPTED for a board an
# earlier run left unfinished), the program's exit status.  One line per
# journal line of the run; a run that wrote none gives one FAIL line with the
# position and node ID empty.
#
# Exit status: 0 when the operator ends the shift, 1 when the script stopped
# the line (ENDID reached, node ID not recorded, no configuration file, the
# program refused the configuration file or the disk, the program could not
# be started).

VORNAK=${VORNAK:-vornak}
STATION=${STATION:-${VORNAK_STATION:-$(uname -n)}}
VORNAK_STATION=$STATION
export VORNAK_STATION
LINE_LOG=${LINE_LOG:-line-log.csv}
CFG=5823.cfg
JOURNAL=5823.log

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

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
out=$work/out
pidfile=$work/pid
console=$work/console
mkfifo "$console" || exit 1

# Bytes in a file, 0 when there is none.
size_of() {
    if [ -f "$1" ]; then wc -c <"$1" | tr -d ' '; else echo 0; fi
}

# "time pci node-id result" for each journal line of run $1 after the first
# $2 bytes of the journal (all of it when it has been moved away meanwhile).
# The columns after the station never hold a comma: they are counted from the
# end of the line.
journal_rows() {
    [ -f "$JOURNAL" ] || return 0
    from=$2
    [ "$(size_of "$JOURNAL")" -lt "$from" ] && from=0
    tail -c +$((from + 1)) "$JOURNAL" | tr -d '\r' | awk -F, -v run="$1" '
        NF >= 9 && $(NF - 6) == run {
            t = $1; sub(/T/, " ", t); t = substr(t, 1, 19)
            print t, ($(NF - 5) == "" ? "-" : $(NF - 5)), $(NF - 3), $(NF - 2)
        }'
}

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
    # The program's output is shown as it comes, through a pipe that tee reads
    # (in the background, so that a Ctrl-C leaves it to show the rest); the
    # program takes the process ID that the shell started.
    journal_before=$(size_of "$JOURNAL")
    tee "$out" <"$console" &
    tee_pid=$!
    # The word splitting of $VORNAK is wanted: it may be a command with options.
    # shellcheck disable=SC2086,SC2016
    sh -c 'echo "$$" >"$0"; exec "$@"' "$pidfile" $VORNAK /w >"$console" 2>&1
    status=$?
    wait "$tee_pid"
    run=$(cat "$pidfile" 2>/dev/null)

    rows=$(journal_rows "${run:-none}" "$journal_before")
    overall=FAIL
    if [ -z "$rows" ]; then
        echo "$(date '+%Y-%m-%d %H:%M:%S'),$STATION,,,FAIL,$status" >>"$LINE_LOG"
        printf '\nNo board of this run is in %s.\n' "$JOURNAL"
    else
        printf '\nBoards of this run, from %s:\n' "$JOURNAL"
        echo "$rows" | while read -r day time pos id result; do
            [ "$pos" = - ] && pos=
            printf '  %-8s %s  %s\n' "${pos:-}" "$id" "$result"
            echo "$day $time,$STATION,$pos,$id,$result,$status" >>"$LINE_LOG"
        done
        # PASS when the run ended well and every board it programmed passed
        # (an INTERRUPTED line is an earlier run's board).
        if [ "$status" -eq 0 ] && echo "$rows" | grep -q ' PASS$' && ! echo "$rows" | grep -q ' FAIL$'; then
            overall=PASS
        fi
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
    if grep -q -e '^write file 5823\.lck fail$' -e '^write file 5823\.log fail$' "$out"; then
        stop "the program could not record a board in $(pwd) (see above): mend the folder before the next board."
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
