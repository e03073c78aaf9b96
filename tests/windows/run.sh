#!/usr/bin/env bash
# run.sh BUILD_DIR [BOARDSIM]: the Windows build's tests under wine (make windows-test), inside a mount
# namespace in which no serial port of this machine can be opened
# (tests/support/private_ports.sh: ptys in place of ttyS0..3, the rest covered), with a
# wine prefix of the run's own and one wine server for the whole run (wine_env.sh):
#   1. ctest in BUILD_DIR: the unit suites cross-built for Windows, each test program under
#      wine, and the check of the programs' PE headers;
#   2. boardcmd.exe on a pty mapped as COM1: the exact bytes of its frames;
#   3. rateedit1.exe in a tmux pane under wine: its start-up, an edit sent and saved, F10;
#   4. boardcmd.exe on a serial server's line (socket://, rfc2217://) to BOARDSIM, the
#      Linux simulator (boardsim --listen on 127.0.0.1), and to ser2net in front of a pty;
#   5. the installer: a silent install and uninstall, and nothing else changed.
# RB_WINE_CHECKS (default "ctest boardcmd rateedit server installer") names the parts to run.
# Whatever the run made (the wine server and its programs, the ptys, tmux, the folder) goes
# when it ends, however it ends. JOBS: how many tests ctest runs at once (2).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: tests/windows/run.sh BUILD_DIR [BOARDSIM]}" && pwd)
boardsim=${2:+$(readlink -f "$2")}
checks=" ${RB_WINE_CHECKS:-ctest boardcmd rateedit server installer} "
part() { [[ $checks == *" $1 "* ]]; }
[ -n "${PRIVATE_PORTS_DIR:-}" ] || exec "$root/tests/support/private_ports.sh" "$0" "$@"

# shellcheck source=tests/harness.sh
source "$root/tests/harness.sh"
# shellcheck source=tests/windows/wine_env.sh
source "$here/wine_env.sh"
harness_begin rb-windows-test

started=${EPOCHREALTIME/./}
elapsed() { echo "$(((${EPOCHREALTIME/./} - started) / 100000))" | sed 's/.$/.&/; s/^\./0./'; }
wine_begin
echo "wine prefix and server ready ($(elapsed) s)"

if part ctest; then (cd "$build" && ctest --output-on-failure -j "${JOBS:-2}" --timeout 300); fi

for program in boardcmd rateedit1; do
  if [ ! -e "$build/bin/$program.exe" ]; then
    echo "SKIP: $program.exe is not built (the core libraries do not build for Windows yet)"
  fi
done
if part boardcmd && [ -e "$build/bin/boardcmd.exe" ]; then
  python3 "$here/boardcmd_wine.py" "$build/bin/boardcmd.exe" "$RUN_DIR"
fi
if part rateedit && [ -e "$build/bin/rateedit1.exe" ]; then
  # shellcheck source=tests/windows/rateedit_wine.sh
  source "$here/rateedit_wine.sh"
  rateedit_wine_check "$build/bin/rateedit1.exe"
  rateedit_wine_link_check "$build/bin/rateedit1.exe"
fi
if part server; then
  if [ -n "$boardsim" ] && [ -x "$boardsim" ]; then
    # shellcheck source=tests/windows/server_wine.sh
    source "$here/server_wine.sh"
    server_wine_check "$build/bin/boardcmd.exe" "$boardsim" "$build/bin/rateedit1.exe"
    server_wine_hostile_check "$build/bin/boardcmd.exe" "$boardsim"
  else
    echo "SKIP: no Linux boardsim given: the serial server line is not checked"
  fi
fi
setup=$(ls "$build"/rateboard-*-win64-setup.exe 2>/dev/null | head -1)
if ! part installer; then
  :
elif [ -n "$setup" ]; then
  # shellcheck source=tests/windows/installer_wine.sh
  source "$here/installer_wine.sh"
  installer_wine_check "$setup"
else
  echo "SKIP: no installer in $build (makensis missing)"
fi

# Nothing reached the machine's own port names (wine's COM5 and up), only the test's ptys.
for bytes in "$PRIVATE_PORTS_DIR"/ttyS*.bytes; do
  [ ! -s "$bytes" ] || harness_fail "bytes reached ${bytes##*/}: $(od -An -tu1 "$bytes" | head -2)"
done
echo "windows tests passed ($(elapsed) s)"
