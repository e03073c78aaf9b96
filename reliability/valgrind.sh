#!/usr/bin/env bash
# Valgrind on one editor session (start-up refresh, mark switches, an edit, F10) and on one
# text upload, each against a pty standing in for the serial line:
# valgrind --error-exitcode=1 --leak-check=full; the run passes when the program ends with
# status 0 and valgrind reports no error and no definitely or possibly lost block.
#   reliability/valgrind.sh [BIN_DIR]
source "$(dirname "$0")/lib.sh"
command -v valgrind >/dev/null || { result valgrind "skipped: valgrind not installed"; exit 0; }
VG=(valgrind --error-exitcode=1 --leak-check=full --track-fds=no)
d=$WORK/vg
mkdir -p "$d"
names_first "$d" 3
rates init "$d/kursy.dat"
link=$d/board.tty
pty_line "$d" "$WORK/ptyline.pid"
faults=0
summary() { grep -h -e 'ERROR SUMMARY' -e 'definitely lost' -e 'possibly lost' "$1" | sed 's/^==[0-9]*== *//' | tr '\n' ' '; }

pane_start "$d" RATEBOARD_COM1="$link" -- "${VG[@]}" --log-file="$d/editor.vg" "$BIN/rateedit1"
wait_drawn 30
wait_line "$d" 33 30  # the start-up refresh of the three named rows
keys Space Right Space Enter 3 . 2 1 Enter Down Space
# Four changes of two rows: row 1's three changes made before its frame left go out once
# more with its latest values, so at least a frame for each row; F10 sends what is still owed.
wait_line "$d" $((33 + 2 * 11)) 60
keys F10
st=$(wait_status "$d" 60)
[ "$st" = 0 ] || faults=$((faults + 1))
result "valgrind: editor session" "status $st; $(summary "$d/editor.vg")"
T kill-session -t ed 2>/dev/null || true

head -c 300 /dev/urandom > "$d/text.bin"
set +e
RATEBOARD_COM1=$link "${VG[@]}" --log-file="$d/upload.vg" "$BIN/boardcmd" 0 128 "$d/text.bin" </dev/null >/dev/null 2>&1
st=$?
set -e
[ "$st" = 0 ] || faults=$((faults + 1))
result "valgrind: text upload (300 bytes)" "status $st; $(summary "$d/upload.vg")"
bytes=$(stat -c %s "$d/line.log")
result "valgrind: bytes on the line" "$bytes"
kill "$(cat "$WORK/ptyline.pid")" 2>/dev/null || true
[ "$faults" -eq 0 ]
