#!/usr/bin/env bash
# Signals at random moments of editing and saving: the editor gets a burst of changes
# (mark switches, each saved at once, and retyped values, each an edit and then a save)
# and SIGINT, SIGTERM or SIGHUP after a random delay. Each time: "kursy.dat" is one of the
# tables the changes pass through, the terminal modes (stty -g) are the same before and
# after, and the exit status names the signal: 255 for the break (SIGINT), 128 + the
# signal number for SIGTERM (143) and SIGHUP (129).
# A second part sends the signals while row frames go out (row 1 named, its mark switched,
# a pty as the line): no frame may be cut, since a signal waits for the frame to finish.
#   reliability/signals.sh [BIN_DIR]      COUNT=60 (500 for the full campaign), DELAY_MS=80,
#                                         FRAME_COUNT=20 runs of the second part
source "$(dirname "$0")/lib.sh"
COUNT=${COUNT:-60}
DELAY_MS=${DELAY_MS:-80}
d=$WORK/signals
mkdir -p "$d"
names_unnamed "$d"
rates init "$d/kursy.dat"
declare -A want=([INT]=255 [TERM]=143 [HUP]=129) sent=() wrong=()
bad_file=0 bad_status=0 bad_stty=0 hung=0
for i in $(seq "$COUNT"); do
  cp "$d/kursy.dat" "$d/before.dat"
  pane_start "$d" RATEBOARD_COM1="$WORK/no-board" -- "$BIN/rateedit1"
  pid=$(pane_pid rateedit1)
  wait_drawn
  ops="" k=()
  for _ in $(seq $((1 + RANDOM % 6))); do
    if [ $((RANDOM % 2)) = 0 ]; then ops+="T"; k+=(Space Down)
    else v="$((RANDOM % 10)).$((RANDOM % 100))"; ops+="E$v;"; k+=(Enter "$v" Enter Down); fi
  done
  keys "${k[@]}"
  sleep_ms "$(rand_ms "$DELAY_MS")"
  sigs=(INT TERM HUP); sig=${sigs[$((RANDOM % 3))]}
  kill -s "$sig" "$pid" 2>/dev/null || true
  sent[$sig]=$(( ${sent[$sig]:-0} + 1 ))
  st=$(wait_status "$d" 10)
  if [ "$st" = timeout ]; then
    hung=$((hung + 1)); echo "run $i: SIG$sig not acted on in 10 s" >&2
    kill -9 "$pid" 2>/dev/null || true; st=$(wait_status "$d" 5)
  fi
  if [ "$st" != "${want[$sig]}" ]; then
    bad_status=$((bad_status + 1)); wrong["$sig:$st"]=$(( ${wrong["$sig:$st"]:-0} + 1 ))
  fi
  if ! out=$(rates check "$d/kursy.dat" "$d/before.dat" "$ops"); then
    bad_file=$((bad_file + 1)); echo "run $i ($sig, ops $ops): $out" >&2
  fi
  if ! modes_same "$d"; then
    bad_stty=$((bad_stty + 1)); echo "run $i ($sig): stty $(cat "$d/pane.before") -> $(cat "$d/pane.after")" >&2
  fi
done
result "signals: runs" "$COUNT (INT ${sent[INT]:-0}, TERM ${sent[TERM]:-0}, HUP ${sent[HUP]:-0})"
result "signals: file neither old nor new" "$bad_file"
result "signals: wrong exit status" "$bad_status $(for x in "${!wrong[@]}"; do echo "[$x x${wrong[$x]}]"; done | tr '\n' ' ')"
result "signals: terminal modes changed" "$bad_stty"
result "signals: not acted on within 10 s" "$hung"

# Second part: signals while frames are on the line.
FRAME_COUNT=${FRAME_COUNT:-20}
f=$WORK/sigframes
mkdir -p "$f"
names_first "$f" 1
rates init "$f/kursy.dat"
pty_line "$f" "$WORK/sigline.pid"
fbad_file=0 fbad_status=0 fhung=0
for i in $(seq "$FRAME_COUNT"); do
  cp "$f/kursy.dat" "$f/before.dat"
  pane_start "$f" RATEBOARD_COM1="$f/board.tty" -- "$BIN/rateedit1"
  pid=$(pane_pid rateedit1)
  wait_drawn
  n=$((1 + RANDOM % 4)) ops="" k=()
  for _ in $(seq "$n"); do ops+="S"; k+=(Space); done
  keys "${k[@]}"
  sleep_ms "$(rand_ms $((n * 400)))"
  sigs=(INT TERM HUP); sig=${sigs[$((RANDOM % 3))]}
  kill -s "$sig" "$pid" 2>/dev/null || true
  st=$(wait_status "$f" 10)
  [ "$st" = timeout ] && { fhung=$((fhung + 1)); kill -9 "$pid"; st=$(wait_status "$f" 5); }
  [ "$st" = "${want[$sig]}" ] || { fbad_status=$((fbad_status + 1)); echo "frames run $i: $sig gave $st" >&2; }
  rates check "$f/kursy.dat" "$f/before.dat" "$ops" >/dev/null || fbad_file=$((fbad_file + 1))
done
sleep 0.3
kill "$(cat "$WORK/sigline.pid")" 2>/dev/null || true
sleep 0.2
fr=$("$PY" "$REL/frames.py" "$f/line.log" --row 1 "  1.01 " "  2.50 ") && fr_ok=0 || fr_ok=1
result "signals during frames: runs" "$FRAME_COUNT"
result "signals during frames: the line" "$fr"
result "signals during frames: file / status / hung" "$fbad_file / $fbad_status / $fhung"
[ "$bad_file" -eq 0 ] && [ "$bad_status" -eq 0 ] && [ "$bad_stty" -eq 0 ] && [ "$hung" -eq 0 ] &&
  [ "$fr_ok" -eq 0 ] && [ "$fbad_file" -eq 0 ] && [ "$fbad_status" -eq 0 ] && [ "$fhung" -eq 0 ]
