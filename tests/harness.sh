# Programs in real terminals, for the end-to-end checks (tests/e2e) and the reliability
# campaigns (reliability/): a private tmux server with its socket in the run's own folder,
# programs started in panes of a given size with their exit status and terminal modes
# recorded, and waits for a state of the screen, of a file or of a process, each with a
# deadline. A wait that runs out ends the run with status 1, saying what was waited for and
# showing the screens. Whatever the run made (the tmux server, the processes it tracks, its
# folder) goes when it ends, however it ends.
#
#   source tests/harness.sh
#   harness_begin NAME [BASE]   RUN_DIR: a fresh folder "NAME.XXXXXX" under BASE (default
#                               $TMPDIR, else /tmp); the tmux socket is RUN_DIR/tmux
# The shell options (set -e and the like) are the sourcing script's own.
# shellcheck shell=bash

RUN_DIR=
RUN_SOCKET=
RUN_KEEP=${KEEP:-0}  # KEEP=1: the folder stays for a look afterwards
_harness_pids=()
_harness_exit=()

harness_begin() {
  local base=${2:-${TMPDIR:-/tmp}}
  [ -n "$base" ] || base=/tmp
  RUN_DIR=$(mktemp -d "$base/$1.XXXXXX")
  RUN_SOCKET=$RUN_DIR/tmux
  unset TMUX
  trap _harness_end EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# at_exit COMMAND: run (by eval) when the run ends, before the tracked processes and the
# tmux server go; the last added runs first.
at_exit() { _harness_exit=("$1" ${_harness_exit[@]+"${_harness_exit[@]}"}); }
# track PID: a helper process of the run, ended (and woken first, were it stopped) at its end.
track() { _harness_pids+=("$1"); }

_harness_end() {
  local status=$? c p
  trap - EXIT
  for c in ${_harness_exit[@]+"${_harness_exit[@]}"}; do eval "$c" || true; done
  for p in ${_harness_pids[@]+"${_harness_pids[@]}"}; do
    kill -CONT "$p" 2>/dev/null || true
    kill "$p" 2>/dev/null || true
  done
  tm kill-server >/dev/null 2>&1 || true
  if [ -n "$RUN_DIR" ]; then
    if [ "$RUN_KEEP" = 1 ]; then echo "work folder kept: $RUN_DIR" >&2; else rm -rf "$RUN_DIR"; fi
  fi
  exit "$status"
}

# tm ARGS...: tmux on the run's own server, without any configuration file.
tm() { tmux -S "$RUN_SOCKET" -f /dev/null "$@"; }

# pane_screen SESSION [capture-pane options]: the visible screen of the session as text.
pane_screen() {
  local s=$1
  shift
  tm capture-pane -p -t "$s" "$@"
}

# harness_fail MESSAGE [SESSION]: ends the run with status 1, showing the screen of SESSION
# (of every session when none is given).
harness_fail() {
  local s
  echo "FAIL: $1" >&2
  if [ $# -ge 2 ]; then
    echo "--- screen of $2:" >&2
    pane_screen "$2" >&2 || true
  else
    for s in $(tm list-sessions -F '#{session_name}' 2>/dev/null); do
      echo "--- screen of $s:" >&2
      pane_screen "$s" >&2 || true
    done
  fi
  exit 1
}

_harness_now_us() { echo "${EPOCHREALTIME/./}"; }
# _harness_us SECONDS: "2", "0.5", "1.25" as microseconds.
_harness_us() {
  local whole=${1%.*} part=000000
  [[ $1 == *.* ]] && part=${1#*.}000000
  echo $((10#${whole:-0} * 1000000 + 10#${part:0:6}))
}

# wait_until SECONDS WHAT [-s SESSION] -- COMMAND...: until COMMAND succeeds, polled every
# 20 ms; after SECONDS the run fails with "WHAT" and the screens.
wait_until() {
  local seconds=$1 what=$2 session=()
  shift 2
  if [ "$1" = -s ]; then
    session=("$2")
    shift 2
  fi
  [ "$1" = -- ] && shift
  local end=$(($(_harness_now_us) + $(_harness_us "$seconds")))
  until "$@"; do
    (($(_harness_now_us) < end)) || harness_fail "$what (within $seconds s)" ${session[@]+"${session[@]}"}
    sleep 0.02
  done
}

# poll_until SECONDS COMMAND...: the same wait, for a caller that acts on the outcome itself
# (a program that was to end and did not is a result to report): status 1 once SECONDS passed.
poll_until() {
  local seconds=$1
  shift
  local end=$(($(_harness_now_us) + $(_harness_us "$seconds")))
  until "$@"; do
    (($(_harness_now_us) < end)) || return 1
    sleep 0.02
  done
}

screen_has() { pane_screen "$1" | grep -qF -- "$2"; }
screen_lacks() { ! screen_has "$1" "$2"; }
# wait_text SESSION TEXT [SECONDS]: until TEXT shows on the screen (30 s unless told).
wait_text() { wait_until "${3:-30}" "$1 did not show: $2" -s "$1" -- screen_has "$1" "$2"; }
# wait_gone SESSION TEXT [SECONDS]: until TEXT is no longer on the screen.
wait_gone() { wait_until "${3:-30}" "$1 still shows: $2" -s "$1" -- screen_lacks "$1" "$2"; }
# wait_file FILE [SECONDS]: until FILE exists and is not empty.
wait_file() { wait_until "${2:-30}" "no file $1" -- test -s "$1"; }

# pane_run [-C DIR] [-e FILE] [-w SECONDS] [-m] SESSION COLUMNS LINES RECORD -- COMMAND...:
# a new session of that size runs COMMAND (in DIR; standard error to FILE; after a wait of
# SECONDS, e.g. for pipe-pane to attach) between two snapshots of the terminal's modes
# (RECORD.before, RECORD.after); RECORD.status then holds its exit status, and the pane
# stays so that its last screen can be read. -m: the line "[end]" is written where the
# program left the cursor.
pane_run() {
  local dir="" err="" delay="" mark=""
  while :; do
    case $1 in
      -C) dir=$2; shift 2 ;;
      -e) err=$2; shift 2 ;;
      -w) delay=$2; shift 2 ;;
      -m) mark="echo '[end]'; "; shift ;;
      *) break ;;
    esac
  done
  local s=$1 cols=$2 lines=$3 record=$4 rec
  rec=$(printf %q "$record")
  shift 4
  [ "$1" = -- ] && shift
  rm -f "$record.status" "$record.status.tmp" "$record.before" "$record.after"
  local cmd=""
  [ -n "$dir" ] && cmd+="cd $(printf %q "$dir") && "
  [ -n "$delay" ] && cmd+="sleep $delay && "
  cmd+="stty -g >$rec.before; $(printf '%q ' "$@")"
  [ -n "$err" ] && cmd+=" 2>$(printf %q "$err")"
  cmd+="; echo \$? >$rec.status.tmp; stty -g >$rec.after; ${mark}mv $rec.status.tmp $rec.status; exec sleep 86400"
  tm new-session -d -s "$s" -x "$cols" -y "$lines" "$cmd"
}
# pane_ended RECORD: the program of that pane has ended.
pane_ended() { [ -e "$1.status" ]; }
# pane_status RECORD SESSION [SECONDS]: waits for the program's end (30 s unless told) and
# gives its exit status.
pane_status() {
  wait_until "${3:-30}" "the program in $2 did not end" -s "$2" -- pane_ended "$1"
  cat "$1.status"
}
# pane_modes_kept RECORD: the terminal has the modes back that it had before the program.
pane_modes_kept() { cmp -s "$1.before" "$1.after"; }

# pane_program SESSION NAME [SECONDS]: the pid of the program NAME on the session's terminal,
# once it runs (15 s unless told).
_harness_pid_on() {
  local tty
  tty=$(tm display -p -t "$1" '#{pane_tty}')
  _harness_pid=$(pgrep -t "${tty#/dev/}" -x "$2" | head -1 || true)
  [ -n "$_harness_pid" ]
}
pane_program() {
  _harness_pid=
  wait_until "${3:-15}" "no $2 runs in $1" -s "$1" -- _harness_pid_on "$1" "$2"
  echo "$_harness_pid"
}
