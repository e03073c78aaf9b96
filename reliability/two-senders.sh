#!/usr/bin/env bash
# Two programs on one port: (a) the editor committing changes while boardcmd sends rows in
# a loop, (b) boardcmd loops side by side, (c) a text upload racing row commands, (d) two
# uploads and row commands. A reader on the pty logs every byte; frames.py splits the log
# into 11-byte frames and finds any frame that is torn or interleaved, and any upload whose
# blocks are out of order or mixed with another upload's; board.py checks that the
# editor's last change is on the board.
#   reliability/two-senders.sh [BIN_DIR]    FRAMES=500 in all (each frame ~92 ms on the
#   line, so 10,000 take over 15 minutes), LOOPS=2 boardcmd loops in (b), at most 10
source "$(dirname "$0")/lib.sh"
FRAMES=${FRAMES:-500}
LOOPS=${LOOPS:-2}
per=$(( (FRAMES + 3) / 4 ))
total=0 faults=0 loop_fails=0

start_line() {  # start_line NAME: a fresh pty reader; sets d, link, line_pid
  d=$WORK/$1; mkdir -p "$d"; link=$d/board.tty
  pty_line "$d" "$WORK/$1.pid"
}
frames_seen() { echo $(( $(stat -c %s "$d/line.log") / 11 )); }
row_loop() {  # row_loop ROW BUY SELL: boardcmd until the stop file appears
  while [ -d "$d" ] && [ ! -e "$d/stop" ]; do
    RATEBOARD_COM1=$link "$BIN/boardcmd" 0 "$1" "$2" "$3" </dev/null >/dev/null 2>>"$d/loop-errors" ||
      echo "$1" >> "$d/loop-fails"
  done
}
wait_frames() {  # until N frames or a time limit of N/2 seconds
  local n=$1 i
  for i in $(seq $((n * 50))); do [ "$(frames_seen)" -ge "$n" ] && return 0; sleep 0.01; done
}
finish() {  # finish LABEL CHECK-ARGS...
  local label=$1; shift
  touch "$d/stop"; wait_children
  # Every sender has ended; the pty reader logs their last bytes a moment later (a torn
  # frame never becomes whole: the wait runs out and frames.py reports it).
  whole_frames() { [ $(( $(stat -c %s "$d/line.log") % 11 )) = 0 ]; }
  poll_until 5 whole_frames || true
  kill "$line_pid" 2>/dev/null || true; sleep 0.2
  local out st=0
  out=$("$PY" "$REL/frames.py" "$d/line.log" "$@") || st=1
  [ $st -eq 0 ] || faults=$((faults + 1))
  local f=0; [ -e "$d/loop-fails" ] && f=$(wc -l < "$d/loop-fails")
  loop_fails=$((loop_fails + f))
  total=$((total + $(frames_seen)))
  result "two senders, $label" "$out; failed boardcmd runs $f"
  [ -s "$d/loop-errors" ] && result "  their message" "$(sort "$d/loop-errors" | uniq -c | head -3 | tr '\n' ' ')"
  return 0
}
pids=()
wait_children() { for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done; pids=(); }

# (a) The editor (row 1 named, its mark switched by Space) and a boardcmd row loop.
start_line editor
names_first "$d" 1
rates init "$d/kursy.dat"
pane_start "$d" RATEBOARD_COM1="$link" -- "$BIN/rateedit1"
wait_drawn
# Space only once the previous commit is saved, so that no keys pile up behind the line.
( while [ -d "$d" ] && [ ! -e "$d/stop" ]; do
    before=$(md5sum < "$d/kursy.dat")
    T send-keys -t ed Space 2>/dev/null || true
    for _ in $(seq 300); do [ "$(md5sum < "$d/kursy.dat")" != "$before" ] && break; sleep 0.01; done
  done ) & pids+=($!)
row_loop 30 1.11 2.22 & pids+=($!)
wait_frames "$per"
touch "$d/stop"; wait_children
keys F10 2>/dev/null || true
editor_status=$(wait_status "$d" 20)
finish "editor + boardcmd loop" --row 1 "  1.01 " "  2.50 " --row 30 1.11 2.22
result "  editor exit status" "$editor_status"
# No change of the editor's stays off the board: the last frame of row 1 is the saved row.
board=$("$PY" "$REL/board.py" "$d/kursy.dat" 1 "$d/line.log") || faults=$((faults + 1))
result "  editor's row on the board" "$board"
T kill-session -t ed 2>/dev/null || true

# (b) boardcmd loops side by side.
start_line loops
args=()
rows=(30 31 32 48 49 50 51 52 53 54)  # row commands (33..47 are other commands)
for i in $(seq "$LOOPS"); do
  r=${rows[$((i - 1))]}
  row_loop "$r" "$i.$i$i" "-$i.0$i" & pids+=($!)
  args+=(--row "$r" "$i.$i$i" "-$i.0$i")
done
wait_frames "$per"
finish "$LOOPS boardcmd loops" "${args[@]}"

# (c) Uploads (25 frames each, about 3 s) racing a row loop: the line is shared frame by
# frame, so the rows go out between two blocks and never wait for a whole upload.
start_line upload
head -c 200 /dev/urandom > "$d/text.bin"
row_loop 31 3.33 4.44 & pids+=($!)
( while [ -d "$d" ] && [ ! -e "$d/stop" ]; do
    RATEBOARD_COM1=$link "$BIN/boardcmd" 0 128 "$d/text.bin" </dev/null >/dev/null 2>>"$d/loop-errors" ||
      echo upload >> "$d/loop-fails"
  done ) & pids+=($!)
wait_frames "$per"
finish "upload racing a row loop" --row 31 3.33 4.44 --upload "$d/text.bin"

# (d) Two upload loops of different texts and a row loop: the blocks of one upload never
# come between the blocks of the other (the message lock), the rows pass between blocks.
start_line uploads
head -c 200 /dev/urandom > "$d/one.bin"
head -c 160 /dev/urandom > "$d/two.bin"
row_loop 32 5.55 6.66 & pids+=($!)
for f in one two; do
  ( while [ -d "$d" ] && [ ! -e "$d/stop" ]; do
      RATEBOARD_COM1=$link "$BIN/boardcmd" 0 128 "$d/$f.bin" </dev/null >/dev/null 2>>"$d/loop-errors" ||
        echo "upload $f" >> "$d/loop-fails"
    done ) & pids+=($!)
done
wait_frames "$per"
finish "two uploads and a row loop" --row 32 5.55 6.66 --upload "$d/one.bin" --upload "$d/two.bin"

result "two senders: frames checked" "$total"
result "two senders: scenarios with torn/interleaved frames" "$faults"
[ "$faults" -eq 0 ]
