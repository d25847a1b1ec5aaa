# The checks of the guest tests (sourced): each failure is one line, and
# finish ends the test with status 1 when there was any.
failures=0
bad() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
same() {  # WHAT EXPECTED ACTUAL
  [ "$2" = "$3" ] && return 0
  bad "$1 differs"
  diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | head -n 20
  return 1
}
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures checks failed"
    exit 1
  fi
  echo "all checks passed"
  exit 0
}

# The EEPROM's bytes in a machine file.
eeprom_bytes() { sed -n 's/^ *"bytes": "\(.*\)",\{0,1\}$/\1/p' "$1" | head -n 1; }

# What the Linux backend tells about the PC around the card (the foreign
# cards it passed over): not the program's own words, which vornak-sim
# prints too.
program_lines() { grep -v '^vornak: 0000:' "$1" || true; }

# A run the way refuses: status 1, the reason on standard error, no output
# after the banner's, and the EEPROM as the run before left it.
refused() {  # NAME ARGS RESULTS PREVIOUS
  local g=$3/$1
  same "$1 (vornak $2, refused): the exit status" 1 "$(cat "$g/status")"
  grep -q 'not reachable through vfio-pci' "$g/stderr" || bad "$1 (vornak $2): no reason given: $(cat "$g/stderr")"
  grep -q 'BUS=' "$g/stdout" && bad "$1 (vornak $2): went on to the card: $(cat "$g/stdout")"
  same "$1 (vornak $2, refused): the EEPROM" "$(eeprom_bytes "$3/../$4.json")" "$(eeprom_bytes "$3/../$1.json")"
}

# The card's driver, enable and command register in a sysfs_state file; on
# the vfio way without the command register, which vfio-pci itself changes
# when the device file is closed (it clears Bus Master).
card_state() {  # WAY FILE
  grep -E '^(driver|enable)=' "$2"
  [ "$1" = vfio ] || command_register "$2"
}

# The guest's runs (RESULTS/runs.txt) again on vornak-sim, in order, on one
# machine file that starts as MACHINE and with a station folder of its own
# for each folder of the guest, made from STATION: each run's standard
# output, exit status, standard error (the program's lines), station
# configuration file and EEPROM bytes afterwards must be the guest's, and
# the run must leave the card's driver, enable and (by I/O ports) command
# register as it found them.
replay() {  # RESULTS MACHINE STATION
  local results=$1 sim=$work/sim runs=0 previous=
  mkdir -p "$sim"
  cp "$2" "$sim/machine.json"
  [ -s "$results/runs.txt" ] || { bad "the guest made no runs"; return; }
  while IFS=$'\t' read -r name way folder args; do
    runs=$((runs + 1))
    [ -d "$sim/$folder" ] || cp -r "$3" "$sim/$folder"
    local g=$results/$name status
    if [ "$way" = refused ]; then
      refused "$name" "$args" "$results" "$previous"
      previous=$name
      continue
    fi
    # shellcheck disable=SC2086  # the arguments as the guest split them
    (cd "$sim/$folder" && "$BUILD/vornak-sim" --machine="$sim/machine.json" -- $args) \
      >"$sim/$name.stdout" 2>"$sim/$name.stderr"
    status=$?
    same "$name ($way, vornak $args): the console" "$(cat "$sim/$name.stdout")" "$(cat "$g/stdout")"
    same "$name ($way, vornak $args): the exit status" "$status" "$(cat "$g/status")"
    same "$name ($way, vornak $args): the program's lines on standard error" \
      "$(program_lines "$sim/$name.stderr")" "$(program_lines "$g/stderr")"
    same "$name ($way, vornak $args): 5823.cfg" "$(cat "$sim/$folder/5823.cfg")" "$(cat "$g/5823.cfg")"
    same "$name ($way, vornak $args): the EEPROM" "$(eeprom_bytes "$sim/machine.json")" \
      "$(eeprom_bytes "$results/../$name.json")"
    same "$name ($way, vornak $args): the card's driver, enable and command register afterwards" \
      "$(card_state "$way" "$g/before")" "$(card_state "$way" "$g/after")"
    previous=$name
  done <"$results/runs.txt"
  echo "replayed $runs runs on vornak-sim"
}

# A /w that SIGINT interrupted (RESULTS/NAME from `signalled`, the machine
# as the stand-in held it afterwards): the board finished and recorded, then
# the signal's status; the card's `enable` and command register as before.
interrupted() {  # RESULT_DIR MACHINE
  local g=$1 n
  n=$(basename "$1")
  [ -e "$g/nocue" ] && bad "$n: the stand-in gave no cue (the run made too few port accesses)"
  same "$n: the exit status" 130 "$(cat "$g/status")"
  grep -q 'VERIFY EEPROM by Serial Clock SUCCESSED !' "$g/stdout" || bad "$n: the board was not finished: $(tail -n 3 "$g/stdout")"
  grep -q '^NODEID = 02 A0 B1 C2 D3 E5' "$g/5823.cfg" || bad "$n: the node ID was not recorded: $(head -n 1 "$g/5823.cfg")"
  case $(eeprom_bytes "$2") in "10 58 4F 1D "*) ;; *) bad "$n: the EEPROM was not written: $(eeprom_bytes "$2")" ;; esac
  same "$n: enable afterwards" "$(grep '^enable=' "$g/before")" "$(grep '^enable=' "$g/after")"
  same "$n: the command register afterwards" "$(command_register "$g/before")" "$(command_register "$g/after")"
}
# The command register (configuration bytes 4 and 5) in a sysfs_state file.
command_register() { sed -n 's/^config= *//p' "$1" | awk '{print $5, $6}'; }
