#!/usr/bin/env bash
# Hostile text: a "kursy.txt" holding every byte 0..255 (13 ends a line and 26 the text, so
# 26 comes last), terminal escape sequences (set title, clear screen, DCS) and over-long
# lines; a "kursy.dat" of random bytes; a device name, command-line arguments and file
# names with control bytes that end up in messages. Every byte the programs write to their
# terminal is captured (tmux pipe-pane) and checked by termcheck.py against a run on
# harmless input: only the renderer's own sequences, no C0/C1/DEL byte of the input; the
# window title and the screen's fixed lines stay as they are; nothing crashes.
#   reliability/hostile.sh [BIN_DIR]
source "$(dirname "$0")/lib.sh"
export START_DELAY=0.5  # pipe-pane attaches before the program writes its first byte
faults=0
d=$WORK/hostile
mkdir -p "$d/base" "$d/evil"
names_first "$d/base" 24
rates init "$d/base/kursy.dat"
"$PY" - "$d/evil/kursy.txt" <<'PYEOF'
import sys
allb = bytes(b for b in range(256) if b not in (13, 26))
lines = [allb[i:i + 16] for i in range(0, len(allb), 16)]
lines += [b"\x1b]0;pwned\x07", b"\x1b[2J\x1b[H\x1b[31m", b"\x1bP1;2|x\x1b\\\x1b]2;t\x1b\\",
          b"\x9b2J\x90\x9d0;x\x07", bytes(range(0x80, 0xA0))[:16], b"\xc4\x85\xc5\xbc" + b"A" * 300,
          b"\x07\x08\x7f\x0a\x0b\x0c\x1b", b"\x00" * 40]
open(sys.argv[1], "wb").write(b"\r\n".join(lines[:24]) + b"\r\n\x1a")
PYEOF
head -c 384 /dev/urandom > "$d/evil/kursy.dat"

run_editor() {  # run_editor DIR DEVICE: a session with a few keys, output captured
  local dir=$1 dev=$2
  pane_start "$dir" RATEBOARD_COM1="$dev" -- "$BIN/rateedit1"
  T pipe-pane -t ed -o "cat >> $(printf %q "$dir/out.raw")"
  title_before=$(T display -p -t ed '#{pane_title}')
  wait_drawn
  sleep 0.3
  keys Space Right Space Down Enter 7 . 5 Enter Up Left
  sleep 1.5
  T capture-pane -p -t ed > "$dir/screen.txt"
  keys F10
  st=$(wait_status "$dir" 10)
  sleep 0.2
  title_after=$(T display -p -t ed '#{pane_title}')
  T kill-session -t ed 2>/dev/null || true
}
run_editor "$d/base" "$WORK/no-board"
base_title=$title_after
run_editor "$d/evil" "$WORK/dev"$'\e]0;pwn\a\e[2J'
check=$("$PY" "$REL/termcheck.py" "$d/evil/out.raw" --baseline "$d/base/out.raw") || faults=$((faults + 1))
result "hostile editor: exit status" "$st"
[ "$st" = 0 ] || faults=$((faults + 1))
result "hostile editor: terminal bytes" "$check"
result "hostile editor: baseline bytes" "$("$PY" "$REL/termcheck.py" "$d/base/out.raw" --baseline "$d/base/out.raw")"
t_ok=ok; [ "$title_before" = "$title_after" ] && [ "$title_after" = "$base_title" ] || { t_ok=FAULT; faults=$((faults + 1)); }
result "hostile editor: window title" "$t_ok ('$title_before' -> '$title_after')"
# The screen's lines outside the grid and the notice line are the template's, as in the
# harmless run.
s_ok=ok
for l in 2 3 4 5 6 7 8 21 22 23 24 25; do
  [ "$(sed -n "${l}p" "$d/base/screen.txt")" = "$(sed -n "${l}p" "$d/evil/screen.txt")" ] || s_ok="FAULT (line $l differs)"
done
[ "$s_ok" = ok ] || faults=$((faults + 1))
result "hostile editor: fixed screen lines" "$s_ok"
result "hostile editor: line 1 (notice)" "$(head -1 "$d/evil/screen.txt" | cut -c1-78)"

# boardcmd: a file name, a port argument and a device name with control bytes.
tool() {  # tool LABEL ENV... -- ARGS... : output captured through the pane
  local label=$1; shift
  local envs=(); while [ "$1" != "--" ]; do envs+=("$1"); shift; done; shift
  local td=$d/tool-$label; mkdir -p "$td"
  pane_start "$td" "${envs[@]}" -- "$BIN/boardcmd" "$@"
  T pipe-pane -t ed -o "cat >> $(printf %q "$td/out.raw")"
  sleep 0.5; keys Enter
  local s; s=$(wait_status "$td" 10); sleep 0.2
  T kill-session -t ed 2>/dev/null || true
  cat "$td/stderr.txt" >> "$td/out.raw"
  local c; c=$("$PY" "$REL/termcheck.py" "$td/out.raw" --plain) || faults=$((faults + 1))
  result "hostile boardcmd $label" "status $s; $c; $(tr -d '\r\a' < "$td/out.raw" | grep -a . | head -2 | tr '\n' '|' | cut -c1-110)"
}
tool file-name RATEBOARD_COM1="$WORK/no-board" -- 0 128 $'\e]0;pwn\a'
tool port-arg RATEBOARD_COM1="$WORK/no-board" -- $'\e[2J' 1
tool device RATEBOARD_COM1="$WORK/dev"$'\e]0;pwn\a\x9b2J' -- 0 1 1.00 2.00
tool rate-texts RATEBOARD_COM1="$WORK/no-board" -- 0 1 $'\e[2J' $'\x07\x7f'
result "hostile: faults" "$faults"
[ "$faults" -eq 0 ]
