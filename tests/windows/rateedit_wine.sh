# rateedit1.exe under wine in an 80x25 tmux pane, COM1 a pty whose other end records every
# byte: the start-up refresh of rows 1..20 (the editor names them all, blanks past the
# names of kursy.txt), one change (Enter, 4.15, Enter on board row
# 1's buy rate) sent and saved, F10 and status 0. Sourced by tests/windows/run.sh, after
# wine_begin, as: rateedit_wine_check PATH/TO/rateedit1.exe
# shellcheck shell=bash

rateedit_wine_check() {
  local exe=$1 work=$RUN_DIR/office line=$RUN_DIR/line.com1 r
  mkdir -p "$work"
  for r in "Dolar USA" "Euro" "Funt"; do printf '%s\r\n' "$r"; done >"$work/kursy.txt"
  for ((r = 1; r <= 24; r++)); do printf '\007  3.85 \007  3.95.'; done >"$work/kursy.dat"

  python3 "$here/pty_capture.py" "$RUN_DIR/pty.com1" "$line" &
  track $!
  wait_file "$RUN_DIR/pty.com1" 10
  wine_port 1 "$(cat "$RUN_DIR/pty.com1")"
  line_bytes() { stat -c %s "$line" 2>/dev/null || echo 0; }
  line_has() { [ "$(line_bytes)" -ge "$1" ]; }
  frame() { od -An -v -tu1 -j $((($1 - 1) * 11)) -N 11 "$line" | xargs; }

  pane_run -C "$work" ed 80 25 "$RUN_DIR/ed" -- env WINEDEBUG=-all wine "$exe"
  wait_text ed "TABLICA KURSÓW WALUT" 60
  wait_until 60 "the start-up refresh (20 rows)" -s ed -- line_has 220
  for ((r = 1; r <= 20; r++)); do
    [ "$(frame $r)" = "$((r - 1)) 15 15 19 8 5 15 15 19 9 21" ] || harness_fail "start-up frame $r: $(frame $r)" ed
  done

  tm send-keys -t ed Enter
  tm send-keys -t ed -l "4.15"
  tm send-keys -t ed Enter
  wait_until 30 "the changed row" -s ed -- line_has 231
  [ "$(frame 21)" = "0 15 15 20 1 5 15 15 19 9 21" ] || harness_fail "change frame: $(frame 21)" ed
  local want
  want=$(for ((r = 1; r <= 24; r++)); do
    if [ $r = 1 ]; then printf '\007  4.15 \007  3.95.'; else printf '\007  3.85 \007  3.95.'; fi
  done | od -An -v -tx1)
  wait_until 10 "kursy.dat with the change" -s ed -- \
    bash -c '[ "$(od -An -v -tx1 "$1")" = "$2" ]' _ "$work/kursy.dat" "$want"

  tm send-keys -t ed F10
  local status
  status=$(pane_status "$RUN_DIR/ed" ed 30)
  [ "$status" = 0 ] || harness_fail "F10 gave status $status" ed
  [ "$(line_bytes)" = 231 ] || harness_fail "bytes after F10: $(line_bytes)" ed
  ls -A "$work" | grep -vqxE 'kursy\.(txt|dat)' && harness_fail "left in the office folder: $(ls -A "$work")" ed
  wine_port 1 ""
  echo "ok   rateedit1.exe: start-up refresh, an edit sent and saved, F10 with status 0"
}

# kursy.dat a link (a Unix symlink, which wine shows as a plain file, as a share may): the
# save replaces the file it leads to and leaves the link, which loses nothing. Sourced and
# called as rateedit_wine_link_check PATH/TO/rateedit1.exe, after rateedit_wine_check.
rateedit_wine_link_check() {
  local exe=$1 work=$RUN_DIR/office-link store=$RUN_DIR/store line=$RUN_DIR/line-link.com1 r
  mkdir -p "$work" "$store"
  printf 'Dolar USA\r\n' >"$work/kursy.txt"
  for ((r = 1; r <= 24; r++)); do printf '\007  3.85 \007  3.95.'; done >"$store/kursy.dat"
  ln -s "$store/kursy.dat" "$work/kursy.dat"
  python3 "$here/pty_capture.py" "$RUN_DIR/pty-link.com1" "$line" &
  track $!
  wait_file "$RUN_DIR/pty-link.com1" 10
  wine_port 1 "$(cat "$RUN_DIR/pty-link.com1")"

  pane_run -C "$work" edl 80 25 "$RUN_DIR/edl" -- env WINEDEBUG=-all wine "$exe"
  wait_text edl "TABLICA KURSÓW WALUT" 60
  wait_until 60 "the start-up refresh" -s edl -- bash -c '[ "$(stat -c %s "$1")" -ge 220 ]' _ "$line"
  tm send-keys -t edl Enter
  tm send-keys -t edl -l "4.15"
  tm send-keys -t edl Enter
  wait_until 30 "the linked kursy.dat with the change" -s edl -- \
    bash -c '[ "$(head -c 16 "$1" 2>/dev/null)" = "$(printf "\007  4.15 \007  3.95.")" ]' _ "$store/kursy.dat"
  [ -L "$work/kursy.dat" ] || harness_fail "the save put a file in the link's place" edl
  tm send-keys -t edl F10
  local status
  status=$(pane_status "$RUN_DIR/edl" edl 30)
  [ "$status" = 0 ] || harness_fail "F10 gave status $status" edl
  [ "$(stat -c %s "$store/kursy.dat")" = 384 ] || harness_fail "the linked file: $(ls -l "$store")" edl
  wine_port 1 ""
  echo "ok   rateedit1.exe: a linked kursy.dat is saved through the link, the link kept"
}
