# The wine side of the Windows tests, for scripts that source tests/harness.sh and run
# inside tests/support/private_ports.sh:
#
#   wine_begin        a wine prefix of the run's own in RUN_DIR/wine (no Mono, no Gecko,
#                     no display); COM1..COM4 mapped to RUN_DIR/ports/com1..com4, which name
#                     nothing until a test points one at its pty; one wine server for the
#                     whole run, killed (wineserver -k) when the run ends however it ends
#   wine_port N PATH  COMn is PATH from now on (a pty's slave); wine_port N "" names nothing
#   wine_run ARGS...  wine with the run's prefix
# shellcheck shell=bash

wine_begin() {
  [ -n "${PRIVATE_PORTS_DIR:-}" ] || harness_fail "wine runs only inside tests/support/private_ports.sh"
  export RB_WINE_RUN=$RUN_DIR
  export WINEPREFIX=$RUN_DIR/wine WINEARCH=win64
  # No Mono or Gecko; and no menu entries of the host made from the installer's shortcuts
  # (winemenubuilder writes them under the user's home, outside the run's folder, which
  # also takes the desktop's folders in case anything else writes there).
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  export XDG_CONFIG_HOME=$RUN_DIR/xdg/config XDG_DATA_HOME=$RUN_DIR/xdg/data
  export WINEDEBUG=${WINEDEBUG:--all}
  unset DISPLAY WAYLAND_DISPLAY
  # The wine server's folder (wine-XXXXXX, kept after the server ends) goes with the run's.
  export TMPDIR=$RUN_DIR/tmp
  mkdir -p "$RUN_DIR/ports" "$TMPDIR"
  at_exit wine_end
  # The prefix, then the run's own COM names, then the server the tests share. A wine
  # server that starts the prefix's services while a test's pipe is its output would keep
  # that pipe open after the test: the services are started once here, with no pipe.
  wineboot -i </dev/null >"$RUN_DIR/wineboot.log" 2>&1 || harness_fail "wineboot: $(tail -3 "$RUN_DIR/wineboot.log")"
  local n
  for n in 1 2 3 4; do
    wine reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /t REG_SZ /d "$RUN_DIR/ports/com$n" /f \
      </dev/null >>"$RUN_DIR/wineboot.log" 2>&1 || harness_fail "cannot map COM$n"
  done
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w
  # Persistent for a while after the last program: a run that is killed outright leaves
  # no server for long.
  wineserver -p30 </dev/null >/dev/null 2>&1
  wine cmd /c exit </dev/null >/dev/null 2>&1 || harness_fail "wine does not start"
  wine_check_ports
}

wine_end() {
  [ -n "${WINEPREFIX:-}" ] || return 0
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
}

# Every COM name of the prefix leads into the run's ports folder, to a pty of
# private_ports.sh (in place of ttyS0..3) or to a node that is no device (its covers): none
# reaches a serial port of this machine.
wine_check_ports() {
  local link target
  for link in "$WINEPREFIX"/dosdevices/com*; do
    [ -L "$link" ] || continue
    target=$(readlink "$link")
    case $target in
      "$RUN_DIR"/ports/*) ;;
      /dev/ttyS[0-3]) [ -e "$PRIVATE_PORTS_DIR/${target#/dev/}.pty" ] ||
        harness_fail "wine's ${link##*/} reaches the device $target" ;;
      *) [ ! -c "$target" ] || harness_fail "wine's ${link##*/} reaches the device $target" ;;
    esac
  done
  for n in 1 2 3 4; do
    [ "$(readlink "$WINEPREFIX/dosdevices/com$n")" = "$RUN_DIR/ports/com$n" ] ||
      harness_fail "COM$n is not the run's own"
  done
}

wine_port() {
  rm -f "$RUN_DIR/ports/com$1"
  [ -z "$2" ] || ln -s "$2" "$RUN_DIR/ports/com$1"
}

wine_run() { wine "$@"; }
