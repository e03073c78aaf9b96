#!/usr/bin/env bash
# Runs the benchmarks of a bench build (see `make bench`) and writes the report:
#   scripts/bench.sh [BUILD_DIR] [REPORT]     defaults: build-bench docs/PERFORMANCE.md
# linebench runs the real programs against pseudo-terminals and puts each figure beside the
# serial line's limit; microbench (Google Benchmark) times the pure hot paths.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
report=${2:-docs/PERFORMANCE.md}
bin=$build/bin              # the programs measured
bench_bin=$build/bench/bin  # the benchmarks
for exe in linebench microbench; do
  [ -x "$bench_bin/$exe" ] || { echo "bench.sh: $bench_bin/$exe missing; run make bench" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date -u '+%Y-%m-%d %H:%M UTC')
echo "bench.sh: line and program figures, serial servers beside the local pty (about 6 minutes)" >&2
"$bench_bin/linebench" --bin "$bin" --row-reps 5 --refresh-reps 3 --upload-reps 3 --keys 1000 \
  >"$work/line.md"
echo "bench.sh: pure hot paths" >&2
"$bench_bin/microbench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.2 --benchmark_color=false >"$work/micro.txt" 2>"$work/micro.err"
echo "bench.sh: a chain of 200 board agents on one broker (about a minute)" >&2
python3 -W ignore bench/chain_bench.py "$bin/boardagent" --agents 200 --rounds 20 --idle 30 \
  --boardcmd "$bin/boardcmd" >"$work/chain.md"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

