#!/usr/bin/env bash
# Crash during save: the editor commits changes as fast as they are typed (no named row,
# so no change waits for the board) and is killed with SIGKILL at a random moment. After
# each kill "kursy.dat" must be exactly 384 bytes and one of the tables the typed changes
# pass through. Kills that land inside a save leave its temporary file behind: those are
# counted, aged past the stale limit, and must be gone after the next save.
# INPLACE=1 runs the editor as an ordinary user in a read-only folder, where no temporary
# file can be made and the save rewrites the file in place; INPLACE=link gives "kursy.dat"
# a second hard link, which the save keeps by rewriting the file in place (as root).
# Every run starts while the folder's lock of the killed one is just gone: a lock that
# outlived its editor would keep the next one from starting.
#   reliability/crash-save.sh [BIN_DIR]   COUNT=200 kills, BURST=40 changes at most per run,
#   DELAY_MS=40 (the kill comes 0..DELAY_MS ms after the burst is typed), INPLACE=0
source "$(dirname "$0")/lib.sh"
COUNT=${COUNT:-200}
DELAY_MS=${DELAY_MS:-40}
BURST=${BURST:-40}
dir=$WORK/crash
mkdir -p "$dir"
names_unnamed "$dir"
rates init "$dir/kursy.dat"
AS=()
label=crash-save
meta=$dir
if [ "${INPLACE:-0}" = link ]; then
  label="crash-save in place (hard link)"
  ln "$dir/kursy.dat" "$WORK/kopia.dat"
elif [ "${INPLACE:-0}" = 1 ]; then
  AS=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  label="crash-save in place"
  chown 65534:65534 "$dir/kursy.dat"
  mkdir -p "$WORK/meta"
  meta=$WORK/meta
fi
corrupt=0 inside=0 done_kills=0 midburst=0 refused=0
declare -A dist=()
for i in $(seq "$COUNT"); do
  cp "$dir/kursy.dat" "$WORK/before.dat"
  [ ${#AS[@]} -gt 0 ] && chmod 555 "$dir"
  if [ ${#AS[@]} -gt 0 ]; then RUN_IN=$dir pane_start "$meta" RATEBOARD_COM1="$WORK/no-board" -- "${AS[@]}" "$BIN/rateedit1"
  else pane_start "$dir" RATEBOARD_COM1="$WORK/no-board" -- "$BIN/rateedit1"; fi
  pid=$(pane_pid rateedit1)
  wait_ready "$meta"
  n=$((1 + RANDOM % BURST))
  ops="" k=()
  for _ in $(seq "$n"); do ops+="T"; k+=(Space Down); done
  keys "${k[@]}"
  sleep_ms "$(rand_ms "$DELAY_MS")"
  kill -9 "$pid" 2>/dev/null || true
  st=$(wait_status "$meta")
  done_kills=$((done_kills + 1))
  # An editor that ended by itself (1) found the folder still locked and never started.
  [ "$st" = 137 ] || { refused=$((refused + 1)); echo "kill $i: the editor ended with status $st" >&2; }
  leftovers=$(find "$dir" -maxdepth 1 -name '.kursy.dat.*' -newer "$WORK/before.dat" | wc -l)
  [ "$leftovers" -gt 0 ] && inside=$((inside + 1))
  if out=$(rates check "$dir/kursy.dat" "$WORK/before.dat" "$ops"); then
    s=${out#state }; s=${s%% of*}
    dist[$s]=$(( ${dist[$s]:-0} + 1 ))
    [ "$s" -lt "$n" ] && midburst=$((midburst + 1))
    if [ "${INPLACE:-0}" = link ] && [ "$(stat -c %i "$dir/kursy.dat")" != "$(stat -c %i "$WORK/kopia.dat")" ]; then
      corrupt=$((corrupt + 1)); echo "kill $i: the second link was cut off" >&2
    fi
  else
    corrupt=$((corrupt + 1))
    cp "$dir/kursy.dat" "$WORK/corrupt-$i.dat" 2>/dev/null || true
    echo "kill $i (status $st): $out" >&2
  fi
done
# The temporary files of killed saves: aged past the stale limit, the next save removes them.
left=$(find "$dir" -maxdepth 1 -name '.kursy.dat.*' | wc -l)
find "$dir" -maxdepth 1 -name '.kursy.dat.*' -exec touch -d '-1 minute' {} +
cp "$dir/kursy.dat" "$WORK/before.dat"
chmod 755 "$dir"
pane_start "$dir" RATEBOARD_COM1="$WORK/no-board" -- "$BIN/rateedit1"
wait_drawn
keys Space F10
st=$(end_status "$dir")
after=$(find "$dir" -maxdepth 1 -name '.kursy.dat.*' | wc -l)
final=$(rates check "$dir/kursy.dat" "$WORK/before.dat" T || true)

result "$label: kills" "$done_kills"
result "$label: corrupted or short files" "$corrupt"
result "$label: starts refused (folder lock outlived a kill)" "$refused"
result "$label: kills before the burst's last save" "$midburst"
result "$label: kills inside a save (temp file left)" "$inside"
result "$label: saves completed before the kill" "$(for s in "${!dist[@]}"; do echo "$s:${dist[$s]}"; done | sort -n | tr '\n' ' ')"
result "$label: temp files left, then after next save" "$left -> $after (next run status $st, $final)"
[ "$corrupt" -eq 0 ] && [ "$after" -eq 0 ] && [ "$refused" -eq 0 ]
