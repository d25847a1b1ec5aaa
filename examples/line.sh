#!/bin/sh
# A production-line station: programs one fixture of boards after another
# from 5823.cfg in the current directory and keeps a log of which node ID
# went to which board.
#
#   cd /srv/line1 && sudo sh /usr/share/doc/vornak/examples/line.sh
#
# For each fixture: load it, press Enter (q and Enter, or Ctrl-D, ends the
# shift).  The script runs "$VORNAK /w" and shows the program's output as it
# comes (a wait for another station's lock shows at once).  Then it judges
# each board from its own line in the program's journal, 5823.log (the
# script names each run in the journal's run column through VORNAK_RUN), by
# its fixture position (the journal's pci column):
#   PASS            the board is done;
#   FAIL            set it aside;
#   not programmed  put it back in the next fixture (the run stopped before
#                   it, see below).
# It appends one line per board to the CSV log and shows how many node IDs
# are left before the ENDID of 5823.cfg.
#
# What is not a board's fault stops the line, with the program's own
# message and what it is: a refused command line (a typo in VORNAK), a
# refused configuration file or folder, the range at its end, a pool that
# cannot be used, a node ID that could not be recorded.  A fixture that
# holds fewer boards than BOARDS programs none of them: "found 2 of 3
# boards: reseat the fixture and press Enter".  After Ctrl-C during a run
# the script says which boards were programmed and which were not, then
# ends.
#
# Variables:
#   VORNAK   the program, default "vornak"; on the simulated PC, for example
#            VORNAK="vornak-sim --no-save" (a fresh board in every run).  It
#            may start the program through sudo when sudo keeps VORNAK_RUN
#            and VORNAK_STATION (Defaults env_keep += "VORNAK_RUN
#            VORNAK_STATION" in /etc/sudoers).
#   BOARDS   the number of boards in the fixture (1 to 8192): handed to the
#            program as --expect-boards, so that a short fixture programs
#            nothing and the boards a stopped run never reached are named.
#            Default: no count (every board found is programmed).
#   GANG     1: the boards of a fixture are programmed at once (the program's
#            --gang), in a fraction of the time one after another takes;
#            each board is judged and logged the same way.  A Ctrl-C then
#            takes effect once every board of the fixture is done.  Default:
#            one board after another.
#   STATION  the station's name in the log and in the journal (it is handed to
#            the program as VORNAK_STATION), default $VORNAK_STATION, else the
#            host name
#   LINE_LOG the CSV log, default line-log.csv
#
# Log columns: time, station, PCI position (bus:device.function), node ID,
# result, status.  The result is the journal's (PASS, FAIL, or INTERRUPTED
# for a board an earlier run left unfinished), or NOT PROGRAMMED for a board
# of the fixture the run never reached (with the node ID empty); the status
# is the board's own: 0 for PASS, 1 for FAIL or INTERRUPTED, and the
# program's exit status for a board not programmed.
#
# Exit status: 0 when the operator ends the shift, 1 when the script stopped
# the line, 128+N after signal N (130 for Ctrl-C).

VORNAK=${VORNAK:-vornak}
STATION=${STATION:-${VORNAK_STATION:-$(uname -n)}}
VORNAK_STATION=$STATION
export VORNAK_STATION
LINE_LOG=${LINE_LOG:-line-log.csv}
BOARDS=${BOARDS:-}
GANG=${GANG:-}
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

case $BOARDS in
    '') ;;
    *[!0-9]* | 0*) stop "BOARDS=$BOARDS: the number of boards in the fixture is a whole number from 1 to 8192." ;;
    *) [ "$BOARDS" -le 8192 ] || stop "BOARDS=$BOARDS: the number of boards in the fixture is a whole number from 1 to 8192." ;;
esac
case $GANG in
    '' | 0) GANG= ;;
    1) ;;
    *) stop "GANG=$GANG: 1 programs the boards of a fixture at once, 0 or nothing one after another." ;;
esac
if [ ! -f "$CFG" ] || [ ! -w "$CFG" ]; then
    stop "$CFG is missing or not writable in $(pwd)."
