#!/usr/bin/env bash
# The documentation's recipes, run as written: every block fenced `sh` in README.md and
# docs/*.md (a doc added later is covered too), each in a temporary folder of its own with a
# time limit, and the check fails when one of them fails. Examples to adapt are fenced
# `text` and are not run.
#
#   scripts/doc-check.sh [BUILD_DIR]     (make doc-check; BUILD_DIR: build)
#   DOC_CHECK_FILES="README.md docs/FILES.md" scripts/doc-check.sh   only those docs
#
# A block runs as `bash -e -o pipefail` (a failing command on the left of a pipe fails the
# block too) from a folder that stands for the clone's root after the
# README's first command: every top-level entry of the tree is linked there, `build` to
# BUILD_DIR, so `build/bin/boardsim` is the built program, while whatever the block writes
# (board.log, board.tty) stays in that folder. The programs are not on PATH there: a block
# that names them without build/bin/ gets "command not found", as a source build would.
# Standard input is /dev/null. The folder, the processes a block started and the package go
# however the check ends.
#
# A comment on the line before a block's fence says more about it:
#   <!-- doc-check: WORD ... -->
#   installed     as after installing the package: the check installs make package's output
#                 (BUILD_DIR/rateboard_*.deb) with dpkg -i before the first such block and
#                 removes it at the end; the block runs in an empty folder. As root only, and
#                 only where no rateboard package is installed already (skipped otherwise).
#   tree          runs in the source tree itself, for a recipe that builds with make (the
#                 build folder must stay tied to the tree); it must leave nothing behind
#   files         the folder holds the example kursy.txt and kursy.dat, as an office's does
#   board         a board is simulated: RATEBOARD_COM1..4 name the link of a boardsim the
#                 check runs beside the block
#   package       needs make package's output (BUILD_DIR/rateboard_*.deb), skipped without it
#   terminal      the block runs in a terminal of its own (tmux, 100x40) and keeps running
#                 while the blocks beside it run
#   wait=TEXT     (terminal) the blocks after it start once TEXT shows on its screen
#   keys=KEYS     (terminal) the tmux key names (q, F10) that end it once the blocks beside
#                 it are done; it must then end with status 0
#   beside        runs in the folder of the block before, as in a second terminal, while the
#                 terminal blocks before it still run
#   time=SECONDS  the time limit of the block (60 s unless told)
#   skip=REASON   not run, with REASON in the report (a recipe the check cannot run here)
#
# No recipe reaches a serial port of this machine. RATEBOARD_COM1..4 of the caller are not
# passed on (a block sees what a fresh shell sees), and as root the check runs in a private
# mount namespace whose /dev/ttyS0../dev/ttyS3 are ptys of its own
# (tests/support/private_ports.sh): a block that falls back to a default port without being
# marked `board` fails, naming the port. Without root, the blocks not marked `board` find
# RATEBOARD_COM1..4 naming a file that does not exist, so such a block fails on the open.
# Status 0 when every block that ran passed.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
for n in 1 2 3 4; do unset "RATEBOARD_COM$n"; done
if [ -z "${PRIVATE_PORTS_DIR:-}" ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null &&
  command -v python3 >/dev/null; then
  exec "$root/tests/support/private_ports.sh" bash "${BASH_SOURCE[0]}" "$@"
fi
build=$(cd "${1:-$root/build}" 2>/dev/null && pwd) || {
  echo "doc-check: no build folder ${1:-build}; run make build first" >&2
  exit 1
}
for p in boardsim boardcmd rateedit1; do
  [ -x "$build/bin/$p" ] || { echo "doc-check: $build/bin/$p is missing; run make build" >&2; exit 1; }
done
limit_default=${DOC_CHECK_SECONDS:-60}

source "$root/tests/harness.sh"
harness_begin rateboard-doc-check
work=$RUN_DIR

# The programs' names, not on PATH in a source build.
shims=$work/shims
mkdir -p "$shims"
for p in boardsim boardcmd boardagent rateedit1 rateedit2 rateedit3 rateedit4; do
  printf '#!/bin/sh\necho "%s: command not found (from a source build the program is build/bin/%s)" >&2\nexit 127\n' \
    "$p" "$p" >"$shims/$p"
  chmod +x "$shims/$p"
done
# As root sudo is not needed; where it is not installed, the block's sudo runs the command.
sudo_dir=$work/sudo
mkdir -p "$sudo_dir"
if [ "$(id -u)" = 0 ] && ! command -v sudo >/dev/null; then
  printf '#!/bin/sh\nexec "$@"\n' >"$sudo_dir/sudo"
  chmod +x "$sudo_dir/sudo"
fi

# --- The blocks ---------------------------------------------------------------------------
# One record per `sh` block: file, line, annotation, body (in its own file).
blocks=()
n=0
docs=("$root/README.md")
for f in "$root"/docs/*.md; do [ -e "$f" ] && docs+=("$f"); done
# DOC_CHECK_FILES="README.md docs/FILES.md": only those (for a look at one doc).
if [ -n "${DOC_CHECK_FILES:-}" ]; then
  docs=()
  for f in $DOC_CHECK_FILES; do docs+=("$root/$f"); done
fi
for doc in "${docs[@]}"; do
  rel=${doc#"$root"/}
  in_block=0 note="" prev=""
  lineno=0
  while IFS= read -r line || [ -n "$line" ]; do
    lineno=$((lineno + 1))
    if ((in_block)); then
      if [[ $line =~ ^\`\`\` ]]; then
        in_block=0
        continue
      fi
      [ "$in_block_run" = 1 ] && printf '%s\n' "$line" >>"$work/block$n.sh"
      continue
    fi
    if [[ $line =~ ^\`\`\`(.*)$ ]]; then
      in_block=1
      lang=${BASH_REMATCH[1]}
      in_block_run=0
      if [ "$lang" = sh ]; then
        n=$((n + 1))
        in_block_run=1
        note=""
        [[ $prev =~ ^\<\!--\ doc-check:\ (.*)\ --\>$ ]] && note=${BASH_REMATCH[1]}
        blocks+=("$rel:$lineno"$'\t'"$note")
        : >"$work/block$n.sh"
      fi
      continue
    fi
    prev=$line
  done <"$doc"
done

# --- Running them -------------------------------------------------------------------------
passed=0 failed=0 skipped=0
failures=()
installed_state=""  # "", yes, or the reason the package cannot be installed here

ensure_installed() {
  [ -z "$installed_state" ] || return 0
  if [ "$(id -u)" != 0 ]; then
    installed_state="installing the package needs root"
    return 0
  fi
  local deb
  deb=$(ls "$build"/rateboard_*.deb 2>/dev/null | head -1)
  if [ -z "$deb" ]; then
    installed_state="no package in $build: run make package first"
    return 0
  fi
  # One package check at a time on this machine: an flock on dpkg's own database folder, as
  # the install check takes it.
  exec 9</var/lib/dpkg
  if ! flock -w 300 9; then
    installed_state="another package check holds the lock"
    return 0
  fi
  if dpkg-query -W -f='${db:Status-Status}' rateboard 2>/dev/null | grep -q installed; then
    installed_state="a rateboard package is installed here already, left alone"
    return 0
  fi
  # The package's postinst makes the board agent's system user: it goes too, after the
  # package, when it was made here.
  if ! getent passwd boardagent >/dev/null; then
    at_exit '! getent passwd boardagent >/dev/null || userdel boardagent >/dev/null 2>&1 ||
      echo "doc-check: userdel boardagent failed" >&2'
  fi
  at_exit 'dpkg -r rateboard >/dev/null 2>&1 || echo "doc-check: dpkg -r rateboard failed" >&2'
  if ! dpkg -i "$deb" >"$work/dpkg.log" 2>&1; then
    cat "$work/dpkg.log" >&2
    installed_state="dpkg -i $(basename "$deb") failed"
    return 0
  fi
  echo "doc-check: installed $(basename "$deb") (removed at the end)"
  installed_state=yes
}

# A folder that stands for the clone's root.
clone_folder() {
  local d=$1 e
  mkdir -p "$d"
  for e in "$root"/* "$root"/.[!.]*; do
    [ -e "$e" ] || continue
    case ${e##*/} in build | build-* | demo | .git) continue ;; esac
    ln -s "$e" "$d/${e##*/}"
  done
  ln -s "$build" "$d/build"
}

