#!/usr/bin/env bash
# `make demo` (scripts/demo.sh) started in terminals of 80x24, 80x25, 100x30, 100x40, 200x50:
# below 80x25 a message naming 80x25 and status 1, never a tmux error; otherwise the editor
# runs (with the board beside it, or a key away), F10 ends the demo, and no tmux server,
# socket, simulator or editor is left; nor after Ctrl-C or when the window is closed.
#   demo_e2e.sh SOURCE_ROOT BIN_DIR
. "$(dirname "$0")/lib.sh"
root=$(readlink -f "$1")
bin=$(readlink -f "$2")

# run NAME COLS LINES: the demo in a terminal of that size, in a work folder of its own,
# its temporary files (the demo's tmux socket among them) in a folder of its own.
run() {
  local name=$1
  mkdir -p "$E2E_DIR/$name.tmp"
  start "$name" "$2" "$3" env TMPDIR="$E2E_DIR/$name.tmp" "$root/scripts/demo.sh" "$bin" "$E2E_DIR/$name.work"
}

# inner NAME: the demo's own tmux socket, once it is there.
inner() {
  local i s
  for ((i = 0; i < 300; i++)); do
    for s in "$E2E_DIR/$1.tmp"/rateboard-demo.*/tmux; do
      [ -S "$s" ] && { echo "$s"; return 0; }
    done
    sleep 0.1
  done
  fail "$1" "the demo made no tmux socket"
}

# processes NAME: the demo's tmux server and the programs in its panes.
processes() {
  local sock
  sock=$(inner "$1")
  tmux -S "$sock" display-message -p '#{pid}'
  tmux -S "$sock" list-panes -a -F '#{pane_pid}'
}

# nothing_left NAME PID...: the processes end and the demo's socket folder goes (at most
# about 5 s), and the link is removed.
nothing_left() {
  local name=$1 i pid alive
  shift
  for ((i = 0; i < 50; i++)); do
    alive=""
    for pid in "$@"; do
      state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$pid/status" 2>/dev/null) || true
      [ -n "$state" ] && [ "$state" != Z ] && alive="$alive $pid"
    done
    [ -z "$alive" ] && ! compgen -G "$E2E_DIR/$name.tmp/rateboard-demo.*" >/dev/null && break
    sleep 0.1
  done
  [ -z "$alive" ] || fail "$name" "left running:$alive"
  ! compgen -G "$E2E_DIR/$name.tmp/rateboard-demo.*" >/dev/null ||
    fail "$name" "tmux socket left: $(ls -R "$E2E_DIR/$name.tmp")"
  [ ! -L "$E2E_DIR/$name.work/board.tty" ] || fail "$name" "the board's link was left"
}

# too small: the message, status 1, nothing started.
run small 80 24
[ "$(finished small)" = 1 ] || fail small "status $(cat "$E2E_DIR/small.status"), expected 1"
screen small | grep -qF "needs at least 80x25" || fail small "no message naming 80x25"
! screen small | grep -qi "tmux\|no such session" || fail small "a tmux message"
! compgen -G "$E2E_DIR/small.tmp/*" >/dev/null || fail small "left $(ls "$E2E_DIR/small.tmp")"
echo "ok: 80x24: message and status 1"

# What make demo runs (--build): at 80x24 the same message within a second, before any
# package check or build: the build folder is not even made.
start smallbuild 80 24 env TMPDIR="$E2E_DIR/small.tmp" "$root/scripts/demo.sh" --build "$E2E_DIR/smallbuild.build"
[ "$(pane_status "$E2E_DIR/smallbuild" smallbuild 1)" = 1 ] || fail smallbuild "no end within a second, or not status 1"
screen smallbuild | grep -qF "needs at least 80x25" || fail smallbuild "no message naming 80x25"
[ ! -e "$E2E_DIR/smallbuild.build" ] || fail smallbuild "the build folder was made"
echo "ok: 80x24 with --build: message within a second, nothing built"

# A terminal whose type cannot show the editor (TERM unset, dumb, unknown): the demo's own
# message within a second, status 1, nothing built, never tmux's "open terminal failed".
for term in unset dumb rb-no-such-terminal; do
  name=term-$term
  if [ "$term" = unset ]; then set_term=(-u TERM); else set_term=(TERM="$term"); fi
  start "$name" 100 40 env "${set_term[@]}" TMPDIR="$E2E_DIR/small.tmp" "$root/scripts/demo.sh" --build "$E2E_DIR/$name.build"
  [ "$(pane_status "$E2E_DIR/$name" "$name" 1)" = 1 ] || fail "$name" "no end within a second, or not status 1"
  screen "$name" | grep -qE "^demo: (cannot use the terminal|the terminal cannot place the cursor)" ||
    fail "$name" "no message naming the terminal"
  ! screen "$name" | grep -qi "tmux\|open terminal" || fail "$name" "a tmux message"
  [ ! -e "$E2E_DIR/$name.build" ] || fail "$name" "the build folder was made"
done
echo "ok: TERM unset, dumb, unknown: the demo's message within a second, nothing built"

# side by side, or the board below the editor: both on one screen; F10 ends both.
for size in 200x50 100x40; do
  name=one$size
  run "$name" "${size%x*}" "${size#*x}"
  wait_for "$name" "Dolar USA"
  wait_for "$name" "TABLICA KURSÓW WALUT (boardsim)"
  mapfile -t pids < <(processes "$name")
  t send-keys -t "$name" F10
  [ "$(finished "$name")" = 0 ] || fail "$name" "status $(cat "$E2E_DIR/$name.status")"
  screen "$name" | grep -qF "The board at the end of the demo:" || fail "$name" "no final picture"
  nothing_left "$name" "${pids[@]}"
  echo "ok: $size: one screen, F10 ends it, nothing left (${#pids[@]} processes)"
done

# two windows: the whole 80x25 (or more) for the editor, F12 to the board and back.
for size in 80x25 100x30; do
  name=win$size
  run "$name" "${size%x*}" "${size#*x}"
  wait_for "$name" "Dolar USA"
  screen "$name" | grep -qF "F10 koniec" || fail "$name" "the editor has not its whole screen"
  mapfile -t pids < <(processes "$name")
  t send-keys -t "$name" F12
  wait_for "$name" "F12 lub Ctrl-b n: edytor"
  wait_for "$name" "TABLICA KURSÓW WALUT (boardsim)"
  t send-keys -t "$name" F12
  wait_for "$name" "F10 koniec"
  t send-keys -t "$name" F10
  [ "$(finished "$name")" = 0 ] || fail "$name" "status $(cat "$E2E_DIR/$name.status")"
  nothing_left "$name" "${pids[@]}"
  echo "ok: $size: two windows, F12 switches, F10 ends it, nothing left"
done

# Ctrl-C in the editor ends the demo too.
run brk 100 30
wait_for brk "Dolar USA"
mapfile -t pids < <(processes brk)
t send-keys -t brk C-c
finished brk >/dev/null
nothing_left brk "${pids[@]}"
echo "ok: Ctrl-C ends it, nothing left"

# The window closed while the demo runs: the terminal goes away under everything.
run closed 200 50
wait_for closed "Dolar USA"
mapfile -t pids < <(processes closed)
outer=$(t display-message -p -t closed '#{pane_pid}')
t kill-session -t closed
nothing_left closed "${pids[@]}" "$outer"
echo "ok: window closed, nothing left"
