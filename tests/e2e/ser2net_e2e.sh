#!/usr/bin/env bash
# The board behind a real serial server: Debian's ser2net on 127.0.0.1 (and ::1), its
# serial side a pty that this check records. Every boardcmd command kind and an editor
# session over socket:// and over rfc2217:// carry the same bytes as over a local pty,
# with the pause after every frame kept in full (each frame's own connection adds its set-up
# time to the interval, never takes from it); RFC 2217 sets the pty to 1200 8N1
# raw; the editor and a boardcmd loop share one server port without a torn or lost frame;
# ser2net stopped and started again during an editor session; bad port names are refused
# without any connection; uploads naming one server 127.0.0.1, 127.1 and localhost at once
# never mix their blocks; a row from a second program during an upload, and during the
# editor's refresh (its rows on one kept connection), goes out within 2 s. ser2net, the
# capture and every file are removed however it ends.
# Usage: ser2net_e2e.sh boardcmd rateedit1 pty_capture
# Exit status 77 (skipped) when ser2net is not installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
SER2NET=$(command -v ser2net || echo /usr/sbin/ser2net)
[ -x "$SER2NET" ] || { echo "SKIP: ser2net is not installed (scripts/install-deps.sh)"; exit 77; }
cmd=$(readlink -f "$1")
editor=$(readlink -f "$2")
capture=$(readlink -f "$3")
source "$here/lib.sh"
dir=$E2E_DIR
export RATEBOARD_LOCK_DIR=$dir  # the server ports' lock files stay in the work folder

s2n_pid=
loop_pid=
at_exit 'stop_ser2net'
at_exit '[ -z "$loop_pid" ] || kill "$loop_pid" 2>/dev/null || true'

die() {
  echo "FAIL: $*" >&2
  [ -f "$dir/ser2net.log" ] && { echo "--- ser2net:" >&2; tail -20 "$dir/ser2net.log" >&2; }
  exit 1
}

start_capture bin "$dir/line.times"  # the line's bytes in line.bin
slave=$(cat "$dir/pty.bin")
size() { line_size bin; }
# wait_size N: until the line has carried N bytes (at most about 30 s).
wait_size() { poll_until 30 line_has bin "$1" || die "the line carried $(size) bytes, expected $1"; }
# part FROM TO: bytes FROM..TO-1 of the line, as hex.
part() { tail -c +$(($1 + 1)) "$dir/line.bin" | head -c $(($2 - $1)) | od -An -v -tx1 | tr -d ' \n'; }

# Three free loopback ports: raw, RFC 2217, raw on ::1.
read -r raw_port rfc_port raw6_port < <(free_ports 3)
ipv6=0
python3 -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2>/dev/null && ipv6=1

# ser2net 4: the raw port set to 1200 8N1 by the server; the RFC 2217 port deliberately
# starts the line at 9600 7E1, so 1200 8N1 there can only come from the client.
{
  echo "%YAML 1.1"
  echo "---"
  echo "connection: &board-raw"
  echo "  accepter: tcp,127.0.0.1,$raw_port"
  echo "  connector: serialdev,$slave,1200n81,local"
  echo "connection: &board-rfc2217"
  echo "  accepter: telnet(rfc2217),tcp,127.0.0.1,$rfc_port"
  echo "  connector: serialdev,$slave,9600e71,local"
  if [ $ipv6 = 1 ]; then
    echo "connection: &board-raw6"
    echo "  accepter: tcp,::1,$raw6_port"
    echo "  connector: serialdev,$slave,1200n81,local"
  fi
} >"$dir/ser2net.yaml"

start_ser2net() {
  "$SER2NET" -n -c "$dir/ser2net.yaml" -P "$dir/ser2net.pid" >>"$dir/ser2net.log" 2>&1 &
  s2n_pid=$!
  poll_until 15 listening "$raw_port" && poll_until 15 listening "$rfc_port" || die "ser2net did not start"
  sleep 0.2  # ser2net sets up its signals after it listens, with no sign of it outside
}
stop_ser2net() {
  [ -n "$s2n_pid" ] || return 0
  kill -TERM "$s2n_pid" 2>/dev/null || true
  poll_until 5 pid_gone "$s2n_pid" || kill -KILL "$s2n_pid" 2>/dev/null || true
  wait "$s2n_pid" 2>/dev/null || true
  s2n_pid=
  # Its UUCP lock for the pty, should it have been killed before removing it.
  rm -f "/var/lock/LCK..${slave#/dev/}" "/var/lock/LCK..${slave//\//_}" 2>/dev/null || true
}

