#!/usr/bin/env bash
# The office's files end to end: the real rateedit1 in an 80x25 tmux terminal, on real
# files in temporary folders, as ordinary users (setpriv) where permissions matter. Two
# editors in one folder; a "kursy.dat" whose open fails (EIO, injected by strace), that is
# write-only (0200) or read-only (0444); a folder shared by a group; a second hard link;
# the user's own files beside the temporary ones; 200 keys pasted at once; names with LF
# line ends; Alt+a inside a field; a value the board cannot show as typed.
# Usage: files_e2e.sh PATH/TO/rateedit1 PATH/TO/pty_capture   (as root; else it skips)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
editor=$(readlink -f "$1")
capture=$(readlink -f "$2")
# Under CI=true every check must run: a skip for want of root or setpriv fails it.
skip() { [ "${CI:-}" = true ] && harness_fail "$1 (CI=true: this check must run)"; echo "skipped: $1"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root to act as the clerks (setpriv)"
command -v setpriv >/dev/null || skip "needs setpriv"
command -v strace >/dev/null || { echo "skipped: no strace"; exit 77; }
chmod 755 "$E2E_DIR"

# Clerks with no account of their own: uid/gid 64001 and 64002, both in the group 64010
# (the office's "kasa"); 65534 is a user in no group of the files.
KASA=64010
clerk1=(setpriv --reuid=64001 --regid=64001 --groups=$KASA)
clerk2=(setpriv --reuid=64002 --regid=64002 --groups=$KASA)
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)

start_capture 1
slave=$(cat "$E2E_DIR/pty.1")
chmod 666 "$slave"  # the clerks send on it too
line_bytes() { line_size 1; }
wait_line() { wait_line_bytes 1 "$2" 60 "$1"; }  # wait_line SESSION N: until N bytes came
hex() { od -An -v -tx1 "$1" | tr -d ' \n'; }

# A folder with three names (CR LF; rows 4..24 have empty names, so the start-up sends
# three rows) and every rate "  3.85 " / "  3.95." (sell marked).
folder() {
  local d="$E2E_DIR/$1"
  mkdir -p "$d"
  { printf 'USD\r\nEUR\r\nGBP\r\n'; for ((r = 4; r <= 24; r++)); do printf '\r\n'; done; } >"$d/kursy.txt"
  for ((r = 1; r <= 24; r++)); do printf '\007  3.85 \007  3.95.'; done >"$d/kursy.dat"
  echo "$d"
}
# run SESSION DIR [PREFIX...]: the editor in DIR on the capture's line, as PREFIX says;
# line_at_start is the line's byte count just before it started.
run() {
  local s=$1 d=$2
  shift 2
  line_at_start=$(line_bytes)  # before the editor can send its first byte
  start "$s" 80 25 env -C "$d" LANG=C LC_ALL=C RATEBOARD_COM1="$slave" "$@" "$editor"
}
line1() { screen "$1" | head -1 | sed 's/ *$//'; }
# The screen is drawn and the start-up's rows (3, or ROWS) have gone out.
started() {  # started SESSION BYTES_BEFORE [ROWS]
  wait_for "$1" "TABLICA KURSÓW WALUT"
  wait_line "$1" $(($2 + 11 * ${3:-3}))
  # The grid shows first and the start-up refresh follows; line 1 gives up its progress
  # after the last row's pause.
  wait_until 15 "line 1 still shows the start-up refresh" -s "$1" -- refreshed "$1"
}
refreshed() { case "$(line1 "$1")" in Wysyłanie*) return 1 ;; *) return 0 ;; esac; }

# --- Two editors, one folder: the second does not start, touches neither files nor line.
d=$(folder two)
run a "$d"
n0=$line_at_start
started a "$n0"
pid_a=$(pgrep -P "$(t display -p -t a '#{pane_pid}')" -x rateedit1)
before=$(hex "$d/kursy.dat")
n1=$(line_bytes)
run b "$d"
wait_for b "Nacisnij dowolny klawisz"
screen b | grep -qF "Zbiór kursy.dat jest już otwarty w innym programie: rateedit1 (PID $pid_a, root)" ||
  fail b "no message naming kursy.dat and the holder $pid_a"
