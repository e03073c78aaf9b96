#!/usr/bin/env bash
# Installs the build into a fresh temporary prefix and runs the installed programs from there.
#
#   install_test.sh BUILD_DIR CHECK
#
# CHECK is one of: layout, manpages, boardcmd, rateedit, boardsim, package, kiosk.
# Exit status 0: passed; 77: skipped (a tool this check needs is not installed, or root is
# needed); anything else: failed, with the reason on standard error.
set -u -o pipefail

build=$(cd "$1" && pwd) || { echo "no build directory $1" >&2; exit 1; }
check=$2

fail() { echo "FAIL [$check]: $*" >&2; exit 1; }
skip() { echo "SKIP [$check]: $*" >&2; exit 77; }
note() { echo "[$check] $*"; }

source "$(dirname "${BASH_SOURCE[0]}")/../harness.sh"
harness_begin rateboard-install
work=$RUN_DIR
at_exit '[ -z "${sim_pid:-}" ] || { kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null; }'

prefix=$work/prefix
programs=(rateedit1 rateedit2 rateedit3 rateedit4 boardcmd boardsim boardagent)

# Every check installs on its own, so that the checks can run in parallel.
install_into() {
  cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }
}

# Runs a program in a fresh 80x25 session "rb" in directory $1 (see pane_run); its exit status
# lands in $work/rb.status. The remaining arguments are the command line (environment
# assignments first).
start_in_tmux() {
  local dir=$1
  shift
  tm kill-session -t rb 2>/dev/null
  pane_run -C "$dir" rb 80 25 "$work/rb" -- env "$@"
}
case $check in
layout)
  install_into
  for p in "${programs[@]}"; do
    if [ -e "$build/bin/$p" ]; then
      [ -x "$prefix/bin/$p" ] || fail "bin/$p was built but not installed"
    else
      [ -e "$prefix/bin/$p" ] && fail "bin/$p installed but not built"
    fi
  done
  for page in rateedit boardcmd boardsim boardagent; do
    f=$prefix/share/man/man1/$page.1.gz
    [ -f "$f" ] || fail "share/man/man1/$page.1.gz missing"
    gzip -t "$f" || fail "$f is not a valid gzip file"
  done
  for n in 1 2 3 4; do
    f=$prefix/share/man/man1/rateedit$n.1.gz
    [ -L "$f" ] && [ "$(readlink "$f")" = rateedit.1.gz ] ||
      fail "share/man/man1/rateedit$n.1.gz is not a link to rateedit.1.gz"
    cmp -s "$f" "$prefix/share/man/man1/rateedit.1.gz" || fail "rateedit$n.1.gz does not resolve"
  done
  doc=$prefix/share/doc/rateboard
  for f in USER-GUIDE.md CONNECTING.md FILES.md TROUBLESHOOTING.md; do
    [ -s "$doc/$f" ] || fail "share/doc/rateboard/$f missing"
  done
  [ -d "$doc/examples" ] || fail "share/doc/rateboard/examples missing"
  # The kiosk: its unit where systemd looks under the prefix, its console set-up run by it.
  [ -s "$prefix/lib/systemd/system/rateboard-kiosk.service" ] ||
    fail "lib/systemd/system/rateboard-kiosk.service missing"
  [ -x "$prefix/libexec/rateboard/kiosk-console" ] || fail "libexec/rateboard/kiosk-console missing"
  # Nothing lands outside the GNU directories; in lib only the two service units and the
  # lock folder's tmpfiles.d entry (group dialout, 2770).
  extra=$(cd "$prefix" && find . -mindepth 1 -maxdepth 1 ! -name bin ! -name share ! -name lib \
    ! -name libexec)
  grep -qx 'd /run/lock/rateboard 2770 root dialout -' "$prefix/lib/tmpfiles.d/rateboard.conf" ||
    fail "lib/tmpfiles.d/rateboard.conf missing or not the lock folder's"
  [ -z "$extra" ] || fail "unexpected top-level entries: $extra"
  [ -f "$prefix/lib/systemd/system/boardagent@.service" ] || fail "boardagent@.service missing"
  extra=$(cd "$prefix/lib" && find . -type f ! -path ./systemd/system/boardagent@.service \
    ! -path ./systemd/system/rateboard-kiosk.service ! -path ./tmpfiles.d/rateboard.conf)
  [ -z "$extra" ] || fail "unexpected files in lib: $extra"
  # The gzipped pages carry no name or time stamp (reproducible packages).
  for page in rateedit boardcmd boardsim boardagent; do
    [ "$(od -A n -t u4 -j 4 -N 4 "$prefix/share/man/man1/$page.1.gz" | tr -d ' ')" = 0 ] ||
      fail "$page.1.gz has a time stamp"
  done
  missing=()
  for p in "${programs[@]}"; do [ -e "$build/bin/$p" ] || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] || fail "not built: ${missing[*]}"
  ;;

