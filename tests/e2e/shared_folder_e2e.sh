#!/usr/bin/env bash
# A folder shared by an office group, tried as a hostile clerk and as a user who may only
# read it: the real rateedit1 in tmux, each user made for the test by setpriv.
#   - a link to a root-only file, a dangling link and a FIFO planted while a clerk's editor
#     runs: the next change writes nothing anywhere, and the stop names "kursy.dat";
#   - two folders sharing one "kursy.dat" (a symlinked file, a symlinked folder, a hard
#     link, a bind mount): the second editor is refused;
#   - a reader's flock, lockf and OFD locks on the folder and every file in it, under the
#     process name "rateedit1": the clerk's editor starts and saves;
#   - a "kursy.txt" behind another clerk's link: not read;
#   - an ACL entry and a user. attribute kept by a save; the lock file 0660 whatever the umask.
# Usage: shared_folder_e2e.sh PATH/TO/rateedit1 PATH/TO/pty_capture
# As root; else it skips (77), and under CI=true a skip fails the run.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
editor=$(readlink -f "$1")
capture=$(readlink -f "$2")
need() {
  if [ "${CI:-}" = true ]; then harness_fail "$1 (CI=true: this check must run)"; fi
  echo "skipped: $1"
  exit 77
}
[ "$(id -u)" = 0 ] || need "needs root to act as the clerks (setpriv)"
command -v setpriv >/dev/null || need "needs setpriv"
command -v setfacl >/dev/null && command -v setfattr >/dev/null || need "needs the acl and attr tools"
chmod 755 "$E2E_DIR"

# uid/gid 64001 and 64002 are clerks in the group 64010 ("kasa"); 64002 is the hostile one.
# 64003 may only read the office's folder.
KASA=64010
clerk=(setpriv --reuid=64001 --regid=64001 --groups=$KASA)
hostile=(setpriv --reuid=64002 --regid=64002 --groups=$KASA)
reader=(setpriv --reuid=64003 --regid=64003 --clear-groups)

start_capture 1
slave=$(cat "$E2E_DIR/pty.1")
chmod 666 "$slave"
line_bytes() { line_size 1; }
hex() { od -An -v -tx1 "$1" | tr -d ' \n'; }

# office NAME: the group's folder (root:kasa 2775, files 0664) with one named row.
office() {
  local d="$E2E_DIR/$1"
  mkdir -p "$d"
  printf 'USD\r\n' >"$d/kursy.txt"
  for ((r = 1; r <= 24; r++)); do printf '\007  3.85 \007  3.95.'; done >"$d/kursy.dat"
  chown root:$KASA "$d" "$d/kursy.txt" "$d/kursy.dat"
  chmod 2775 "$d"
  chmod 664 "$d/kursy.txt" "$d/kursy.dat"
  echo "$d"
}
run() {  # run SESSION DIR [PREFIX...]
  local s=$1 d=$2
  shift 2
  start "$s" 80 25 env -C "$d" LANG=C LC_ALL=C RATEBOARD_COM1="$slave" "$@" "$editor"
}
refreshed() { case "$(screen "$1" | head -1)" in Wysyłanie*) return 1 ;; *) return 0 ;; esac; }
started() {
  wait_for "$1" "TABLICA KURSÓW WALUT"
  wait_until 10 "line 1 still shows the start-up refresh" -s "$1" -- refreshed "$1"
}
byte_is() { [ "$(od -An -tx1 -j "$2" -N 1 "$1" | tr -d ' ')" = "$3" ]; }

