#!/usr/bin/env bash
# Full disk and failing calls. (1) "kursy.dat" on a 16 KiB tmpfs that is full: the save
# must stop with runtime error 28, leave the old file whole and no temporary file, and work
# again once there is room. (2) Every system call of one save (found by tracing a save) is
# made to fail with EIO and with ENOSPC, once and from then on, and is replaced by SIGKILL,
# with strace's fault injection and no change to the program; an EINTR once on each call
# checks that an interrupted call is taken up again (or, where it cannot be, stops cleanly). Each run: the file is the old
# or the new table, 384 bytes; a stop names the cause and its exit status is the errno; the
# next save leaves no temporary file behind, and (but after SIGKILL) the terminal's modes
# are the same as before.
# LINKED=1: "kursy.dat" has a second hard link, so every save rewrites it in place (one
# pwrite, fsync): the same injections on the calls of that save, and the link must still
# be the same file afterwards (the full tmpfs, (1), is left out).
#   reliability/fail-calls.sh [BIN_DIR]         (needs root for the tmpfs mount)
source "$(dirname "$0")/lib.sh"
TRACE_SET=openat,open,creat,write,pwrite64,writev,fchmod,fchown,fsync,fdatasync,close,rename,renameat,renameat2,unlink,unlinkat,ftruncate,linkat,fstat,newfstatat,statx,getdents64,flistxattr,fgetxattr,fsetxattr,fremovexattr

# The editor in the pane, one change (Space on the first cell), then F10.
one_change() {  # one_change DIR PREFIX... ; leaves DIR/pane.status
  local d=$1; shift
  local file=${RUN_IN:-$d}/kursy.dat sum
  sum=$(sum_of "$file")
  pane_start "$d" RATEBOARD_COM1="$WORK/no-board" -- "$@" "$BIN/rateedit1"
  wait_ready "$d" 30
  keys Space
  # The save goes through, or a failing call stops the editor.
  wait_saved "$file" "$sum" 30 "$d"
  keys F10
  end_status "$d" 30 >/dev/null
}
next_save_clean() {  # ages leftovers, saves once more, counts temporary files after it
  local d=$1
  find "$d" -maxdepth 1 -name '.kursy.dat.*' -exec touch -d '-1 minute' {} +
  one_change "$d"
  find "$d" -maxdepth 1 -name '.kursy.dat.*' | wc -l
}

# (1) A full 16 KiB tmpfs. The editor runs on it; the pane's records stay outside.
tiny=$WORK/tiny
fs=$tiny/fs
mkdir -p "$fs"
LINKED=${LINKED:-0}
tag=sweep
[ "$LINKED" = 1 ] && tag="sweep in place (second hard link)"
if [ "$LINKED" = 1 ]; then
  result "full tmpfs" "left out (LINKED=1)"
elif mount -t tmpfs -o size=16k,mode=755 tmpfs "$fs" 2>/dev/null; then
  names_unnamed "$fs"
  rates init "$fs/kursy.dat"
  cp "$fs/kursy.dat" "$WORK/tiny-before.dat"
  dd if=/dev/zero of="$fs/filler" bs=1k count=64 2>/dev/null || true
  RUN_IN=$fs one_change "$tiny"
  st=$(cat "$tiny/pane.status")
  same=$(rates check "$fs/kursy.dat" "$WORK/tiny-before.dat" T || true)
  temps=$(find "$fs" -maxdepth 1 -name '.kursy.dat.*' | wc -l)
  msg=$(screen | grep -a 'Runtime error' | head -1 || true)
  err=$(head -1 "$tiny/stderr.txt" 2>/dev/null || true)
  ok=ok; [ "$st" = 28 ] && [ "$same" = "state 0 of 1" ] && [ "$temps" = 0 ] && [ -n "$msg" ] || ok=FAULT
  result "full tmpfs: $ok" "status $st; kursy.dat $same; $temps temporary files; ${msg:-no message} / ${err:-no stderr line}"
  rm -f "$fs/filler"
  cp "$fs/kursy.dat" "$WORK/tiny-before.dat"
  RUN_IN=$fs one_change "$tiny"
  result "full tmpfs, room again" "status $(cat "$tiny/pane.status"), $(rates check "$fs/kursy.dat" "$WORK/tiny-before.dat" T || true)"
  T kill-session -t ed 2>/dev/null || true
  poll_until 5 umount "$fs" || umount -l "$fs"
else
  result "full tmpfs" "skipped: cannot mount tmpfs (not root?)"
fi

