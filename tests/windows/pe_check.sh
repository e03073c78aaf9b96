#!/usr/bin/env bash
# pe_check.sh OBJDUMP NM PROGRAM.exe...: each program is a 64-bit Windows console program
# with DYNAMIC_BASE, HIGH_ENTROPY_VA and NX_COMPAT in its DllCharacteristics, built with the
# stack protector (__stack_chk_fail linked in), and static: it imports only DLLs of Windows
# itself, never the MinGW runtime (libstdc++, libgcc, winpthread), which no office PC has.
set -euo pipefail
objdump=$1 nm=$2
shift 2
fail=0
for exe in "$@"; do
  name=${exe##*/}
  headers=$("$objdump" -p "$exe")
  for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT; do
    if ! sed -n '/^DllCharacteristics/,/^SizeOfStackReserve/p' <<<"$headers" | grep -qw "$flag"; then
      echo "FAIL $name: no $flag in DllCharacteristics" >&2
      fail=1
    fi
  done
  grep -q '^Magic[[:space:]]*020b' <<<"$headers" || { echo "FAIL $name: not a PE32+ (64-bit) program" >&2; fail=1; }
  grep -q '^Subsystem[[:space:]]*00000003' <<<"$headers" || { echo "FAIL $name: not a console program" >&2; fail=1; }
  while read -r dll; do
    case ${dll,,} in
      kernel32.dll | msvcrt.dll | advapi32.dll | user32.dll | ws2_32.dll | api-ms-win-*) ;;
      *) echo "FAIL $name: imports $dll" >&2; fail=1 ;;
    esac
  done < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")
  if ! "$nm" "$exe" | grep -w __stack_chk_fail >/dev/null; then
    echo "FAIL $name: not built with the stack protector" >&2
    fail=1
  fi
  [ "$fail" = 1 ] || echo "ok $name"
done
exit "$fail"
