#!/usr/bin/env bash
# Every kind of boardcmd command against the board simulator: rows, the cursor-row form,
# plain commands (board test, maker's data, cursor off, point and "brak" switches), the
# clock, the speed and a text upload; each must show in the simulator's log as sent.
# Usage: board_boardcmd_e2e.sh PATH/TO/boardsim PATH/TO/boardcmd
set -euo pipefail
sim=$(readlink -f "$1")
cmd=$(readlink -f "$2")
source "$(dirname "$0")/lib.sh"
dir=$E2E_DIR
link="$dir/board.tty"
log="$dir/board.log"

start_boardsim "$sim" "$link" "$log"
export RATEBOARD_COM1=$link

fail() {
  echo "FAIL: $*" >&2
  echo "--- log:" >&2
  cat "$log" >&2
  exit 1
}

# The text to upload: code page 852 ("dziś" has 98h), 19 bytes: three blocks and the end frame.
printf 'Kurs dnia: dzi\230 4.1' >"$dir/napis.txt"

# command and arguments | what the board logs
cases=(
  "1 4.15 4.25.|row         addr=0   row=1  buy=\"  4.15\" sell=\"  4.25.\" no-sale"
  "24 -1.5 12,3456|row         addr=23  row=24 buy=\"  -1.5\" sell=\"13456\""
  "32|row         addr=31  row=32 buy=\"     \" sell=\"     \""
  "48 1 2|cursor-row  addr=47  command=48 buy=\"    1\" sell=\"    2\""
  "65 12|cursor-row  addr=64  command=65 buy=\"   12\" sell=\"     \""
  "88 7|cursor-row  addr=87  command=88 buy=\"    7\" sell=\"     \""
  "91 5|cursor-row  addr=90  command=91 buy=\"    5\" sell=\"     \""
  "33|test-on     addr=32  command=33 board test on"
  "34|test-off    addr=33  command=34 board test off"
  "35|test-on     addr=34  command=35 board test on"
  "36|test-off    addr=35  command=36 board test off"
  "37|test-on     addr=36  command=37 board test on"
  "38|test-off    addr=37  command=38 board test off"
  "40|maker       addr=39  command=40 maker's data"
  "90|cursor-off  addr=89  command=90 cursor off"
  "92|dot-toggle  addr=91  command=92 point under the cursor switched"
  "93|brak-toggle addr=92  command=93 \"brak\" under the cursor switched"
  "127 5 20|speed       addr=127 speed=5,20"
  "127 -1 300|speed       addr=127 speed=255,44"
  "128 $dir/napis.txt|text-end    addr=131 block=131 text of 19 bytes: \"Kurs dnia: dziś 4.1\""
)
expected=0
for c in "${cases[@]}"; do
  args=${c%%|*}
  want=${c#*|}
  # shellcheck disable=SC2086
  "$cmd" 0 $args </dev/null || fail "boardcmd 0 $args ended with status $?"
  expected=$((expected + 1))
  wait_log "$log" "$want" 10
done

# The clock: the PC's date and time, as a valid date on the board.
before=$(date +%d.%m.%Y)
"$cmd" 0 41 </dev/null
after=$(date +%d.%m.%Y)
line=$(grep -E '^ *[0-9.]+ clock +addr=40 ' "$log") || fail "no clock frame"
case "$line" in
  *" $before "* | *" $after "*) ;;
  *) fail "the clock frame is not today's date: $line" ;;
esac

# Nothing else went over the line: no cut, unknown or malformed frame.
if grep -qE '^ *[0-9.]+ (cut|unknown|malformed) ' "$log"; then fail "bad frames on the line"; fi

stop_boardsim
grep -qF '     1       4.15        4.25.  BRAK SPRZEDAŻY' "$log" || fail "final picture of row 1"
grep -qF 'napis: "Kurs dnia: dziś 4.1"  (szybkość 255, 44)' "$log" || fail "final picture of the message"
grep -qF 'kropka: 1×, brak: 1×' "$log" || fail "final picture of the cursor switches"
echo "PASS"
