#!/bin/sh
# examples/line.sh at a station of the simulated PC, its operator's Enter keys
# scripted: three boards in a row, the stop at ENDID, a board that fails, a
# run of two boards whose second fails, no board, and a configuration file
# the program refuses.  Each board's result comes from the program's journal
# (5823.log).
#   line_script_test.sh VORNAK-SIM EXAMPLES-FOLDER
set -u
sim=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
examples=$(cd "$2" && pwd)
failures=0
top=$(mktemp -d) || exit 1
trap 'rm -rf "$top"' EXIT

fail() {
    echo "FAIL [$case_name]: $*"
    failures=$((failures + 1))
}

# One station in its own folder ($1): the example 5823.cfg with its NODEID and
# ENDID lines set to $3 and $4, and a machine file with one board whose EEPROM
# part is $2.  Every run starts from that machine, as when the operator swaps
# the card: VORNAK is what an operator sets for the simulated PC.
station() {
    case_name=$1
    dir=$top/$case_name
    mkdir -p "$dir"
    sed -e "1s/.*/NODEID = $3/" -e "s/^ENDID .*/ENDID  = $4/" "$examples/5823.cfg" >"$dir/5823.cfg"
    printf '{ "adapters": [ { "bus": 3, "device": 5, "eeprom": { "part": "%s" } } ] }\n' "$2" >"$dir/board.json"
    # A fresh board in every run, as when the operator swaps the card.
    vornak="$sim --no-save --machine $dir/board.json"
}

# Runs the script in the station's folder with the keys of $1.
run_line() {
    # shellcheck disable=SC2059  # $1 holds the keys as printf escapes
    (cd "$dir" && printf "$1" | VORNAK="$vornak" STATION=bench-7 sh "$examples/line.sh" >out.txt 2>&1)
    status=$?
}

# The log without its time column.
log_rows() {
    tail -n +2 "$dir/line-log.csv" | cut -d, -f2-
}

expect_log() {
    want=$1
    [ "$(head -n 1 "$dir/line-log.csv")" = "time,station,pci,node_id,result,status" ] || fail "log header"
    got=$(log_rows)
    [ "$got" = "$want" ] || fail "log rows: got
$got
want
$want"
    if tail -n +2 "$dir/line-log.csv" | cut -d, -f1 | grep -v -q '^[0-9]\{4\}-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]$'; then
        fail "time column"
    fi
}

# Three boards one after another, then the operator ends the shift.
station three_boards 93C46 "02 A0 B1 C2 D3 E4" "02 A0 B1 C2 FF FF"
run_line '\n\n\nq\n'
[ "$status" -eq 0 ] || fail "exit status $status"
expect_log "bench-7,03:05.0,02:A0:B1:C2:D3:E4,PASS,0
bench-7,03:05.0,02:A0:B1:C2:D3:E5,PASS,0
bench-7,03:05.0,02:A0:B1:C2:D3:E6,PASS,0"
[ "$(head -n 1 "$dir/5823.cfg" | tr -d '\r')" = "NODEID = 02 A0 B1 C2 D3 E7" ] || fail "5823.cfg not advanced three times"
[ "$(grep -c '^  #####     ###     #####    #####$' "$dir/out.txt")" -eq 3 ] || fail "three PASS banners"
grep -q '^11291 node IDs left before ENDID\.$' "$dir/out.txt" || fail "IDs left at the start"
grep -q '^11288 node IDs left before ENDID\.$' "$dir/out.txt" || fail "IDs left after three boards"

# Two IDs left: two boards, then the line stops on its own although the
# operator pressed Enter a third time.
station endid 93C56 "02 A0 B1 C2 D3 FE" "02 A0 B1 C2 D4 00"
run_line '\n\n\n'
[ "$status" -eq 1 ] || fail "exit status $status, want 1"
expect_log "bench-7,03:05.0,02:A0:B1:C2:D3:FE,PASS,0
bench-7,03:05.0,02:A0:B1:C2:D3:FF,PASS,0"
grep -q '^\*\*\* LINE STOPPED: NODEID has reached ENDID in 5823.cfg' "$dir/out.txt" || fail "no ENDID stop message"
[ "$(head -n 1 "$dir/5823.cfg" | tr -d '\r')" = "NODEID = 02 A0 B1 C2 D4 00" ] || fail "5823.cfg not at ENDID"

