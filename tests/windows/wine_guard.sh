#!/usr/bin/env bash
# The emulator ctest runs the Windows test programs through (CMAKE_CROSSCOMPILING_EMULATOR):
# wine, but only inside the run of tests/windows/run.sh, that is in a mount namespace of
# its own in which no serial device of this machine can be opened and with the run's own
# wine prefix. Run anywhere else (ctest called by hand in build-windows) it refuses, since
# a plain wine would map /dev/ttyS* to COM ports and could reach the machine's devices.
set -euo pipefail
if [ -z "${PRIVATE_PORTS_DIR:-}" ] || [ -z "${RB_WINE_RUN:-}" ] ||
  [ "${WINEPREFIX:-}" != "$RB_WINE_RUN/wine" ] ||
  [ "$(readlink /proc/self/ns/mnt)" = "$(readlink /proc/1/ns/mnt 2>/dev/null || true)" ]; then
  echo "wine_guard: Windows tests run only under tests/windows/run.sh (make windows-test)" >&2
  exit 2
fi
# A test program that wine runs always prints something (GoogleTest's report, its test
# list): one that ends in failure having printed nothing never started, as happens now and
# then when wine itself fails on a busy machine. That one is run once more with wine's own
# errors shown, so that a program that really cannot start says why.
out=$(mktemp "$RB_WINE_RUN/tmp/guard.XXXXXX")
err=$(mktemp "$RB_WINE_RUN/tmp/guard.XXXXXX")
trap 'rm -f "$out" "$err"' EXIT
rc=0
wine "$@" >"$out" 2>"$err" || rc=$?
if [ "$rc" -ne 0 ] && [ ! -s "$out" ] && [ ! -s "$err" ]; then
  echo "wine_guard: wine ended with status $rc and printed nothing: run once more, wine's errors shown" >&2
  rc=0
  WINEDEBUG=err+all wine "$@" >"$out" 2>"$err" || rc=$?
fi
cat "$out"
cat "$err" >&2
exit "$rc"
