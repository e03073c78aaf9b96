#!/usr/bin/env bash
# The one-command demo (`make demo`): the rate editor and the board simulator side by side
# in tmux, so that every change in the editor shows on the board at once.
#
#   scripts/demo.sh [BIN_DIR [WORK_DIR]]   the demo on programs built already (WORK_DIR: ./demo)
#   scripts/demo.sh --build BUILD_DIR      what make demo runs: in a terminal its size is
#                                          checked first, then the demo's set of packages is
#                                          installed and only the three programs the demo runs
#                                          are built into BUILD_DIR/bin, quietly (one line; the
#                                          compiler's output goes to BUILD_DIR/demo-build.log,
#                                          named when the build fails); JOBS and CMAKE_FLAGS
#                                          as make passes them
#
# The demo works in ./demo/ (ignored by git). The example files are copied there only
# when missing, so the rates you change survive the next run; `make clean` (or rm -rf demo)
# starts afresh. F10 ends the editor and the demo; the final board picture is printed.
# The terminal must have at least 80x25, and a type that can place the cursor (TERM not
# unset, dumb or unknown); otherwise the demo says so and ends with status 1, before
# anything is built. Without a terminal (CI, a pipe) it runs a short check without
# the editor and exits 0.
# Its tmux server has a socket of its own in a temporary folder, removed however the demo
# ends (F10, Ctrl-C, the window closed).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# In a terminal, one of at least 80x25, or a message and status 1.
check_size() {
  [ -t 0 ] && [ -t 1 ] || return 0
  local size
  cols=$(tput cols 2>/dev/null || echo 80)
  lines=$(tput lines 2>/dev/null || echo 25)
  if size=$(stty size 2>/dev/null) && [ -n "$size" ]; then
    lines=${size% *}
    cols=${size#* }
  fi
  if ((cols < 80 || lines < 25)); then
    echo "demo: this terminal has ${cols}x${lines}; the rate editor needs at least 80x25" >&2
    echo "      (80 columns, 25 lines). Make the window larger and run 'make demo' again." >&2
    exit 1
  fi
}

# In a terminal, one whose type this machine knows and that can be cleared and have its
# cursor placed (tmux and the editor need both), or a message and status 1: TERM unset,
# dumb or unknown would otherwise end in tmux's own "open terminal failed".
check_terminal() {
  [ -t 0 ] && [ -t 1 ] || return 0
  if [ -z "${TERM:-}" ] || ! tput -T "$TERM" longname >/dev/null 2>&1; then
    echo "demo: cannot use the terminal (TERM=${TERM:-}): this machine has no description of it" >&2
    echo "      (terminfo). Run 'make demo' in a terminal such as xterm or the Linux console." >&2
    exit 1
  fi
  if ! tput -T "$TERM" clear >/dev/null 2>&1 || ! tput -T "$TERM" cup 0 0 >/dev/null 2>&1; then
    echo "demo: the terminal cannot place the cursor (TERM=$TERM); the rate editor needs a full" >&2
    echo "      screen. Run 'make demo' in a terminal such as xterm or the Linux console." >&2
    exit 1
  fi
}

if [ "${1:-}" = --build ]; then
  build=${2:?"usage: demo.sh --build BUILD_DIR"}
  check_terminal
  check_size
  "$root/scripts/install-deps.sh" demo
  mkdir -p "$build"
  log=$(cd "$build" && pwd)/demo-build.log
  echo "demo: building boardsim, rateedit1 and boardcmd into $build/bin (log: $build/demo-build.log)"
  # shellcheck disable=SC2086 # CMAKE_FLAGS is a list of options
  if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRATEBOARD_TESTS=IF_FOUND \
    ${CMAKE_FLAGS:-} && cmake --build "$build" -j"${JOBS:-$(nproc)}" --target boardsim rateedit1 boardcmd; } \
    >"$log" 2>&1; then
    echo "demo: the build failed; the whole output is in $log" >&2
    tail -n 15 "$log" | sed 's/^/      /' >&2
    exit 1
  fi
  set -- "$build/bin"
fi

bin=$(cd "${1:-$root/build/bin}" && pwd)
demo=${2:-$root/demo}

for program in boardsim rateedit1 boardcmd; do
  if [ ! -x "$bin/$program" ]; then
    echo "demo: $bin/$program is missing; build first: make build" >&2
    exit 1
  fi
done

mkdir -p "$demo"
demo=$(cd "$demo" && pwd)
link=$demo/board.tty
picture=$demo/board-picture.txt
for f in kursy.txt kursy.dat; do
  [ -e "$demo/$f" ] || cp "$root/examples/$f" "$demo/$f"
done
rm -f "$picture"

# The simulator draws box characters and Polish letters: give it a UTF-8 locale.
case "${LC_ALL:-${LC_CTYPE:-${LANG:-}}}" in
  *UTF-8* | *utf8* | *UTF8* | *utf-8*) ;;
  *) export LC_ALL=C.UTF-8 ;;
esac

# Waits (at most about 5 s) until the simulator has made its link ("board on" in its
# messages); fails at once when the simulator ended (STILL_RUNNING: a test of that).
wait_link() {
  local still_running=$1 i
  for ((i = 0; i < 50; i++)); do
    grep -q 'board on' "$demo/boardsim.err" 2>/dev/null && [ -L "$link" ] && return 0
    $still_running 2>/dev/null || break
    sleep 0.1
  done
  echo "demo: the board simulator did not start:" >&2
  cat "$demo/boardsim.err" >&2 2>/dev/null || true
  return 1
}

