#!/usr/bin/env bash
# Files that are not plain files, and breaking off a command-line upload: a "kursy.txt"
# that never ends a line (a character device like /dev/zero) or a FIFO nobody writes to (both
# refused at the start), a
# "kursy.dat" that is such a FIFO, a "kursy.dat" that links to a device node (both refused at
# the start, the device left a device), a "kursy.dat" with a
# second hard link; boardcmd uploading from a FIFO, from standard input broken off with
# Ctrl-C, and a file upload sent SIGTERM. Each case says what happened; a program that
# cannot be stopped except by SIGKILL, or that sends after the user broke off, is a fault.
#   reliability/special-files.sh [BIN_DIR]     (needs root for mknod)
source "$(dirname "$0")/lib.sh"
faults=0
verdict() {  # verdict NAME OK-CONDITION(0/1) TEXT
  local v=ok; [ "$2" = 0 ] || { v=FAULT; faults=$((faults + 1)); }
  result "special: $1" "$v: $3"
}
stops_on_term() {  # stops_on_term DIR NAME: SIGTERM to the editor in the pane, 2 s to end
  local d=$1 pid
  pid=$(pane_pid "$2") || { echo "no process"; return; }
  sleep 1.5
  local cpu; cpu=$(ps -o pcpu= -p "$pid" | tr -d ' ')
  kill -TERM "$pid"
  local st; st=$(wait_status "$d" 2)
  if [ "$st" = timeout ]; then kill -9 "$pid"; st=$(wait_status "$d" 5); echo "not stopped by SIGTERM (cpu ${cpu}%), SIGKILL: $st"
  else echo "SIGTERM: status $st"; fi
}

# kursy.txt endless (a link to a copy of the zero device) or a FIFO with no writer: refused
# at the start as a missing file would be ("Brak zbioru nazw walut ... (ENXIO)", a key,
# status 1), never read; an editor that waits in the read (and still ends on SIGTERM) is a
# fault, as it holds the table's lock with no screen.
refused_names() {  # refused_names DIR: the editor's status after the names' refusal and a key
  local d=$1 i
  for i in $(seq 50); do screen | grep -qF "(ENXIO)" && break; sleep 0.1; done
  if ! screen | grep -qF "(ENXIO)"; then echo "not refused: $(stops_on_term "$d" rateedit1)"; return; fi
  keys x
  echo "refused: status $(wait_status "$d" 10)"
}
d=$WORK/zero; mkdir -p "$d"; mknod "$d/zero" c 1 5; ln -s "$d/zero" "$d/kursy.txt"; rates init "$d/kursy.dat"
pane_start "$d" RATEBOARD_COM1="$WORK/no-board" -- "$BIN/rateedit1"
out=$(refused_names "$d")
verdict "kursy.txt -> zero device: refused" "$([ "$out" = "refused: status 1" ] && echo 0 || echo 1)" "$out"
T kill-session -t ed 2>/dev/null || true

d=$WORK/fifo; mkdir -p "$d"; mkfifo "$d/kursy.txt"; rates init "$d/kursy.dat"
pane_start "$d" RATEBOARD_COM1="$WORK/no-board" -- "$BIN/rateedit1"
out=$(refused_names "$d")
verdict "kursy.txt a FIFO nobody writes: refused" "$([ "$out" = "refused: status 1" ] && echo 0 || echo 1)" "$out"
T kill-session -t ed 2>/dev/null || true

# kursy.dat a FIFO nobody writes: refused at the start (ENXIO, status 6), never opened.
d=$WORK/fifodat; mkdir -p "$d"; names_unnamed "$d"; mkfifo "$d/kursy.dat"
pane_start "$d" RATEBOARD_COM1="$WORK/no-board" -- "$BIN/rateedit1"
st=$(wait_status "$d" 10)
verdict "kursy.dat a FIFO nobody writes: refused" "$([ "$st" = 6 ] && [ -p "$d/kursy.dat" ] && echo 0 || echo 1)" "status $st"
T kill-session -t ed 2>/dev/null || true

# kursy.dat a link to a device node: refused at the start (ENXIO, status 6); the device is
# neither opened nor replaced by a plain file.
d=$WORK/devdat; mkdir -p "$d/dev"; mknod "$d/dev/null" c 1 3; ln -s "$d/dev/null" "$d/kursy.dat"; names_unnamed "$d"
pane_start "$d" RATEBOARD_COM1="$WORK/no-board" -- "$BIN/rateedit1"
st=$(wait_status "$d" 10)
kind=$(stat -c %F "$d/dev/null")
verdict "kursy.dat -> device node: refused" "$([ "$st" = 6 ] && [ "$kind" = "character special file" ] && echo 0 || echo 1)" "status $st, the target is a $kind"
T kill-session -t ed 2>/dev/null || true

