#!/usr/bin/env bash
# private_ports.sh COMMAND...: runs COMMAND in a mount namespace of its own in which no
# serial device of this machine can be opened, for a run that could fall back to a default
# port (wine maps every /dev/ttyS* it finds to a COM name). Inside it every /dev/ttyS*,
# ttyUSB*, ttyACM*, ttyAMA* and rfcomm* node is covered by an empty regular file, and
# /dev/serial by an empty folder; outside it nothing changes, and the covers go with the
# namespace when its last process ends. As root the namespace is made directly; otherwise in
# a user namespace of its own (unshare --map-root-user). RB_PRIVATE_PORTS=1 is set inside.
set -euo pipefail

if [ "${RB_PRIVATE_PORTS:-}" != 1 ] || [ "${_RB_PORTS_STAGE:-}" != inside ]; then
  export RB_PRIVATE_PORTS=1 _RB_PORTS_STAGE=inside
  if [ "$(id -u)" = 0 ]; then
    exec unshare --mount --propagation private -- "$0" "$@"
  fi
  exec unshare --user --map-root-user --mount --propagation private -- "$0" "$@"
fi
unset _RB_PORTS_STAGE

# The covers live on a tmpfs of this namespace alone; once they are bound over the device
# names its folder is let go of, and the tmpfs goes with the last cover.
covers=$(mktemp -d "${TMPDIR:-/tmp}/rb-ports.XXXXXX")
mount -t tmpfs -o size=16k,mode=0755 rb-ports "$covers"
: >"$covers/not-a-port"
mkdir "$covers/no-ports"
shopt -s nullglob
for node in /dev/ttyS* /dev/ttyUSB* /dev/ttyACM* /dev/ttyAMA* /dev/rfcomm*; do
  if [ -c "$node" ]; then mount --bind "$covers/not-a-port" "$node"; fi
done
if [ -d /dev/serial ]; then mount --bind "$covers/no-ports" /dev/serial; fi
umount -l "$covers"
rmdir "$covers"

# Whatever is left a character device under those names (one plugged in meanwhile) stops
# the run rather than be reachable.
for node in /dev/ttyS* /dev/ttyUSB* /dev/ttyACM* /dev/ttyAMA* /dev/rfcomm*; do
  if [ -c "$node" ]; then
    echo "private_ports: $node is still a device here" >&2
    exit 1
  fi
done
exec "$@"