# --- Planted mid-session: the change is sent, nothing is written, the stop names kursy.dat.
secret="$E2E_DIR/root-only"
printf 'root secret\n' >"$secret"
chmod 600 "$secret"
secret_before=$(hex "$secret")
# plant LABEL STATUS WORDS COMMAND: COMMAND (run as the hostile clerk in the folder) replaces
# kursy.dat while the clerk's editor runs; the clerk's next change then stops the editor.
plant() {
  local label=$1 status=$2 words=$3 cmd=$4
  local d
  d=$(office "plant-$label")
  run "$label" "$d" "${clerk[@]}"
  started "$label"
  "${hostile[@]}" sh -c "cd '$d' && $cmd" || harness_fail "$label: could not plant"
  local n
  n=$(line_bytes)
  t send-keys -t "$label" Space
  [ "$(finished "$label")" = "$status" ] || fail "$label" "status $(cat "$E2E_DIR/$label.status"), not $status"
  screen "$label" | grep -qF "$words" || fail "$label" "the stop does not say: $words"
  screen "$label" | grep -qF "Wiersz 1 wysłany na tablicę, ale nie zapisany w kursy.dat" ||
    fail "$label" "line 23 does not say that the row was sent but not saved"
  [ "$(line_bytes)" = $((n + 11)) ] || fail "$label" "the change's row was not sent"
  modes_kept "$label"
  [ "$(hex "$secret")" = "$secret_before" ] || fail "$label" "the root-only file changed"
  [ "$(stat -c '%a %u' "$secret")" = "600 0" ] || fail "$label" "the root-only file's mode or owner changed"
  ls -A "$d" | grep -q rateedit- && fail "$label" "a temporary file was left: $(ls -A "$d")"
  PLANTED=$d
}
plant link 40 "rateedit1: kursy.dat: a symbolic link put there after the start" \
  "ln -s '$secret' new && mv -T new kursy.dat"
plant dangling 40 "kursy.dat: a symbolic link put there after the start" \
  "ln -s '$E2E_DIR/nologin' new && mv -T new kursy.dat"
[ -e "$E2E_DIR/nologin" ] && fail dangling "the dangling link's target was created"
# A FIFO with a reader waiting on it: an open for writing would succeed at once.
plant fifo 6 "kursy.dat: a FIFO: No such device or address" \
  "mkfifo new && mv -T new kursy.dat && (timeout 30 cat kursy.dat >fifo.out 2>/dev/null &)"
[ -e "$PLANTED/fifo.out" ] || fail fifo "the FIFO's reader did not start"
[ -s "$PLANTED/fifo.out" ] && fail fifo "bytes were written into the FIFO"
# A folder at the name.
plant folder 21 "kursy.dat: a folder: Is a directory" "rm kursy.dat && mkdir kursy.dat"

# --- At the start, a link of another clerk (the folder is root's) is not followed at all.
d=$(office foreign)
"${hostile[@]}" sh -c "cd '$d' && rm kursy.dat && ln -s '$secret' kursy.dat"
n=$(line_bytes)
run foreign "$d" "${clerk[@]}"
[ "$(finished foreign)" = 40 ] || fail foreign "status $(cat "$E2E_DIR/foreign.status")"
screen foreign | grep -qF "kursy.dat: a symbolic link of uid 64002" || fail foreign "the stop does not name the link's owner"
[ "$(line_bytes)" = "$n" ] || fail foreign "rows were sent"
d=$(office foreign-names)
printf 'SECRET\r\n' >"$E2E_DIR/names"
"${hostile[@]}" sh -c "cd '$d' && rm kursy.txt && ln -s '$E2E_DIR/names' kursy.txt"
run fnames "$d" "${clerk[@]}"
wait_for fnames "Nacisnij dowolny klawisz"
screen fnames | grep -qF "(ELOOP)" || fail fnames "the missing-names message gives no ELOOP"
t send-keys -t fnames x
[ "$(finished fnames)" = 1 ] || fail fnames "status $(cat "$E2E_DIR/fnames.status")"

