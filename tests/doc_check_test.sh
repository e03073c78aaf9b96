#!/usr/bin/env bash
# The doc check fails a broken recipe, each kind on its own: a command that fails on the left
# of a pipe, and a board command that falls back to a default serial port (it reaches only
# the check's own pty or a missing file, never a port of this machine); a working recipe
# passes.
#   doc_check_test.sh BUILD_DIR
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "$1" && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
fail() { echo "FAIL: $*" >&2; sed 's/^/    /' "$out" >&2; exit 1; }

DOC_CHECK_FILES=tests/doc_check/good.md "$root/scripts/doc-check.sh" "$build" >"$out" 2>&1 ||
  fail "a working recipe failed"
grep -q '^doc-check: 1 passed, 0 failed' "$out" || fail "the working recipe did not run"

status=0
DOC_CHECK_FILES=tests/doc_check/broken.md "$root/scripts/doc-check.sh" "$build" >"$out" 2>&1 ||
  status=$?
[ "$status" != 0 ] || fail "broken recipes passed"
grep -q '^FAIL tests/doc_check/broken.md:5: ended with status' "$out" ||
  fail "a failure on the left of a pipe passed"
grep -qE '^FAIL tests/doc_check/broken.md:12: (ended with status|sent to this machine)' "$out" ||
  fail "a board command that falls back to the default port passed"
grep -q '^doc-check: 0 passed, 2 failed' "$out" || fail "not each broken recipe failed"
echo "ok: the doc check fails both broken recipes and passes the working one"
