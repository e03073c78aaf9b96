# boardcmd.exe under wine on a serial server's line (RATEBOARD_COM1=socket://… and
# rfc2217://…, Winsock): the Linux simulator behind 127.0.0.1 (boardsim --listen, raw and
# --rfc2217) shows a row and a text upload with FFh bytes whole, the RFC 2217 client's line
# settings, and no bad frame; ser2net in front of a pty puts the exact bytes of a row on the
# line over both; a server that refuses the connection, a name that is no URL and a lock
# folder that every user may write fail with their messages and a failure status, sending
# nothing. The lock files go to the prefix's %ProgramData%\rateboard\locks, made by the
# program with its own ACL. Sourced by tests/windows/run.sh after wine_begin, as:
#   server_wine_check PATH/TO/boardcmd.exe PATH/TO/boardsim [PATH/TO/rateedit1.exe]
# (with the editor: its start-up refresh and a change byte for byte over rfc2217://, F10).
# shellcheck shell=bash

server_free_ports() {
  python3 -c '
import random, socket, sys
ports = []
while len(ports) < int(sys.argv[1]):
    p = random.randrange(20000, 32000)
    if p in ports:
        continue
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p))
    except OSError:
        continue
    finally:
        s.close()
    ports.append(p)
print(*ports)' "$1"
}

server_listening() { grep -qE "$(printf ':%04X ' "$1")[0-9A-F:]+ 0A " /proc/net/tcp 2>/dev/null; }

