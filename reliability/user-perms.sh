#!/usr/bin/env bash
# The editor as an ordinary user (uid/gid 65534 through setpriv; permission bits do not
# bite for root): a read-only "kursy.dat", a read-only folder, a "kursy.dat" owned by
# someone else in a folder the user may write, a "kursy.dat" that is a folder, a "kursy.txt"
# that is a folder or unreadable, and a "kursy.dat" that is a symbolic link. Each gives a
# clear outcome, and no file is replaced that could not have been written in place.
#   reliability/user-perms.sh [BIN_DIR]     (needs root to set up the owners)
source "$(dirname "$0")/lib.sh"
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
  pane_start "$d" RATEBOARD_COM1="$WORK/no-board" -- "${AS[@]}" "$BIN/rateedit1"
  wait_drawn || true
  sleep 0.2
  for k in "$@"; do keys "$k"; sleep 0.4; done
  st=$(wait_status "$d" 10)
  [ "$st" = timeout ] && { keys F10; st=$(wait_status "$d" 10); }
  msg=$(screen | grep -a -e 'Runtime error' -e 'Brak zbioru' | head -1 | sed 's/  */ /g' || true)
  err=$(head -1 "$d/stderr.txt" 2>/dev/null | tr -d '\r' || true)
  cmp -s "$d/stty.before" "$d/stty.after" || err="$err (terminal modes not restored)"
  T kill-session -t ed 2>/dev/null || true
}
check() {  # check NAME CONDITION-TEXT WANT GOT
  local ok=ok
  [ "$3" = "$4" ] || { ok=FAULT; faults=$((faults + 1)); }
  [[ $err == *"not restored"* ]] && { ok=FAULT; faults=$((faults + 1)); }
  result "user: $1" "$ok: status $st; ${msg:-no message}; ${err:-no stderr line}; $2"
}
newdir() { local d=$WORK/$1; mkdir -p "$d"; names_unnamed "$d"; rates init "$d/kursy.dat"; chown -R $U:$U "$d"; echo "$d"; }

# Read-only file in the user's folder: start-up takes defaults, the first save stops (13).
d=$(newdir ro-file); chmod 444 "$d/kursy.dat"; before=$(fingerprint "$d/kursy.dat")
run_case ro-file "$d" Space F10
check "read-only kursy.dat" "file unchanged" "13 $before" "$st $(fingerprint "$d/kursy.dat")"

# A file owned by another user (0644) in a folder the user may write: rename could replace
# it, a write in place could not, so it must not be replaced.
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

# kursy.dat is a folder: defaults at start, the save stops (21) and the folder stays.
d=$(newdir dat-dir); rm -f "$d/kursy.dat"; mkdir "$d/kursy.dat"; touch "$d/kursy.dat/keep"; chown -R $U:$U "$d"; before=$(fingerprint "$d/kursy.dat")
run_case dat-dir "$d" Space F10
check "kursy.dat is a folder" "folder unchanged" "21 $before" "$st $(fingerprint "$d/kursy.dat")"

# kursy.txt is a folder: a clear stop before the screen (the names message, or a runtime
# error for the read), nothing written.
d=$(newdir txt-dir); rm -f "$d/kursy.txt"; mkdir "$d/kursy.txt"; chown $U:$U "$d/kursy.txt"; before=$(fingerprint "$d/kursy.dat")
run_case txt-dir "$d" Enter
got=$st; [ "$st" = 1 ] || [ "$st" = 21 ] && got=clear
check "kursy.txt is a folder" "kursy.dat unchanged" "clear $before" "$got $(fingerprint "$d/kursy.dat")"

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