t send-keys -t b x
[ "$(finished b)" = 1 ] || fail b "second editor: status $(cat "$E2E_DIR/b.status")"
modes_kept b
[ "$(line_bytes)" = "$n1" ] || fail b "the second editor sent on the line"
[ "$(hex "$d/kursy.dat")" = "$before" ] || fail b "the second editor changed kursy.dat"
# The first goes on and saves; once it has ended, an editor starts there again.
t send-keys -t a Space
wait_line a $((n1 + 11))
t send-keys -t a F10
[ "$(finished a)" = 0 ] || fail a "first editor: status $(cat "$E2E_DIR/a.status")"
run c "$d"
started c "$line_at_start"
t send-keys -t c F10
[ "$(finished c)" = 0 ] || fail c "after the first ended: status $(cat "$E2E_DIR/c.status")"

# --- The start-up open of kursy.dat fails with EIO: a runtime stop, nothing sent or saved.
d=$(folder eio)
before=$(hex "$d/kursy.dat")
n0=$(line_bytes)
# (LeakSanitizer cannot work under ptrace: a sanitizer build leaves it out here.)
run eio "$d" ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o "$E2E_DIR/eio.trace" -e trace=openat -e inject=openat:error=EIO:when=1 -P kursy.dat
[ "$(finished eio)" = 5 ] || fail eio "status $(cat "$E2E_DIR/eio.status")"
screen eio | grep -qF "Runtime error 005" || fail eio "no runtime error 005"
grep -q 'kursy.dat.*EIO (Input/output error) (INJECTED)' "$E2E_DIR/eio.trace" || fail eio "the injection missed"
screen eio | grep -qF "TABLICA" && fail eio "the screen was drawn"
[ "$(line_bytes)" = "$n0" ] || fail eio "rows were sent"
[ "$(hex "$d/kursy.dat")" = "$before" ] || fail eio "kursy.dat changed"
modes_kept eio

# --- Write-only kursy.dat (0200, the clerk's): a runtime stop 13 at start-up.
d=$(folder wonly)
chown -R 65534:65534 "$d"
chmod 200 "$d/kursy.dat"
before=$(hex "$d/kursy.dat")
n0=$(line_bytes)
run wonly "$d" "${nobody[@]}"
[ "$(finished wonly)" = 13 ] || fail wonly "status $(cat "$E2E_DIR/wonly.status")"
screen wonly | grep -qF "Runtime error 013" || fail wonly "no runtime error 013"
[ "$(line_bytes)" = "$n0" ] || fail wonly "rows were sent"
[ "$(hex "$d/kursy.dat")" = "$before" ] || fail wonly "kursy.dat changed"

# --- Read-only kursy.dat (0444, the clerk's): rates shown and sent, the notice, and the
# first change sends its row with the real other rate before the stop (13).
d=$(folder ronly)
chown -R 65534:65534 "$d"
chmod 444 "$d/kursy.dat"
before=$(hex "$d/kursy.dat")
n0=$(line_bytes)
run ronly "$d" "${nobody[@]}"
started ronly "$n0"
[ "$(line1 ronly)" = "kursy.dat tylko do odczytu: zmian nie można zapisać" ] ||
  fail ronly "line 1: $(line1 ronly)"
screen ronly | grep -F "USD" | grep -qE '3\.85   3\.95 \*' || fail ronly "the rates are not shown"
first=$((n0 / 11 + 1))
[ "$(frame 1 $first)" = "0 15 15 19 8 5 15 15 19 9 21" ] || fail ronly "start-up frame: $(frame 1 $first)"
t send-keys -t ronly Space
[ "$(finished ronly)" = 13 ] || fail ronly "status $(cat "$E2E_DIR/ronly.status")"
[ "$(line_bytes)" = $((n0 + 44)) ] || fail ronly "the change's row was not sent"
[ "$(frame 1 $((first + 3)))" = "0 15 15 19 8 21 15 15 19 9 21" ] ||
  fail ronly "change frame (the sell rate must be the real one): $(frame 1 $((first + 3)))"
[ "$(hex "$d/kursy.dat")" = "$before" ] || fail ronly "kursy.dat changed"
[ "$(stat -c '%a %u' "$d/kursy.dat")" = "444 65534" ] || fail ronly "mode or owner changed"

