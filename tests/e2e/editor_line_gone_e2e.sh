#!/usr/bin/env bash
# The board line goes away while the editor waits for a key (a USB adapter pulled out): the
# editor lets go of the dead device at once, so that an adapter plugged back would get its
# old name, and keeps running; the next change reports the missing device on line 1.
# COM1 is a link to a pty whose other end goes away when pty_capture ends.
# Usage: editor_line_gone_e2e.sh PATH/TO/rateedit1 PATH/TO/pty_capture
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
editor=$(readlink -f "$1")
capture=$(readlink -f "$2")

work="$E2E_DIR/office"
mkdir -p "$work"
# One named row; rows 2..20 have empty names and are not sent.
{ printf 'USD\r\n'; for ((r = 2; r <= 20; r++)); do printf '\r\n'; done; } >"$work/kursy.txt"
for ((r = 1; r <= 24; r++)); do printf '\007  3.85 \007  3.95.'; done >"$work/kursy.dat"

start_capture 1
slave=$(cat "$E2E_DIR/pty.1")
# The line by a link, as udev's /dev/serial/by-id names an adapter: the link goes with it.
link="$E2E_DIR/adapter"
ln -s "$slave" "$link"

start lg 80 25 env -C "$work" LANG=C LC_ALL=C RATEBOARD_COM1="$link" "$editor"
wait_for lg "TABLICA KURSÓW WALUT"
wait_line_bytes 1 11 10 lg
[ "$(line_size 1)" = 11 ] || fail lg "start-up frame: $(line_size 1) bytes"

shell_pid=$(t display-message -p -t lg '#{pane_pid}')
editor_pid=$(pgrep -P "$shell_pid" -x "$(basename "$editor")") || fail lg "no editor process"
# (a dead pty's link reads "/dev/pts/N (deleted)")
holds_line() {
  local fd
  for fd in "/proc/$editor_pid"/fd/*; do
    case "$(readlink "$fd" 2>/dev/null)" in "$slave" | "$slave (deleted)") return 0 ;; esac
  done
  return 1
}
holds_line || fail lg "the editor does not keep its line open between frames"
# The start-up refresh over (its progress line gone): the editor idles in its key wait.
line1_blank() { [ "$(screen lg | head -1 | tr -d ' ')" = "" ]; }
wait_until 15 "the start-up refresh does not end" -s lg -- line1_blank

# The adapter is pulled: its link goes and the pty hangs up. Within a moment the editor holds
# it no longer.
rm "$link"
kill "$capture_pid"
wait "$capture_pid" 2>/dev/null || true
lets_go() { ! holds_line; }
wait_until 15 "the editor still holds the dead line $slave" -s lg -- lets_go
line1_blank || fail lg "line 1 changed with no frame sent"

# The next change tries the device again: it is gone, and line 1 says so.
t send-keys -t lg Space
wait_for lg "brak urządzenia portu"
t send-keys -t lg F10
[ "$(finished lg)" = 0 ] || fail lg "F10 status $(cat "$E2E_DIR/lg.status")"
modes_kept lg
echo "editor line gone: ok"
