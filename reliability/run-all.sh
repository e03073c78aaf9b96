#!/usr/bin/env bash
# Every campaign once with its quick defaults; a summary line per figure at the end.
#   reliability/run-all.sh [BIN_DIR]     (make reliability)
# Full counts: COUNT=500 (crash-save and signals), FRAMES=10000 LOOPS=8 (two-senders).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/bin}
status=0
out=$(mktemp)
run() {  # run NAME [ENV=VALUE...]
  local c=$1; shift
  echo "== $c $*"
  if ! env "$@" "$here/$c.sh" "$bin" 2>&1 | tee -a "$out"; then status=1; echo "== $c: FAILED"; fi
}
run crash-save
run crash-save INPLACE=1 COUNT="${COUNT_INPLACE:-100}"
run fail-calls
run user-perms
run line-away
run two-senders
run signals
run hostile
run special-files
run valgrind
echo
echo "== summary"
grep -v -e '^FAULT' -e '^  ' -e '^the calls of one save' -e '^[a-z0-9]*#[0-9]* ' -e '^[a-z0-9_]* [0-9]* [0-9]* ' "$out" || true
rm -f "$out"
exit $status
