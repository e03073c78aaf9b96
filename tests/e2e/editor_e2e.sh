#!/usr/bin/env bash
# The rate editor end to end: the real rateedit1 in an 80x25 tmux terminal, COM1 a pty
# whose other end records every byte. Start-up refresh, the one-change example (grid
# column 3, screen row 2: Enter, 4.15, Enter), a mark switch and F10; then the bytes on the
# line, "kursy.dat" and the final screen are checked.
# Usage: editor_e2e.sh PATH/TO/rateedit1 PATH/TO/pty_capture
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
editor=$(readlink -f "$1")
capture=$(readlink -f "$2")

work="$E2E_DIR/office"
office "$work"
[ "$(stat -c %s "$work/kursy.dat")" = 384 ] || { echo "FAIL: test rates file" >&2; exit 1; }
chmod 0640 "$work/kursy.dat"

start_capture 1
slave=$(cat "$E2E_DIR/pty.1")
wait_line() { wait_line_bytes 1 "$1"; }

start ed 80 25 env -C "$work" LANG=C LC_ALL=C RATEBOARD_COM1="$slave" "$editor"
# The start-up refresh takes about 8 s: its progress shows on line 1 meanwhile (read in the
# same look at the screen as it is matched: the refresh may end between two looks).
progress() {
  screen ed | head -1 | grep -qE '^Wysyłanie kursów na tablicę: wiersz ([1-9]|1[0-9]|20) z 20$'
}
wait_until 30 "no progress line during the start-up refresh" -s ed -- progress
wait_for ed "TABLICA KURSÓW WALUT"
wait_for ed "CHF"
wait_line 220

# Start-up: rows 1..20 in ascending order, each with its rates.
for ((r = 1; r <= 20; r++)); do
  [ "$(frame 1 $r)" = "$((r - 1)) 15 15 19 8 5 15 15 19 9 21" ] || fail ed "start-up frame $r: $(frame 1 $r)"
done
[ "$(line_size 1)" = 220 ] || fail ed "rows 21..24 have no name and must not be sent"

# The one change: to grid column 3, screen row 2 (board row 14's buy rate).
t send-keys -t ed Right Right Down Enter
t send-keys -t ed -l "4.15"
t send-keys -t ed Enter
wait_line 231
[ "$(frame 1 21)" = "13 15 15 20 1 5 15 15 19 9 21" ] || fail ed "change frame: $(frame 1 21)"
# The mark switch on the same cell: the buy rate's last digit gets its point.
t send-keys -t ed Space
wait_line 242
[ "$(frame 1 22)" = "13 15 15 20 1 21 15 15 19 9 21" ] || fail ed "mark frame: $(frame 1 22)"

t send-keys -t ed F10
[ "$(finished ed)" = 0 ] || fail ed "F10 status $(cat "$E2E_DIR/ed.status")"
modes_kept ed
sleep 0.3  # for a stray byte to reach the capture: there is no state to wait for
[ "$(line_size 1)" = 242 ] || fail ed "nothing is sent at the end"

# The file: row 14's buy slot "  4.15" with the mark now set; everything else as before.
want=$(for ((r = 1; r <= 24; r++)); do
  if [ $r = 14 ]; then printf '\007  4.15.\007  3.95.'; else printf '\007  3.85 \007  3.95.'; fi
done | od -An -v -tx1)
[ "$(od -An -v -tx1 "$work/kursy.dat")" = "$want" ] || fail ed "kursy.dat: $(od -An -tx1 "$work/kursy.dat")"
[ "$(stat -c %a "$work/kursy.dat")" = 640 ] || fail ed "kursy.dat lost its mode"
ls -A "$work" | grep -q '^\.kursy' && fail ed "a temporary file was left"

# The final screen stays: the grid with the changed cell and its mark.
final=$(screen ed)
row10=$(printf '%s\n' "$final" | grep -F "EUR" | head -1)
printf '%s\n' "$final" | grep -qF "TABLICA KURSÓW WALUT" || fail ed "final screen lost"
printf '%s\n' "$row10" | grep -qF "EUR" || fail ed "screen row 2 not found"
printf '%s\n' "$row10" | grep -qE 'CHF +\*   4\.15   3\.95 \*' || fail ed "row 14 on screen: $row10"

# --- A board that cannot be reached: the notice on line 1, and editing goes on.
work2="$E2E_DIR/office2"
office "$work2"
start nb 80 25 env -C "$work2" LANG=C LC_ALL=C RATEBOARD_COM1=/dev/rb-none "$editor"
# The grid at once, and the notice: how many rows the board is missing, port, device, cause.
notice="Brak 20 wierszy: COM1 (/dev/rb-none): brak urządzenia portu (ENOENT)"
wait_for nb "TABLICA KURSÓW WALUT"
wait_for nb "$notice"
[ "$(screen nb | head -1)" = "$notice" ] || fail nb "the notice is not on line 1"
byte_is() { [ "$(od -An -tx1 -j "$2" -N 1 "$1" | tr -d ' ')" = "$3" ]; }
t send-keys -t nb Space
wait_until 10 "the change was not saved" -s nb -- byte_is "$work2/kursy.dat" 7 2e
# A Polish letter typed into a value is stored as its code page 852 byte (ą is A5h).
t send-keys -t nb Right Enter
t send-keys -t nb -l "ą"
t send-keys -t nb Enter
wait_until 10 "the typed letter was not saved" -s nb -- byte_is "$work2/kursy.dat" 14 a5
[ "$(od -An -tx1 -j 8 -N 8 "$work2/kursy.dat" | tr -s ' ')" = " 07 20 20 20 20 20 a5 2e" ] ||
  fail nb "typed letter: $(od -An -tx1 -j 8 -N 8 "$work2/kursy.dat")"
screen nb | grep -F "USD" | grep -qF "     ą *" || fail nb "the letter on screen"
t send-keys -t nb F10
[ "$(finished nb)" = 0 ] || fail nb "F10 status $(cat "$E2E_DIR/nb.status")"
modes_kept nb

# --- No names file: the message, one key, status 1.
mkdir -p "$E2E_DIR/empty"
start nn 80 25 env -C "$E2E_DIR/empty" LANG=C LC_ALL=C RATEBOARD_COM1="$slave" "$editor"
wait_for nn "Nacisnij dowolny klawisz"
screen nn | grep -qF "Brak zbioru nazw walut" || fail nn "no message"
t send-keys -t nn x
[ "$(finished nn)" = 1 ] || fail nn "status $(cat "$E2E_DIR/nn.status")"
modes_kept nn
[ "$(line_size 1)" = 242 ] || fail nn "nothing may be sent without names"
echo "editor end to end: ok"
