#!/usr/bin/env bash
# What a build leaves where. BUILD_DIR/bin holds exactly the programs a user runs, and each
# answers --help and --version on standard output with status 0, without a terminal and
# without making a file. The test programs and the helpers of the scripts are in
# BUILD_DIR/tests/bin; a helper refuses an option it does not know (or an empty argument)
# with status 2 and makes no file named after it.
#   build_layout.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"
harness_begin rb-layout
cd "$RUN_DIR"

fail() { echo "FAIL: $*" >&2; exit 1; }
# made: the files the last command left in the run's folder (it must leave none).
made() { find . -mindepth 1 -maxdepth 1 ! -name tmux -printf '%f ' | sed 's/ $//'; }

programs=(boardagent boardcmd boardsim rateedit1 rateedit2 rateedit3 rateedit4)
[ "$(ls "$build/bin" | sort | tr '\n' ' ')" = "${programs[*]} " ] ||
  fail "$build/bin holds: $(ls "$build/bin" | tr '\n' ' ')(only ${programs[*]} belong there)"

for p in "${programs[@]}"; do
  for option in --help --version; do
    status=0
    "$build/bin/$p" "$option" </dev/null >out 2>err || status=$?
    [ "$status" = 0 ] || fail "$p $option: status $status: $(cat err)"
    [ -s out ] || fail "$p $option printed nothing on standard output"
    [ ! -s err ] || fail "$p $option wrote on standard error: $(cat err)"
    if [ "$option" = --version ]; then
      grep -qE "^$p \(rateboard\) [0-9]+\.[0-9]+\.[0-9]+" out || fail "$p --version: $(head -1 out)"
    fi
    rm -f out err
    [ -z "$(made)" ] || fail "$p $option made: $(made)"
  done
done
echo "ok: $build/bin holds only ${programs[*]}; each answers --help and --version"

# helper ARGS...: a helper of the scripts, started without a terminal.
for helper in console_demo pty_capture; do
  exe=$build/tests/bin/$helper
  [ -x "$exe" ] || fail "no $exe"
  status=0
  "$exe" --help </dev/null >out 2>err || status=$?
  [ "$status" = 0 ] && grep -q "^usage: $helper " out || fail "$helper --help: status $status: $(cat out err)"
  rm -f out err
  for args in "--version" "--no-such-option" "-x" "" "a --version" "a b --version" "a b c d"; do
    status=0
    # shellcheck disable=SC2086
    if [ -z "$args" ]; then "$exe" "" </dev/null >out 2>err || status=$?; else "$exe" $args </dev/null >out 2>err || status=$?; fi
    [ "$status" = 2 ] || fail "$helper '$args': status $status, expected 2: $(cat out err)"
    grep -q "^usage: $helper " err || fail "$helper '$args': no usage on standard error: $(cat err)"
    rm -f out err
    [ -z "$(made)" ] || fail "$helper '$args' made: $(made)"
  done
done
echo "ok: console_demo and pty_capture in $build/tests/bin refuse options and make no file"

# A board on a tty or a serial server needs no broker library: the editor and the command
# tool load libmosquitto (with libssl and libcrypto) only at a broker port, and say so when
# it cannot be loaded; the board agent links it.
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
for p in boardcmd rateedit1 rateedit2 rateedit3 rateedit4; do
  if needed "$build/bin/$p" | grep -E '^lib(mosquitto|ssl|crypto)\.'; then
    fail "$p links the broker library: every start would map it"
  fi
done
needed "$build/bin/boardagent" | grep -q '^libmosquitto\.' || fail "boardagent does not link libmosquitto"
library=$(ldd "$build/bin/boardagent" | awk '/libmosquitto/ {print $3; exit}')
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null && [ -f "$library" ]; then
  # In a private mount namespace, an empty file in the library's place.
  : >"$RUN_DIR/empty-library"
  status=0
  unshare -m bash -c '
    mount --bind "$1" "$2" || exit 90
    "$3/bin/boardcmd" --version >/dev/null || exit 91
    "$3/bin/rateedit1" --version >/dev/null || exit 92
    RATEBOARD_COM1=mqtt://127.0.0.1:1/office timeout 30 "$3/bin/boardcmd" 0 1 1.23 4.56
  ' _ "$RUN_DIR/empty-library" "$library" "$build" </dev/null >out 2>err || status=$?
  rm -f "$RUN_DIR/empty-library"
  case $status in
    90) fail "cannot put a file over $library in a private mount namespace" ;;
    91 | 92) fail "a program does not start without the broker library: $(cat err)" ;;
    0) fail "boardcmd on a broker port without the broker library succeeded" ;;
  esac
  grep -q "cannot load the broker library libmosquitto.so.1 (package libmosquitto1)" err ||
    fail "boardcmd without the broker library: $(cat err)"
  # A file that is no library stands in its place: ENOEXEC is the runtime error.
  [ "$status" = 8 ] || fail "boardcmd without the broker library: status $status, not 8 (ENOEXEC)"
  rm -f out err
  # The editor says so on line 1, in the clerk's words (not as a fault of mqtt.conf), and
  # names the library on standard error when it ends with the rows unsent. Its tmux server
  # is started in the namespace, so the file stays in the library's place for it.
  office=$RUN_DIR/office
  mkdir "$office"
  printf 'USD\r\nEUR\r\n' >"$office/kursy.txt"
  for ((r = 1; r <= 24; r++)); do printf '\007  3.85 \007  3.95 '; done >"$office/kursy.dat"
  : >"$RUN_DIR/empty-library"
  unshare -m bash -c '
    mount --bind "$1" "$2" || exit 90
    cd "$4" && tmux -S "$5" -f /dev/null new-session -d -s nolib -x 80 -y 25 \
      "RATEBOARD_COM1=mqtt://127.0.0.1:1/office $3/bin/rateedit1 2>editor.err; echo \$? >status; sleep 600"
  ' _ "$RUN_DIR/empty-library" "$library" "$build" "$office" "$RUN_SOCKET" </dev/null || fail "the editor's session did not start"
  export LC_ALL=C.UTF-8
  # (the error's name goes where the line would be too long)
  line1() {
    tm capture-pane -p -t nolib | sed -n 1p | sed 's/ *$//' |
      grep -qxE 'Brak [0-9]+ wierszy: COM1 \(mqtt://[^)]*\): błędna biblioteka libmosquitto( \(ENOEXEC\))?'
  }
  poll_until 15 line1 || fail "the editor without the broker library shows: $(tm capture-pane -p -t nolib | sed -n 1p)"
  tm send-keys -t nolib F10
  poll_until 10 test -s "$office/status" || fail "the editor did not end at F10"
  grep -qE "[0-9]+ rows did not reach the board: COM1 \\(mqtt://127.0.0.1:1/office\\): .*cannot load the broker library libmosquitto.so.1" \
    "$office/editor.err" || fail "the editor's last line without the broker library: $(cat "$office/editor.err")"
  tm kill-server
  rm -rf "$office" "$RUN_DIR/empty-library"
  echo "ok: without the broker library the programs start, and a broker port names it"
elif [ "${CI:-}" = true ]; then
  fail "the missing broker library is not checked (needs root and unshare)"
else
  echo "skip: the missing broker library needs root and unshare"
fi