# A FIFO planted as kursy.txt would hold every clerk's start in its read, with the table's
# lock taken and no screen: refused, as for a missing file.
d=$(office fifo-names)
"${hostile[@]}" sh -c "cd '$d' && rm kursy.txt && mkfifo -m 666 kursy.txt"
run fifonames "$d" "${clerk[@]}"
wait_for fifonames "Nacisnij dowolny klawisz"
screen fifonames | grep -qF "(ENXIO)" || fail fifonames "the missing-names message gives no ENXIO"
t send-keys -t fifonames x
[ "$(finished fifonames)" = 1 ] || fail fifonames "status $(cat "$E2E_DIR/fifonames.status")"

# --- One table, one editor, however it is reached.
a=$(office shared-a)
mkdir -p "$E2E_DIR/by-file" "$E2E_DIR/by-hardlink" "$E2E_DIR/by-bind"
cp -a "$a/kursy.txt" "$E2E_DIR/by-file/"
cp -a "$a/kursy.txt" "$E2E_DIR/by-hardlink/"
ln -s "$a/kursy.dat" "$E2E_DIR/by-file/kursy.dat"
ln -s "$a" "$E2E_DIR/by-folder"
ln "$a/kursy.dat" "$E2E_DIR/by-hardlink/kursy.dat"
chown -R root:$KASA "$E2E_DIR"/by-*
chmod 2775 "$E2E_DIR/by-file" "$E2E_DIR/by-hardlink" "$E2E_DIR/by-bind"
mount --bind "$a" "$E2E_DIR/by-bind"
at_exit "umount '$E2E_DIR/by-bind'"
run first "$a" "${clerk[@]}"
started first
n=$(line_bytes)
for way in by-file by-folder by-hardlink by-bind; do
  run "$way" "$E2E_DIR/$way" "${hostile[@]}"
  wait_for "$way" "Nacisnij dowolny klawisz"
  screen "$way" | grep -qF "Zbiór kursy.dat jest już otwarty w innym programie" || fail "$way" "not refused"
  t send-keys -t "$way" x
  [ "$(finished "$way")" = 1 ] || fail "$way" "status $(cat "$E2E_DIR/$way.status")"
done
# Another folder's kursy.dat mounted over this folder's: this folder's lock file is not that
# table's, so the editor here is refused at the start.
mkdir -p "$E2E_DIR/by-filebind"
cp -a "$a/kursy.txt" "$E2E_DIR/by-filebind/"
: >"$E2E_DIR/by-filebind/kursy.dat"
chown -R root:$KASA "$E2E_DIR/by-filebind"
chmod 2775 "$E2E_DIR/by-filebind"
mount --bind "$a/kursy.dat" "$E2E_DIR/by-filebind/kursy.dat"
at_exit "umount '$E2E_DIR/by-filebind/kursy.dat'"
run by-filebind "$E2E_DIR/by-filebind" "${hostile[@]}"
[ "$(finished by-filebind)" = 16 ] || fail by-filebind "status $(cat "$E2E_DIR/by-filebind.status")"
screen by-filebind | grep -qF "kursy.dat: a file mounted over the name" || fail by-filebind "not refused by name"
[ -e "$E2E_DIR/by-hardlink/.kursy.dat.lock" ] && fail by-hardlink "the refused editor left its lock file"
[ "$(line_bytes)" = "$n" ] || fail by-bind "a refused editor sent on the line"
# The holder is named by its process and user; its program only where /proc/PID/exe can be
# read, which another clerk cannot (the e2e_files check shows it named, for one user).
pid_first=$(pgrep -P "$(t display -p -t first '#{pane_pid}')" -x rateedit1)
screen by-file | grep -qF "otwarty w innym programie: (PID $pid_first, uid 64001)" ||
  fail by-file "the holder is not named by PID and user"
t send-keys -t first Space
wait_until 10 "the first editor's change was not saved" -s first -- byte_is "$a/kursy.dat" 7 2e
t send-keys -t first F10
[ "$(finished first)" = 0 ] || fail first "status $(cat "$E2E_DIR/first.status")"
cmp -s "$a/kursy.dat" "$E2E_DIR/by-hardlink/kursy.dat" || fail first "the hard link lost the change"