start_ser2net
local_url=$slave
socket_url=socket://127.0.0.1:$raw_port
rfc_url=rfc2217://127.0.0.1:$rfc_port

# --- Bad port names: refused with a message and a non-zero status, no connection at all
# (not even to the live server port in the name).
bad=("rfc2217://" "socket://127.0.0.1" "socket://127.0.0.1:99999" "tcp://127.0.0.1:$raw_port"
     "telnet://127.0.0.1:$rfc_port" "socket://::1:$raw_port")
before=$(size)
for name in "${bad[@]}"; do
  status=0
  RATEBOARD_COM1=$name strace -f -qq -e trace=connect -o "$dir/strace.out" \
    "$cmd" 0 33 </dev/null >/dev/null 2>"$dir/err" || status=$?
  [ "$status" != 0 ] || die "$name: status 0"
  grep -qF "COM1 ($name): cannot use the port name: " "$dir/err" || die "$name: message: $(cat "$dir/err")"
  if grep -E 'AF_INET' "$dir/strace.out"; then die "$name: a connection was tried"; fi
done
[ "$(size)" = "$before" ] || die "a bad name sent bytes"

# --- A host that cannot be found: looked up in a network namespace of its own, so no
# query leaves the machine.
if unshare -n true 2>/dev/null; then
  status=0
  RATEBOARD_COM1=socket://rb-no-such-host.invalid:2001 unshare -n "$cmd" 0 33 </dev/null \
    >/dev/null 2>"$dir/err" || status=$?
  [ "$status" != 0 ] || die "unknown host: status 0"
  grep -qF "COM1 (socket://rb-no-such-host.invalid:2001): cannot connect (host rb-no-such-host.invalid " "$dir/err" ||
    die "unknown host: $(cat "$dir/err")"
  echo "unknown host: $(cat "$dir/err")"
fi

# --- Every boardcmd command kind, locally and over both URL forms.
printf 'Kurs dnia: dzi\230 4.1 \377\377 koniec' >"$dir/napis.txt"  # FFh in the text
commands=("1 4.15 4.25." "24 -1.5 12,3456" "32" "48 1 2" "65 12" "88 7" "91 5" "33" "34" "35"
          "36" "37" "38" "40" "90" "92" "93" "127 5 20" "127 -1 300" "128 $dir/napis.txt")
# One frame for each command but the upload; the upload one for each 8 bytes of the text and
# its end frame. boardcmd ends once its last frame has left; over a server that frame still
# crosses ser2net, and the capture writes what it reads a moment later: the run is over when
# all of them are on the line.
text_frames=$((($(stat -c %s "$dir/napis.txt") + 7) / 8 + 1))
run_frames=$((${#commands[@]} - 1 + text_frames))
declare -A run_bytes run_start run_end
for form in local socket rfc2217; do
  case $form in
    local) url=$local_url ;;
    socket) url=$socket_url ;;
    rfc2217) url=$rfc_url ;;
  esac
  run_start[$form]=$(size)
  for c in "${commands[@]}"; do
    # shellcheck disable=SC2086
    RATEBOARD_COM1=$url "$cmd" 0 $c </dev/null 2>"$dir/err" || die "$form: boardcmd 0 $c: $(cat "$dir/err")"
  done
  wait_size $((run_start[$form] + run_frames * 11))
  run_end[$form]=$(size)
  run_bytes[$form]=$(part "${run_start[$form]}" "${run_end[$form]}")
  # The clock: one frame at address 40 (its contents are the time of day).
  RATEBOARD_COM1=$url "$cmd" 0 41 </dev/null 2>"$dir/err" || die "$form: clock: $(cat "$dir/err")"
  wait_size $((run_end[$form] + 11))
  at=${run_end[$form]}
  [ "$(part "$at" $((at + 1)))" = 28 ] || die "$form: no clock frame"
  [ "$(size)" = $((at + 11)) ] || die "$form: the clock is not one frame"
