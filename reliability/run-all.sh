#!/usr/bin/env bash
# Every campaign once with its quick defaults; a summary line per figure at the end.
#   reliability/run-all.sh [BIN_DIR]     (make reliability)
# Full counts: COUNT=200 reliability/crash-save.sh; COUNT=500 reliability/signals.sh;
# FRAMES=10000 LOOPS=4 reliability/two-senders.sh.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/bin}
status=0
out=$(mktemp)
for c in crash-save fail-calls user-perms line-away two-senders signals hostile special-files valgrind; do
  echo "== $c"
  if ! "$here/$c.sh" "$bin" 2>&1 | tee -a "$out"; then status=1; echo "== $c: FAILED"; fi
done
echo
echo "== summary"
grep -v -e '^FAULT' -e '^  ' -e '^the calls of one save' -e '^[a-z0-9]*#[0-9]* ' -e '^[a-z0-9_]* [0-9]* [0-9]* ' "$out" || true
rm -f "$out"
exit $status