# kursy.dat with a second hard link: the save rewrites the file in place, so both names
# hold the new table; the other name keeping the old one is a fault.
d=$WORK/hardlink; mkdir -p "$d"; names_unnamed "$d"; rates init "$d/kursy.dat"; ln "$d/kursy.dat" "$d/other-name.dat"
pane_start "$d" RATEBOARD_COM1="$WORK/no-board" -- "$BIN/rateedit1"
sum=$(sum_of "$d/kursy.dat")
wait_drawn; keys Space; wait_saved "$d/kursy.dat" "$sum" 10; keys F10; end_status "$d" 10 >/dev/null
if cmp -s "$d/kursy.dat" "$d/other-name.dat" && ! cmp -s "$d/kursy.dat" <("$PY" "$REL/rates.py" init /dev/stdout); then
  verdict "kursy.dat with a second hard link" 0 "both names hold the new table (links: $(stat -c %h "$d/kursy.dat"))"
else
  verdict "kursy.dat with a second hard link" 1 "the other name keeps the old table (links: $(stat -c %h "$d/kursy.dat"))"
fi
T kill-session -t ed 2>/dev/null || true

# boardcmd: upload from a FIFO nobody writes to, then SIGTERM.
d=$WORK/tool; mkdir -p "$d"; mkfifo "$d/up.fifo"
pty_line "$d" "$WORK/toolline.pid"
RATEBOARD_COM1=$d/board.tty "$BIN/boardcmd" 0 128 "$d/up.fifo" </dev/null >/dev/null 2>&1 & p=$!
sleep 1; kill -TERM "$p"; sleep 1.5
if kill -0 "$p" 2>/dev/null; then kill -9 "$p"; wait "$p" 2>/dev/null || true; verdict "boardcmd upload from a FIFO, SIGTERM" 1 "not stopped by SIGTERM, SIGKILL needed"
else set +e; wait "$p"; st=$?; set -e; verdict "boardcmd upload from a FIFO, SIGTERM" 0 "status $st"; fi

# boardcmd: a file upload (1016 bytes, about 14 s) sent SIGTERM after 2 s.
head -c 1016 /dev/urandom > "$d/text.bin"
b0=$(stat -c %s "$d/line.log")
RATEBOARD_COM1=$d/board.tty "$BIN/boardcmd" 0 128 "$d/text.bin" </dev/null >/dev/null 2>&1 & p=$!
sleep 2; kill -TERM "$p"; set +e; wait "$p"; st=$?; set -e
# The frames have left; the pty reader logs the last of them a moment later (a cut frame
# never becomes whole: the wait runs out and the verdict says so).
whole_frames() { [ $(( ($(stat -c %s "$d/line.log") - b0) % 11 )) = 0 ]; }
poll_until 5 whole_frames || true
n=$(( ($(stat -c %s "$d/line.log") - b0) / 11 )); tail=$(( ($(stat -c %s "$d/line.log") - b0) % 11 ))
verdict "boardcmd file upload, SIGTERM after 2 s" "$([ "$st" = 143 ] && [ "$tail" = 0 ] && echo 0 || echo 1)" "status $st after $n whole frames (+$tail bytes)"

# boardcmd: upload from standard input at a terminal, Ctrl-C before any end of input:
# nothing may be sent, status 255.
b0=$(stat -c %s "$d/line.log")
pane_start "$d" RATEBOARD_COM1="$d/board.tty" -- "$BIN/boardcmd" 0 128
sleep 0.8; keys hello; sleep 0.3; keys C-c
st=$(wait_status "$d" 2)
how="ended at Ctrl-C"
if [ "$st" = timeout ]; then how="still reading after Ctrl-C; ended by Ctrl-D"; keys C-d; st=$(wait_status "$d" 5); fi
sleep 0.3
sent=$(( $(stat -c %s "$d/line.log") - b0 ))
verdict "boardcmd upload from standard input, Ctrl-C" "$([ "$sent" = 0 ] && [ "$st" = 255 ] && [ "$how" = "ended at Ctrl-C" ] && echo 0 || echo 1)" \
  "$how, status $st, $sent bytes sent: $(od -An -tu1 -N11 -j "$b0" "$d/line.log" | tr -s ' ')"
T kill-session -t ed 2>/dev/null || true
kill "$(cat "$WORK/toolline.pid")" 2>/dev/null || true
result "special: faults" "$faults"
[ "$faults" -eq 0 ]