# --- A reader's locks on everything it can open, named rateedit1: the clerk still works.
d=$(office reader)
cat >"$E2E_DIR/locker.py" <<'PY'
import ctypes, fcntl, os, struct, sys, time
ctypes.CDLL(None).prctl(15, b"rateedit1", 0, 0, 0)  # PR_SET_NAME
folder, ready = sys.argv[1], sys.argv[2]
taken = []
for name in [".", "kursy.dat", "kursy.txt", ".kursy.dat.lock"]:
    path = os.path.join(folder, name)
    for flags in (os.O_RDWR, os.O_RDONLY):
        try:
            fd = os.open(path, flags | (os.O_DIRECTORY if name == "." else 0))
            break
        except OSError:
            fd = -1
    if fd < 0:
        continue
    for how, call in (("flock", lambda: fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)),
                      ("lockf", lambda: fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)),
                      ("posix-read", lambda: fcntl.fcntl(fd, fcntl.F_SETLK,
                                                        struct.pack("hhqqi", fcntl.F_RDLCK, 0, 0, 0, 0))),
                      ("ofd-read", lambda: fcntl.fcntl(fd, 37,  # F_OFD_SETLK
                                                      struct.pack("hhqqi", fcntl.F_RDLCK, 0, 0, 0, 0)))):
        try:
            call()
            taken.append(name + ":" + how)
        except OSError:
            pass
with open(ready, "w") as f:
    f.write(" ".join(taken) + "\n")
time.sleep(120)
PY
: >"$E2E_DIR/reader.ready"
chmod 666 "$E2E_DIR/reader.ready"
"${reader[@]}" /usr/bin/python3 "$E2E_DIR/locker.py" "$d" "$E2E_DIR/reader.ready" &
track $!
wait_file "$E2E_DIR/reader.ready"
for lock in .:flock kursy.dat:flock kursy.dat:ofd-read kursy.txt:flock; do
  grep -qw -- "$lock" "$E2E_DIR/reader.ready" || harness_fail "the reader could not take $lock: $(cat "$E2E_DIR/reader.ready")"
done
grep -qw "kursy.dat:lockf" "$E2E_DIR/reader.ready" && harness_fail "a reader took lockf on kursy.dat"
run clerk "$d" "${clerk[@]}"
started clerk
t send-keys -t clerk Space
wait_until 10 "the clerk's change was not saved beside the reader's locks" -s clerk -- byte_is "$d/kursy.dat" 7 2e
t send-keys -t clerk F10
[ "$(finished clerk)" = 0 ] || fail clerk "status $(cat "$E2E_DIR/clerk.status")"

# --- The lock file: 0660 in the table's group whatever the umask; a reader cannot open it;
# one that others could open is refused. It goes with the editor.
d=$(office lockfile)
run umask "$d" "${clerk[@]}" sh -c 'umask 077; exec "$0"'
started umask
[ "$(stat -c '%a %g' "$d/.kursy.dat.lock")" = "660 $KASA" ] ||
  fail umask "lock file: $(stat -c '%a %g' "$d/.kursy.dat.lock")"
"${reader[@]}" sh -c "exec 3<'$d/.kursy.dat.lock'" 2>/dev/null && fail umask "the reader opened the lock file"
t send-keys -t umask F10
[ "$(finished umask)" = 0 ] || fail umask "status $(cat "$E2E_DIR/umask.status")"
[ -e "$d/.kursy.dat.lock" ] && fail umask "the lock file stayed"
"${hostile[@]}" sh -c "umask 0; : >'$d/.kursy.dat.lock'"
run open-lock "$d" "${clerk[@]}"
[ "$(finished open-lock)" = 1 ] || fail open-lock "status $(cat "$E2E_DIR/open-lock.status")"
screen open-lock | grep -qF ".kursy.dat.lock: a lock file that other users can open (mode 0666" ||
  fail open-lock "the lock file others can open was not refused by name"

