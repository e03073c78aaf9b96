#!/usr/bin/env bash
# The rate editor talking to the board simulator: boardsim --log on a link in a temporary
# directory, the real rateedit1 at 80x25 under tmux with RATEBOARD_COM1 set to that link.
# The start-up refresh, one edited rate (Down, Enter, 4.35, Enter), a mark switch (Space)
# and F10 must show in the simulator's log, and its final picture must hold the new rates.
# Usage: board_editor_e2e.sh PATH/TO/boardsim PATH/TO/rateedit1 EXAMPLES_DIR
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
sim=$(readlink -f "$1")
editor=$(readlink -f "$2")
examples=$(readlink -f "$3")

work="$E2E_DIR/office"
mkdir -p "$work"
cp "$examples/kursy.txt" "$examples/kursy.dat" "$work/"
link="$E2E_DIR/board.tty"
log="$E2E_DIR/board.log"

start_boardsim "$sim" "$link" "$log"

start ed 80 25 env -C "$work" RATEBOARD_COM1="$link" "$editor"

# The start-up refresh: rows 1..20 (the example names twelve, the editor names 13..20
# with blanks), in ascending order, with the example's rates.
wait_log "$log" 'row=20 buy="     " sell="     "'
wait_for ed "Dolar USA"
grep -qF 'row         addr=0   row=1  buy="3.9850" sell="4.0650"' "$log" || fail ed "row 1 at start-up"
grep -qF 'row=12 buy="2.5800" sell="2.6800." no-sale' "$log" || fail ed "the marked sell rate of row 12"
rows=$(grep -oE 'row=[0-9]+ ' "$log" | tr -dc '0-9\n' | tr '\n' ' ')
[ "$rows" = "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 " ] || fail ed "start-up rows: $rows"

# Row 2, buy: Down, Enter, 4.35, Enter. The board gets row 2 with "  4.35".
t send-keys -t ed Down Enter
t send-keys -t ed -l "4.35"
t send-keys -t ed Enter
wait_log "$log" 'row=2  buy="  4.35" sell="4.3100"'
# Space switches the mark of the same cell: its last digit gets the point.
t send-keys -t ed Space
wait_log "$log" 'row=2  buy="  4.35." sell="4.3100"'
t send-keys -t ed F10
status=$(finished ed)
[ "$status" = 0 ] || fail ed "rateedit1 ended with status $status"

frames=$(grep -c 'row=' "$log")
[ "$frames" = 22 ] || fail ed "expected 22 row frames, the board got $frames"
if grep -qE '^ *[0-9.]+ (cut|unknown|malformed) ' "$log"; then fail ed "bad frames on the line"; fi

stop_boardsim
grep -qF '     2       4.35.     4.3100' "$log" || { cat "$log" >&2; fail ed "final picture of row 2"; }
grep -qF '    12     2.5800      2.6800.  BRAK SPRZEDAŻY' "$log" || fail ed "final picture of row 12"
# The editor saved what the board shows.
[ "$(dd if="$work/kursy.dat" bs=1 skip=17 count=7 2>/dev/null)" = "  4.35." ] || fail ed "kursy.dat row 2"
echo "PASS"