done
[ -n "${run_bytes[local]}" ] || die "nothing was sent locally"
[ "${run_bytes[socket]}" = "${run_bytes[local]}" ] || die "socket:// bytes differ from the local ones"
[ "${run_bytes[rfc2217]}" = "${run_bytes[local]}" ] || die "rfc2217:// bytes differ from the local ones"
echo "boardcmd: $(((run_end[local] - run_start[local]) / 11)) frames alike locally, over socket:// and rfc2217://"
if [ $ipv6 = 1 ]; then
  at=$(size)
  RATEBOARD_COM1="socket://[::1]:$raw6_port" "$cmd" 0 33 </dev/null 2>"$dir/err" || die "[::1]: $(cat "$dir/err")"
  wait_size $((at + 11))
  [ "$(part "$at" $((at + 11)))" = 2000000000000000000000 ] || die "[::1]: frame $(part "$at" $((at + 11)))"
fi

# --- The line settings while an RFC 2217 client holds the port: an upload of 40 frames.
head -c 300 /dev/zero | tr '\0' 'x' >"$dir/long.txt"
at=$(size)
RATEBOARD_COM1=$rfc_url "$cmd" 0 128 "$dir/long.txt" </dev/null 2>"$dir/err" &
up_pid=$!
wait_size $((at + 11 * 10))
settings=" $(stty -F "$slave" -a | tr '\n;' '  ') "
wait "$up_pid" || die "rfc2217 upload: $(cat "$dir/err")"
for want in "speed 1200 baud" cs8 -parenb -cstopb -crtscts -ixon -opost -icanon -echo -isig; do
  want=" $want "
  printf '%s\n' "$settings" | grep -qF -- "$want" || die "pty settings lack \"$want\": $settings"
done
echo "rfc2217: the pty read 1200 8N1 raw during the session"

# --- An editor session, locally and over both forms: the same bytes, the same intervals.
declare -A ed_start ed_end
for form in local socket rfc2217; do
  case $form in
    local) url=$local_url ;;
    socket) url=$socket_url ;;
    rfc2217) url=$rfc_url ;;
  esac
  work="$dir/office-$form"
  office "$work"
  at=$(size)
  ed_start[$form]=$at
  start "ed-$form" 80 25 env -C "$work" LANG=C LC_ALL=C RATEBOARD_COM1="$url" "$editor"
  wait_for "ed-$form" "TABLICA KURSÓW WALUT"
  wait_size $((at + 220))
  t send-keys -t "ed-$form" Right Right Down Enter
  t send-keys -t "ed-$form" -l "4.15"
  t send-keys -t "ed-$form" Enter
  wait_size $((at + 231))
  t send-keys -t "ed-$form" Space
  wait_size $((at + 242))
  t send-keys -t "ed-$form" F10
  [ "$(finished "ed-$form")" = 0 ] || fail "ed-$form" "F10 status"
  if screen "ed-$form" | head -1 | grep -q 'COM1'; then fail "ed-$form" "a notice showed"; fi
  ed_end[$form]=$(size)
  [ "${ed_end[$form]}" = $((at + 242)) ] || die "$form editor: $((ed_end[$form] - at)) bytes"
