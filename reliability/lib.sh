# Shared by the campaign scripts, on the terminal harness of tests/harness.sh: where the
# programs are, the campaign's work folder and tmux server, the editor in an 80x25 pane,
# and the checks on "kursy.dat".
# shellcheck shell=bash
set -euo pipefail
RB_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$RB_ROOT/tests/harness.sh"
BIN=$(cd "${BIN:-${1:-$RB_ROOT/build/bin}}" && pwd)
REL=$RB_ROOT/reliability
PY=${PYTHON:-python3}
for p in rateedit1 boardcmd; do
  [ -x "$BIN/$p" ] || { echo "missing $BIN/$p (run make build)" >&2; exit 2; }
done

# The campaigns run the programs as other users too (setpriv): the work folder is in /tmp,
# which every user may enter, and open to them.
harness_begin rb-rel /tmp
WORK=$RUN_DIR
chmod 755 "$WORK"
SOCK=$RUN_SOCKET
# Helpers that leave their pid in WORK/*.pid (pty_line) end with the campaign.
at_exit 'for f in "$WORK"/*.pid; do [ -e "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done'

T() { tm "$@"; }
# A session that lives as long as the campaign keeps the server up between two programs.
T new-session -d -s keep -x 80 -y 25 "sleep 86400"

# A "kursy.txt" of 24 empty lines: no row is named, so no change waits for the board.
names_unnamed() { for _ in $(seq 24); do printf '\r\n'; done > "$1/kursy.txt"; }
# Names for rows 1..n (the others unnamed).
names_first() {
  local dir=$1 n=$2
  { for i in $(seq 24); do
      if [ "$i" -le "$n" ]; then printf 'Waluta %02d\r\n' "$i"; else printf '\r\n'; fi
    done; } > "$dir/kursy.txt"
}

# Starts a program in the pane "ed" (80x25) in folder DIR; the pane records the terminal
# modes before and after, the exit status and standard error: DIR/pane.before, pane.after,
# pane.status, stderr.txt (see pane_run).
# pane_start DIR ENV... -- CMD ARGS...   (RUN_IN=folder: run there, the records stay in DIR;
# START_DELAY=seconds: wait before starting, e.g. for tmux pipe-pane to attach)
pane_start() {
  local dir=$1; shift
  local envs=() ; while [ "$1" != "--" ]; do envs+=("$1"); shift; done; shift
  local opts=(-C "${RUN_IN:-$dir}" -e "$dir/stderr.txt")
  [ -n "${START_DELAY:-}" ] && opts+=(-w "$START_DELAY")
  T kill-session -t ed 2>/dev/null || true
  pane_run "${opts[@]}" ed 80 25 "$dir/pane" -- env ${envs[@]+"${envs[@]}"} "$@"
  T set-option -t ed remain-on-exit on >/dev/null
}
pane_tty() { T display -p -t ed '#{pane_tty}'; }
# The pid of the named program running on the pane's terminal (waits up to 15 s).
pane_pid() { pane_program ed "$1" 15; }
# ended DIR: the program in the pane has ended (DIR/pane.status is there).
ended() { pane_ended "$1/pane"; }
# wait_status DIR [N]: waits until the program has ended (up to N seconds, default 20) and
# prints its status, or "timeout": a program that does not end is a result the campaign counts.
wait_status() {
  if poll_until "${2:-20}" ended "$1"; then cat "$1/pane.status"; else echo timeout; fi
}
# end_status DIR [N]: the same, where the program must end: otherwise the campaign fails.
end_status() { pane_status "$1/pane" ed "${2:-20}"; }
# modes_same DIR: the terminal has the modes back that it had before the program.
modes_same() { pane_modes_kept "$1/pane"; }
# drawn: the editor has drawn its screen (some text below line 1).
drawn() { T capture-pane -p -t ed 2>/dev/null | sed -n '2,25p' | grep -q '[^ ]'; }
drawn_or_ended() { drawn || ended "$1"; }
# wait_drawn [SECONDS]: until the editor has drawn its screen (10 s unless told).
wait_drawn() { wait_until "${1:-10}" "the editor drew no screen" -s ed -- drawn; }
# wait_ready DIR [SECONDS]: until the editor has drawn its screen or ended without one (a
# start that stops before it draws).
wait_ready() {
  wait_until "${2:-10}" "the editor neither drew its screen nor ended" -s ed -- drawn_or_ended "$1"
}
screen() { T capture-pane -p -t ed; }
keys() { T send-keys -t ed "$@"; }
rand_ms() { echo $((RANDOM % $1)); }
sleep_ms() { sleep "$(($1 / 1000)).$(printf %03d $(($1 % 1000)))"; }

# sum_of FILE: FILE's md5, or "none" where it cannot be read; changed FILE SUM: it is no
# longer SUM (a save went through).
sum_of() { md5sum 2>/dev/null <"$1" || echo none; }
changed() { [ "$(sum_of "$1")" != "$2" ]; }
# wait_saved FILE SUM [SECONDS] [DIR]: until FILE is no longer the one of SUM, or (with DIR)
# the editor has ended (a save that stops the program); 3 s unless told.
saved_or_ended() { changed "$1" "$2" || { [ -n "${3:-}" ] && ended "$3"; }; }
wait_saved() {
  wait_until "${3:-3}" "$1 was not saved" -s ed -- saved_or_ended "$1" "$2" "${4:-}"
}

# kursy.dat checks: rates.py tells whether a file is one of the states a sequence of changes
# passes through.
rates() { "$PY" "$REL/rates.py" "$@"; }
# pty_line DIR PIDFILE: a pty reader standing for the board, behind the link DIR/board.tty,
# logging every byte to DIR/line.log; returns once the link and PIDFILE are there, with
# line_pid set.
line_ready() { [ -L "$1/board.tty" ] && [ -s "$2" ]; }
pty_line() {
  "$PY" "$REL/ptyline.py" "$1/board.tty" "$1/line.log" "$2" &
  wait_until 5 "the pty line did not come up" -- line_ready "$1" "$2"
  line_pid=$(cat "$2")
}
# line_down DIR / line_up DIR: DIR's pty line (line_pid) goes away / comes back; returns once
# it has (its times file notes each switch).
line_switches() { grep -c " $2\$" "$1/line.log.times" || true; }
line_switched() { [ "$(line_switches "$1" "$2")" -gt "$3" ]; }
line_switch() {
  local n
  n=$(line_switches "$1" "$2")
  kill "-$3" "$line_pid"
  wait_until 5 "the pty line did not go $2" -- line_switched "$1" "$2" "$n"
}
line_down() { line_switch "$1" down USR1; }
line_up() { line_switch "$1" up USR2; }
# line_bytes DIR: the bytes DIR's pty line has logged so far.
line_bytes() { stat -c %s "$1/line.log"; }
line_has() { [ "$(line_bytes "$1")" -ge "$2" ]; }
# wait_line DIR COUNT [SECONDS]: until DIR's line has logged COUNT bytes (10 s unless told).
wait_line() {
  poll_until "${3:-10}" line_has "$1" "$2" ||
    harness_fail "the line logged $(line_bytes "$1") bytes, expected $2" ed
}

result() { printf '%-44s %s\n' "$1" "$2" | tee -a "$WORK/results.txt"; }