# --- A folder shared by the group kasa (775, file 664 root:kasa): each clerk's save keeps
# the file's owner, group and mode, so the other clerk can still save.
d=$(folder shared)
chown root:$KASA "$d" "$d/kursy.dat" "$d/kursy.txt"
chmod 775 "$d"
chmod 664 "$d/kursy.dat"
for who in 1 2; do
  s=clerk$who
  if [ $who = 1 ]; then run $s "$d" "${clerk1[@]}"; else run $s "$d" "${clerk2[@]}"; fi
  started $s "$line_at_start"
  n=$(line_bytes)
  t send-keys -t $s Space
  wait_line $s $((n + 11))
  t send-keys -t $s F10
  [ "$(finished $s)" = 0 ] || fail $s "status $(cat "$E2E_DIR/$s.status")"
  [ "$(stat -c '%U:%g %a %s' "$d/kursy.dat")" = "root:$KASA 664 384" ] ||
    fail $s "after the save: $(stat -c '%U:%g %a %s' "$d/kursy.dat")"
done
# Both switched row 1's buy mark: it is back to clear.
[ "$(od -An -tx1 -j 7 -N 1 "$d/kursy.dat" | tr -d ' ')" = 20 ] || fail clerk2 "row 1 after two switches"
# The clerk's own file in the group's folder: replaced, and still in the group kasa.
d=$(folder shared-own)
chown 64001:$KASA "$d/kursy.dat"
chown root:$KASA "$d"
chmod 775 "$d"
chmod 664 "$d/kursy.dat"
ino=$(stat -c %i "$d/kursy.dat")
run own "$d" "${clerk1[@]}"
started own "$line_at_start"
t send-keys -t own Space
byte_is() { [ "$(od -An -tx1 -j "$2" -N 1 "$1" | tr -d ' ')" = "$3" ]; }
wait_until 10 "the change was not saved" -s own -- byte_is "$d/kursy.dat" 7 2e
t send-keys -t own F10
[ "$(finished own)" = 0 ] || fail own "status $(cat "$E2E_DIR/own.status")"
[ "$(stat -c '%u:%g %a' "$d/kursy.dat")" = "64001:$KASA 664" ] ||
  fail own "after the save: $(stat -c '%u:%g %a' "$d/kursy.dat")"
[ "$(od -An -tx1 -j 7 -N 1 "$d/kursy.dat" | tr -d ' ')" = 2e ] || fail own "the change was not saved"

# --- A second hard link sees the new table; the user's look-alike files survive saves, the
# editor's own abandoned temporary file does not.
d=$(folder links)
ln "$d/kursy.dat" "$d/kopia.dat"
for f in .kursy.dat.241222 .kursy.dat.backup .kursy.dat.rateedit-Ab3xY9; do echo mine >"$d/$f"; done
touch -d '-1 minute' "$d"/.kursy.dat.*
run links "$d"
started links "$line_at_start"
n=$(line_bytes)
t send-keys -t links Space Right Space
wait_line links $((n + 22))
t send-keys -t links F10
[ "$(finished links)" = 0 ] || fail links "status $(cat "$E2E_DIR/links.status")"
cmp -s "$d/kursy.dat" "$d/kopia.dat" || fail links "the second link keeps the old table"
[ "$(od -An -tx1 -j 7 -N 1 "$d/kopia.dat" | tr -d ' ')" = 2e ] || fail links "the link does not hold the change"
for f in .kursy.dat.241222 .kursy.dat.backup; do
  [ "$(cat "$d/$f" 2>/dev/null)" = mine ] || fail links "the user's $f was removed"
done
[ -e "$d/.kursy.dat.rateedit-Ab3xY9" ] && fail links "the abandoned temporary file is still there"

# --- 200 keys pasted at once, while the first change's row goes out: every one acted on.
d=$(folder paste)
printf 'N%02d\r\n' $(seq 24) >"$d/kursy.txt"  # every row named: each change goes out
run paste "$d"
n0=$line_at_start
started paste "$n0" 24
keys=()
values=()
for ((i = 0; i < 28; i++)); do
  v="$((i / 10)).$((i % 10))$((i % 7))"
  values+=("$v")
  keys+=(Enter "${v:0:1}" "${v:1:1}" "${v:2:1}" "${v:3:1}" Enter Down)
  if ((i == 11 || i == 23)); then keys+=(Right); fi
