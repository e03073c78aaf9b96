#!/usr/bin/env bash
# Nothing is sent to a device nobody named: an empty RATEBOARD_COMn and an argument the rate
# editor does not take are refused before the terminal, the files or any port is touched.
# Runs inside tests/support/private_ports.sh, so that /dev/ttyS0..3 are this run's ptys: a
# program that fell back to its default port would be caught there, never reaching the
# machine's own serial ports.
# Usage: private_ports.sh ports_e2e.sh DIR_OF_THE_PROGRAMS
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
bin=$(readlink -f "$1")
[ -n "${PRIVATE_PORTS_DIR:-}" ] || { echo "FAIL: run me through tests/support/private_ports.sh"; exit 1; }

sent() { cat "$PRIVATE_PORTS_DIR"/*.bytes 2>/dev/null | wc -c; }
d="$E2E_DIR/office"
mkdir -p "$d"
printf 'USD\r\n' >"$d/kursy.txt"
for ((r = 1; r <= 24; r++)); do printf '\007  3.85 \007  3.95.'; done >"$d/kursy.dat"
# The folder's own entry and its files; not "..", which changes as the check writes its
# output beside the folder.
listing() { (cd "$d" && stat -c '%A %U %G %Y %s' . && ls -lA --time-style=+%s . && md5sum kursy.dat kursy.txt); }
before=$(listing)

# refused LABEL STATUS WORDS -- COMMAND...: the command ends with STATUS, its standard error
# holds WORDS, and nothing reached a port or changed in the office's folder.
refused() {
  local label=$1 want=$2 words=$3
  shift 4
  local status=0
  (cd "$d" && "$@") </dev/null >"$E2E_DIR/out" 2>"$E2E_DIR/err" || status=$?
  [ "$status" = "$want" ] || harness_fail "$label: status $status, not $want ($(cat "$E2E_DIR/err"))"
  grep -qF -- "$words" "$E2E_DIR/err" || harness_fail "$label: standard error does not say \"$words\": $(cat "$E2E_DIR/err")"
  [ ! -s "$E2E_DIR/out" ] || harness_fail "$label: wrote to standard output"
  [ "$(sent)" = 0 ] || harness_fail "$label: $(sent) bytes reached a serial port"
  [ "$(listing)" = "$before" ] || harness_fail "$label: the folder changed"
}

for n in 1 2 3 4; do
  refused "rateedit$n, empty RATEBOARD_COM$n" 2 "RATEBOARD_COM$n is empty" -- \
    env "RATEBOARD_COM$n=" "$bin/rateedit$n"
done
refused "rateedit1 /dev/ttyUSB5" 2 'unknown argument "/dev/ttyUSB5"' -- "$bin/rateedit1" /dev/ttyUSB5
grep -qF "usage: rateedit1" "$E2E_DIR/err" || harness_fail "rateedit1 /dev/ttyUSB5: no usage on standard error"
refused "rateedit1 with a device and --port" 2 'unknown argument "-p"' -- "$bin/rateedit1" -p /dev/ttyUSB5
for p in 0 1 2 3; do
  refused "boardcmd $p, empty RATEBOARD_COM$((p + 1))" 2 "RATEBOARD_COM$((p + 1)) is empty" -- \
    env "RATEBOARD_COM$((p + 1))=" "$bin/boardcmd" $p 1 1.00 2.00
done

# In a terminal: the refusal leaves its modes as they were, and shows nothing on it.
start tty 80 25 env -C "$d" "$bin/rateedit1" /dev/ttyUSB5
[ "$(finished tty)" = 2 ] || harness_fail "in a terminal: status $(cat "$E2E_DIR/tty.status")"
modes_kept tty
screen tty | grep -q "TABLICA" && harness_fail "in a terminal: the screen was drawn"

# The ports are the run's own: what falls back to /dev/ttyS0 is caught there.
if [ -e "$PRIVATE_PORTS_DIR/ttyS0.pty" ]; then
  (cd "$d" && env -u RATEBOARD_COM1 "$bin/boardcmd" 0 1 1.00 2.00) </dev/null >/dev/null 2>&1 ||
    harness_fail "boardcmd on the private /dev/ttyS0 failed"
  bytes0() { [ "$(wc -c <"$PRIVATE_PORTS_DIR/ttyS0.bytes")" -ge 11 ]; }
  wait_until 10 "the row did not reach the private /dev/ttyS0" -- bytes0
fi
echo "ports nobody named: ok"