manpages)
  install_into
  man1=$prefix/share/man/man1
  if command -v man >/dev/null; then
    for f in "$man1"/*.1.gz; do
      name=$(basename "$f" .1.gz)
      MAN_DISABLE_SECCOMP=1 MANWIDTH=80 MANPAGER=cat PAGER=cat LC_ALL=C.UTF-8 \
        man --warnings -E UTF-8 -l "$f" >"$work/page.txt" 2>"$work/warn.txt" ||
        { cat "$work/warn.txt" >&2; fail "man -l $name.1.gz failed"; }
      [ -s "$work/warn.txt" ] && { cat "$work/warn.txt" >&2; fail "man -l $name.1.gz warns"; }
      for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" "SEE ALSO"; do
        grep -q "^$section" "$work/page.txt" || fail "$name(1) has no $section section"
      done
      grep -q "${name%[1-4]}" "$work/page.txt" || fail "$name(1) does not name $name"
    done
    # man finds the pages by name below the prefix, rateedit3 included.
    for name in rateedit rateedit3 boardcmd boardsim; do
      MAN_DISABLE_SECCOMP=1 MANPATH=$prefix/share/man man -w "$name" >/dev/null 2>&1 ||
        fail "man -w $name finds nothing in $prefix/share/man"
    done
  elif command -v groff >/dev/null; then
    for f in "$man1"/*.1.gz; do
      gzip -dc "$f" | groff -t -man -Tutf8 -ww -z 2>"$work/warn.txt" ||
        fail "groff failed on $f"
      [ -s "$work/warn.txt" ] && { cat "$work/warn.txt" >&2; fail "groff warns on $f"; }
    done
  else
    skip "neither man nor groff is installed"
  fi
  # The pages document the commands and statuses a user looks up.
  gzip -dc "$man1/boardcmd.1.gz" >"$work/boardcmd.1"
  for text in RATEBOARD_COM1 RATEBOARD_COM4 ttyS0 78 91 dialout 255; do
    grep -q -- "$text" "$work/boardcmd.1" || fail "boardcmd(1) does not mention $text"
  done
  gzip -dc "$man1/rateedit.1.gz" >"$work/rateedit.1"
  for text in rateedit1 rateedit4 kursy.txt kursy.dat F10 "Brak zbioru nazw walut"; do
    grep -q -- "$text" "$work/rateedit.1" || fail "rateedit(1) does not mention $text"
  done
  ;;

boardcmd)
  install_into
  bin=$prefix/bin
  # A bad command line: the help, then the wait ends at the end of the input; status 2.
  "$bin/boardcmd" </dev/null >"$work/out" 2>"$work/err"
  status=$?
  [ $status -eq 2 ] || fail "boardcmd with no arguments: status $status, expected 2"
  grep -q "Procedura wymaga nastepujacych parametrow" "$work/out" ||
    fail "boardcmd with no arguments printed no help"
  grep -q "należności" "$work/out" || fail "the help is not in UTF-8 on standard output"
  "$bin/boardcmd" 0 39 </dev/null >"$work/out" 2>&1
  status=$?
  [ $status -eq 2 ] || fail "boardcmd 0 39: status $status, expected 2"
  # A device that does not exist: the runtime stop with the OS error number, and a line
  # on standard error that names the port and the device.
  RATEBOARD_COM1=$work/no-such-device "$bin/boardcmd" 0 33 </dev/null >"$work/out" 2>"$work/err"
  status=$?
  [ $status -eq 2 ] || fail "boardcmd 0 33 on a missing device: status $status, expected 2 (ENOENT)"
  grep -q "^Runtime error 002 at [0-9A-F]\{4\}:[0-9A-F]\{4\}\." "$work/out" ||
    { cat "$work/out" >&2; fail "no runtime-error line for a missing device"; }
  grep -q "COM1" "$work/err" && grep -q "no-such-device" "$work/err" ||
    { cat "$work/err" >&2; fail "standard error does not name COM1 and the device"; }
  # A missing upload file: runtime error 2 before the line is touched.
  RATEBOARD_COM2=$work/no-such-device "$bin/boardcmd" 1 128 "$work/no-such-file" \
    </dev/null >"$work/out" 2>"$work/err"
  status=$?
  [ $status -eq 2 ] || fail "boardcmd 1 128 of a missing file: status $status, expected 2"
  grep -q "^Runtime error 002" "$work/out" || fail "no runtime-error line for a missing file"
  ;;

rateedit)
  command -v tmux >/dev/null || skip "tmux is not installed"
  built=(rateedit1 rateedit2 rateedit3 rateedit4)
  install_into
  # Each build, started where there is no kursy.txt: the message, a key, status 1.
  for p in "${built[@]}"; do
    dir=$work/empty-$p
    mkdir "$dir"
    start_in_tmux "$dir" "$prefix/bin/$p"
    wait_text rb "Brak zbioru nazw walut"
    tm send-keys -t rb x
    status=$(pane_status "$work/rb" rb) || exit 1
    [ "$status" = 1 ] || fail "$p without kursy.txt: status $status, expected 1"
    [ -z "$(ls -A "$dir")" ] || fail "$p without kursy.txt wrote files"
  done
  # rateedit1 with names and no rates file, its COM1 a device that does not exist: one edit
  # (Enter 4.15 Enter on row 1's buy rate) is saved, the link notice names port and device,
  # F10 ends with status 0.
  {
    dir=$work/office
    mkdir "$dir"
    printf 'USD dolar\r\nEUR euro\r\nCHF frank\r\n' >"$dir/kursy.txt"
    start_in_tmux "$dir" RATEBOARD_COM1="$work/no-such-device" "$prefix/bin/rateedit1"
    wait_text rb "CHF frank"
    [ -e "$dir/kursy.dat" ] && fail "rateedit1 saved kursy.dat before any change"
    tm send-keys -t rb Enter 4 . 1 5 Enter
    # The notice: the row the board is missing, the port, the end of the device's long path
    # and the cause.
    wait_text rb "Brak 1 wiersza: COM1 ("
    wait_text rb "/no-such-device): brak"
    wait_until 30 "no kursy.dat was saved" -s rb -- test -e "$dir/kursy.dat"
    tm send-keys -t rb F10
    status=$(pane_status "$work/rb" rb) || exit 1
    [ "$status" = 0 ] || fail "rateedit1 ended with F10: status $status, expected 0"
    tm kill-session -t rb
    [ "$(stat -c %s "$dir/kursy.dat")" = 384 ] || fail "kursy.dat is not 384 bytes"
    row1=$(od -A n -t x1 -N 16 "$dir/kursy.dat" | tr -s ' \n' ' ')
    [ "$row1" = " 07 20 20 34 2e 31 35 20 07 20 20 20 20 20 20 20 " ] ||
      fail "row 1 of kursy.dat is$row1"
  }
  ;;

boardsim)
  install_into
  bin=$prefix/bin
  "$bin/boardsim" --help >"$work/out" 2>&1 </dev/null
  status=$?
  [ $status -eq 0 ] || fail "boardsim --help: status $status"
  grep -q -- "--link" "$work/out" || fail "boardsim --help does not mention --link"
  "$bin/boardsim" --no-such-option >"$work/out" 2>&1 </dev/null
  status=$?
  [ $status -eq 2 ] || fail "boardsim with a bad option: status $status, expected 2"
  # The installed simulator and the installed command tool on one pseudo-terminal.
  if [ -e "$bin/boardcmd" ]; then
    "$bin/boardsim" --log --link "$work/board.tty" >"$work/sim.log" 2>"$work/sim.err" </dev/null &
    sim_pid=$!
    wait_until 30 "boardsim made no link $work/board.tty" -- test -e "$work/board.tty"
    RATEBOARD_COM1=$work/board.tty "$bin/boardcmd" 0 14 4.15 4.25 </dev/null ||
      fail "boardcmd 0 14 4.15 4.25 on the simulator: status $?"
    # The frame has left; the simulator logs it once it has read it.
    logged() { grep -q 'row=14 buy="  4.15" sell="  4.25"' "$work/sim.log"; }
    poll_until 30 logged || { cat "$work/sim.log" >&2; fail "the simulator's log does not show row 14's rates"; }
    kill -TERM "$sim_pid"
    wait "$sim_pid"
    status=$?
    sim_pid=""
    [ $status -eq 0 ] || { cat "$work/sim.err" >&2; fail "boardsim ended with status $status"; }
    grep -q "4\.15" "$work/sim.log" && grep -q "4\.25" "$work/sim.log" ||
      { cat "$work/sim.log" >&2; fail "the simulator's log does not show row 14's rates"; }
  fi
  ;;

package)
  command -v cpack >/dev/null || skip "cpack is not installed"
  command -v dpkg-shlibdeps >/dev/null || skip "dpkg-shlibdeps (dpkg-dev) is not installed"
  command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed"
  [ -f "$build/CPackConfig.cmake" ] || fail "no CPackConfig.cmake in $build"
  (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg") \
    >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
  deb=$(ls "$work"/pkg/rateboard_*.deb 2>/dev/null | head -1)
  [ -n "$deb" ] || { cat "$work/cpack.log" >&2; fail "no rateboard_*.deb was made"; }
  dpkg-deb -f "$deb" Package Maintainer Section Depends Description >"$work/control"
  grep -q "^Package: rateboard$" "$work/control" || fail "package name"
  grep -q "^Maintainer: .*<.*@.*>" "$work/control" || fail "no maintainer"
  grep -q "^Section: " "$work/control" || fail "no section"
  # A long description of whole lines (a CMake list would leave ";" at their starts).
  dpkg-deb -f "$deb" Description >"$work/description"
  [ "$(wc -l <"$work/description")" -ge 3 ] || fail "no long description"
  grep -q "^ ;" "$work/description" && fail "the description's lines start with ';'"
  grep -q "^Depends: .*libc6" "$work/control" || { cat "$work/control" >&2; fail "no computed Depends"; }
  if [ -e "$build/bin/rateedit1" ]; then
    grep -q "^Depends: .*libncursesw6" "$work/control" ||
      { cat "$work/control" >&2; fail "Depends does not declare libncursesw6"; }
  fi
  dpkg-deb -c "$deb" >"$work/contents"
  for f in ./usr/bin/boardcmd ./usr/share/man/man1/boardcmd.1.gz \
           ./usr/share/doc/rateboard/USER-GUIDE.md; do
    grep -q " $f\( \|$\)" "$work/contents" || fail "the package lacks $f"
  done
  # Licence and Debian metadata, the completion, and a maintainer who can be written to.
  for f in ./usr/share/doc/rateboard/copyright ./usr/share/doc/rateboard/changelog.Debian.gz \
           ./usr/share/bash-completion/completions/boardcmd; do
    grep -q " $f\( \|$\)" "$work/contents" || fail "the package lacks $f"
  done
  grep -q "@localhost" "$work/control" && fail "the maintainer's address is @localhost"
  # lintian, where installed: no error and no warning.
  if command -v lintian >/dev/null; then
    # lintian leaves a folder of its own in $TMPDIR: here, in the check's folder.
    TMPDIR=$work lintian --fail-on error,warning "$deb" >"$work/lintian.txt" 2>&1 ||
      { cat "$work/lintian.txt" >&2; fail "lintian reports errors or warnings"; }
  fi
  note "$(basename "$deb"): $(grep '^Depends' "$work/control")"

  # Installed on this machine with dpkg, used, and removed without a trace. Only as root,
  # only where no rateboard package is installed already, one run at a time on this machine:
  # the runs take turns by an flock on dpkg's own database folder (dpkg locks files inside
  # it, never the folder), so no lock file of ours is left behind.
  [ "$(id -u)" = 0 ] || skip "package fine; dpkg -i needs root"
  exec 9</var/lib/dpkg
  flock -w 300 9 || fail "another package check holds the lock"
  if dpkg-query -W -f='${db:Status-Status}' rateboard 2>/dev/null | grep -q installed; then
    skip "package fine; a rateboard package is installed here already, left alone"
  fi
  # However the check ends, the package does not stay installed, nor the board agent's
  # system user when this check made it.
  getent passwd boardagent >/dev/null || user_made_here=1
  installed_here=1
  at_exit '[ -z "${installed_here:-}" ] || dpkg -r rateboard >/dev/null 2>&1'
  at_exit '[ -z "${user_made_here:-}" ] || userdel boardagent >/dev/null 2>&1'
  dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
  dpkg -L rateboard >"$work/files"
  for p in "${programs[@]}"; do
    [ -x "/usr/bin/$p" ] || fail "/usr/bin/$p not installed by the package"
    "/usr/bin/$p" --version </dev/null >"$work/version" 2>&1 ||
      { cat "$work/version" >&2; fail "$p --version: status $?"; }
    grep -q "^$p (rateboard) [0-9]" "$work/version" ||
      { cat "$work/version" >&2; fail "$p --version does not name $p and the version"; }
  done
  # The board agent's service: its own system user in dialout, the unit installed and
  # valid, not enabled.
  id -nG boardagent 2>/dev/null | grep -qw dialout || fail "no user boardagent in dialout"
  unit=/usr/lib/systemd/system/boardagent@.service
  [ -f "$unit" ] || fail "$unit not installed"
  ls /etc/systemd/system/*/boardagent@* >/dev/null 2>&1 && fail "boardagent@ is enabled"
  if command -v systemd-analyze >/dev/null; then
    cp "$unit" "$work/boardagent@0.service"
    systemd-analyze verify --man=no "$work/boardagent@0.service" >"$work/verify" 2>&1 ||
      { cat "$work/verify" >&2; fail "systemd-analyze verify boardagent@0"; }
  fi
  if command -v man >/dev/null; then
    MAN_DISABLE_SECCOMP=1 MANPAGER=cat PAGER=cat MANWIDTH=80 LC_ALL=C.UTF-8 man rateedit1 \
      >"$work/man.txt" 2>"$work/man.err" || { cat "$work/man.err" >&2; fail "man rateedit1"; }
    grep -q "rateedit1" "$work/man.txt" && grep -q "EXIT STATUS" "$work/man.txt" ||
      fail "man rateedit1 does not show the editor's page"
  fi
  # The completion offers the ports and the command numbers.
  completion=$(bash -c 'source /usr/share/bash-completion/completions/boardcmd
    COMP_WORDS=(boardcmd ""); COMP_CWORD=1; _boardcmd; echo "${COMPREPLY[*]}"
    COMP_WORDS=(boardcmd 0 12); COMP_CWORD=2; _boardcmd; echo "${COMPREPLY[*]}"')
  [ "$(printf '%s\n' "$completion" | head -1)" = "0 1 2 3 --help --version --commands" ] ||
    fail "completion of the port: $completion"
  [ "$(printf '%s\n' "$completion" | tail -1)" = "12 127 128" ] ||
    fail "completion of the command: $completion"
  dpkg -r rateboard >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -r failed"; }
  installed_here=
  case $(dpkg-query -W -f='${db:Status-Status}' rateboard 2>/dev/null) in
  "" | not-installed) ;;
  *) fail "rateboard still installed after dpkg -r" ;;
  esac
  while IFS= read -r f; do
    [ -d "$f" ] && continue
    [ -e "$f" ] || [ -L "$f" ] && fail "$f is left after dpkg -r"
  done <"$work/files"
  note "dpkg -i, --version of ${#programs[@]} programs, man rateedit1, dpkg -r: clean"
  ;;

