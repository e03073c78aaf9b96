#!/usr/bin/env bash
# The board line goes away and comes back: a pty standing in for the serial line whose
# other side closes (between frames and in the middle of one), and whose device path is
# removed and made again. The editor must keep running and saving, show the notice on
# screen line 1 counting the rows the board is missing, send every owed row by itself (no
# key) once the device is back, and then drop the notice; at the end no changed row may
# be off the board. boardcmd must end with a non-zero status and its message.
#   reliability/line-away.sh [BIN_DIR]
source "$(dirname "$0")/lib.sh"
d=$WORK/line
mkdir -p "$d"
names_first "$d" 12
rates init "$d/kursy.dat"
link=$d/board.tty
pty_line "$d" "$WORK/ptyline.pid"
faults=0
bytes() { stat -c %s "$d/line.log"; }
line1() { screen | head -1 | sed 's/ *$//'; }
step() {  # step NAME WANT GOT
  local ok=ok; [ "$2" = "$3" ] || { ok=FAULT; faults=$((faults + 1)); }
  result "line: $1" "$ok ($3)"
}
alive() { ended "$d" && echo "ended $(cat "$d/pane.status")" || echo running; }
more_than() { [ $(( $(bytes) - $1 )) -ge "$2" ]; }
notice_shown() { [ -n "$(line1)" ]; }
# toggle up|down: Space then Down (the next named row); waits for the commit: the save, made
# at once (the frame goes meanwhile); then, with the line up, until the frame is in the log,
# with the line down until line 1 shows the notice. A wait that runs out is
# not the campaign's end: the steps after it report what came.
toggle() {
  local before b0
  before=$(sum_of "$d/kursy.dat")
  b0=$(bytes)
  keys Space Down
  wait_saved "$d/kursy.dat" "$before" 15
  case $1 in
    up) poll_until 10 more_than "$b0" 11 || true ;;
    down) poll_until 10 notice_shown || true ;;
  esac
}
cp "$d/kursy.dat" "$d/s0.dat"
pane_start "$d" RATEBOARD_COM1="$link" -- "$BIN/rateedit1"
wait_drawn
# The grid shows first; the start-up refresh follows (about 0.4 s a row).
poll_until 30 more_than 0 132 || true
sleep 0.5  # for a row that would still come: there is no state to wait for
step "start-up refresh of the 12 named rows" 132 "$(bytes)"

b=$(bytes); toggle up
step "a change goes out" 11 "$(( $(bytes) - b ))"
seg1_end=$(bytes)
# The change is saved at once while its frame's 300 ms pause still runs; a line gone in that
# pause would fail that row (it may hold a cut frame). The line goes between frames here.
sleep 0.4

# wait_bytes N SECONDS: until N more bytes than $b arrived, with no key pressed, and then
# until the notice has gone with the last owed row (10 s at most). Either wait may run out:
# the steps after it report what came and what line 1 shows.
more_bytes() { [ $(( $(bytes) - b )) -ge "$1" ]; }
notice_gone() { [ -z "$(line1)" ]; }
wait_bytes() {
  if poll_until "$2" more_bytes "$1"; then poll_until 10 notice_gone || true; fi
}
line_down "$d"
toggle down
step "line gone between frames: editor" running "$(alive)"
step "line gone: notice on line 1" yes "$([ -n "$(line1)" ] && echo yes || echo no)"
step "line gone: change saved" "state 2 of 2" "$(rates check "$d/kursy.dat" "$d/s0.dat" TT || true)"
toggle down
step "line still gone: second change saved" "state 3 of 3" "$(rates check "$d/kursy.dat" "$d/s0.dat" TTT || true)"
counts_2() { line1 | grep -q '^Brak 2 wierszy: COM1 ('; }
poll_until 10 counts_2 || true
result "line: the notice" "$(line1)"
step "line gone: notice counts 2 rows" yes "$(line1 | grep -q '^Brak 2 wierszy: COM1 (' && echo yes || echo no)"

