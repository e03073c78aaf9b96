# Shared by the campaign scripts: where the programs are, a private work folder, a private
# tmux server, the editor in an 80x25 pane, and the checks on "kursy.dat".
# shellcheck shell=bash
set -euo pipefail

RB_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=$(cd "${BIN:-${1:-$RB_ROOT/build/bin}}" && pwd)
REL=$RB_ROOT/reliability
PY=${PYTHON:-python3}
for p in rateedit1 boardcmd; do
  [ -x "$BIN/$p" ] || { echo "missing $BIN/$p (run make build)" >&2; exit 2; }
done

WORK=$(mktemp -d /tmp/rb-rel-XXXXXX)
chmod 755 "$WORK"
SOCK="$WORK/tmux.sock"
KEEP=${KEEP:-0}
rb_cleanup() {
  tmux -S "$SOCK" kill-server 2>/dev/null || true
  for f in "$WORK"/*.pid; do
    [ -e "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
  done
  if [ "$KEEP" = 1 ]; then echo "work folder kept: $WORK" >&2; else rm -rf "$WORK"; fi
}
trap rb_cleanup EXIT

T() { tmux -S "$SOCK" "$@"; }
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

# Starts a program in the pane "ed" (80x25) in folder DIR; the pane's shell records the
# terminal modes before and after and the exit status: DIR/stty.before, stty.after, status.
# pane_start DIR ENV... -- CMD ARGS...   (RUN_IN=folder: run there, the records stay in DIR;
# START_DELAY=seconds: wait before starting, e.g. for tmux pipe-pane to attach)
pane_start() {
  local dir=$1; shift
  local envs=() ; while [ "$1" != "--" ]; do envs+=("$1"); shift; done; shift
  rm -f "$dir/status" "$dir/stty.before" "$dir/stty.after"
  local cmd
  local m; m=$(printf %q "$dir")
  local e=""; [ ${#envs[@]} -gt 0 ] && e=$(printf '%q ' "${envs[@]}")
  cmd="cd $(printf %q "${RUN_IN:-$dir}") && sleep ${START_DELAY:-0} && stty -g > $m/stty.before && env $e $(printf '%q ' "$@") 2>$m/stderr.txt; echo \$? > $m/status.tmp; stty -g > $m/stty.after; mv $m/status.tmp $m/status; sleep 3600"
  T kill-session -t ed 2>/dev/null || true
  T new-session -d -s ed -x 80 -y 25 "$cmd"
  T set-option -t ed remain-on-exit on >/dev/null
}
pane_tty() { T display -p -t ed '#{pane_tty}'; }
# The pid of the named program running on the pane's terminal (waits up to 5 s).
pane_pid() {
  local name=$1 t i pid
  t=$(pane_tty); t=${t#/dev/}
  for i in $(seq 500); do
    pid=$(pgrep -t "$t" -x "$name" | head -1 || true)
    [ -n "$pid" ] && { echo "$pid"; return 0; }
    sleep 0.01
  done
  return 1
}
# Waits until DIR/status exists (up to N seconds, default 20); prints it.
wait_status() {
  local dir=$1 n=${2:-20} i
  for i in $(seq $((n * 100))); do
    [ -e "$dir/status" ] && { cat "$dir/status"; return 0; }
    sleep 0.01
  done
  echo timeout
}
# Waits until the editor has drawn its screen (some text below line 1), up to 10 s.
wait_drawn() {
  local i
  for i in $(seq 1000); do
    if T capture-pane -p -t ed 2>/dev/null | sed -n '2,25p' | grep -q '[^ ]'; then return 0; fi
    sleep 0.01
  done
  return 1
}
screen() { T capture-pane -p -t ed; }
keys() { T send-keys -t ed "$@"; }
rand_ms() { echo $((RANDOM % $1)); }
sleep_ms() { sleep "$(($1 / 1000)).$(printf %03d $(($1 % 1000)))"; }

# kursy.dat checks: rates.py tells whether a file is one of the states a sequence of changes
# passes through.
rates() { "$PY" "$REL/rates.py" "$@"; }
# pty_line DIR PIDFILE: a pty reader standing for the board, behind the link DIR/board.tty,
# logging every byte to DIR/line.log; returns once the link and PIDFILE are there, with
# line_pid set.
pty_line() {
  "$PY" "$REL/ptyline.py" "$1/board.tty" "$1/line.log" "$2" &
  for _ in $(seq 100); do [ -L "$1/board.tty" ] && [ -s "$2" ] && break; sleep 0.02; done
  line_pid=$(cat "$2")
}

result() { printf '%-44s %s\n' "$1" "$2" | tee -a "$WORK/results.txt"; }