kiosk)
  # The kiosk's console set-up, run as root by the unit in the editor's folder, with the
  # console tools stood in for by stubs that say where they ran and with what: the font is
  # the system's even when the kiosk's user leaves a file of that name in the folder.
  install_into
  stubs=$work/stubs
  mkdir -p "$stubs" "$work/home"
  for tool in kbd_mode setfont setterm; do
    printf '#!/bin/sh\necho "%s $PWD $*" >>"%s"\n' "$tool" "$work/calls" >"$stubs/$tool"
    chmod +x "$stubs/$tool"
  done
  : >"$work/home/Lat2-Terminus16"
  : >"$work/home/Lat2-Terminus16.psf.gz"
  run_console() {
    : >"$work/calls"
    (cd "$work/home" && env -i PATH="$stubs:/usr/bin:/bin" "$@" \
      "$prefix/libexec/rateboard/kiosk-console" >"$work/out" 2>"$work/err") ||
      fail "kiosk-console failed: $(cat "$work/err")"
  }
  run_console
  grep -qx "setfont / /usr/share/consolefonts/Lat2-Terminus16" "$work/calls" ||
    fail "setfont not run from / on the system's font: $(cat "$work/calls")"
  grep -qx "kbd_mode / -u" "$work/calls" || fail "no kbd_mode -u: $(cat "$work/calls")"
  grep -q "^setterm / .*--blank 0" "$work/calls" || fail "no setterm --blank 0"
  [ "$(od -A n -t x1 "$work/out" | tr -d ' ')" = 1b2547 ] || fail "the screen not set to UTF-8"
  run_console RATEBOARD_CONSOLE_FONT=Lat2-Terminus14
  grep -qx "setfont / /usr/share/consolefonts/Lat2-Terminus14" "$work/calls" ||
    fail "RATEBOARD_CONSOLE_FONT not taken from /usr/share/consolefonts: $(cat "$work/calls")"
  run_console RATEBOARD_CONSOLE_FONT=/usr/local/share/fonts/kantor.psf
  grep -qx "setfont / /usr/local/share/fonts/kantor.psf" "$work/calls" ||
    fail "a font given by its path not taken as it stands: $(cat "$work/calls")"
  note "kiosk-console: from /, the font by its place, UTF-8 and no blanking"
  ;;

*)
  fail "unknown check $check"
  ;;
esac
note "passed"
exit 0