line_up "$d"
b=$(bytes); seg2=$b; wait_bytes 22 20
step "line back: both owed rows arrive, no key" 22 "$(( $(bytes) - b ))"
step "line back: notice gone" "" "$(line1)"
b=$(bytes); toggle up
step "line back: the next change goes out" 11 "$(( $(bytes) - b ))"

# In the middle of a frame: the frame takes 92 ms on the line; the line goes 40 ms in. The
# change before must have had its pause first, or this frame would wait for it.
sleep 0.4
before=$(sum_of "$d/kursy.dat")
keys Space Down; sleep 0.04; kill -USR1 "$line_pid"
wait_saved "$d/kursy.dat" "$before" 15
poll_until 10 notice_shown || true
step "line gone mid-frame: editor" running "$(alive)"
step "line gone mid-frame: notice" yes "$([ -n "$(line1)" ] && echo yes || echo no)"
step "line gone mid-frame: change saved" "state 5 of 5" "$(rates check "$d/kursy.dat" "$d/s0.dat" TTTTT || true)"
seg2_end=$(bytes)
line_up "$d"
b=$(bytes); seg3=$b; wait_bytes 11 20
step "line back after a cut frame: owed row arrives, no key" 11 "$(( $(bytes) - b ))"
step "line back after a cut frame: notice gone" "" "$(line1)"
b=$(bytes); toggle up
step "line back after a cut frame: change goes out" 11 "$(( $(bytes) - b ))"
# Every changed row is on the board as saved: the last frame of each of the 12 rows, from
# the stretches of the log that start on a frame boundary (the old line's cut frame aside).
board=$("$PY" "$REL/board.py" "$d/kursy.dat" 12 "$d/line.log:0:$seg1_end" "$d/line.log:$seg2:$seg2_end" "$d/line.log:$seg3:" || true)
step "no changed row stays off the board" "rows on the board as saved: 12 of 12" "$board"
keys F10
step "editor ends with F10" 0 "$(wait_status "$d" 10)"
T kill-session -t ed 2>/dev/null || true

# boardcmd: device missing; line gone in the middle of an upload and of a row frame.
line_down "$d"
set +e
RATEBOARD_COM1=$link "$BIN/boardcmd" 0 1 1.23 4.56 > "$d/out1" 2> "$d/err1" </dev/null; st=$?
set -e
step "boardcmd, device missing: status non-zero" nonzero "$([ $st -ne 0 ] && echo nonzero || echo 0)"
result "boardcmd, device missing" "status $st; $(tr -d '\r' < "$d/out1" | head -1); $(head -1 "$d/err1")"
line_up "$d"
head -c 1016 /dev/urandom > "$d/upload.bin"
RATEBOARD_COM1=$link "$BIN/boardcmd" 0 128 "$d/upload.bin" > "$d/out2" 2> "$d/err2" </dev/null &
up=$!; sleep 1.5; kill -USR1 "$line_pid"
set +e; wait $up; st=$?; set -e
step "boardcmd, line gone mid-upload: status non-zero" nonzero "$([ $st -ne 0 ] && echo nonzero || echo 0)"
result "boardcmd, line gone mid-upload" "status $st; $(tr -d '\r' < "$d/out2" | head -1); $(head -1 "$d/err2")"
line_up "$d"
RATEBOARD_COM1=$link "$BIN/boardcmd" 0 1 1.23 4.56 > "$d/out3" 2> "$d/err3" </dev/null &
up=$!; sleep 0.04; kill -USR1 "$line_pid"
set +e; wait $up; st=$?; set -e
step "boardcmd, line gone mid-frame: status non-zero" nonzero "$([ $st -ne 0 ] && echo nonzero || echo 0)"
result "boardcmd, line gone mid-frame" "status $st; $(tr -d '\r' < "$d/out3" | head -1); $(head -1 "$d/err3")"
kill "$line_pid" 2>/dev/null || true
result "line: faults" "$faults"
[ "$faults" -eq 0 ]