# (2) The sweep. A traced dry run finds the calls of one save.
d=$WORK/sweep
mkdir -p "$d"
names_unnamed "$d"
rates init "$d/kursy.dat"
[ "$LINKED" = 1 ] && ln "$d/kursy.dat" "$d/kopia.dat"
sum=$(sum_of "$d/kursy.dat")
pane_start "$d" RATEBOARD_COM1="$WORK/no-board" -- strace -f -y -qq -o "$d/trace.log" -e trace=$TRACE_SET "$BIN/rateedit1"
wait_drawn 30
# The last calls of the start-up reach the trace before the mark: the editor now waits for
# a key, so the trace stops growing once strace has written them.
trace_quiet() {
  local n
  n=$(wc -l <"$d/trace.log")
  sleep 0.3
  [ "$n" = "$(wc -l <"$d/trace.log")" ]
}
poll_until 15 trace_quiet || true
mark=$(($(wc -l < "$d/trace.log") + 1))
keys Space
wait_saved "$d/kursy.dat" "$sum" 30
keys F10
end_status "$d" 30 >/dev/null
"$PY" "$REL/savecalls.py" "$d/trace.log" "$d" "$mark" > "$WORK/save-calls.txt"
echo "the calls of one save:" >&2
cat "$WORK/save-calls.txt" >&2
cp "$WORK/save-calls.txt" "$WORK/save-calls.kept"

runs=0 bad=0 missed=0 left_after=0
while read -r call nth text; do
  for how in error=EIO:when=$nth error=EIO:when=$nth+ error=ENOSPC:when=$nth error=ENOSPC:when=$nth+ \
             error=EINTR:when=$nth signal=SIGKILL:when=$nth; do
    rm -f "$d"/.kursy.dat.* "$d/trace.log"
    rates init "$d/kursy.dat"
    cp "$d/kursy.dat" "$d/before.dat"
    one_change "$d" strace -f -y -qq -o "$d/trace.log" -e trace=$TRACE_SET -e inject="$call:$how"
    st=$(cat "$d/pane.status")
    runs=$((runs + 1))
    inj=$("$PY" "$REL/savecalls.py" injected "$d/trace.log" || true)
    problems=()
    if [ -z "$inj" ] || ! grep -q -e kursy.dat -e "<$d>" <<<"$inj"; then
      missed=$((missed + 1)); problems+=("injected elsewhere: ${inj:0:100}")
    fi
    state=$(rates check "$d/kursy.dat" "$d/before.dat" T) || problems+=("file $state")
    if [ "$LINKED" = 1 ] && [ "$(stat -c %i "$d/kursy.dat")" != "$(stat -c %i "$d/kopia.dat")" ]; then
      problems+=("the second link was cut off")
    fi
    errno=
    case $how in
      error=EIO*) errno=5 ;;
      error=ENOSPC*) errno=28 ;;
      error=EINTR*) errno=4 ;;
    esac
    if [ -n "$errno" ]; then
      if [ "$st" != 0 ]; then
        [ "$st" = "$errno" ] || problems+=("status $st, expected $errno or 0")
        # From a failing write on, every write fails: the message itself cannot get out.
        if [ "$call:${how##*+}" != "write:" ]; then
          screen | grep -aq "Runtime error $(printf %03d "$errno")" || problems+=("no runtime error $errno on the terminal")
          [ -s "$d/stderr.txt" ] || problems+=("no cause on standard error")
        fi
      fi
      modes_same "$d" || problems+=("terminal modes not restored")
    else
      [ "$st" = 137 ] || problems+=("status $st after SIGKILL")
    fi
    errline=$(head -1 "$d/stderr.txt" 2>/dev/null | tr -d '\r' | cut -c1-90)
    left=$(next_save_clean "$d")
    [ "$left" -eq 0 ] || { left_after=$((left_after + 1)); problems+=("$left temporary files after the next save"); }
    line="$call#$nth $how: status $st, $state, $errline"
    echo "$line" >> "$WORK/sweep-runs.txt"
    if [ ${#problems[@]} -gt 0 ]; then
      bad=$((bad + 1)); echo "FAULT $line: ${problems[*]}" | tee -a "$WORK/sweep-faults.txt" >&2
    fi
  done
done < "$WORK/save-calls.kept"
result "$tag: save-path calls" "$(wc -l < "$WORK/save-calls.kept")"
result "$tag: runs" "$runs"
result "$tag: runs with a fault" "$bad"
result "$tag: injections that missed the save" "$missed"
result "$tag: temporary files after the next save" "$left_after runs"
cp "$WORK/sweep-runs.txt" "${SWEEP_LOG:-/dev/null}" 2>/dev/null || true
cat "$WORK/sweep-runs.txt"
[ "$bad" -eq 0 ]