# The bytes that reached the private namespace's /dev/ttyS0..3 so far (0 outside one).
port_bytes() {
  local total=0 f
  [ -n "${PRIVATE_PORTS_DIR:-}" ] || { echo 0; return; }
  for f in "$PRIVATE_PORTS_DIR"/ttyS*.bytes; do
    [ -e "$f" ] && total=$((total + $(stat -c %s "$f")))
  done
  echo "$total"
}
ports_reached() {
  local f out=""
  for f in "$PRIVATE_PORTS_DIR"/ttyS*.bytes; do
    [ -s "$f" ] && out+="${out:+, }/dev/$(basename "$f" .bytes): $(stat -c %s "$f") bytes"
  done
  echo "$out"
}

port_bytes_seen=0

sim_pid=""
start_board() {
  local d=$work/sim$1
  mkdir -p "$d"
  "$build/bin/boardsim" --log --link "$d/board.tty" >"$d/board.log" 2>&1 </dev/null &
  sim_pid=$!
  track "$sim_pid"
  poll_until 10 test -L "$d/board.tty" || { echo "the simulated board did not start:"; cat "$d/board.log"; return 1; }
  board_env=(RATEBOARD_COM1="$d/board.tty" RATEBOARD_COM2="$d/board.tty"
    RATEBOARD_COM3="$d/board.tty" RATEBOARD_COM4="$d/board.tty")
}
stop_board() {
  [ -n "$sim_pid" ] || return 0
  kill "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null
  sim_pid=""
}

