#!/usr/bin/env bash
# F10 during the start-up refresh: the real rateedit1 at 80x25 under tmux, COM1 a pty that
# pty_capture records. Two seconds into the refresh (five or six of its twenty rows out) the
# clerk presses F10: the editor sends the rest, with the progress on line 1, and ends with
# status 0, nothing on standard error; every named row arrived whole. Then F10 twice in the
# refresh: the editor ends at once, status 0, and standard error names the rows not sent.
# Usage: editor_f10_e2e.sh PATH/TO/rateedit1 PATH/TO/pty_capture
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
editor=$(readlink -f "$1")
capture=$(readlink -f "$2")

work="$E2E_DIR/office"
office "$work"
start_capture 1
slave=$(cat "$E2E_DIR/pty.1")

pane_run -m -e "$E2E_DIR/ed.err" ed 80 25 "$E2E_DIR/ed" -- env -C "$work" LANG=C LC_ALL=C RATEBOARD_COM1="$slave" "$editor"
wait_for ed "TABLICA KURSÓW WALUT"
wait_for ed "Wysyłanie kursów na tablicę: wiersz 1 z 20"
sleep 2
at_f10=$(line_size 1)
(( at_f10 < 220 )) || fail ed "the refresh was over before F10 ($at_f10 bytes)"
t send-keys -t ed F10
status=$(finished ed)
[ "$status" = 0 ] || fail ed "status $status"
[ "$(line_size 1)" = 220 ] || fail ed "$(line_size 1) bytes on the line, 220 expected"
for ((r = 1; r <= 20; r++)); do
  want="$((r - 1)) 15 15 19 8 5 15 15 19 9 21"
  [ "$(frame 1 "$r")" = "$want" ] || fail ed "row $r: $(frame 1 "$r")"
done
[ ! -s "$E2E_DIR/ed.err" ] || fail ed "standard error: $(cat "$E2E_DIR/ed.err")"
echo "F10 at $at_f10 bytes: all 20 rows arrived, status 0"

# F10 twice: the editor ends at once; the rows not sent are named on standard error.
pane_run -m -e "$E2E_DIR/twice.err" twice 80 25 "$E2E_DIR/twice" -- env -C "$work" LANG=C LC_ALL=C RATEBOARD_COM1="$slave" "$editor"
wait_for twice "Wysyłanie kursów na tablicę: wiersz 2 z 20"
t send-keys -t twice F10
t send-keys -t twice F10
status=$(finished twice 5)
[ "$status" = 0 ] || fail twice "status $status"
grep -qE "^rateedit1: 1?[0-9] rows did not reach the board: COM1 \\($slave\\): the editor ended before they were sent$" \
  "$E2E_DIR/twice.err" || fail twice "standard error: $(cat "$E2E_DIR/twice.err")"
echo "F10 twice: $(cat "$E2E_DIR/twice.err")"
