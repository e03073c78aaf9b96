#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, starting from its committed corpus, then
# minimises what it found with -merge=1 and writes one table row per target: executions,
# executions per second, coverage (libFuzzer's cov:), corpus size after the merge, crashes.
#   fuzz/run.sh [BIN_DIR]          BIN_DIR defaults to build-fuzz/fuzz
#   FUZZ_SECONDS=60                time per target
#   FUZZ_TARGETS="fuzz_a fuzz_b"   a subset
#   FUZZ_UPDATE_CORPUS=1           replace fuzz/corpus/<target> with the merged corpus
# Crash inputs are kept in BIN_DIR/crashes/<target>/. Exit status 1 when any target crashed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$root/build-fuzz/fuzz}" && pwd)
secs=${FUZZ_SECONDS:-60}
report=${FUZZ_REPORT:-$bin/report.md}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

targets=${FUZZ_TARGETS:-$(cd "$bin" && ls fuzz_* | grep -v '\.' | sort)}
failed=0
{
  echo "| target | seconds | executions | exec/s | cov | features | corpus after merge | crashes |"
  echo "|---|---|---|---|---|---|---|---|"
} > "$report"
for t in $targets; do
  exe=$bin/$t
  seeds=$root/fuzz/corpus/$t
  mkdir -p "$work/$t/live" "$work/$t/merged" "$bin/crashes/$t" "$seeds"
  cp -r "$seeds/." "$work/$t/live/" 2>/dev/null || true
  log=$work/$t/log
  set +e
  "$exe" -max_total_time="$secs" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$bin/crashes/$t/" "$work/$t/live" >"$log" 2>&1
  rc=$?
  set -e
  execs=$(awk '/stat::number_of_executed_units/ {print $NF}' "$log" | tail -1)
  rate=$(awk '/stat::average_exec_per_sec/ {print $NF}' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  "$exe" -merge=1 "$work/$t/merged" "$work/$t/live" >"$work/$t/merge.log" 2>&1 || true
  size=$(find "$work/$t/merged" -type f | wc -l)
  crashes=$(find "$bin/crashes/$t" -type f | wc -l)
  if [ $rc -ne 0 ] || [ "$crashes" -ne 0 ]; then
    failed=1
    [ "$crashes" -ne 0 ] || crashes="exit $rc"
    echo "== $t failed; last lines of its log:" >&2
    tail -30 "$log" >&2
  fi
  echo "| $t | $secs | ${execs:-?} | ${rate:-?} | ${cov:-?} | ${ft:-?} | $size | $crashes |" >> "$report"
  if [ "${FUZZ_UPDATE_CORPUS:-0}" = 1 ] && [ $rc -eq 0 ]; then
    rm -f "$seeds"/*
    cp "$work/$t/merged/"* "$seeds/" 2>/dev/null || true
  fi
  echo "$t: ${execs:-?} executions, ${rate:-?}/s, cov ${cov:-?}, corpus $size, crashes $crashes"
done
echo
cat "$report"
exit $failed