server_wine_check() {
  local exe=$1 sim=$2 editor=${3:-} dir=$RUN_DIR/server
  mkdir -p "$dir"
  local raw_port rfc_port s2n_raw s2n_rfc closed_port
  read -r raw_port rfc_port s2n_raw s2n_rfc closed_port < <(server_free_ports 5)
  "$sim" --listen "127.0.0.1:$raw_port" --log >"$dir/raw.log" 2>"$dir/raw.err" </dev/null &
  track $!
  "$sim" --listen "127.0.0.1:$rfc_port" --rfc2217 --log >"$dir/rfc.log" 2>"$dir/rfc.err" </dev/null &
  track $!
  wait_until 10 "no simulator on port $raw_port" -- server_listening "$raw_port"
  wait_until 10 "no simulator on port $rfc_port" -- server_listening "$rfc_port"
  server_fail() {
    local f
    for f in "$dir"/*.log "$dir"/*.err; do echo "--- $f" >&2; tail -20 "$f" >&2; done
    harness_fail "$*"
  }
  bc() { env WINEDEBUG=-all RATEBOARD_COM1="$1" wine "$exe" "${@:2}" </dev/null >"$dir/out" 2>"$dir/err"; }

  printf 'A\377\377B' >"$dir/napis.txt"  # FFh bytes: doubled over RFC 2217, taken as one
  local text=Z:${dir//\//\\}\\napis.txt url log
  for url in "socket://127.0.0.1:$raw_port" "rfc2217://127.0.0.1:$rfc_port"; do
    bc "$url" 0 1 4.15 4.25. || server_fail "$url: row: $(cat "$dir/err")"
    bc "$url" 0 128 "$text" || server_fail "$url: upload: $(cat "$dir/err")"
  done
  for log in raw rfc; do
    poll_until 10 grep -qF 'row         addr=0   row=1  buy="  4.15" sell="  4.25." no-sale' "$dir/$log.log" ||
      server_fail "$log: the row"
    poll_until 10 grep -qF 'text-end    addr=129 block=129 text of 4 bytes' "$dir/$log.log" ||
      server_fail "$log: the upload"
    if grep -qE '^ *[0-9.]+ (cut|unknown|malformed) ' "$dir/$log.log"; then server_fail "$log: bad frames"; fi
  done
  [ "$(grep -c ' line        1200 baud, 8 data bits, no parity, 1 stop bit, no flow control, DTR on, RTS off$' "$dir/rfc.log")" = 2 ] ||
    server_fail "the line settings of each RFC 2217 connection"
  echo "ok   boardcmd.exe over socket:// and rfc2217:// to boardsim --listen: a row and an upload"
  local locks=$WINEPREFIX/drive_c/ProgramData/rateboard/locks
  [ -f "$locks/loopback-$raw_port.lock" ] && [ -f "$locks/loopback-$rfc_port.lock" ] ||
    server_fail "no lock files in %ProgramData%\\rateboard\\locks: $(ls -R "$WINEPREFIX/drive_c/ProgramData/rateboard" 2>&1)"
  echo "ok   lock files in %ProgramData%\\rateboard\\locks"

  # Nobody listens: the connection is refused, with the words of Linux.
  local status=0
  bc "socket://127.0.0.1:$closed_port" 0 33 || status=$?
  [ "$status" != 0 ] || server_fail "a refused connection: status 0"
  grep -qF "COM1 (socket://127.0.0.1:$closed_port): cannot connect: Connection refused" "$dir/err" ||
    server_fail "a refused connection: $(cat "$dir/err")"
  echo "ok   a refused connection: status $status, $(head -1 "$dir/err")"
  status=0
  bc "socket://127.0.0.1" 0 33 || status=$?
  [ "$status" != 0 ] && grep -qF "COM1 (socket://127.0.0.1): cannot use the port name: no port after the host" "$dir/err" ||
    server_fail "a name without its port: status $status, $(cat "$dir/err")"
  echo "ok   a name without its port: status $status"

  # A lock folder that every user may write is refused untouched: mode 0777, which wine shows
  # as an ACL that lets Everyone write (its icacls sets nothing).
  mkdir -p "$dir/open-locks"
  chmod 0777 "$dir/open-locks"
  status=0
  RATEBOARD_LOCK_DIR='Z:'"${dir//\//\\}"'\open-locks' bc "socket://127.0.0.1:$raw_port" 0 1 9.99 9.99 || status=$?
  [ "$status" != 0 ] && grep -qF "cannot use the lock file" "$dir/err" && grep -qF "other users may open it, or own or write its folder" "$dir/err" ||
    server_fail "a lock folder open to everyone: status $status, $(cat "$dir/err")"
  [ -z "$(ls "$dir/open-locks")" ] || server_fail "a lock file was made in the open folder"
  grep -qF '9.99' "$dir/raw.log" && server_fail "a frame went out with an open lock folder"
  echo "ok   a lock folder every user may write: $(head -1 "$dir/err")"

  # The exact bytes: ser2net in front of a pty, raw and RFC 2217 (its port at 9600 7E1 until
  # the client sets it).
  local s2n
  s2n=$(command -v ser2net || echo /usr/sbin/ser2net)
  if [ ! -x "$s2n" ]; then
    echo "SKIP: ser2net is not installed: the exact bytes over a serial server are not checked"
    return 0
  fi
  python3 "$here/pty_capture.py" "$dir/pty" "$dir/line.bin" &
  track $!
  wait_file "$dir/pty" 10
  local slave
  slave=$(cat "$dir/pty")
  {
    echo "%YAML 1.1"
    echo "---"
    echo "connection: &board-raw"
    echo "  accepter: tcp,127.0.0.1,$s2n_raw"
    echo "  connector: serialdev,$slave,1200n81,local"
    echo "connection: &board-rfc2217"
    echo "  accepter: telnet(rfc2217),tcp,127.0.0.1,$s2n_rfc"
    echo "  connector: serialdev,$slave,9600e71,local"
  } >"$dir/ser2net.yaml"
  # ser2net's lock files of the pty (UUCP style) go when the run ends.
  at_exit "rm -f '/var/lock/LCK..${slave#/dev/}' '/var/lock/LCK..${slave//\//_}'"
  "$s2n" -n -c "$dir/ser2net.yaml" -P "$dir/ser2net.pid" >"$dir/ser2net.log" 2>&1 &
  track $!
  wait_until 15 "ser2net did not start" -- server_listening "$s2n_raw"
  wait_until 15 "ser2net did not start" -- server_listening "$s2n_rfc"
  sleep 0.2  # ser2net sets up its signals after it listens, with no sign of it outside
  line_size() { stat -c %s "$dir/line.bin" 2>/dev/null || echo 0; }
  line_at_least() { [ "$(line_size)" -ge "$1" ]; }
  local want="0 15 15 20 1 5 15 15 20 2 5" at
  for url in "socket://127.0.0.1:$s2n_raw" "rfc2217://127.0.0.1:$s2n_rfc"; do
    at=$(line_size)
    bc "$url" 0 1 4.15 4.25 || server_fail "$url: row: $(cat "$dir/err")"
    poll_until 10 line_at_least $((at + 11)) || server_fail "$url: the line carried $(($(line_size) - at)) bytes"
    sleep 0.1
    [ "$(line_size)" = $((at + 11)) ] || server_fail "$url: $(($(line_size) - at)) bytes, not one frame"
    [ "$(od -An -v -tu1 -j "$at" -N 11 "$dir/line.bin" | xargs)" = "$want" ] ||
      server_fail "$url: the row's bytes: $(od -An -v -tu1 -j "$at" "$dir/line.bin" | xargs)"
  done
  echo "ok   boardcmd.exe's row byte for byte on a pty behind ser2net, over socket:// and rfc2217://"

  # The editor on the same server: its start-up refresh of rows 1..20 and one change, byte
  # for byte, and F10 with status 0.
  [ -n "$editor" ] && [ -e "$editor" ] || return 0
  local work=$dir/office r base
  mkdir -p "$work"
  printf 'Dolar USA\r\n' >"$work/kursy.txt"
  for ((r = 1; r <= 24; r++)); do printf '\007  3.85 \007  3.95.'; done >"$work/kursy.dat"
  base=$(line_size)
  frame() { od -An -v -tu1 -j $((base + ($1 - 1) * 11)) -N 11 "$dir/line.bin" | xargs; }
  pane_run -C "$work" eds 80 25 "$dir/eds" -- env WINEDEBUG=-all RATEBOARD_COM1="rfc2217://127.0.0.1:$s2n_rfc" wine "$editor"
  wait_text eds "TABLICA KURSÓW WALUT" 60
  wait_until 60 "the editor's start-up refresh over rfc2217://" -s eds -- line_at_least $((base + 220))
  for ((r = 1; r <= 20; r++)); do
    [ "$(frame $r)" = "$((r - 1)) 15 15 19 8 5 15 15 19 9 21" ] || server_fail "the editor's start-up frame $r: $(frame $r)"
  done
  tm send-keys -t eds Enter
  tm send-keys -t eds -l "4.15"
  tm send-keys -t eds Enter
  wait_until 30 "the editor's changed row over rfc2217://" -s eds -- line_at_least $((base + 231))
  [ "$(frame 21)" = "0 15 15 20 1 5 15 15 19 9 21" ] || server_fail "the editor's change frame: $(frame 21)"
  tm send-keys -t eds F10
  status=$(pane_status "$dir/eds" eds 30)
  [ "$status" = 0 ] || server_fail "the editor's F10 gave status $status"
  [ "$(line_size)" = $((base + 231)) ] || server_fail "the editor sent $(($(line_size) - base)) bytes, not 231"
  echo "ok   rateedit1.exe over rfc2217://: the start-up refresh and a change byte for byte, F10 with status 0"
}

# boardcmd.exe against servers that misbehave (tests/windows/hostile_server.py), names that
# are no URL, lock folders that are no folder, and an upload and a row from two programs at
# once over one server: each fails in its time with its words and the status the manual
# gives (Linux's numbers), or goes through whole.
server_wine_hostile_check() {
  local exe=$1 sim=$2 dir=$RUN_DIR/hostile mode
  mkdir -p "$dir"
  hbc() { timeout 60 env WINEDEBUG=-all RATEBOARD_COM1="$1" wine "$exe" "${@:2}" </dev/null >"$dir/out" 2>"$dir/err"; }
  hostile_fail() { harness_fail "$*: $(cat -v "$dir/err" | head -c 600)"; }
  for mode in silent garbage midframe accept-close; do
    python3 "$here/hostile_server.py" "$dir/$mode.port" "$mode" &
    track $!
    wait_file "$dir/$mode.port" 10
  done
  local url status t0 ms kind want words
  while read -r mode kind want words; do
    url="$kind://127.0.0.1:$(cat "$dir/$mode.port")"
    status=0
    t0=${EPOCHREALTIME/./}
    hbc "$url" 0 1 4.15 4.25 || status=$?
    ms=$(((${EPOCHREALTIME/./} - t0) / 1000))
    [ "$status" = "$want" ] || hostile_fail "$mode $url: status $status, not $want"
    [ "$want" = 0 ] || grep -qF "COM1 ($url): $words" "$dir/err" || hostile_fail "$mode $url: the words"
    [ "$ms" -lt 20000 ] || hostile_fail "$mode $url: $ms ms"
    if grep -q $'\e' "$dir/err"; then hostile_fail "$mode $url: a control byte"; fi
    echo "ok   a server that is $mode, $kind://: status $status in $ms ms"
  done <<'CASES'
silent socket 0 -
silent rfc2217 110 cannot set up the line (the server did not take up RFC 2217 within 2000 ms): Connection timed out
garbage socket 0 -
garbage rfc2217 110 cannot set up the line (the server did not take up RFC 2217 within 2000 ms): Connection timed out
midframe socket 16 cannot connect (the server turns the connection away: it is busy with another client)
midframe rfc2217 16 cannot connect (the server turns the connection away: it is busy with another client)
accept-close socket 16 cannot connect (the server turns the connection away: it is busy with another client)
accept-close rfc2217 16 cannot connect (the server turns the connection away: it is busy with another client)
CASES

  # Names that are no serial server's URL: refused with status 22 before any lookup, the
  # name shown with its control bytes escaped.
  local long
  long=$(printf 'a%.0s' $(seq 300))
  while IFS='|' read -r url words; do
    url=${url//<ESC>/$'\e'}
    url=${url//<LONG>/$long}
    status=0
    hbc "$url" 0 1 4.15 4.25 || status=$?
    [ "$status" = 22 ] && grep -qF "cannot use the port name: $words: Invalid argument" "$dir/err" ||
      hostile_fail "the name ${url:0:60}: status $status"
    if grep -q $'\e' "$dir/err"; then hostile_fail "the name ${url:0:60}: a control byte"; fi
  done <<'NAMES'
socket://127.0.0.1:２００１|port "２００１" is not a number 1..65535
socket://127.0.0.1:<ESC>[2J|port "\x1B[2J" is not a number 1..65535
socket://<LONG>:2001|host name longer than 253 characters
socket://user:pw@127.0.0.1:2001|only HOST:PORT may follow "socket://"
socket://[::1]:0|port 0 is out of range 1..65535
socket://[::1%1]:2001|not an IPv6 address in brackets
socket:// 127.0.0.1:2001|not a host name
socket://127.0.0.1:65536|port 65536 is out of range 1..65535
NAMES
  echo "ok   names that are no server's URL: status 22, their words, nothing looked up"

  # A lock folder that is a file, or the drive's root: refused, nothing sent.
  local raw_port
  raw_port=$(cat "$dir/silent.port")
  : >"$dir/a-file"
  local lockdir want_status want_words
  while IFS='|' read -r lockdir want_status want_words; do
    lockdir=${lockdir//<FILE>/Z:${dir//\//\\}\\a-file}
    status=0
    RATEBOARD_LOCK_DIR=$lockdir hbc "socket://127.0.0.1:$raw_port" 0 1 4.15 4.25 || status=$?
    [ "$status" = "$want_status" ] && grep -qF "$want_words" "$dir/err" ||
      hostile_fail "the lock folder $lockdir: status $status"
    echo "ok   the lock folder $lockdir: status $status"
  done <<'DIRS'
<FILE>|20|.lock (no lock folder: unset RATEBOARD_LOCK_DIR
DIRS

  # A lock folder that is a link (wine shows a symbolic link as a reparse point; it makes no
  # junctions) and a lock file every user may open (mode 0666: an ACL that lets Everyone in)
  # are refused with status 1 (EPERM), nothing sent; the same folder itself is used.
  mkdir -p "$dir/real-locks" "$dir/open-file"
  chmod 0700 "$dir/real-locks" "$dir/open-file"
  ln -s "$dir/real-locks" "$dir/link-locks"
  : >"$dir/open-file/loopback-$raw_port.lock"
  chmod 0666 "$dir/open-file/loopback-$raw_port.lock"
  local sent_before
  for lockdir in link-locks open-file real-locks; do
    status=0
    sent_before=$(wc -l <"$dir/silent.port.log")
    RATEBOARD_LOCK_DIR="Z:${dir//\//\\}\\$lockdir" hbc "socket://127.0.0.1:$raw_port" 0 1 4.15 4.25 || status=$?
    if [ "$lockdir" = real-locks ]; then
      [ "$status" = 0 ] && [ -f "$dir/real-locks/loopback-$raw_port.lock" ] || hostile_fail "the lock folder $lockdir: status $status"
    else
      [ "$status" = 1 ] && grep -qF "other users may open it, or own or write its folder" "$dir/err" ||
        hostile_fail "the lock folder $lockdir: status $status"
      sleep 0.2
      [ "$(wc -l <"$dir/silent.port.log")" = "$sent_before" ] || hostile_fail "the lock folder $lockdir: a connection was made"
      [ ! -e "$dir/real-locks/loopback-$raw_port.lock" ] || hostile_fail "a lock file was made through the link"
    fi
    echo "ok   the lock folder $lockdir: status $status"
  done

  # %ProgramData%\rateboard, the default lock folder's parent, that every user may write (made
  # so by another user before the first board program ran: Windows has no sticky bit, so
  # whoever may delete in it could rename the lock folder away under a lock's holder) is
  # refused with status 1, nothing sent.
  local parent=$WINEPREFIX/drive_c/ProgramData/rateboard parent_mode
  [ -d "$parent/locks" ] || harness_fail "no default lock folder yet"
  parent_mode=$(stat -c %a "$parent")
  chmod 0777 "$parent"
  status=0
  sent_before=$(wc -l <"$dir/silent.port.log")
  hbc "socket://127.0.0.1:$raw_port" 0 1 4.15 4.25 || status=$?
  chmod "$parent_mode" "$parent"
  [ "$status" = 1 ] && grep -qF "own or write its folder (or %ProgramData%\\rateboard, the default folder's own)" "$dir/err" ||
    hostile_fail "a lock folder's parent open to everyone: status $status"
  sleep 0.2
  [ "$(wc -l <"$dir/silent.port.log")" = "$sent_before" ] || hostile_fail "the open parent: a connection was made"
  echo "ok   %ProgramData%\\rateboard open to every user: status $status, nothing sent"

  # An upload and rows from two programs at once over one server: turns are taken, the
  # upload's blocks come whole and in order, no frame is cut or mixed.
  local sim_port
  read -r sim_port < <(server_free_ports 1)
  "$sim" --listen "127.0.0.1:$sim_port" --log >"$dir/sim.log" 2>"$dir/sim.err" </dev/null &
  track $!
  wait_until 10 "no simulator on port $sim_port" -- server_listening "$sim_port"
  python3 -c 'import sys; sys.stdout.write(("Kursy walut " * 40)[:400])' >"$dir/long.txt"
  local text=Z:${dir//\//\\}\\long.txt up=0 row=0 up_pid row_pid
  env WINEDEBUG=-all RATEBOARD_COM1="socket://127.0.0.1:$sim_port" timeout 120 wine "$exe" 0 128 "$text" \
    </dev/null >"$dir/up.out" 2>"$dir/up.err" &
  up_pid=$!
  # The rows start once the upload is under way: they go between its blocks.
  poll_until 60 grep -qF 'text-block' "$dir/sim.log" || harness_fail "the upload did not start: $(cat "$dir/up.err")"
  (for r in 1 2 3; do
    env WINEDEBUG=-all RATEBOARD_COM1="socket://127.0.0.1:$sim_port" timeout 60 wine "$exe" 0 "$r" 1.1$r 2.2$r || exit $?
  done) </dev/null >"$dir/row.out" 2>"$dir/row.err" &
  row_pid=$!
  wait "$up_pid" || up=$?
  wait "$row_pid" || row=$?
  [ "$up" = 0 ] && [ "$row" = 0 ] || harness_fail "two programs at once: upload $up ($(cat "$dir/up.err")), rows $row ($(cat "$dir/row.err"))"
  poll_until 10 grep -qF 'text of 400 bytes' "$dir/sim.log" || harness_fail "the upload did not come whole: $(tail -5 "$dir/sim.log")"
  for r in 1 2 3; do
    grep -qF "row=$r  buy=\"  1.1$r\" sell=\"  2.2$r\"" "$dir/sim.log" || harness_fail "row $r: $(grep row "$dir/sim.log")"
  done
  if grep -qE '^ *[0-9.]+ (cut|unknown|malformed) ' "$dir/sim.log"; then harness_fail "bad frames: $(grep -E 'cut|unknown|malformed' "$dir/sim.log" | head -3)"; fi
  # Turns taken: a row went between two of the upload's blocks, and the blocks kept their order.
  awk '/text-block/ { blocks++ } / row / && blocks > 0 && !done { between++ } /text-end/ { done = 1 }
       END { exit !(between > 0) }' "$dir/sim.log" ||
    harness_fail "no row went between the upload's blocks: $(grep -E ' row |text-end' "$dir/sim.log")"
  if grep -qF 'expected block' "$dir/sim.log"; then harness_fail "the upload's blocks out of order"; fi
  echo "ok   an upload and three rows from two boardcmd.exe at once over one server: whole, no bad frame"
}