fi
[ -f "$LINE_LOG" ] || echo "time,station,pci,node_id,result,status" >"$LINE_LOG"

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
out=$work/out
errors=$work/errors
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

# The positions the program's end-of-run line names as not programmed.
not_programmed() {
    sed -n 's/^vornak: [0-9]* boards*: .*not programmed (\([^)]*\)).*/\1/p' "$errors" | tail -n 1
}

# The program's first line that tells why it stopped: an error line of its
# console, or its refusal at ENDID (two lines made one), else its last line.
program_message() {
    line=$(grep -o -e 'Error: .*' -e 'open file .* fail$' -e "Can't open .*" "$out" | head -n 1)
    [ -n "$line" ] || line=$(sed -n '/^Fail: Current NODEID wrap the/{N;s/ *\n/ /;s/$/./;p;q;}' "$out")
    [ -n "$line" ] || line=$(grep -v '^[[:space:]]*$' "$out" | tail -n 1 | sed 's/^[[:space:]]*//')
    echo "$line"
}

# Each run has its own name in the journal's run column.
session=line-$$-$(date '+%Y%m%dT%H%M%S')
runs=0
reseat=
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
    if [ -n "$reseat" ]; then
        printf '%s (q and Enter to stop): ' "$reseat"
    elif [ -n "$BOARDS" ]; then
        printf 'Load the next fixture (%s boards) and press Enter (q and Enter to stop): ' "$BOARDS"
    elif [ -n "$GANG" ]; then
        printf 'Load the next fixture and press Enter (q and Enter to stop): '
    else
        printf 'Insert the next board and press Enter (q and Enter to stop): '
    fi
    reseat=
    read -r answer || { echo; exit 0; }
    [ "$answer" = q ] && exit 0

    # Ctrl-C during the run reaches the program too, which finishes and
    # records the board in hand first (with GANG=1 every board of the
    # fixture): the boards of the run are still judged, then the script ends.
    interrupted=
    trap 'interrupted=130' INT
    trap 'interrupted=143' TERM
    runs=$((runs + 1))
    VORNAK_RUN=$session-$runs
    export VORNAK_RUN
    # The program's output is shown as it comes, through a pipe that tee reads
    # (in the background, so that a Ctrl-C leaves it to show the rest); its
    # standard error, where it names a word it refuses and how each board
    # came out, is kept and shown after it.
    journal_before=$(size_of "$JOURNAL")
    tee "$out" <"$console" &
    tee_pid=$!
    # The word splitting of $VORNAK is wanted: it may be a command with options.
    # shellcheck disable=SC2086
    $VORNAK /w ${GANG:+--gang} ${BOARDS:+--expect-boards=$BOARDS} >"$console" 2>"$errors"
    status=$?
    wait "$tee_pid"
    cat "$errors" >&2

    rows=$(journal_rows "$VORNAK_RUN" "$journal_before")
    missing=$(not_programmed)
    failed=
    passed=
    if [ -n "$rows" ] || [ -n "$missing" ]; then
        printf '\nBoards of this run, from %s:\n' "$JOURNAL"
        if [ -n "$rows" ]; then
            echo "$rows" | {
                while read -r day time pos id result; do
                    [ "$pos" = - ] && pos=
                    printf '  %-8s %s  %s\n' "${pos:-}" "$id" "$result"
                    board_status=1
                    [ "$result" = PASS ] && board_status=0
                    echo "$day $time,$STATION,$pos,$id,$result,$board_status" >>"$LINE_LOG"
                done
            }
        fi
        now=$(date '+%Y-%m-%d %H:%M:%S')
        for pos in $missing; do
            printf '  %-8s %-17s  not programmed\n' "$pos" -
            echo "$now,$STATION,$pos,,NOT PROGRAMMED,$status" >>"$LINE_LOG"
        done
        failed=$(echo "$rows" | awk '$5 == "FAIL" { print $3 }')
        passed=$(echo "$rows" | awk '$5 == "PASS" { print $3 }')
        if [ -n "$failed" ]; then
            banner FAIL
        elif [ -n "$passed" ] && [ -z "$missing" ]; then
            banner PASS
        fi
        for pos in $failed; do printf 'FAIL: set aside the board at %s.\n' "$pos"; done
        for pos in $missing; do printf 'Not programmed: put the board at %s back in the next fixture.\n' "$pos"; done
    fi

    if [ -n "$interrupted" ]; then
        printf '\n*** Interrupted.\n'
        if [ -n "$passed$failed" ]; then
            printf 'Programmed in this run:%s%s.\n' "$(for p in $passed; do printf ' %s PASS' "$p"; done)" \
                "$(for p in $failed; do printf ' %s FAIL' "$p"; done)"
        else
            printf 'No board was programmed in this run.\n'
        fi
        # With BOARDS the program names every board of the fixture it did
        # not program; without, the boards it never reached are unknown.
        if [ -n "$missing" ]; then
            printf 'Not programmed:%s: put them back in the next fixture.\n' "$(for p in $missing; do printf ' %s' "$p"; done)"
        elif [ -z "$passed$failed" ]; then
            printf 'Put every board of the fixture back in the next fixture.\n'
        elif [ -n "$BOARDS" ]; then
            printf 'Every board of the fixture was programmed.\n'
        else
            printf 'Any other board of the fixture was not programmed: put it back in the next fixture.\n'
        fi
        exit "$interrupted"
    fi

    # What is not a board's fault.
    if grep -q -e '^Argument syntax error!$' -e '^ Error: --' "$out"; then
        stop "the program refused its command line (VORNAK=\"$VORNAK\"): $(grep '^vornak: ' "$errors" | grep -v '^vornak: [0-9]* boards*: ' | head -n 1)"
    fi
    found=$(sed -n 's/^ Error: Found \([0-9]*\) boards*, expected \([0-9]*\); nothing was programmed\.$/\1 \2/p' "$out")
    if [ -n "$found" ]; then
        # shellcheck disable=SC2086  # two numbers
        set -- $found
        reseat="found $1 of $2 boards: reseat the fixture and press Enter"
        continue
    fi
    if [ -z "$rows" ] && grep -q 'No VQE5823/VQE5827 Family Network Adapter Found' "$out"; then
        reseat="found no board: reseat the fixture and press Enter"
        continue
    fi
    if grep -q -e "ENDID's boundary" -e 'has reached its end ID' "$out"; then
        stop "the range is at its end, the program says: $(program_message) Give the line a new range before the next board."
    fi
    if grep -q -e '^write file 5823\.lck fail$' -e '^write file 5823\.log fail$' "$out"; then
        stop "the program could not record a board in $(pwd) (see above): mend the folder before the next board."
    fi
    if grep -q -e "Error: .*the pool" -e "Error: .*pool's" -e 'libpq' "$out"; then
        stop "the pool cannot be used, the program says: $(program_message)"
    fi
    if grep -q "This character should be '='" "$out"; then
        stop "the node ID could not be recorded in $CFG: mend its first line (the NODEID line) before the next board."
    fi
    if grep -q -e '^ Error: ' -e 'open file .* fail$' -e "Can't open" "$out"; then
        stop "the program refused to program from $CFG: $(program_message)"
    fi
    case $status in
        126 | 127) stop "could not start \"$VORNAK\"." ;;
        2) stop "\"$VORNAK\" refused its own command line or machine file (exit status 2)." ;;
    esac
    if [ -z "$rows" ] && grep -q '^vornak: [0-9]* boards*: ' "$errors"; then
        stop "the program served boards but none of its lines in $JOURNAL has the run $VORNAK_RUN: keep VORNAK_RUN for the program (through sudo: Defaults env_keep += \"VORNAK_RUN VORNAK_STATION\")."
    fi
    if [ -z "$rows" ] && [ "$status" -ne 0 ]; then
        stop "the program programmed no board (exit status $status), it says: $(program_message)"
    fi
done
