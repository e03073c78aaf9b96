#!/usr/bin/env bash
# The rate editor and a line that is not there, goes away, comes back, or is held by a
# stopped program: the real rateedit1 at 80x25 under tmux; COM1 a symbolic link that points
# at a pty (pty_capture records what arrives) only when the "adapter" is plugged in.
#  1. The device does not exist yet: the grid and the notice show at once, a change is
#     saved; the device appears and, with no key pressed, every named row arrives, the
#     changed one with its new value; then the notice goes.
#  2. The adapter is pulled, two rows are changed, it is back: both rows arrive, no key.
#  3. Another program holds the line and is stopped (SIGSTOP): the notice shows, and F10
#     and Ctrl-C still end the editor within a second.
# Usage: editor_line_e2e.sh PATH/TO/rateedit1 PATH/TO/pty_capture
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
editor=$(readlink -f "$1")
capture=$(readlink -f "$2")

work="$E2E_DIR/office"
office "$work"
link="$E2E_DIR/com1"

# plug N: a new pty recorded in line.N, COM1's link pointing at it.
plug() {
  start_capture "$1"
  ln -sfn "$(cat "$E2E_DIR/pty.$1")" "$link"
}
# pull: the adapter goes: the pty's board side closes, the device name is gone.
pull() {
  kill "$capture_pid"
  wait "$capture_pid" 2>/dev/null || true
  rm -f "$link"
}
size() { line_size "$1"; }
# wait_bytes N COUNT SECONDS: until line N has COUNT bytes.
wait_bytes() { wait_line_bytes "$1" "$2" "$3"; }
line1() { screen "$1" | head -1 | sed 's/ *$//'; }
dat() { od -An -v -tx1 -j "$1" -N "$2" "$work/kursy.dat" | tr -d ' \n'; }
dat_is() { [ "$(dat "$1" "$2")" = "$3" ]; }
wait_dat() {  # wait_dat OFFSET COUNT HEX
  poll_until 10 dat_is "$@" || fail ed "kursy.dat at $1: $(dat "$1" "$2"), expected $3"
}
ms() { date +%s%3N; }

# --- 1. The device does not exist yet.
t0=$(ms)
start ed 80 25 env -C "$work" LANG=C LC_ALL=C RATEBOARD_COM1="$link" "$editor"
wait_for ed "TABLICA KURSÓW WALUT"
wait_for ed "Brak 20 wierszy: COM1 ($link): brak"
took=$(($(ms) - t0))
[ "$took" -lt 3000 ] || fail ed "grid and notice took $took ms"
# Row 1's buy rate: Enter, 4.15, Enter; it is saved though the board is not reached.
t send-keys -t ed Enter
t send-keys -t ed -l "4.15"
t send-keys -t ed Enter
wait_dat 1 6 "2020342e3135"
[ "$(line1 ed | cut -c1-17)" = "Brak 20 wierszy: " ] || fail ed "notice after the change: $(line1 ed)"
# The device appears; no key is pressed. The next try comes within 2 s, the 20 rows take
# about 7.7 s: 30 s leave room for a busy machine and still catch an editor that never tries.
plug 1
wait_bytes 1 220 30
[ "$(frame 1 1)" = "0 15 15 20 1 5 15 15 19 9 21" ] || fail ed "row 1 with its new value: $(frame 1 1)"
for ((r = 2; r <= 20; r++)); do
  [ "$(frame 1 $r)" = "$((r - 1)) 15 15 19 8 5 15 15 19 9 21" ] || fail ed "row $r: $(frame 1 $r)"
done
wait_line1 ed ""
sleep 0.5  # for a row that would still come: there is no state to wait for
[ "$(size 1)" = 220 ] || fail ed "rows 21..24 have no name; nothing more is owed"

# --- 2. The adapter is pulled, two rows change, it is back.
pull
t send-keys -t ed Space          # row 1's buy mark
wait_dat 7 1 2e
t send-keys -t ed Down Space     # row 2's buy mark
wait_dat 23 1 2e
wait_for ed "Brak 2 wierszy: COM1 ("
plug 2
wait_bytes 2 22 30
[ "$(frame 2 1)" = "0 15 15 20 1 21 15 15 19 9 21" ] || fail ed "row 1 after the outage: $(frame 2 1)"
[ "$(frame 2 2)" = "1 15 15 19 8 21 15 15 19 9 21" ] || fail ed "row 2 after the outage: $(frame 2 2)"
wait_line1 ed ""
t send-keys -t ed F10
[ "$(finished ed)" = 0 ] || fail ed "F10 status $(cat "$E2E_DIR/ed.status")"
modes_kept ed
[ "$(size 2)" = 22 ] || fail ed "line 2 carried $(size 2) bytes"

# --- 3. A program that holds the line is stopped.
python3 -c '
import fcntl, os, signal, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
fcntl.flock(fd, fcntl.LOCK_EX)
os.kill(os.getpid(), signal.SIGSTOP)
' "$(cat "$E2E_DIR/pty.2")" &
holder=$!
track "$holder"
stopped() { [ "$(ps -o stat= -p "$1" | cut -c1)" = T ]; }
wait_until 15 "the holder did not stop" -- stopped "$holder"
for s in f10 ctrlc; do
  t0=$(ms)
  start "$s" 80 25 env -C "$work" LANG=C LC_ALL=C RATEBOARD_COM1="$link" "$editor"
  wait_for "$s" "TABLICA KURSÓW WALUT"
  took=$(($(ms) - t0))
  [ "$took" -lt 3000 ] || fail "$s" "the grid took $took ms behind the stopped program"
  wait_for "$s" "Brak 20 wierszy: COM1 ("
  wait_for "$s" "port zaj"
  # The next try waits for the line again; the key must not wait for it.
  sleep 3
  t0=$(ms)
  if [ "$s" = f10 ]; then t send-keys -t "$s" F10; else t send-keys -t "$s" C-c; fi
  poll_until 2 pane_ended "$E2E_DIR/$s" || fail "$s" "the editor did not end at the key"
  took=$(($(ms) - t0))
  [ "$took" -lt 1000 ] || fail "$s" "the editor took $took ms to act on the key"
  want=0; [ "$s" = ctrlc ] && want=255
  [ "$(finished "$s")" = "$want" ] || fail "$s" "status $(cat "$E2E_DIR/$s.status")"
  modes_kept "$s"
done
[ "$(size 2)" = 22 ] || fail f10 "nothing may pass the stopped holder"
echo "editor and the line end to end: ok"
