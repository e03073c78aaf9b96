#!/usr/bin/env bash
# The board simulator behind a network port: boardsim --listen raw and --rfc2217, reached by
# boardcmd as socket:// and rfc2217://; the frames and the line settings asked for in its log.
# One client at a time: with an idle first client, a second is turned away at once and its
# sender fails with a clear message (or, while its lock limit lasts, gets through once the
# idle client is dropped); the idle client goes after --idle-limit and the next row shows.
# Usage: boardsim_listen_e2e.sh PATH/TO/boardsim PATH/TO/boardcmd
set -euo pipefail
sim=$(readlink -f "$1")
cmd=$(readlink -f "$2")
source "$(dirname "$0")/lib.sh"
dir=$E2E_DIR
export RATEBOARD_LOCK_DIR=$dir
die() { echo "FAIL: $*" >&2; for f in "$dir"/*.log "$dir"/*.err; do echo "--- $f" >&2; cat "$f" >&2; done; exit 1; }

read -r raw_port rfc_port < <(free_ports 2)
"$sim" --listen "127.0.0.1:$raw_port" --log >"$dir/raw.log" 2>"$dir/raw.err" </dev/null &
track $!
"$sim" --listen "127.0.0.1:$rfc_port" --rfc2217 --log >"$dir/rfc.log" 2>"$dir/rfc.err" </dev/null &
track $!
poll_until 10 listening "$raw_port" || die "no board behind port $raw_port"
poll_until 10 listening "$rfc_port" || die "no board behind port $rfc_port"

printf 'A\377\377B' >"$dir/napis.txt"  # FFh bytes: doubled over RFC 2217, taken as one
for url in "socket://127.0.0.1:$raw_port" "rfc2217://127.0.0.1:$rfc_port"; do
  RATEBOARD_COM1=$url "$cmd" 0 1 4.15 4.25. </dev/null || die "$url: row"
  RATEBOARD_COM1=$url "$cmd" 0 128 "$dir/napis.txt" </dev/null || die "$url: upload"
done
for log in raw rfc; do
  poll_until 10 log_has "$dir/$log.log" 'row         addr=0   row=1  buy="  4.15" sell="  4.25." no-sale' || die "$log: row"
  poll_until 10 log_has "$dir/$log.log" 'text-end    addr=129 block=129 text of 4 bytes' || die "$log: upload"
  if grep -qE '^ *[0-9.]+ (cut|unknown|malformed) ' "$dir/$log.log"; then die "$log: bad frames"; fi
done
# One client for the row, one for the whole upload (nobody else waited for the server).
[ "$(grep -c ' line        1200 baud, 8 data bits, no parity, 1 stop bit, no flow control, DTR on, RTS off$' "$dir/rfc.log")" = 2 ] ||
  die "the settings of each RFC 2217 client"
grep -q ' line ' "$dir/raw.log" && die "a raw port has no settings to show"
# A bad command line: --rfc2217 without --listen.
status=0
"$sim" --rfc2217 --log >/dev/null 2>"$dir/bad.err" </dev/null || status=$?
[ "$status" = 2 ] && grep -qF -- '--rfc2217 goes with --listen' "$dir/bad.err" || die "--rfc2217 alone: status $status"

# An idle first client. The board holds it for 8 s: the sender's 5 s lock limit runs out.
read -r idle_port quick_port < <(free_ports 2)
"$sim" --listen "127.0.0.1:$idle_port" --idle-limit 8000 --log >"$dir/idle.log" 2>"$dir/idle.err" </dev/null &
track $!
"$sim" --listen "127.0.0.1:$quick_port" --idle-limit 1500 --log >"$dir/quick.log" 2>"$dir/quick.err" </dev/null &
track $!
poll_until 10 listening "$idle_port" && poll_until 10 listening "$quick_port" || die "no idle-limit boards"
exec 7<>"/dev/tcp/127.0.0.1/$idle_port"  # connected, and silent
status=0
start=$(date +%s%N)
RATEBOARD_COM1="socket://127.0.0.1:$idle_port" "$cmd" 0 2 1.11 2.22 </dev/null >"$dir/busy.out" 2>"$dir/busy.err" || status=$?
took=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$status" = 16 ] || die "a sender turned away: status $status"
grep -qF "COM1 (socket://127.0.0.1:$idle_port): cannot connect (the server turns the connection away: it is busy with another client)" "$dir/busy.err" ||
  die "the turned-away sender's message"
[ "$took" -ge 4500 ] && [ "$took" -lt 7000 ] || die "the turned-away sender ended after $took ms, not at its 5 s lock limit"
log_has "$dir/idle.log" "client      turned away: the board is busy with another client" || die "no line for the client turned away"
grep -q ' row ' "$dir/idle.log" && die "a row shown while the idle client held the board"
poll_until 5 log_has "$dir/idle.log" "client      dropped: silent for 8000 ms" || die "the idle client was not dropped"
start=$(date +%s%N)
RATEBOARD_COM1="socket://127.0.0.1:$idle_port" "$cmd" 0 2 1.11 2.22 </dev/null || die "the row after the idle client"
poll_until 2 log_has "$dir/idle.log" 'row=2  buy="  1.11" sell="  2.22"' || die "the row after the idle client did not show"
took=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$took" -lt 1500 ] || die "the row after the idle client took $took ms"
exec 7>&-

# Idle for 1.5 s: the turned-away sender asks again within its lock limit and gets through.
exec 8<>"/dev/tcp/127.0.0.1/$quick_port"
RATEBOARD_COM1="socket://127.0.0.1:$quick_port" "$cmd" 0 3 3.33 4.44 </dev/null || die "the sender that waits out an idle client"
log_has "$dir/quick.log" "client      turned away" || die "the quick board turned nobody away"
poll_until 2 log_has "$dir/quick.log" 'row=3  buy="  3.33" sell="  4.44"' || die "the row after the idle client"
exec 8>&-

# --idle-limit belongs to --listen, and wants a number.
status=0
"$sim" --idle-limit 100 --log >/dev/null 2>"$dir/bad.err" </dev/null || status=$?
[ "$status" = 2 ] && grep -qF -- '--idle-limit goes with --listen' "$dir/bad.err" || die "--idle-limit alone: status $status"
# A port out of range or not in digits is refused, never a port nobody named (65536 was 0).
for bad in 127.0.0.1:65536 127.0.0.1:-1 127.0.0.1:1e3 '127.0.0.1: 80'; do
  status=0
  timeout 5 "$sim" --listen "$bad" --log >/dev/null 2>"$dir/bad.err" </dev/null || status=$?
  [ "$status" = 1 ] && grep -qF -- "--listen wants HOST:PORT or [IPv6]:PORT, not $bad" "$dir/bad.err" ||
    die "--listen $bad: status $status: $(cat "$dir/bad.err")"
done
echo "PASS"