rm -f "$d/.kursy.dat.lock"

# A default ACL of the folder that lets a reader read its files gives the lock file no entry:
# the reader cannot open it. A lock file with such an entry is refused by name.
d=$(office default-acl)
setfacl -d -m u:64003:r "$d"
run dacl "$d" "${clerk[@]}"
started dacl
"${reader[@]}" sh -c "exec 3<'$d/.kursy.dat.lock'" 2>/dev/null && fail dacl "the reader opened the lock file: $(getfacl -cp "$d/.kursy.dat.lock")"
t send-keys -t dacl F10
[ "$(finished dacl)" = 0 ] || fail dacl "status $(cat "$E2E_DIR/dacl.status")"
install -m 660 -g $KASA /dev/null "$d/.kursy.dat.lock"
setfacl -m u:64003:r "$d/.kursy.dat.lock"
run acl-lock "$d" "${clerk[@]}"
[ "$(finished acl-lock)" = 1 ] || fail acl-lock "status $(cat "$E2E_DIR/acl-lock.status")"
screen acl-lock | grep -qF ".kursy.dat.lock: a lock file whose ACL lets other users open it" ||
  fail acl-lock "the lock file with an ACL entry was not refused by name"

# --- The lock file removed while an editor runs (by hand, by a cleaner): a second editor
# then starts on a new one, and the first one's next save writes nothing over its work.
# The clerk's own file, replaced at each save (a file of root's is also write-locked itself).
d=$(office lock-removed)
chown 64001 "$d/kursy.dat"
run holder "$d" "${clerk[@]}"
started holder
"${hostile[@]}" rm "$d/.kursy.dat.lock"
run second "$d" "${hostile[@]}"
started second
before=$(hex "$d/kursy.dat")
t send-keys -t holder Space
[ "$(finished holder)" = 37 ] || fail holder "status $(cat "$E2E_DIR/holder.status")"
screen holder | grep -qF "the lock file .kursy.dat.lock was removed" ||
  fail holder "the stop does not name the lock file"
[ "$(hex "$d/kursy.dat")" = "$before" ] || fail holder "the first editor saved over the second one's table"
t send-keys -t second Space
wait_until 10 "the second editor's change was not saved" -s second -- byte_is "$d/kursy.dat" 7 2e
t send-keys -t second F10
[ "$(finished second)" = 0 ] || fail second "status $(cat "$E2E_DIR/second.status")"

# --- An ACL entry and a user. attribute: kept by a save, so the next clerk can still save.
d=$(office acl)
chmod 644 "$d/kursy.dat"
setfacl -m g:$KASA:rw "$d/kursy.dat"
setfattr -n user.office -v kasa-1 "$d/kursy.dat"
for s in acl1 acl2; do
  if [ $s = acl1 ]; then run $s "$d" "${clerk[@]}"; else run $s "$d" "${hostile[@]}"; fi
  started $s
  ino=$(stat -c %i "$d/kursy.dat")
  t send-keys -t $s Space
  want=$([ $s = acl1 ] && echo 2e || echo 20)
  wait_until 10 "$s: the change was not saved" -s $s -- byte_is "$d/kursy.dat" 7 "$want"
  t send-keys -t $s F10
  [ "$(finished $s)" = 0 ] || fail $s "status $(cat "$E2E_DIR/$s.status")"
  getfacl -cp "$d/kursy.dat" 2>/dev/null | grep -qx "group:$KASA:rw-" || fail $s "the ACL entry is gone: $(getfacl -cp "$d/kursy.dat")"
  [ "$(getfattr --only-values -n user.office "$d/kursy.dat" 2>/dev/null)" = kasa-1 ] || fail $s "the user.office attribute is gone"
  [ "$(stat -c '%a %U:%g' "$d/kursy.dat")" = "664 root:$KASA" ] || fail $s "mode/owner: $(stat -c '%a %U:%g' "$d/kursy.dat")"
done
echo "shared office folder: ok"