show_picture() {
  local i
  for ((i = 0; i < 50; i++)); do
    [ -s "$picture" ] && break
    sleep 0.1
  done
  if [ -s "$picture" ]; then
    echo
    echo "The board at the end of the demo:"
    cat "$picture"
  fi
}

# --- Without a terminal: a short check of the whole chain, then exit 0. ---------------
if [ ! -t 0 ] || [ ! -t 1 ]; then
  echo "demo: no terminal here, so no editor: sending the example rates with boardcmd to the"
  echo "      board simulator instead. Run 'make demo' in a terminal to edit rates with the"
  echo "      board beside the editor."
  rm -f "$demo/boardsim.err"
  "$bin/boardsim" --log --link "$link" --picture "$picture" >"$demo/board.log" 2>"$demo/boardsim.err" </dev/null &
  sim=$!
  trap 'kill "$sim" 2>/dev/null || true' EXIT
  wait_link 'kill -0 '"$sim"
  export RATEBOARD_COM1=$link
  # The named rows of the example, as the editor would send them at its start.
  rows=$(tr -cd '\r' <"$demo/kursy.txt" | wc -c)
  for ((r = 1; r <= rows && r <= 24; r++)); do
    buy=$(dd if="$demo/kursy.dat" bs=1 skip=$((16 * (r - 1) + 1)) count=7 2>/dev/null | tr -d ' \0')
    sell=$(dd if="$demo/kursy.dat" bs=1 skip=$((16 * (r - 1) + 9)) count=7 2>/dev/null | tr -d ' \0')
    "$bin/boardcmd" 0 "$r" "$buy" "$sell" </dev/null
  done
  "$bin/boardcmd" 0 41 </dev/null
  printf 'Witamy! Kursy walut na dzi\230.' >"$demo/message.txt"
  "$bin/boardcmd" 0 127 5 0 </dev/null
  "$bin/boardcmd" 0 128 "$demo/message.txt" </dev/null
  kill -TERM "$sim"
  wait "$sim" || true
  trap - EXIT
  cat "$demo/board.log"
  exit 0
fi

# --- In a terminal: tmux with the editor and the board. -------------------------------
check_terminal
check_size

if ! command -v tmux >/dev/null; then
  # No tmux: the board runs in the background and logs; the editor takes the terminal.
  echo "demo: tmux is missing, so the board cannot be shown beside the editor. Install it with:"
  echo "        sudo apt-get install -y tmux      (or: scripts/install-deps.sh demo)"
  echo "      Meanwhile the board's frames go to $demo/board.log. Press Enter to start the editor."
  read -r _ || true
  rm -f "$demo/boardsim.err"
  "$bin/boardsim" --log --link "$link" --picture "$picture" >"$demo/board.log" 2>"$demo/boardsim.err" </dev/null &
  sim=$!
  trap 'kill "$sim" 2>/dev/null || true' EXIT
  wait_link 'kill -0 '"$sim"
  (cd "$demo" && RATEBOARD_COM1=$link "$bin/rateedit1") || true
  kill -TERM "$sim" 2>/dev/null || true
  wait "$sim" || true
  trap - EXIT
  clear 2>/dev/null || true
  show_picture
  exit 0
fi

# Our own tmux server on a socket of its own: fine inside the user's tmux as well. The
# server, its programs and the socket go at the end, however the demo ends.
unset TMUX
sockets=$(mktemp -d "${TMPDIR:-/tmp}/rateboard-demo.XXXXXX")
session=rateboard
t() { tmux -u -S "$sockets/tmux" -f /dev/null "$@"; }
cleanup() {
  t kill-server >/dev/null 2>&1 || true
  rm -rf "$sockets"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

q() { printf '%q' "$1"; }
rm -f "$demo/boardsim.err"
sim_cmd="exec $(q "$bin/boardsim") --link $(q "$link") --picture $(q "$picture") 2>$(q "$demo/boardsim.err")"
t new-session -d -s "$session" -x "$cols" -y "$lines" -c "$demo" "$sim_cmd"
# The whole terminal for the programs: the editor needs all of its 80x25.
t set-option -t "$session" status off
wait_link 't has-session -t '"$session"
sim_pid=$(t display-message -p -t "$session:0.0" '#{pane_pid}')
# When the editor ends (F10), the board ends too and writes its final picture.
editor_cmd="RATEBOARD_COM1=$(q "$link") $(q "$bin/rateedit1"); kill -TERM $sim_pid"

if ((cols >= 80 + 1 + 45)); then
  t split-window -h -b -l 80 -t "$session:0.0" -c "$demo" "$editor_cmd"
elif ((lines >= 25 + 1 + 8)); then
  t split-window -v -b -l 25 -t "$session:0.0" -c "$demo" "$editor_cmd"
else
  # Too small for both: the editor in a window of its own, the board in the other; F12
  # (or Ctrl-b n) switches. The board's window names the key on its top line; over the
  # editor it shows for a few seconds at the start.
  t new-window -t "$session" -c "$demo" "$editor_cmd"
  t bind-key -n F12 next-window
  t set-option -w -t "$session:0" pane-border-status top
  t set-option -w -t "$session:0" pane-border-format ' tablica  |  F12 lub Ctrl-b n: edytor '
  t select-window -t "$session:1"
  t set-option -t "$session" display-time 8000
  t set-hook -t "$session" client-attached 'display-message "F12 lub Ctrl-b n: tablica / edytor"'
fi
t attach-session -t "$session" || true
cleanup
trap - EXIT HUP INT TERM
show_picture
