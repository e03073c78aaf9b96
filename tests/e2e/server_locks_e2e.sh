#!/usr/bin/env bash
# A serial server's lock files belong to the machine's board users only, tried as they and
# other local users would (setpriv, ids made for the check): the lock folder is the board
# group's (setgid, 2770); a board user's frames make their lock files 0660 in that group; a
# user outside the group can neither send (a clear message naming the lock file) nor create,
# hold or replace a lock file. A link planted in a lock file's place, a folder there, a
# missing lock folder and one anyone may write each fail the frame with the lock file and the
# cause named, on boardcmd's standard error and on the editor's line 1, and nothing reaches
# the board; an upload whose message lock file cannot be had never goes on unlocked.
# The board is the simulator behind a raw TCP port.
# Usage: server_locks_e2e.sh PATH/TO/boardcmd PATH/TO/boardsim PATH/TO/rateedit1
# (as root; else it skips, which fails the run under CI=true)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cmd=$(readlink -f "$1")
sim=$(readlink -f "$2")
editor=$(readlink -f "$3")
source "$here/lib.sh"
skip() {
  echo "skipped: $1"
  [ "${CI:-}" = true ] && { echo "FAIL: under CI this check must run" >&2; exit 1; }
  exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root to act as other users (setpriv)"
command -v setpriv >/dev/null || skip "no setpriv"
dir=$E2E_DIR
chmod 755 "$dir"
die() { echo "FAIL: $*" >&2; for f in "$dir"/*.log "$dir"/*.err; do [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done; exit 1; }

# The board group (64020, as dialout would be), a board user in it and a local user outside.
BOARD=64020
board_user=(setpriv --reuid=64021 --regid=64021 --groups=$BOARD)
outsider=(setpriv --reuid=64022 --regid=64022 --clear-groups)
locks=$dir/locks
mkdir "$locks"
chgrp $BOARD "$locks"
chmod 2770 "$locks"

read -r port < <(free_ports 1)
"$sim" --listen "127.0.0.1:$port" --log >"$dir/board.log" 2>"$dir/board.err" </dev/null &
track $!
poll_until 10 listening "$port" || die "no board behind port $port"
url=socket://127.0.0.1:$port
lock=$locks/loopback-$port.lock
frames() { grep -cE '^ *[0-9.]+ (row|text-block|text-end|command) ' "$dir/board.log" || true; }

# send AS... -- ARGS: boardcmd as that user with the lock folder; status in $status, stderr in
# $dir/out.err.
send() {
  local who=()
  while [ "$1" != -- ]; do who+=("$1"); shift; done
  shift
  status=0
  env RATEBOARD_COM1="$url" RATEBOARD_LOCK_DIR="${lock_dir:-$locks}" "${who[@]}" "$cmd" 0 "$@" \
    </dev/null >"$dir/out.log" 2>"$dir/out.err" || status=$?
}

# --- A board user sends: the lock files are made 0660 in the board group, whatever the umask.
(umask 077; send "${board_user[@]}" -- 1 1.11 2.22)
send "${board_user[@]}" -- 1 1.11 2.22
[ "$status" = 0 ] || die "the board user's row: status $status: $(cat "$dir/out.err")"
printf 'x' >"$dir/one.txt"
send "${board_user[@]}" -- 128 "$dir/one.txt"
[ "$status" = 0 ] || die "the board user's upload: status $status: $(cat "$dir/out.err")"
for f in "$lock" "$lock.upload"; do
  [ "$(stat -c '%a %g' "$f")" = "660 $BOARD" ] || die "$f: $(stat -c '%a %U:%G' "$f")"
done
poll_until 5 log_has "$dir/board.log" 'text-end' || die "the board user's frames did not show"
shown=$(frames)

# --- A user outside the group: no frame, the lock file named; nothing created, held, replaced.
send "${outsider[@]}" -- 1 3.33 4.44
[ "$status" = 13 ] || die "the outsider's row: status $status: $(cat "$dir/out.err")"
grep -qF "COM1 ($url): cannot use the lock file $lock (this user may not use it" "$dir/out.err" ||
  die "the outsider's message: $(cat "$dir/out.err")"
for try in "exec 3<'$lock'" "exec 3>'$locks/planted.lock'" "ln -s /etc/passwd '$locks/x.lock'" \
           "mv '$dir/one.txt' '$lock'" "flock -n '$lock' true"; do
  if "${outsider[@]}" sh -c "$try" 2>/dev/null; then die "the outsider could: $try"; fi
done
[ ! -e "$locks/planted.lock" ] && [ ! -e "$locks/x.lock" ] && [ -f "$lock" ] && [ -f "$dir/one.txt" ] ||
  die "the outsider changed the lock folder: $(ls -l "$locks")"

# --- Planted in a lock file's place by a member of the group: a link (to a file the member
# may not write), a dangling link, a folder. The frame fails naming the file; the link's
# target is untouched, nothing is created, nothing reaches the board.
cp /etc/hostname "$dir/target" 2>/dev/null || echo host >"$dir/target"
chmod 600 "$dir/target"
before=$(sha256sum "$dir/target")
cases=("link|ln -s $dir/target $lock.upload|128 $dir/one.txt|a symbolic link is in its place|40"
       "dangling link|ln -s $dir/nothing $lock|1 5.55 6.66|a symbolic link is in its place|40"
       "folder|mkdir $lock|1 5.55 6.66|a folder is in its place|21")
for c in "${cases[@]}"; do
  IFS='|' read -r name plant args cause code <<<"$c"
  rm -f "$lock.upload.keep"
  mv "$lock" "$lock.keep"
  mv "$lock.upload" "$lock.upload.keep"
  "${board_user[@]}" sh -c "$plant" || die "$name: could not plant"
  # shellcheck disable=SC2086
  send "${board_user[@]}" -- $args
  [ "$status" = "$code" ] || die "$name: status $status: $(cat "$dir/out.err")"
  grep -qF "cannot use the lock file $lock" "$dir/out.err" && grep -qF "($cause)" "$dir/out.err" ||
    die "$name: message: $(cat "$dir/out.err")"
  rm -rf "$lock" "$lock.upload"
  mv "$lock.keep" "$lock"
  mv "$lock.upload.keep" "$lock.upload"
done
[ "$(sha256sum "$dir/target")" = "$before" ] || die "the link's target was written"
[ ! -e "$dir/nothing" ] || die "the dangling link's target was created"
sleep 0.3
[ "$(frames)" = "$shown" ] || die "a frame reached the board past a lock file that could not be used"

# --- No usable lock folder: missing, or anyone may write it (as /tmp). Nothing is sent.
mkdir "$dir/open"
chmod 1777 "$dir/open"
for c in "$dir/none|no lock folder: create /run/lock/rateboard|2" \
         "$dir/open|other users may open it, or own or write its folder|1"; do
  IFS='|' read -r lock_dir cause code <<<"$c"
  send "${board_user[@]}" -- 1 7.77 8.88
  [ "$status" = "$code" ] || die "$lock_dir: status $status: $(cat "$dir/out.err")"
  grep -qF "cannot use the lock file $lock_dir/loopback-$port.lock ($cause" "$dir/out.err" ||
    die "$lock_dir: message: $(cat "$dir/out.err")"
done
lock_dir=
[ -z "$(ls -A "$dir/open")" ] || die "a lock file was made in a folder anyone may write"
[ "$(frames)" = "$shown" ] || die "a frame reached the board without a lock folder"

# --- The editor's line 1 names the lock file and the cause.
ln -s "$dir/target" "$locks/planted"
mv "$lock" "$lock.keep"
ln -s "$dir/target" "$lock"
office "$dir/office"
chmod -R a+rwX "$dir/office"
start ed 80 25 env -C "$dir/office" LANG=C LC_ALL=C RATEBOARD_COM1="$url" RATEBOARD_LOCK_DIR="$locks" \
  "${board_user[@]}" "$editor"
wait_for ed "dowiązanie (ELOOP)"
screen ed | head -1 | grep -qE "^Brak [0-9]+ wiersz(a|y): COM1: blokada .*/loopback-$port\.lock: dowiązanie \(ELOOP\)" ||
  fail ed "line 1: $(screen ed | head -1)"
echo "editor: $(screen ed | head -1)"
t send-keys -t ed F10
finished ed >/dev/null
[ "$(sha256sum "$dir/target")" = "$before" ] || die "the editor wrote through the link"
[ "$(frames)" = "$shown" ] || die "the editor's rows reached the board past the planted link"
echo "PASS"