# A board without an EEPROM fails its verification: FAIL with the node ID the
# journal has for it, and that node ID is spent: the next board receives the
# next one.
station no_eeprom absent "02 A0 B1 C2 D3 E4" "02 A0 B1 C2 FF FF"
run_line '\n\nq\n'
[ "$status" -eq 0 ] || fail "exit status $status"
[ "$(grep -c '^  ######    ###    #####   #$' "$dir/out.txt")" -eq 2 ] || fail "two FAIL banners"
expect_log "bench-7,03:05.0,02:A0:B1:C2:D3:E4,FAIL,1
bench-7,03:05.0,02:A0:B1:C2:D3:E5,FAIL,1"
[ "$(head -n 1 "$dir/5823.cfg" | tr -d '\r')" = "NODEID = 02 A0 B1 C2 D3 E6" ] || fail "5823.cfg not past both failed boards"

# Two boards in one run, the second without an EEPROM: the first is logged
# PASS with its node ID and status 0, the second FAIL with the next one, as
# the journal has them; only the second is to be set aside.
station two_boards 93C46 "02 A0 B1 C2 D3 E4" "02 A0 B1 C2 FF FF"
printf '{ "adapters": [ { "bus": 3, "device": 5, "io_base": "0xE000" }, { "bus": 4, "device": 5, "io_base": "0xD000", "eeprom": { "part": "absent" } } ] }\n' >"$dir/board.json"
run_line '\nq\n'
[ "$status" -eq 0 ] || fail "exit status $status"
expect_log "bench-7,03:05.0,02:A0:B1:C2:D3:E4,PASS,0
bench-7,04:05.0,02:A0:B1:C2:D3:E5,FAIL,1"
grep -q '^FAIL: set aside the board at 04:05\.0\.$' "$dir/out.txt" || fail "the failed board not named"
grep -q 'set aside the board at 03:05' "$dir/out.txt" && fail "the good board set aside"
grep -q '^  03:05.0  02:A0:B1:C2:D3:E4  PASS$' "$dir/out.txt" || fail "first board not shown"
grep -q '^  04:05.0  02:A0:B1:C2:D3:E5  FAIL$' "$dir/out.txt" || fail "second board not shown"
[ "$(grep -c '^  ######    ###    #####   #$' "$dir/out.txt")" -eq 1 ] || fail "one FAIL banner"

# No board in the PC: no row, the fixture is to be reseated.
station no_board 93C46 "02 A0 B1 C2 D3 E4" "02 A0 B1 C2 FF FF"
echo '{ "adapters": [] }' >"$dir/board.json"
run_line '\nq\n'
[ "$status" -eq 0 ] || fail "exit status $status"
expect_log ""
grep -q 'found no board: reseat the fixture and press Enter' "$dir/out.txt" || fail "no reseat prompt"

# A configuration file the program refuses: the line stops after the first
# run, although the operator pressed Enter again; nothing is programmed.
station refused 93C46 "02 A0 B1 C2 D3 E4" "02 A0 B1 C2 FF FF"
echo 'NODEID = 02 A0 B1 C2 D3 F0' >>"$dir/5823.cfg"
run_line '\n\n\n'
[ "$status" -eq 1 ] || fail "exit status $status, want 1"
expect_log ""
grep -q '^\*\*\* LINE STOPPED: the program refused to program from 5823.cfg: Error: More than one NODEID line in 5823.cfg\.$' \
    "$dir/out.txt" || fail "no refusal stop message"

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    for f in "$top"/*/out.txt; do echo "== $f"; cat "$f"; done
    exit 1
fi
echo "line script: 6 stations passed"
