#!/usr/bin/env bash
# The programs as a Linux user meets them, in real terminals (tmux): --help and --version
# touch neither the line nor the screen; the clerk's screen speaks Polish and names the
# file or device in every state (too small, line unreachable, own terminal, no names file);
# boardcmd refuses the user's own terminal as the line and reports a help it cannot write.
# Usage: linux_habits_e2e.sh PATH/TO/rateedit1 PATH/TO/pty_capture PATH/TO/boardcmd
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
editor=$(readlink -f "$1")
capture=$(readlink -f "$2")
boardcmd=$(readlink -f "$3")

start_capture 1
slave=$(cat "$E2E_DIR/pty.1")

# blank_except SESSION LINE...: every line of the screen not listed is blank.
blank_except() {
  local s=$1
  shift
  local n=0 line
  while IFS= read -r line; do
    n=$((n + 1))
    local listed=0 k
    for k in "$@"; do [ "$k" = "$n" ] && listed=1; done
    [ $listed = 1 ] && continue
    [ -z "${line// /}" ] || fail "$s" "line $n shows more than it should: $line"
  done < <(screen "$s")
}

# --- --help and --version: printed, status 0, nothing on the line, the terminal untouched.
start help 80 25 env RATEBOARD_COM1="$slave" "$editor" --help
[ "$(finished help)" = 0 ] || fail help "rateedit1 --help: status $(cat "$E2E_DIR/help.status")"
screen help | grep -qF "usage: rateedit1" || fail help "no usage"
for text in kursy.txt kursy.dat RATEBOARD_COM1 F10; do
  screen help | grep -qF "$text" || fail help "the usage does not name $text"
done
modes_kept help
start version 80 25 env RATEBOARD_COM1="$slave" "$editor" --version extra
[ "$(finished version)" = 0 ] || fail version "rateedit1 --version: status"
screen version | grep -qE "^rateedit1 \(rateboard\) [0-9]+\.[0-9]+\.[0-9]+" || fail version "no version"
for p in "$boardcmd --help" "$boardcmd --version"; do
  $p </dev/null >"$E2E_DIR/out" 2>&1 || { cat "$E2E_DIR/out" >&2; echo "FAIL: $p" >&2; exit 1; }
done
grep -qE "^boardcmd \(rateboard\) [0-9]" "$E2E_DIR/out" || { echo "FAIL: boardcmd --version" >&2; exit 1; }
[ ! -e "$E2E_DIR/kursy.dat" ] && [ ! -e "$here/kursy.dat" ] || { echo "FAIL: a file was made" >&2; exit 1; }
sleep 0.3  # for a stray byte to reach the capture: there is no state to wait for
[ "$(line_size 1)" = 0 ] || { echo "FAIL: --help or --version sent $(line_size 1) bytes" >&2; exit 1; }

# --- The clerk's screen, its line unreachable: a device with Polish letters in its name.
office="$E2E_DIR/kantor"
mkdir -p "$office"
printf 'USD dolar\r\nEUR euro\r\n' >"$office/kursy.txt"
for ((r = 1; r <= 24; r++)); do printf '\007  3.85 \007  3.95 '; done >"$office/kursy.dat"
device="$E2E_DIR/łącze-brak"
start ed 80 25 env -C "$office" LANG=C RATEBOARD_COM1="$device" "$editor"
# How many rows the board is missing comes first; the error's name has no room left.
notice="Brak 20 wierszy: COM1 ($device): brak urządzenia portu"
wait_for ed "TABLICA KURSÓW WALUT"
wait_for ed "$notice"
[ "$(screen ed | head -1)" = "$notice" ] || fail ed "line 1 is not the notice: $(screen ed | head -1)"
# Made one line too small: the notice in Polish, naming the terminal's device, and nothing else.
pane_tty=$(t display-message -p -t ed '#{pane_tty}')
t resize-window -t ed -x 80 -y 24
small="Za mały terminal: 80x24, potrzeba 80x25 ($pane_tty)"
wait_for ed "$small"
[ "$(screen ed | head -1)" = "$small" ] || fail ed "the too-small notice: $(screen ed | head -1)"
blank_except ed 1
t resize-window -t ed -x 80 -y 25
wait_for ed "TABLICA KURSÓW WALUT"
[ "$(screen ed | head -1)" = "$notice" ] || fail ed "the notice is not back on line 1"
t send-keys -t ed F10
[ "$(finished ed)" = 0 ] || fail ed "F10 status"
modes_kept ed

