# Helpers for the end-to-end checks, on the terminal harness of tests/harness.sh: the run's
# folder E2E_DIR with its private tmux server, programs in sessions of a given size, waits
# for the screen, the line's bytes and the board simulator's log. Source it from a check.
# shellcheck shell=bash
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../harness.sh"
harness_begin rb-e2e
E2E_DIR=$RUN_DIR
E2E_SOCKET=$RUN_SOCKET
# tmux itself reads and shows UTF-8 whatever the caller's locale.
export LC_ALL=C.UTF-8

t() { tm "$@"; }
# e2e_cleanup: what the run's end does anyway; for scripts that end the run themselves.
e2e_cleanup() { :; }

# screen SESSION [tmux capture-pane options]: the visible screen as text.
screen() { pane_screen "$@"; }

# fail SESSION MESSAGE: the check fails, showing the session's screen.
fail() { harness_fail "$2" "$1"; }

# wait_for SESSION TEXT [SECONDS]: until TEXT shows on the screen (30 s unless told).
wait_for() { wait_text "$@"; }

# line_is SESSION N TEXT: screen line N, without its trailing blanks, is TEXT.
line_is() { [ "$(pane_screen "$1" | sed -n "$2p" | sed 's/ *$//')" = "$3" ]; }
# wait_line1 SESSION TEXT [SECONDS]: until line 1 is exactly TEXT (15 s unless told).
wait_line1() {
  wait_until "${3:-15}" "line 1 of $1 did not become \"$2\"" -s "$1" -- line_is "$1" 1 "$2"
}

# start SESSION COLUMNS LINES PROGRAM [ARGS...]: runs the program in a new session of that
# size (see pane_run); E2E_DIR/SESSION.status holds its exit status afterwards, and the line
# "[end]" shows where it left the cursor.
start() {
  local s=$1 cols=$2 lines=$3
  shift 3
  pane_run -m "$s" "$cols" "$lines" "$E2E_DIR/$s" -- "$@"
}

# finished SESSION: waits for the program's end and gives its exit status.
finished() { pane_status "$E2E_DIR/$1" "$1"; }

# modes_kept SESSION: the terminal has its modes back.
modes_kept() {
  pane_modes_kept "$E2E_DIR/$1" ||
    fail "$1" "terminal modes changed: $(cat "$E2E_DIR/$1.before") -> $(cat "$E2E_DIR/$1.after")"
}

# below SESSION TEXT: the program left the cursor on the line after the last one showing TEXT.
below() {
  [ "$(screen "$1" | grep -A1 -F -- "$2" | tail -n 1)" = "[end]" ] ||
    fail "$1" "the cursor was not left below \"$2\""
}

# wait_gone_pid PID [SECONDS]: until the process has ended (10 s unless told).
pid_gone() { ! kill -0 "$1" 2>/dev/null; }
wait_gone_pid() { wait_until "${2:-10}" "process $1 did not end" -- pid_gone "$1"; }

# --- The office and its line

# office DIR: the usual office folder: twenty names (CR LF; row 14 is "CHF" again) and every
# rate "  3.85 " to buy (no mark) and "  3.95." to sell (marked).
office_names=(USD EUR GBP CHF JPY CAD AUD SEK NOK DKK CZK HUF UAH CHF LTL LVL EEK SKK HRK BGN)
office() {
  mkdir -p "$1"
  local n r
  for n in "${office_names[@]}"; do printf '%s\r\n' "$n"; done >"$1/kursy.txt"
  for ((r = 1; r <= 24; r++)); do printf '\007  3.85 \007  3.95.'; done >"$1/kursy.dat"
}

# start_capture NAME [TIMES]: a pty standing in for the serial line, its other end held by
# the program $capture (pty_capture), which records every byte in E2E_DIR/line.NAME (and
# their times in TIMES); returns with the device's name in E2E_DIR/pty.NAME and capture_pid
# set. The capture ends with the run.
start_capture() {
  "$capture" "$E2E_DIR/pty.$1" "$E2E_DIR/line.$1" ${2:+"$2"} &
  capture_pid=$!
  track "$capture_pid"
  wait_file "$E2E_DIR/pty.$1" 10
}
# line_size NAME: the bytes line NAME has carried so far.
line_size() { stat -c %s "$E2E_DIR/line.$1" 2>/dev/null || echo 0; }
line_has() { [ "$(line_size "$1")" -ge "$2" ]; }
# wait_line_bytes NAME COUNT [SECONDS] [SESSION]: until line NAME has carried COUNT bytes (30 s
# unless told).
wait_line_bytes() {
  poll_until "${3:-30}" line_has "$1" "$2" ||
    fail "${4:-ed}" "line $1 carried $(line_size "$1") bytes within ${3:-30} s, expected $2"
}
# frame NAME K: the K-th frame on line NAME (1-based) as decimal bytes.
frame() {
  od -An -v -tu1 -j $((($2 - 1) * 11)) -N 11 "$E2E_DIR/line.$1" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'
}

# --- Network ports

# free_ports N: N free TCP ports on 127.0.0.1, outside the ephemeral range (32768 and up)
# where the connections of other checks on this machine take their local ports.
free_ports() {
  python3 -c '
import random, socket, sys
ports = []
while len(ports) < int(sys.argv[1]):
    p = random.randrange(20000, 32000)
    if p in ports:
        continue
    try:
        s = socket.socket(); s.bind(("127.0.0.1", p)); s.close()
        ports.append(p)
    except OSError:
        pass
print(*ports)' "$1"
}
# listening PORT: a socket listens on it (IPv4 or IPv6).
listening() {
  local hex
  hex=$(printf ':%04X ' "$1")
  grep -qE "$hex[0-9A-F:]+ 0A " /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# --- The board simulator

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
  track "$sim_pid"
  poll_until 10 test -L "$link" || harness_fail "boardsim made no link: $(cat "$E2E_DIR/boardsim.err")"
}

# stop_boardsim: ends the simulator, which then prints its final board picture to the log.
stop_boardsim() {
  kill -TERM "$sim_pid"
  wait_gone_pid "$sim_pid"
}

# log_has LOG TEXT: the log holds TEXT.
log_has() { grep -qF -- "$2" "$1"; }
# wait_log LOG TEXT [SECONDS]: until LOG holds TEXT (30 s unless told); on failure the log is
# shown with the screens.
wait_log() {
  if ! poll_until "${3:-30}" log_has "$1" "$2"; then
    echo "--- $1:" >&2
    cat "$1" >&2 || true
    harness_fail "the log never held: $2"
  fi
}
