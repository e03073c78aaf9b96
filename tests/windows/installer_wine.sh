# The installer under wine: a silent install puts the programs, the documentation, the
# licence and the uninstaller in Program Files\rateboard, the shortcuts in the Start menu,
# the example names in the data folder, and no registry key but its own uninstall entry (the
# registry before and after is compared: no PATH, nothing else); the silent uninstall takes
# all of it away and leaves the data folder. Sourced by tests/windows/run.sh, after
# wine_begin, as: installer_wine_check PATH/TO/rateboard-<version>-win64-setup.exe
# shellcheck shell=bash

installer_wine_check() {
  local setup=$1 pf="$WINEPREFIX/drive_c/Program Files/rateboard"
  local menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/rateboard"
  local data="$WINEPREFIX/drive_c/users/Public/Documents/rateboard"
  local key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\rateboard' f
  # A step that fails says which one (the run stops at it).
  trap 'harness_fail "installer check: line $LINENO: $BASH_COMMAND failed"' ERR
  registry() {
    # wine's reg now and then fails at once on a busy wine server: asked again, then named.
    local try
    for try in 1 2 3; do
      wine reg export 'HKLM\Software' "$RUN_DIR/$1.hklm" /y </dev/null >"$RUN_DIR/reg.out" 2>&1 &&
        break
      [ "$try" != 3 ] || harness_fail "wine reg export HKLM\\Software failed 3 times: $(cat "$RUN_DIR/reg.out")"
      sleep 1
    done
    wine reg export 'HKCU\Environment' "$RUN_DIR/$1.env" /y </dev/null >/dev/null 2>&1 || true
    # Wine's own bookkeeping of the run (time stamps of its keys) is no change of the setup.
    iconv -f UTF-16LE -t UTF-8 "$RUN_DIR/$1.hklm" | tr -d '\r' | grep -v '^#time=' >"$RUN_DIR/$1.hklm.txt"
  }
  cp "$setup" "$RUN_DIR/setup.exe"
  registry before
  wine "$RUN_DIR/setup.exe" /S </dev/null >/dev/null 2>&1 || harness_fail "the installer failed"
  for f in rateedit1.exe rateedit2.exe rateedit3.exe rateedit4.exe boardcmd.exe LICENSE.txt \
    README.md docs/WINDOWS.md docs/USER-GUIDE.md examples/kursy.txt uninstall.exe; do
    [ -s "$pf/$f" ] || harness_fail "not installed: $f"
  done
  for f in "rateedit1 (COM1).lnk" "rateedit4 (COM4).lnk" "Dane kursów.lnk"; do
    [ -s "$menu/$f" ] || harness_fail "no shortcut $f"
  done
  [ -s "$data/kursy.txt" ] || harness_fail "no kursy.txt in the data folder"
  registry after
  local added
  added=$(diff "$RUN_DIR/before.hklm.txt" "$RUN_DIR/after.hklm.txt" | grep '^[<>]' |
    grep -v '^> \[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\rateboard\]' |
    grep -vE '^> "(DisplayName|DisplayVersion|Publisher|InstallLocation|UninstallString|NoModify|NoRepair)"=' |
    grep -v '^> $' || true)
  [ -z "$added" ] || harness_fail "the installer changed the registry beyond its uninstall entry: $added"
  cmp -s "$RUN_DIR/before.env" "$RUN_DIR/after.env" || harness_fail "the installer changed the user's environment"

  # The office's names stay; an edited file there is not overwritten by a second install.
  printf 'Euro\r\n' >"$data/kursy.txt"
  wine "$RUN_DIR/setup.exe" /S </dev/null >/dev/null 2>&1 || harness_fail "the second install failed"
  [ "$(cat "$data/kursy.txt")" = $'Euro\r' ] || harness_fail "a second install replaced kursy.txt"

  wine "C:\\Program Files\\rateboard\\uninstall.exe" /S </dev/null >/dev/null 2>&1 ||
    harness_fail "the uninstaller failed"
  # The uninstaller copies itself away and finishes from there: wait for all of its work.
  uninstalled() {
    [ ! -e "$pf" ] && [ ! -e "$menu" ] && ! wine reg query "$key" </dev/null >/dev/null 2>&1
  }
  wait_until 30 "the uninstaller to remove the programs, the Start menu folder and its entry" -- uninstalled
  [ -s "$data/kursy.txt" ] || harness_fail "the uninstaller removed the office's data"
  trap - ERR
  echo "ok   installer: files, shortcuts, data folder, only its uninstall entry; uninstall leaves the data"
}