# The terminal blocks still running: session names and their end keys.
open_terms=()
term_keys=()
term_where=()

report_fail() {
  failed=$((failed + 1))
  failures+=("$1")
  echo "FAIL $1"
  [ -n "${2:-}" ] || return 0
  sed 's/^/    /' "$2"
  # Output that did not end its last line gets the line end here.
  [ -z "$(tail -c 1 "$2")" ] || echo
}

end_terminals() {
  local i s
  for ((i = ${#open_terms[@]} - 1; i >= 0; i--)); do
    s=${open_terms[$i]}
    if ! pane_ended "$work/$s"; then
      # shellcheck disable=SC2086 # the key names are words
      [ -n "${term_keys[$i]}" ] && tm send-keys -t "$s" ${term_keys[$i]}
      poll_until 10 pane_ended "$work/$s"
    fi
    if ! pane_ended "$work/$s"; then
      pane_screen "$s" >"$work/$s.screen" 2>/dev/null
      report_fail "${term_where[$i]}: still running after the keys '${term_keys[$i]}'" "$work/$s.screen"
    elif [ "$(cat "$work/$s.status")" != 0 ]; then
      pane_screen "$s" >"$work/$s.screen" 2>/dev/null
      cat "$work/$s.err" >>"$work/$s.screen" 2>/dev/null
      report_fail "${term_where[$i]}: ended with status $(cat "$work/$s.status")" "$work/$s.screen"
    else
      passed=$((passed + 1))
      echo "ok   ${term_where[$i]} (in a terminal of its own)"
    fi
    tm kill-session -t "$s" 2>/dev/null
  done
  open_terms=()
  term_keys=()
  term_where=()
}

folder=""
for ((i = 1; i <= n; i++)); do
  where=${blocks[$((i - 1))]%%$'\t'*}
  note=${blocks[$((i - 1))]#*$'\t'}
  tree=0 installed=0 package=0 files=0 board=0 terminal=0 beside=0 wait_text="" keys="" limit=$limit_default skip=""
  for word in $note; do
    case $word in
      installed) installed=1 ;;
      package) package=1 ;;
      tree) tree=1 ;;
      files) files=1 ;;
      board) board=1 ;;
      terminal) terminal=1 ;;
      beside) beside=1 ;;
      wait=*) wait_text=${word#wait=} ;;
      keys=*) keys=${word#keys=} ;;
      time=*) limit=${word#time=} ;;
      skip=*) skip=${note#*skip=} && break ;;
      *) report_fail "$where: unknown doc-check word '$word'"; continue 2 ;;
    esac
  done
  keys=${keys//,/ }
  if [ -n "$skip" ]; then
    skipped=$((skipped + 1))
    echo "skip $where: $skip"
    continue
  fi
  if ((!beside)); then
    end_terminals
    stop_board
  fi
  if ((package)) && ! ls "$build"/rateboard_*.deb >/dev/null 2>&1; then
    skipped=$((skipped + 1))
    echo "skip $where: needs the package: no package in $build: run make package first"
    continue
  fi
  if ((installed)); then
    ensure_installed
    if [ "$installed_state" != yes ]; then
      skipped=$((skipped + 1))
      echo "skip $where: needs the installed package: $installed_state"
      continue
    fi
  fi
  if ((!beside)) || [ -z "$folder" ]; then
    folder=$work/run$i
    if ((tree)); then
      folder=$root
    elif ((installed)); then
      mkdir -p "$folder"
    else
      clone_folder "$folder"
    fi
    ((files)) && cp "$root/examples/kursy.txt" "$root/examples/kursy.dat" "$folder/"
  fi
  path=$sudo_dir:$PATH
  ((installed)) || path=$shims:$path
  board_env=()
  if ((board)) && ! start_board "$i" >"$work/sim$i.err" 2>&1; then
    report_fail "$where: no simulated board" "$work/sim$i.err"
    continue
  fi
  if ((!board)) && [ -z "${PRIVATE_PORTS_DIR:-}" ]; then
    board_env=(RATEBOARD_COM1="$work/no-board" RATEBOARD_COM2="$work/no-board"
      RATEBOARD_COM3="$work/no-board" RATEBOARD_COM4="$work/no-board")
  fi
  envs=(PATH="$path" ${board_env[@]+"${board_env[@]}"})
  port_bytes_before=$(port_bytes)

  if ((terminal)); then
    s=doc$i
    pane_run -C "$folder" -e "$work/$s.err" "$s" 100 40 "$work/$s" -- \
      env "${envs[@]}" timeout --foreground -k 2 "$limit" bash -e -o pipefail "$work/block$i.sh"
    open_terms+=("$s")
    term_keys+=("$keys")
    term_where+=("$where")
    if [ -n "$wait_text" ] && ! poll_until "$limit" screen_has "$s" "$wait_text"; then
      pane_screen "$s" >"$work/$s.screen" 2>/dev/null
      cat "$work/$s.err" >>"$work/$s.screen" 2>/dev/null
      report_fail "$where: '$wait_text' did not show within $limit s" "$work/$s.screen"
      tm kill-session -t "$s" 2>/dev/null
      unset 'open_terms[-1]' 'term_keys[-1]' 'term_where[-1]'
    fi
    continue
  fi

  # A session of its own, so that whatever the block left running goes with it.
  (cd "$folder" && exec env "${envs[@]}" setsid bash -e -o pipefail "$work/block$i.sh") \
    </dev/null >"$work/out$i" 2>&1 &
  pid=$!
  track "$pid"
  if poll_until "$limit" eval '! kill -0 '"$pid"' 2>/dev/null'; then
    wait "$pid"
    status=$?
  else
    status=timeout
  fi
  kill -TERM -- "-$pid" 2>/dev/null
  ((board)) && stop_board
  if [ "$status" = timeout ]; then
    kill -KILL -- "-$pid" 2>/dev/null
    report_fail "$where: did not end within $limit s" "$work/out$i"
  elif [ "$status" != 0 ]; then
    report_fail "$where: ended with status $status" "$work/out$i"
  elif [ "$(port_bytes)" != "$port_bytes_before" ]; then
    port_bytes_seen=$(port_bytes)
    report_fail "$where: sent to this machine's own serial port ($(ports_reached)): a recipe that talks to a board is marked board" "$work/out$i"
  else
    passed=$((passed + 1))
    echo "ok   $where"
  fi
done
end_terminals
stop_board
# What a terminal block sent is counted here.
if [ "$(port_bytes)" != "$port_bytes_seen" ]; then
  report_fail "the recipes sent to this machine's own serial port ($(ports_reached)): a recipe that talks to a board is marked board"
fi

echo "doc-check: $passed passed, $failed failed, $skipped skipped"
((failed == 0))
