#!/usr/bin/env bash
# CI: every fuzz target replays its committed corpus (under AddressSanitizer and
# UndefinedBehaviorSanitizer, built with -fno-sanitize-recover=all) and then fuzzes for a
# few seconds from it.  fuzz/replay.sh [BIN_DIR]; FUZZ_SMOKE_SECONDS=5.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$root/build-fuzz/fuzz}" && pwd)
secs=${FUZZ_SMOKE_SECONDS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
status=0
for exe in "$bin"/fuzz_*; do
  [ -x "$exe" ] || continue
  t=$(basename "$exe")
  corpus=$root/fuzz/corpus/$t
  mkdir -p "$work/$t"
  n=$(find "$corpus" -type f 2>/dev/null | wc -l)
  if ! "$exe" -runs=0 "$corpus" >"$work/$t.replay" 2>&1; then
    echo "FAIL $t: the committed corpus ($n inputs) crashes it:" >&2
    tail -30 "$work/$t.replay" >&2
    status=1
    continue
  fi
  cp -r "$corpus/." "$work/$t/" 2>/dev/null || true
  if ! "$exe" -max_total_time="$secs" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$work/" "$work/$t" >"$work/$t.smoke" 2>&1; then
    echo "FAIL $t: a ${secs}s smoke found a crash:" >&2
    tail -30 "$work/$t.smoke" >&2
    status=1
    continue
  fi
  echo "ok $t: $n corpus inputs replayed, $(awk '/stat::number_of_executed_units/ {print $NF}' "$work/$t.smoke") runs in ${secs}s"
done
exit $status
