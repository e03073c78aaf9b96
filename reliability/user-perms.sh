#!/usr/bin/env bash
# The editor as an ordinary user (uid/gid 65534 through setpriv; permission bits do not
# bite for root): a read-only "kursy.dat", a write-only one, a read-only folder, a
# "kursy.dat" owned by someone else in a folder the user may write, a folder shared by a
# group, a "kursy.dat" that is a folder, a "kursy.txt" that is a folder or unreadable, and
# a "kursy.dat" that is a symbolic link. Each gives a clear outcome, no file is replaced that
# could not have been written in place, and a replaced file keeps its owner and group.
#   reliability/user-perms.sh [BIN_DIR]     (needs root to set up the owners)
source "$(dirname "$0")/lib.sh"
# Acting as other users needs root and setpriv: without them the campaign is skipped, and
# under CI=true, where it must run, that fails it.
if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null; then
  [ "${CI:-}" = true ] && { echo "FAULT user-perms: needs root and setpriv (CI=true)"; exit 1; }
  echo "user-perms: skipped (needs root and setpriv)"
  exit 0
fi
U=65534
AS=(setpriv --reuid=$U --regid=$U --clear-groups)
faults=0

fingerprint() {  # what must not change: type, mode, owner, bytes
  local p=$1
  if [ -d "$p" ]; then stat -c 'dir %a %u' "$p"; ls -A "$p" | md5sum | cut -c1-8
  elif [ -e "$p" ]; then stat -c 'file %a %u %s' "$p"; md5sum < "$p" | cut -c1-8
  else echo missing; fi
}
run_case() {  # run_case NAME DIR KEYS... ; the editor as the user, Space, then F10
  local name=$1 d=$2; shift 2
  pane_start "$d" RATEBOARD_COM1="$WORK/no-board" -- ${AS[@]+"${AS[@]}"} "$BIN/rateedit1"
  wait_ready "$d"
  # One key at a time, each once the one before is acted on: a save went through, or the
  # editor ended (a stop, or the key that ends it).
  local k sum file=$d/kursy.dat
  for k in "$@"; do
    sum=$(sum_of "$file")
    keys "$k"
    wait_saved "$file" "$sum" 10 "$d"
  done
  st=$(wait_status "$d" 10)
  [ "$st" = timeout ] && { keys F10; st=$(wait_status "$d" 10); }
  msg=$(screen | grep -a -e 'Runtime error' -e 'Brak zbioru' | head -1 | sed 's/  */ /g' || true)
  err=$(head -1 "$d/stderr.txt" 2>/dev/null | tr -d '\r' || true)
  modes_same "$d" || err="$err (terminal modes not restored)"
  T kill-session -t ed 2>/dev/null || true
}
check() {  # check NAME CONDITION-TEXT WANT GOT
  local ok=ok
  [ "$3" = "$4" ] || { ok=FAULT; faults=$((faults + 1)); }
  [[ $err == *"not restored"* ]] && { ok=FAULT; faults=$((faults + 1)); }
  result "user: $1" "$ok: status $st; ${msg:-no message}; ${err:-no stderr line}; $2"
}
newdir() { local d=$WORK/$1; mkdir -p "$d"; names_unnamed "$d"; rates init "$d/kursy.dat"; chown -R $U:$U "$d"; echo "$d"; }

# Read-only file in the user's folder: its rates are loaded and sent, the first save stops
# (13) and the file stays.
d=$(newdir ro-file); chmod 444 "$d/kursy.dat"; before=$(fingerprint "$d/kursy.dat")
run_case ro-file "$d" Space F10
check "read-only kursy.dat" "file unchanged" "13 $before" "$st $(fingerprint "$d/kursy.dat")"