# A plain file as the line: not a serial port, and left as it was.
printf 'not a tty' >"$E2E_DIR/plik"
start pf 80 25 env -C "$office" RATEBOARD_COM1="$E2E_DIR/plik" "$editor"
wait_for pf "COM1 ($E2E_DIR/plik): to nie jest port szeregowy"
t send-keys -t pf F10
[ "$(finished pf)" = 0 ] || fail pf "F10 status"
[ "$(cat "$E2E_DIR/plik")" = "not a tty" ] || fail pf "the file was changed"

# The editor's own terminal named as its line: refused, the terminal stays the clerk's.
start own 80 25 env -C "$office" sh -c 'RATEBOARD_COM1=$(tty) exec "$0"' "$editor"
# The count and the long cause leave room only for the end of the terminal's path.
wait_for own "): to terminal tego programu, nie linia tablicy"
screen own | head -1 | grep -qE "^Brak 20 wierszy: COM1 \(.*pts/[0-9]+\): " ||
  fail own "the notice does not name the terminal"
t send-keys -t own F10
[ "$(finished own)" = 0 ] || fail own "F10 status $(cat "$E2E_DIR/own.status")"
modes_kept own

# No names file, in a folder with Polish letters: the message names the file and the folder.
empty="$E2E_DIR/żółw"
mkdir -p "$empty"
start nn 80 25 env -C "$empty" RATEBOARD_COM1="$slave" "$editor"
wait_for nn "Nacisnij dowolny klawisz"
[ "$(screen nn | sed -n 23p)" = "Brak zbioru nazw walut kursy.txt w folderze $empty" ] ||
  fail nn "line 23: $(screen nn | sed -n 23p)"
blank_except nn 23 24
t send-keys -t nn x
[ "$(finished nn)" = 1 ] || fail nn "status $(cat "$E2E_DIR/nn.status")"
[ "$(line_size 1)" = 0 ] || fail nn "bytes were sent"

# --- boardcmd with its own terminal as COM1: refused, the terminal's settings unchanged.
start bt 100 25 sh -c 'RATEBOARD_COM1=$(tty) exec "$0" 0 1 4.15 4.25' "$boardcmd"
status=$(finished bt)
[ "$status" != 0 ] || fail bt "boardcmd on its own terminal: status 0"
screen bt | grep -qF "refused: this is the terminal the program runs in" || fail bt "no refusal"
modes_kept bt

# --- boardcmd's help that cannot be written: the runtime error, a status other than 2.
start full 100 25 sh -c 'exec "$0" >/dev/full' "$boardcmd"
status=$(finished full)
[ "$status" != 0 ] && [ "$status" != 2 ] || fail full "boardcmd >/dev/full: status $status"
screen full | grep -qF "boardcmd: cannot write standard output: No space left on device" ||
  fail full "no cause"
start closed 100 25 sh -c 'exec "$0" >&-' "$boardcmd"
status=$(finished closed)
[ "$status" != 0 ] && [ "$status" != 2 ] || fail closed "boardcmd >&-: status $status"
screen closed | grep -qF "boardcmd: cannot write standard output: Bad file descriptor" ||
  fail closed "no cause"
# Its output in a file and its input a terminal: a prompt on standard error, then Enter.
start tofile 100 25 sh -c 'exec "$0" >"$1"' "$boardcmd" "$E2E_DIR/help.txt"
wait_for tofile "press Enter"
t send-keys -t tofile Enter
[ "$(finished tofile)" = 2 ] || fail tofile "status $(cat "$E2E_DIR/tofile.status")"
grep -qF "Procedura wymaga nastepujacych parametrow" "$E2E_DIR/help.txt" || fail tofile "no help in the file"
echo "Linux habits end to end: ok"