cpu_model=$(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
compiler_version=$("${compiler:-c++}" --version | head -1)
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
build_flags=$(sed -n "s/^CMAKE_CXX_FLAGS_$(echo "$build_type" | tr a-z A-Z):[A-Z]*=//p" "$build/CMakeCache.txt")
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD 2>/dev/null || commit="$commit (with uncommitted changes)"
mem_total=$(awk '/^MemTotal/ {printf "%.1f GB", $2 / 1048576}' /proc/meminfo)

mkdir -p "$(dirname "$report")"
{
  cat <<HEAD
# Performance

The board's serial line is the limit: 1200 baud, 8 data bits, no parity, 1 stop bit, so one
byte takes 10 bit times = 8.33 ms and an 11-byte frame 91.7 ms. On top of the line come the
pauses the board needs: 300 ms after a row frame, 30 ms after a text upload frame, and the
command tool's 200 ms after a row command. A good sender spends nothing beyond that: no CPU
while it waits, no gaps between bytes, no screen output the terminal does not need.

This file is written by \`make bench\` (\`scripts/bench.sh\`); every figure below comes from one
run, each beside its limit measured in the same run, on a shared machine that may be busy.

## The run

- Command: \`make bench\` (build \`$build\`, \`CMAKE_BUILD_TYPE=$build_type\`, \`$build_flags\`), commit $commit
- Started: $started; load average before $load_before, after $load_after
- Machine: $(nproc) CPUs, $cpu_model, $mem_total RAM
- Kernel: $(uname -srm)
- Compiler: $compiler_version

## Figures against the line's limit

Measured by \`linebench\` on the real \`boardcmd\` and \`rateedit1\`: a pseudo-terminal pair
stands in for COM1 (\`RATEBOARD_COM1\` names its slave; the harness reads the master and
stamps every byte on arrival), and the editor runs on a second pseudo-terminal of 80x25 as its
controlling terminal (\`TERM=xterm-256color\`), driven with the keys' escape sequences. Wall
times are from the monotonic clock, from just before the program is started; CPU times are
user + system from \`wait4\`, or the scheduler's run time from \`/proc/<pid>/schedstat\` where a
figure ends while the program runs; peak memory is \`ru_maxrss\`. Spreads are min / median /
max over the runs named in each row.

HEAD
  cat "$work/line.md"
  cat <<'COUNT'

How the limits are counted:

- A byte is handed to the line only when the one before has left it completely, so the
  eleven bytes of a frame are handed over within ten byte times (83.3 ms) and the last one
  leaves 8.33 ms later. The pause after a frame runs from the moment the eleventh byte is
  handed over, so it overlaps that byte's 8.33 ms on the line.
- The platform's tty link hands a frame's eleven bytes to the driver in one `write` and counts
  the eleventh as handed over ten byte times after the first; the pause runs from there, and
  before the next frame the one before must have left (the driver's queue empty, `tcdrain`,
  the transmitter-empty bit where the driver keeps it, else one byte time after the eleventh
  byte's hand-over). On a pseudo-terminal all eleven bytes arrive at once, so the pace of the
  line shows in the frame periods, first byte to the next frame's first byte: 10 × 8.33 + 300 =
  383.3 ms for rows, 10 × 8.33 + 30 = 113.3 ms for upload blocks.
- Row frame: 83.3 ms of bytes, then 300 + 200 ms of pauses, is the floor of 583.3 ms; the goal
  counts the whole 91.7 ms of the frame before the pauses, 591.7 ms, and allows 5 ms beyond.
- Start-up refresh of 24 rows: 24 × (83.3 + 300) = 9200 ms until the last pause is over and
  the screen is drawn (the "about 9.2 s" of the line); the 24th frame starts 23 × 383.3 =
  8816.7 ms after the first. Counting each frame as a full 91.7 ms with no overlap gives 9400 ms.
- Text upload of 1016 bytes: 127 frames, no end frame, 127 × (83.3 + 30) = 14393 ms (the
  "about 14.4 s"); with no overlap 15452 ms.
- The CPU goal is against a sender that polls the line status without a pause: it would burn
  the whole 9.2 s of a refresh.
- The references run in turn with the programs, so that both see the same load: the reference
  sender is `linebench --ideal row|upload|refresh`, which writes each frame once and sleeps
  once, until the frame's ten byte times and its pause are over, nothing else; the ideal echo
  (`linebench --ideal echo`) answers each key on a raw terminal at once with a 49-byte update.
  What they measure beyond the limit is the cost of starting a process, of a timer wake-up and
  of the pty on this machine.
- Keys while the line is busy: 250 cursor keys a phase, each written when the screen update
  of the one before is complete, timed to the update's first byte: during the start-up
  refresh (a frame's pause always running), while another program holds the line with
  `flock` (the editor asks again every 20 ms and gives up after 5 s), and during the catch-up
  of the owed rows once it lets go. The editor reads its keys in the same wait as the line's
  deadlines, so the figures are those of an idle line.
- Real UARTs: `make hwtest` runs the programs on the Linux kernel's own 8250 and ftdi_sio
  drivers in a QEMU virtual machine and checks the bytes, the modem lines and the failures
  there. QEMU's 16550 and its USB serial adapter do not pace bytes at the configured 1200 baud
  (a byte leaves as soon as it is written), so the line's timing is measured here, on
  pseudo-terminals, with the modelled byte time, and not in the virtual machine.
COUNT
  cat <<'CHAIN'

## A chain of offices: board agents on one broker

Measured by `bench/chain_bench.py` (docs/CHAIN.md): a Mosquitto on 127.0.0.1 started for the
run, 200 `boardagent`s each on its own pseudo-terminal, and `boardcmd 0 7 RATE 9.99` on an
mqtt:// port as head office, one run per change. The time is from starting boardcmd (its
start, connection and QoS 1 publish included) to the row frame's first byte read on each
board's pty; CPU is user + system
from `/proc/<pid>/stat` (10 ms ticks), RSS and its peak from `/proc/<pid>/status`, wake-ups
are the agents' context switches over an idle stretch with nothing published.

CHAIN
  cat "$work/chain.md"
  cat <<MICRO

## Pure hot paths (Google Benchmark)

A regression guard, not a goal: these run in nanoseconds, far below the line's milliseconds.
\`microbench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true\`:

\`\`\`
MICRO
  grep -v '^\*\*\*WARNING' "$work/micro.err" | sed '/^$/d' || true
  cat "$work/micro.txt"
  echo '```'
  if [ -f bench/findings.md ]; then
    echo
    cat bench/findings.md
  fi
} >"$report.tmp"
mv "$report.tmp" "$report"
echo "bench.sh: wrote $report" >&2