done
local_ed=$(part "${ed_start[local]}" "${ed_end[local]}")
[ "$(part "${ed_start[socket]}" "${ed_end[socket]}")" = "$local_ed" ] || die "editor over socket:// sent other bytes"
[ "$(part "${ed_start[rfc2217]}" "${ed_end[rfc2217]}")" = "$local_ed" ] || die "editor over rfc2217:// sent other bytes"
# The start-up refresh: 20 rows, 19 intervals of one frame and its 300 ms pause each.
"$here/frame_gaps.py" "$dir/line.times" "${ed_start[local]}" $((ed_start[local] + 220)) >"$dir/gaps.local"
# Over a server the editor's rows share one connection kept through the refresh; the first
# row's connect (and for rfc2217 the option and line-setting exchange) comes before its first
# byte, and a row after a let-go connects again, by a few milliseconds on an idle machine and
# by tens of them on a busy one. What must hold is the board's pause: the typical
# interval is never below the frame and its pause (83.3 + 300 ms), and the set-up adds no
# more than a connection's worth (under 150 ms; a second pause would add 300).
local_median=$(sort -n "$dir/gaps.local" | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
for form in socket rfc2217; do
  "$here/frame_gaps.py" "$dir/line.times" "${ed_start[$form]}" $((ed_start[$form] + 220)) >"$dir/gaps.$form"
  read -r median shortest longest < <(sort -n "$dir/gaps.$form" |
    awk '{a[NR] = $1} END {printf "%.1f %.1f %.1f\n", a[int((NR + 1) / 2)], a[1], a[NR]}')
  echo "editor over $form: row frames every $median ms (median; shortest $shortest, longest $longest; local median $local_median)"
  awk -v m="$median" 'BEGIN {exit !(m >= 383.3 - 3)}' ||
    die "$form: row frames every $median ms, less than a frame and its 300 ms pause"
  awk -v m="$median" -v l="$local_median" 'BEGIN {exit !(m <= l + 150)}' ||
    die "$form: row frames every $median ms against $local_median ms locally"
done

# --- Two programs on one server port: the editor switching a mark 150 times while a
# boardcmd loop sends 150 "cursor off" frames. Every frame whole, none lost; a mark switched
# again before its row's frame left goes out once, with the latest mark, so the editor sends
# at least one frame per group of keys and the last one carries the final mark.
work="$dir/office-shared"
office "$work"
at=$(size)
start shared 80 25 env -C "$work" LANG=C LC_ALL=C RATEBOARD_COM1="$socket_url" "$editor"
wait_for shared "TABLICA KURSÓW WALUT"
wait_size $((at + 220))
(
  for ((i = 0; i < 150; i++)); do
    RATEBOARD_COM1=$socket_url "$cmd" 0 90 </dev/null 2>>"$dir/loop.err" || echo "failed $i" >>"$dir/loop.err"
  done
  echo done >"$dir/loop.done"
) &
loop_pid=$!
# Keys in groups of ten, about as fast as the editor sends their rows.
for ((i = 0; i < 15; i++)); do
  for ((k = 0; k < 10; k++)); do t send-keys -t shared Space; done
  sleep 3.5
done
for ((i = 0; i < 1200; i++)); do
  [ -f "$dir/loop.done" ] && break
  sleep 0.1
done
wait "$loop_pid" || true
loop_pid=
t send-keys -t shared F10
finished shared >/dev/null
[ ! -s "$dir/loop.err" ] || die "boardcmd in the loop failed: $(head -3 "$dir/loop.err")"
python3 - "$dir/line.bin" "$at" <<'EOF' || die "the shared line carried torn or lost frames"
import sys
data = open(sys.argv[1], "rb").read()[int(sys.argv[2]):]
frames = [data[i:i + 11] for i in range(0, len(data), 11)]
unmarked = bytes([0, 15, 15, 19, 8, 5, 15, 15, 19, 9, 21])
row1 = {unmarked, bytes([0, 15, 15, 19, 8, 21, 15, 15, 19, 9, 21])}
off = bytes([89] + [0] * 10)
startup = [bytes([r, 15, 15, 19, 8, 5, 15, 15, 19, 9, 21]) for r in range(20)]
ok = len(data) % 11 == 0 and frames[:20] == startup
rest = frames[20:]
rows = [f for f in rest if f in row1]
offs = sum(f == off for f in rest)
print(f"shared line: {len(frames)} frames, {len(rows)} editor rows, {offs} boardcmd frames, "
      f"{len(rest) - len(rows) - offs} other")
# 150 switches end where they began: the last row frame shows the mark as it was.
ok = ok and 15 <= len(rows) <= 150 and rows[-1] == unmarked
sys.exit(0 if ok and offs == 150 and len(rest) == len(rows) + offs else 1)
EOF

# --- One queue per server however it is named: uploads naming it 127.0.0.1, 127.1 and (where
# it resolves to loopback only) localhost, at the same time. All succeed, and their blocks
# never mix on the line.
names=("127.0.0.1" "127.1")
if getent ahosts localhost | awk '{print $1}' | grep -qvE '^(127\.|::1$)'; then
  echo "localhost is not only loopback here: left out"
else
  names+=("localhost")
fi
at=$(size)
pids=()
letters=(A B C)
for i in "${!names[@]}"; do
  head -c 80 /dev/zero | tr '\0' "${letters[$i]}" >"$dir/up$i.txt"
  RATEBOARD_COM1="rfc2217://${names[$i]}:$rfc_port" "$cmd" 0 128 "$dir/up$i.txt" </dev/null 2>"$dir/up$i.err" &
  pids+=($!)
done
for i in "${!pids[@]}"; do wait "${pids[$i]}" || die "upload naming ${names[$i]}: $(cat "$dir/up$i.err")"; done
wait_size $((at + 11 * 11 * ${#names[@]}))
python3 - "$dir/line.bin" "$at" "${#names[@]}" <<'PY' || die "uploads naming one server differently mixed their blocks"
import sys
data = open(sys.argv[1], "rb").read()[int(sys.argv[2]):]
n = int(sys.argv[3])
frames = [data[i:i + 11] for i in range(0, len(data), 11)]
text = [f for f in frames if len(f) == 11 and f[0] >= 128 and f[1] == 130 and f[10] == 131]
ok = len(text) == 11 * n
runs = []
for k in range(n):
    run = text[11 * k:11 * k + 11]
    letters = {b for f in run[:10] for b in f[2:10]}
    ok = ok and [f[0] for f in run] == list(range(128, 139)) and len(letters) == 1
    ok = ok and run[10][2:10] == bytes(8)
    runs.append(chr(min(letters)) if letters else "?")
print(f"{n} uploads to one server under {n} names: {len(text)} text frames, runs {''.join(runs)}")
sys.exit(0 if ok and len(set(runs)) == n else 1)
PY
[ "$(find "$dir" -maxdepth 1 -name "*-$rfc_port.lock" | wc -l)" = 1 ] ||
  die "more than one line lock file for one server: $(find "$dir" -maxdepth 1 -name "*-$rfc_port.lock*")"

# --- A row from a second program during a long upload reaches the line within 2 s, between
# two blocks, as on a local line.
row_on_line() {  # the row frame of row 7 (address 6) after byte $1
  python3 - "$dir/line.bin" "$1" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()[int(sys.argv[2]):]
sys.exit(0 if any(data[i] == 6 and data[i + 1] != 130 for i in range(0, len(data) - 10, 11)) else 1)
PY
}
head -c 1016 /dev/zero | tr '\0' 'u' >"$dir/full.txt"
for url in "$socket_url" "$rfc_url"; do
  at=$(size)
  RATEBOARD_COM1=$url "$cmd" 0 128 "$dir/full.txt" </dev/null 2>"$dir/full.err" &
  up_pid=$!
  wait_size $((at + 11 * 10))
  start_ns=$(date +%s%N)
  RATEBOARD_COM1=$url "$cmd" 0 7 7.77 8.88 </dev/null 2>"$dir/row.err" &
  row_pid=$!
  took=
  for ((i = 0; i < 200; i++)); do
    if row_on_line "$at"; then
      took=$((($(date +%s%N) - start_ns) / 1000000))
      break
    fi
    sleep 0.02
  done
  wait "$row_pid" || die "$url: the row during an upload: $(cat "$dir/row.err")"
  wait "$up_pid" || die "$url: the upload with a row inside: $(cat "$dir/full.err")"
  [ -n "$took" ] && [ "$took" -le 2000 ] || die "$url: the row during an upload took ${took:-over 4000} ms"
  echo "$url: a row during an upload reached the line after $took ms"
done

# --- A boardcmd row while the editor keeps its connection (its start-up refresh, all rows on
# one connection) reaches the line within 2 s: the editor lets go at the end of its current
# pause. Row 24 (address 23), which the office's refresh does not send.
tool_row_on_line() {  # a frame at address 23 after byte $1
  python3 - "$dir/line.bin" "$1" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()[int(sys.argv[2]):]
sys.exit(0 if any(data[i] == 23 for i in range(0, len(data) - 10, 11)) else 1)
PY
}
for url in "$socket_url" "$rfc_url"; do
  form=${url%%:*}
  work="$dir/office-kept-$form"
  office "$work"
  at=$(size)
  start "kept-$form" 80 25 env -C "$work" LANG=C LC_ALL=C RATEBOARD_COM1="$url" "$editor"
  wait_size $((at + 11 * 6))
  start_ns=$(date +%s%N)
  RATEBOARD_COM1=$url "$cmd" 0 24 7.77 8.88 </dev/null 2>"$dir/row.err" &
  row_pid=$!
  took=
  for ((i = 0; i < 200; i++)); do
    if tool_row_on_line "$at"; then
      took=$((($(date +%s%N) - start_ns) / 1000000))
      break
    fi
    sleep 0.02
  done
  wait "$row_pid" || die "$url: the row beside the editor: $(cat "$dir/row.err")"
  wait_size $((at + 11 * 21))
  [ -n "$took" ] && [ "$took" -le 2000 ] || die "$url: the row during the editor's refresh took ${took:-over 4000} ms"
  # After the refresh's last pause the editor, idle, still keeps the connection (for a
  # second): it lets go at its next look for a waiter, within 0.1 s.
  sleep 0.5
  start_ns=$(date +%s%N)
  RATEBOARD_COM1=$url "$cmd" 0 24 7.77 8.88 </dev/null 2>"$dir/row.err" &
  row_pid=$!
  idle_took=4000
  for ((i = 0; i < 200; i++)); do
    if [ "$(size)" -ge $((at + 11 * 22)) ]; then
      idle_took=$((($(date +%s%N) - start_ns) / 1000000))
      break
    fi
    sleep 0.02
  done
  wait "$row_pid" || die "$url: the row beside the idle editor: $(cat "$dir/row.err")"
  t send-keys -t "kept-$form" F10
  [ "$(finished "kept-$form")" = 0 ] || fail "kept-$form" "F10 status"
  [ "$(size)" = $((at + 11 * 22)) ] || die "$url: $(($(size) - at)) bytes beside the editor, expected $((11 * 22))"
  [ "$idle_took" -le 2000 ] || die "$url: the row beside the idle editor took $idle_took ms"
  echo "$url: a boardcmd row while the editor keeps its connection reached the line after $took ms (refreshing), $idle_took ms (idle)"
done

# --- ser2net stopped during an editor session, and started again.
work="$dir/office-away"
office "$work"
at=$(size)
start away 80 25 env -C "$work" LANG=C LC_ALL=C RATEBOARD_COM1="$rfc_url" "$editor"
wait_for away "TABLICA KURSÓW WALUT"
wait_size $((at + 220))
stop_ser2net
t send-keys -t away Space
# The rows the board is missing, the port, the URL's start (its scheme and server) and its
# end (the long cause leaves no room for all of it), and the cause.
wait_for away "brak połączenia z serwerem portu"
screen away | head -1 | grep -qE "^Brak [0-9]+ wiersz(a|y): COM1 \(rfc2217://1.*:[0-9]+\): " ||
  fail away "notice: $(screen away | head -1)"
echo "server away: $(screen away | head -1)"
start_ser2net
# The changed row is owed to the board and goes once the server is back, with no key.
owed=0
for ((i = 0; i < 300; i++)); do
  if [ "$(size)" -ge $((at + 231)) ]; then owed=1; break; fi
  sleep 0.1
done
if [ $owed = 1 ]; then
  [ "$(part $((at + 220)) $((at + 231)))" = 000f0f1308150f0f130915 ] || die "owed row: $(part $((at + 220)) $((at + 231)))"
  for ((i = 0; i < 150; i++)); do screen away | head -1 | grep -q 'COM1' || break; sleep 0.1; done
  if screen away | head -1 | grep -q 'COM1'; then fail away "the notice stayed after the row went"; fi
  echo "server back: the owed row arrived without a key"
elif [ "${RB_EXPECT_OWED_RETRY:-1}" = 1 ]; then
  fail away "the owed row did not arrive after the server came back"
else
  echo "NOTE: this editor sends an owed row only at the next change"
fi
t send-keys -t away F10
finished away >/dev/null
echo "PASS"