# Write-only file (0200): it is there but cannot be read, so the start stops (13) before
# anything is drawn; never taken as missing (its rates would be saved over with blanks).
d=$(newdir wo-file); chmod 200 "$d/kursy.dat"; before=$(fingerprint "$d/kursy.dat")
run_case wo-file "$d" Space F10
check "write-only kursy.dat (0200)" "file unchanged" "13 $before" "$st $(fingerprint "$d/kursy.dat")"

# A folder shared by a group (775, file 664 root:group), the clerk a member of the group
# with another group of their own: the save keeps owner, group and mode (in place).
d=$(newdir shared); chown 0:64010 "$d" "$d/kursy.dat"; chmod 775 "$d"; chmod 664 "$d/kursy.dat"
cp "$d/kursy.dat" "$WORK/shared-before.dat"
AS=(setpriv --reuid=64001 --regid=64001 --groups=64010); run_case shared "$d" Space F10
AS=(setpriv --reuid=$U --regid=$U --clear-groups)
state=$(rates check "$d/kursy.dat" "$WORK/shared-before.dat" T || true)
check "group-shared folder, file root:group 664" "$state, $(stat -c '%u:%g %a' "$d/kursy.dat")" \
  "0 state 1 of 1 0:64010 664" "$st $state $(stat -c '%u:%g %a' "$d/kursy.dat")"

# The clerk's own file in the group (664 clerk:group): replaced, and still in the group.
d=$(newdir shared-own); chown 64001:64010 "$d/kursy.dat"; chown 0:64010 "$d"; chmod 775 "$d"; chmod 664 "$d/kursy.dat"
cp "$d/kursy.dat" "$WORK/shared-own-before.dat"
AS=(setpriv --reuid=64001 --regid=64001 --groups=64010); run_case shared-own "$d" Space F10
AS=(setpriv --reuid=$U --regid=$U --clear-groups)
state=$(rates check "$d/kursy.dat" "$WORK/shared-own-before.dat" T || true)
check "the clerk's own file in the group" "$state, $(stat -c '%u:%g %a' "$d/kursy.dat")" \
  "0 state 1 of 1 64001:64010 664" "$st $state $(stat -c '%u:%g %a' "$d/kursy.dat")"

# A second hard link: it sees the new table (rewritten in place).
d=$(newdir hardlink); ln "$d/kursy.dat" "$d/kopia.dat"; cp "$d/kursy.dat" "$WORK/hardlink-before.dat"
run_case hardlink "$d" Space F10
state=$(rates check "$d/kopia.dat" "$WORK/hardlink-before.dat" T || true)
check "kursy.dat with a second hard link" "the link: $state" "0 state 1 of 1" "$st $state"

# A file owned by another user (0644) in a folder the user may write: rename could replace
# it, a write in place could not, so it must not be replaced. It can be read: its rates are
# shown and sent, the first save stops (13).
d=$(newdir foreign); chown 0:0 "$d/kursy.dat"; chmod 644 "$d/kursy.dat"; chmod 777 "$d"; before=$(fingerprint "$d/kursy.dat")
run_case foreign "$d" Space F10
check "kursy.dat of another user, writable folder" "file unchanged" "13 $before" "$st $(fingerprint "$d/kursy.dat")"

# Read-only folder, writable file: no temporary file can be made, so it is rewritten in place.
d=$(newdir ro-dir); cp "$d/kursy.dat" "$WORK/ro-dir-before.dat"; chmod 555 "$d"
run_case ro-dir "$d" Space F10
state=$(rates check "$d/kursy.dat" "$WORK/ro-dir-before.dat" T || true)
check "read-only folder, writable kursy.dat" "$state, $(find "$d" -name '.kursy.dat.*' | wc -l) temporary files" "0 state 1 of 1" "$st $state"

# Read-only folder, no kursy.dat: the first save cannot create it (13).
d=$(newdir ro-dir-new); rm -f "$d/kursy.dat"; chmod 555 "$d"
run_case ro-dir-new "$d" Space F10
check "read-only folder, no kursy.dat" "$(fingerprint "$d/kursy.dat")" "13 missing" "$st $(fingerprint "$d/kursy.dat")"

