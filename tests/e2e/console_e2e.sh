#!/usr/bin/env bash
# The full-screen console on a real terminal: code page 852 letters and glyphs, key codes,
# colours, resizing, and a sane terminal after every way out (F10, Ctrl-C, SIGTERM, runtime
# stop, too small a terminal).
# Usage: console_e2e.sh PATH/TO/console_demo
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
demo=$(readlink -f "$1")
# The program must find UTF-8 itself when the environment says C.
plain=(env LANG=C LC_ALL=C "$demo")

# --- keys, letters, glyphs, colours; F10 ends with status 0
start keys 80 25 "${plain[@]}"
wait_for keys "Klawisz:"
screen keys | grep -qF "Kursy walut: Złoty ąęśćżźńół ĄĘŚĆŻŹŃÓŁ" || fail keys "Polish letters"
screen keys | grep -qF "Nazwa:←[2J←]0;zle←[H|" || fail keys "control bytes not shown as glyphs"
# Attribute 112: black on light grey (or reverse video) on "  4.15".
line5=$(screen keys -e | sed -n 5p)
case "$line5" in
  *$'\e['*'30'*'47'*'  4.15'* | *$'\e['*'7m'*'  4.15'* | *$'\e[7;'*'  4.15'*) ;;
  *) fail keys "attribute 112 not black on light grey: $(printf %q "$line5")" ;;
esac
# 0x1E: bold yellow on blue; then 0x0F: bold light grey on black. The terminal gets only
# changes, so nothing between " Kolor " and "Jasny" may switch the bold off.
case "$line5" in
  *$'\e['*1*m*33*44*'m Kolor '*) ;;
  *) fail keys "attribute 0x1E not bold yellow on blue: $(printf %q "$line5")" ;;
esac
between=${line5#* Kolor }
between=${between%%Jasny*}
case "$between" in
  *'[0m'* | *'[0;'* | *22m* | *'[m'*) fail keys "0x0F not bold: $(printf %q "$line5")" ;;
  *37*40*) ;;
  *) fail keys "0x0F not light grey on black: $(printf %q "$line5")" ;;
esac

check_key() {  # tmux key name, expected line
  t send-keys -t keys "$1"
  wait_for keys "$2"
}
# One key changes one line: the terminal gets that change, not the whole screen again.
t pipe-pane -O -t keys "cat >'$E2E_DIR/sent.bin'"
check_key Up "rozszerzony 72"
t pipe-pane -t keys
wait_file "$E2E_DIR/sent.bin" 10
sent=$(wc -c <"$E2E_DIR/sent.bin")
echo "one key: $sent bytes to the terminal"
[ "$sent" -gt 0 ] && [ "$sent" -lt 300 ] || fail keys "one key sent $sent bytes to the terminal"
check_key Down "rozszerzony 80"
check_key Left "rozszerzony 75"
check_key Right "rozszerzony 77"
check_key Home "rozszerzony 71"
check_key End "rozszerzony 79"
check_key PageUp "rozszerzony 73"
check_key PageDown "rozszerzony 81"
check_key IC "rozszerzony 82"
check_key DC "rozszerzony 83"
check_key F1 "rozszerzony 59"
check_key F5 "rozszerzony 63"
check_key Enter "znak 13"
check_key Tab "znak 9"
check_key BSpace "znak 8"
check_key Escape "znak 27"
check_key a "znak 97 a"
t send-keys -t keys -l "ż"
wait_for keys "znak 190 ż"
t send-keys -t keys -l "Ł"
wait_for keys "znak 157 Ł"
t send-keys -t keys -l "€"  # not in code page 852: ignored
t send-keys -t keys -l "x"
wait_for keys "znak 120 x"

# Made smaller while running: a notice; big again: everything back.
t resize-window -t keys -x 70 -y 20
wait_for keys "Za mały terminal: 70x20, potrzeba 80x25 (/dev/pts/"
t resize-window -t keys -x 80 -y 25
wait_for keys "Kursy walut: Złoty"
wait_for keys "znak 120 x"

