#!/usr/bin/env bash
# private_ports.sh COMMAND [ARGS...]: runs COMMAND in a private mount namespace in which the
# machine's serial ports /dev/ttyS0../dev/ttyS3 are ptys of the run, so that a program that
# falls back to a default port (an empty or missing RATEBOARD_COMn, wine's COM names) can
# never reach whatever is wired to the machine's own ports. Every byte that reaches a port is
# kept: COMMAND finds PRIVATE_PORTS_DIR/ttySn.bytes (what was sent to /dev/ttySn) and
# PRIVATE_PORTS_DIR/ttySn.pty (the pty standing for it). A port the machine does not have
# stays absent (a program that opens it gets ENOENT): nothing can be reached there either.
# Every other serial device of the machine (ttyS4 and up, USB and ACM adapters, rfcomm) is
# covered by an empty regular file, and /dev/serial by an empty folder: wine, which gives
# every /dev/ttyS* and /dev/ttyUSB* it finds a COM name, reaches none of them either.
# The mounts go with the namespace when COMMAND ends, however it ends; the ptys' reader and
# the folder go with it.
#
# Needs root (unshare -m, mount --bind). Without root or unshare it exits 77 (a skip); under
# CI=true, where every check must run, it fails instead (status 1). COMMAND's status is its
# own.
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  [ $# -ge 1 ] || { echo "usage: private_ports.sh COMMAND [ARGS...]" >&2; exit 2; }
  why=""
  [ "$(id -u)" = 0 ] || why="needs root for a private mount namespace"
  command -v unshare >/dev/null || why="needs unshare (util-linux)"
  command -v python3 >/dev/null || why="needs python3"
  if [ -n "$why" ]; then
    if [ "${CI:-}" = true ]; then echo "FAIL: private_ports.sh $why (CI=true)" >&2; exit 1; fi
    echo "skipped: private_ports.sh $why"
    exit 77
  fi
  exec unshare --mount --propagation private -- bash "$0" --inside "$@"
fi
shift

PRIVATE_PORTS_DIR=$(mktemp -d "${TMPDIR:-/tmp}/rb-ports.XXXXXX")
export PRIVATE_PORTS_DIR
reader=""
finish() {
  local status=$?
  if [ -n "$reader" ]; then kill "$reader" 2>/dev/null || true; wait "$reader" 2>/dev/null || true; fi
  for n in 0 1 2 3; do umount "/dev/ttyS$n" 2>/dev/null || true; done
  rm -rf "$PRIVATE_PORTS_DIR"
  exit "$status"
}
trap finish EXIT
trap 'exit 143' TERM INT HUP

ports=()
for n in 0 1 2 3; do [ -e "/dev/ttyS$n" ] && ports+=("ttyS$n"); done

# One pty per port the machine has; its master read into ttySn.bytes until the end.
python3 - "$PRIVATE_PORTS_DIR" "${ports[@]}" <<'PY' &
import os, select, signal, sys
folder, names = sys.argv[1], sys.argv[2:]
signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
masters = {}
for name in names:
    master, slave = os.openpty()
    path = os.ttyname(slave)
    os.chmod(path, 0o666)
    masters[master] = (open(os.path.join(folder, name + ".bytes"), "ab", buffering=0), slave)
    with open(os.path.join(folder, name + ".pty.part"), "w") as f:
        f.write(path)
    os.rename(os.path.join(folder, name + ".pty.part"), os.path.join(folder, name + ".pty"))
open(os.path.join(folder, "ready"), "w").close()
while masters:
    for fd in select.select(list(masters), [], [], 1.0)[0]:
        try:
            data = os.read(fd, 4096)
        except OSError:
            data = b""
        if data:
            masters[fd][0].write(data)
PY
reader=$!
for _ in $(seq 100); do [ -e "$PRIVATE_PORTS_DIR/ready" ] && break; sleep 0.05; done
[ -e "$PRIVATE_PORTS_DIR/ready" ] || { echo "FAIL: the ports' ptys did not come up" >&2; exit 1; }
for p in "${ports[@]}"; do
  mount --bind "$(cat "$PRIVATE_PORTS_DIR/$p.pty")" "/dev/$p"
done
: >"$PRIVATE_PORTS_DIR/not-a-port"
mkdir "$PRIVATE_PORTS_DIR/no-ports"
shopt -s nullglob
for node in /dev/ttyS* /dev/ttyUSB* /dev/ttyACM* /dev/ttyAMA* /dev/rfcomm*; do
  case ${node#/dev/} in ttyS[0-3]) continue ;; esac
  if [ -c "$node" ]; then mount --bind "$PRIVATE_PORTS_DIR/not-a-port" "$node"; fi
done
if [ -d /dev/serial ]; then mount --bind "$PRIVATE_PORTS_DIR/no-ports" /dev/serial; fi
shopt -u nullglob
set +e
"$@"
status=$?
set -e
exit "$status"