# kursy.dat is a folder: the start stops (21) before anything is drawn; the folder stays.
d=$(newdir dat-dir); rm -f "$d/kursy.dat"; mkdir "$d/kursy.dat"; touch "$d/kursy.dat/keep"; chown -R $U:$U "$d"; before=$(fingerprint "$d/kursy.dat")
run_case dat-dir "$d" Space F10
check "kursy.dat is a folder" "folder unchanged" "21 $before" "$st $(fingerprint "$d/kursy.dat")"

# kursy.txt is a folder: the names message, a key, status 1; nothing written.
d=$(newdir txt-dir); rm -f "$d/kursy.txt"; mkdir "$d/kursy.txt"; chown $U:$U "$d/kursy.txt"; before=$(fingerprint "$d/kursy.dat")
run_case txt-dir "$d" Enter
check "kursy.txt is a folder" "kursy.dat unchanged" "1 $before" "$st $(fingerprint "$d/kursy.dat")"

# kursy.txt unreadable: the names message, a key, status 1.
d=$(newdir txt-unreadable); chown 0:0 "$d/kursy.txt"; chmod 600 "$d/kursy.txt"; before=$(fingerprint "$d/kursy.dat")
run_case txt-unreadable "$d" Enter
check "kursy.txt unreadable" "kursy.dat unchanged" "1 $before" "$st $(fingerprint "$d/kursy.dat")"

# kursy.dat a symbolic link to a file elsewhere: the target is replaced, the link stays.
d=$(newdir symlink); mkdir -p "$WORK/elsewhere"; mv "$d/kursy.dat" "$WORK/elsewhere/rates.dat"
chown -R $U:$U "$WORK/elsewhere"; ln -s "$WORK/elsewhere/rates.dat" "$d/kursy.dat"; chown -h $U:$U "$d/kursy.dat"
cp "$WORK/elsewhere/rates.dat" "$WORK/symlink-before.dat"; chmod 640 "$WORK/elsewhere/rates.dat"
run_case symlink "$d" Space F10
state=$(rates check "$WORK/elsewhere/rates.dat" "$WORK/symlink-before.dat" T || true)
linkok=$([ -L "$d/kursy.dat" ] && readlink "$d/kursy.dat")
check "kursy.dat a symbolic link" "link -> $linkok, target $state, mode $(stat -c %a "$WORK/elsewhere/rates.dat")" \
  "0 $WORK/elsewhere/rates.dat state 1 of 1 640" "$st $linkok $state $(stat -c %a "$WORK/elsewhere/rates.dat")"

# As root: the replaced file keeps its owner and permission bits; a new file gets
# 0666 less the umask.
d=$WORK/owner; mkdir -p "$d"; names_unnamed "$d"; rates init "$d/kursy.dat"; cp "$d/kursy.dat" "$WORK/owner-before.dat"
chown 1234:2345 "$d/kursy.dat"; chmod 604 "$d/kursy.dat"
AS=(); run_case owner "$d" Space F10
state=$(rates check "$d/kursy.dat" "$WORK/owner-before.dat" T || true)
check "root: replaced file keeps owner and mode" "$state, $(stat -c '%u:%g %a' "$d/kursy.dat")" "0 state 1 of 1 1234:2345 604" "$st $state $(stat -c '%u:%g %a' "$d/kursy.dat")"
d=$WORK/umask; mkdir -p "$d"; names_unnamed "$d"
AS=(sh -c 'umask 027; exec "$0"'); run_case umask "$d" Space F10
check "root, umask 027: a new file" "mode $(stat -c %a "$d/kursy.dat" 2>/dev/null)" "0 640" "$st $(stat -c %a "$d/kursy.dat" 2>/dev/null)"

result "user: faults" "$faults"
[ "$faults" -eq 0 ]