check_key F10 "Koniec."
[ "$(finished keys)" = 0 ] || fail keys "F10 status $(cat "$E2E_DIR/keys.status")"
modes_kept keys
# The last screen stays on the normal screen.
screen keys | grep -qF "Kursy walut: Złoty ąęśćżźńół" || fail keys "final screen not printed"
screen keys | grep -qF "Koniec." || fail keys "final screen not printed"
[ "$(screen keys | grep -cF "Kursy walut")" = 1 ] || fail keys "final screen shown twice"
below keys "Koniec."

# --- a terminal with no alternate screen (the Linux console): the screen stays as it is,
# once, with the cursor below it
start linux 80 25 env TERM=linux "${plain[@]}"
wait_for linux "Klawisz:"
check_key_in() { t send-keys -t "$1" "$2"; wait_for "$1" "$3"; }
check_key_in linux Up "rozszerzony 72"
check_key_in linux F10 "Koniec."
[ "$(finished linux)" = 0 ] || fail linux "status $(cat "$E2E_DIR/linux.status")"
modes_kept linux
[ "$(screen linux | grep -cF "Kursy walut: Złoty")" = 1 ] || fail linux "final screen not shown once"
below linux "Koniec."

# --- Ctrl-C: ^C, status 255
start brk 80 25 "${plain[@]}"
wait_for brk "Klawisz:"
t send-keys -t brk C-c
[ "$(finished brk)" = 255 ] || fail brk "Ctrl-C status $(cat "$E2E_DIR/brk.status")"
modes_kept brk
screen brk | grep -qF "^C" || fail brk "no ^C"

# --- Ctrl-C typed during pauses: noticed there, acted on at the next write
start pause 80 25 "$demo"
wait_for pause "Klawisz:"
t send-keys -t pause d
wait_for pause "znak 100 d"
t send-keys -t pause C-c
[ "$(finished pause)" = 255 ] || fail pause "Ctrl-C in a pause: status $(cat "$E2E_DIR/pause.status")"
modes_kept pause
screen pause | grep -qF "^C" || fail pause "no ^C"
if screen pause | grep -qF "Gotowe."; then fail pause "wrote on after the break"; fi

# --- SIGTERM: acted on while waiting for a key, status 128 + 15
start term 80 25 "$demo" "$E2E_DIR/term.pid"
wait_for term "Klawisz:"
wait_file "$E2E_DIR/term.pid" || fail term "no pid"
kill -TERM "$(cat "$E2E_DIR/term.pid")"
[ "$(finished term)" = 143 ] || fail term "SIGTERM status $(cat "$E2E_DIR/term.status")"
modes_kept term

# --- runtime stop: the message below the last screen, the code as status
start stop 80 25 "$demo"
wait_for stop "Klawisz:"
t send-keys -t stop e
[ "$(finished stop)" = 2 ] || fail stop "runtime stop status $(cat "$E2E_DIR/stop.status")"
modes_kept stop
screen stop | grep -qE "^Runtime error 002 at [0-9A-F]{4}:[0-9A-F]{4}\.$" || fail stop "no runtime error line"
screen stop | grep -qF "console_demo: cannot open brak.txt: No such file or directory" || fail stop "no cause"
below stop "console_demo: cannot open brak.txt"

# --- too small a terminal at the start: a message, status 1
start small 70 20 "$demo"
[ "$(finished small)" = 1 ] || fail small "too small status $(cat "$E2E_DIR/small.status")"
modes_kept small
screen small | grep -qF "at least 80x25" || fail small "no size message"

# --- no usable terminal: a message, status 1, nothing drawn
start dumb 80 25 env TERM=dumb "$demo"
[ "$(finished dumb)" = 1 ] || fail dumb "TERM=dumb status $(cat "$E2E_DIR/dumb.status")"
modes_kept dumb
screen dumb | grep -qF "console_demo: the terminal cannot place the cursor (TERM=dumb)" || fail dumb "no message"
start nostdin 80 25 sh -c 'exec "$0" </dev/null' "$demo"
[ "$(finished nostdin)" = 1 ] || fail nostdin "status $(cat "$E2E_DIR/nostdin.status")"
screen nostdin | grep -qF "console_demo: needs a terminal" || fail nostdin "no message"

echo "e2e console: all checks passed"
