#!/usr/bin/env bash
# The board simulator behind a network port: boardsim --listen raw and --rfc2217, reached by
# boardcmd as socket:// and rfc2217://; the frames and the line settings asked for in its log.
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
# One client per frame (the line is shared frame by frame): the row, the block, the end.
[ "$(grep -c ' line        1200 baud, 8 data bits, no parity, 1 stop bit, no flow control, DTR on, RTS off$' "$dir/rfc.log")" = 3 ] ||
  die "the settings of each RFC 2217 client"
grep -q ' line ' "$dir/raw.log" && die "a raw port has no settings to show"
# A bad command line: --rfc2217 without --listen.
status=0
"$sim" --rfc2217 --log >/dev/null 2>"$dir/bad.err" </dev/null || status=$?
[ "$status" = 2 ] && grep -qF -- '--rfc2217 goes with --listen' "$dir/bad.err" || die "--rfc2217 alone: status $status"
echo "PASS"
