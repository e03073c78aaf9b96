#!/usr/bin/env bash
# The board simulator's full screen in a tmux pane ends when its terminal goes away (the
# session killed) and on SIGTERM: the process is gone within 5 s (at once; a busy machine may
# be slow to run it), its link is removed and it uses no processor time on the way out
# (utime + stime from /proc/PID/stat).
#   boardsim_terminal_e2e.sh BOARDSIM
. "$(dirname "$0")/lib.sh"
sim=$(readlink -f "$1")

# cpu_ticks PID: user + system time in clock ticks, also of a process that has ended but
# was not reaped yet; empty once it is gone.
cpu_ticks() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  # The fields after the command name, which is in parentheses.
  set -- ${stat##*) }
  echo $((${12} + ${13}))
}

# ended PID: the process has ended (gone, or a zombie its parent has not reaped yet).
ended() {
  local state
  # The state letter; "t" (tracing stop) while the leak checker of a sanitizer build looks
  # at the ending process is not an end.
  state=$(sed -n 's/^State:[[:space:]]*\([A-Za-z]\).*/\1/p' "/proc/$1/status" 2>/dev/null) || return 0
  [ -z "$state" ] || [ "$state" = Z ] || [ "$state" = X ]
}

# check WAY: boardsim alone in a pane, ended by WAY (kill-session or TERM).
check() {
  local way=$1 s="sim-$1" link="$E2E_DIR/$1.tty" i pid before after=""
  t new-session -d -s "$s" -x 100 -y 40 "exec $(printf '%q' "$sim") --link $(printf '%q' "$link") 2>$(printf '%q' "$E2E_DIR/$s.err")"
  t set-option -t "$s" remain-on-exit on
  wait_for "$s" "TABLICA KURSÓW WALUT"
  [ -L "$link" ] || fail "$s" "no link $link"
  pid=$(t display-message -p -t "$s" '#{pane_pid}')
  before=$(cpu_ticks "$pid")
  case $way in
    kill-session) t kill-session -t "$s" ;;
    TERM) kill -TERM "$pid" ;;
  esac
  # Polled every 20 ms, for at most 5 s.
  for ((i = 0; i < 250; i++)); do
    local now
    now=$(cpu_ticks "$pid")
    [ -n "$now" ] && after=$now
    ended "$pid" && break
    sleep 0.02
  done
  ended "$pid" || {
    echo "FAIL: $way: boardsim (pid $pid) still runs 5 s later, $(cpu_ticks "$pid") ticks" >&2
    kill -KILL "$pid" 2>/dev/null
    exit 1
  }
  [ ! -e "$link" ] && [ ! -L "$link" ] || { echo "FAIL: $way: the link $link was left" >&2; exit 1; }
  # 10 ticks are 100 ms of processor time (at 100 ticks a second); a loop that spins on its
  # way out would use about 100 a second.
  if [ -n "$after" ] && ((after - before > 10)); then
    echo "FAIL: $way: boardsim used $((after - before)) ticks after the end began" >&2
    exit 1
  fi
  echo "ok: $way: ended, link removed, $((${after:-$before} - before)) ticks"
  if [ "$way" = TERM ]; then
    # The terminal is still there: it got its screen back with the final picture on it.
    screen "$s" | grep -qF "ramek: 0" || fail "$s" "no final picture after SIGTERM"
  fi
}

check kill-session
check TERM
