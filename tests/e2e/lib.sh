# Helpers for the end-to-end checks: a private tmux server per run (its socket in the run's
# temporary folder, removed with it), sessions of a given size, bounded waits for a text on
# the screen. Source it from a check script.
set -euo pipefail

E2E_DIR=$(mktemp -d "${TMPDIR:-/tmp}/rb-e2e.XXXXXX")
E2E_SOCKET=$E2E_DIR/tmux
# tmux itself reads and shows UTF-8 whatever the caller's locale.
export LC_ALL=C.UTF-8
unset TMUX

t() { tmux -S "$E2E_SOCKET" -f /dev/null "$@"; }

e2e_cleanup() {
  t kill-server >/dev/null 2>&1 || true
  rm -rf "$E2E_DIR"
}
trap e2e_cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# screen SESSION [tmux capture-pane options]: the visible screen as text.
screen() {
  local s=$1
  shift
  t capture-pane -p -t "$s" "$@"
}

fail() {
  local s=$1
  shift
  echo "FAIL: $*" >&2
  echo "--- screen of $s:" >&2
  screen "$s" >&2 || true
  exit 1
}

# wait_for SESSION TEXT: until TEXT shows on the screen (at most about 30 s).
wait_for() {
  local i
  for ((i = 0; i < 300; i++)); do
    if screen "$1" | grep -qF -- "$2"; then return 0; fi
    sleep 0.1
  done
  fail "$1" "did not show: $2"
}

# wait_file FILE: until FILE exists and is not empty (at most about 30 s).
wait_file() {
  local i
  for ((i = 0; i < 300; i++)); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# start SESSION COLUMNS LINES PROGRAM [ARGS...]: runs the program in a new session of that
# size between two snapshots of the terminal modes; afterwards $E2E_DIR/SESSION.status
# holds its exit status and the pane stays open so its last screen can be read; the line
# "[end]" is written where the program left the cursor.
start() {
  local s=$1 cols=$2 lines=$3
  shift 3
  local quoted
  quoted=$(printf '%q ' "$@")
  local d="$E2E_DIR/$s"
  t new-session -d -s "$s" -x "$cols" -y "$lines" \
    "stty -g >'$d.before'; $quoted; echo \$? >'$d.status.tmp'; stty -g >'$d.after'; echo '[end]'; mv '$d.status.tmp' '$d.status'; exec sleep 600"
}

# finished SESSION: waits for the program's end and gives its exit status.
finished() {
  wait_file "$E2E_DIR/$1.status" || fail "$1" "the program did not end"
  cat "$E2E_DIR/$1.status"
}

# modes_kept SESSION: the terminal has its modes back.
modes_kept() {
  cmp -s "$E2E_DIR/$1.before" "$E2E_DIR/$1.after" ||
    fail "$1" "terminal modes changed: $(cat "$E2E_DIR/$1.before") -> $(cat "$E2E_DIR/$1.after")"
}

# below SESSION TEXT: the program left the cursor on the line after the last one showing TEXT.
below() {
  [ "$(screen "$1" | grep -A1 -F -- "$2" | tail -n 1)" = "[end]" ] ||
    fail "$1" "the cursor was not left below \"$2\""
}

# start_boardsim SIMULATOR LINK LOG: the board simulator in the background with its log in
# LOG and its pty behind the symbolic link LINK; returns once the link is there. Frames are
# counted from the first byte; the silence that drops a cut frame is set long here, so that a
# sender held up by a busy machine between two bytes of a frame does not look like one that
# died (the default of 20 ms is checked in the simulator's own tests). The simulator is
# stopped with the rest at exit.
start_boardsim() {
  local sim=$1 link=$2 log=$3
  "$sim" --log --resync-ms 200 --link "$link" >"$log" 2>"$E2E_DIR/boardsim.err" </dev/null &
  sim_pid=$!
  trap 'kill "$sim_pid" 2>/dev/null || true; e2e_cleanup' EXIT
  for ((i = 0; i < 100; i++)); do [ -L "$link" ] && return 0; sleep 0.1; done
  echo "FAIL: boardsim made no link: $(cat "$E2E_DIR/boardsim.err")" >&2
  exit 1
}

# stop_boardsim: ends the simulator, which then prints its final board picture to the log.
stop_boardsim() {
  kill -TERM "$sim_pid"
  for ((i = 0; i < 100; i++)); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
}