done
keys+=(Up Down)
[ "${#keys[@]}" = 200 ] || fail paste "the test types ${#keys[@]} keys"
t send-keys -t paste "${keys[@]}"
n1=$((n0 + 264))
# F10 after the keys: the rows still owed go out first, then the editor ends.
t send-keys -t paste F10
[ "$(finished paste)" = 0 ] || fail paste "status $(cat "$E2E_DIR/paste.status")"
# Cell i: grid column 1 + i/12, screen row 1 + i%12; in the file: row, buy or sell.
for ((i = 0; i < 28; i++)); do
  col=$((1 + i / 12)) r=$((1 + i % 12))
  row=$(( r + 12 * ((col - 1) / 2) ))
  off=$(( 16 * (row - 1) + ((col - 1) % 2) * 8 + 1 ))
  got=$(dd if="$d/kursy.dat" bs=1 skip=$off count=6 2>/dev/null)
  [ "$got" = "  ${values[$i]}" ] || fail paste "edit $((i + 1)) of 28 (column $col, row $r): \"$got\", typed ${values[$i]}"
done
# 28 changes of 16 rows (the buy and the sell of rows 1..12 each): a row changed again before
# its frame left goes out once, with its latest values; each of the 16 rows goes out.
changes=$(( $(line_bytes) - n1 ))
(( changes % 11 == 0 && changes / 11 >= 16 && changes / 11 <= 28 )) ||
  fail paste "$((changes / 11)) change frames ($changes bytes) for 28 changes of 16 rows"
python3 - "$E2E_DIR/line.1" "$n1" <<'EOF' || fail paste "the change frames are not those of rows 1..16"
import sys
line = open(sys.argv[1], "rb").read()[int(sys.argv[2]):]
rows = {line[i] for i in range(0, len(line), 11)}
sys.exit(0 if rows == set(range(16)) else 1)
EOF

# --- Names with LF line ends (a Linux text editor's file); a folder named kursy.txt.
d=$(folder lf)
printf 'USD\nEUR\nGBP\n' >"$d/kursy.txt"
run lf "$d"
started lf "$line_at_start" 20  # rows past the file's last name go out blank up to row 20
for n in USD EUR GBP; do
  [ "$(screen lf | grep -cE "USD|EUR|GBP" )" = 3 ] && [ "$(screen lf | grep -c "$n")" = 1 ] ||
    fail lf "$n not on a row of its own"
done
t send-keys -t lf F10
[ "$(finished lf)" = 0 ] || fail lf "status $(cat "$E2E_DIR/lf.status")"
d=$(folder txtdir)
rm "$d/kursy.txt"
mkdir "$d/kursy.txt"
n0=$(line_bytes)
run txtdir "$d"
wait_for txtdir "Nacisnij dowolny klawisz"
screen txtdir | grep -qF "Brak zbioru nazw walut" || fail txtdir "no missing-names message"
t send-keys -t txtdir x
[ "$(finished txtdir)" = 1 ] || fail txtdir "status $(cat "$E2E_DIR/txtdir.status")"
[ "$(line_bytes)" = "$n0" ] || fail txtdir "rows were sent"

# --- Alt+a inside a field (and in the grid) is ignored, never an Esc; Esc alone cancels.
d=$(folder alt)
run alt "$d"
started alt "$line_at_start"
t send-keys -t alt M-a Enter
t send-keys -t alt -l "4.1"
t send-keys -t alt M-a
t send-keys -t alt -l "5"
t send-keys -t alt Enter
buy1() { dd if="$d/kursy.dat" bs=1 skip=1 count=6 2>/dev/null; }
buy1_is() { [ "$(buy1)" = "$1" ]; }
poll_until 10 buy1_is "  4.15" || fail alt "row 1 buy: \"$(buy1)\""
# usd_shows PATTERN: row USD on the screen matches PATTERN.
usd_shows() { screen alt | grep -F USD | grep -qE -- "$1"; }
t send-keys -t alt Enter
t send-keys -t alt -l "9"
wait_until 15 "the field does not hold the 9" -s alt -- usd_shows 'USD +9 '
t send-keys -t alt Escape
wait_until 15 "Esc did not close the field with 4.15 in it" -s alt -- usd_shows '4\.15'
[ "$(buy1)" = "  4.15" ] || fail alt "Esc did not cancel"

# --- A value the board cannot show as typed: line 1 tells what it shows, until the next change.
t send-keys -t alt Enter
t send-keys -t alt -l "123456"
t send-keys -t alt Enter
wait_for alt 'Wiersz 1: tablica pokaże "13456" zamiast "123456"'
t send-keys -t alt Right Space
poll_until 10 line_is alt 1 "" || fail alt "line 1 after the next change: $(line1 alt)"
t send-keys -t alt F10
[ "$(finished alt)" = 0 ] || fail alt "status $(cat "$E2E_DIR/alt.status")"
modes_kept alt
echo "office files end to end: ok"
