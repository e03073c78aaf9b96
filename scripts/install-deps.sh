#!/usr/bin/env bash
# Installs the Debian packages that a make target needs, when they are missing.
#
#   scripts/install-deps.sh [TARGET...]   no target: the sets of every target (as CI does)
#
# Each make target calls it with its own name (make demo: demo), so a target installs only
# its own set. A name that is not a target is taken as one more package to install.
# As root it runs apt-get itself, waiting for another apt-get's lock for up to
# $DPKG_LOCK_TIMEOUT seconds (300) instead of failing at once; otherwise it names the one
# command to run.
set -euo pipefail

# --- One list per target. Every target's set is the build list and its own list;
# --- a target that builds on another names it in includes() below.
# libmosquitto-dev: the broker's client library of boardagent and the mqtt:// port;
# libssl-dev: OpenSSL, on which its TLS runs, for the reason a certificate was refused.
build=(build-essential cmake pkg-config libncurses-dev libmosquitto-dev libssl-dev)
demo=(tmux)
# The tests: GoogleTest, tmux for the end-to-end checks, man, gzip and dpkg-deb for the
# installation checks; ser2net, strace and python3 for the serial-server check; acl, attr
# and util-linux (setpriv, unshare) for the checks as other users and on private ports;
# mosquitto (the broker and mosquitto_passwd), mosquitto-clients and openssl for the chain's
# checks.
test=(libgtest-dev libgmock-dev tmux gzip man-db dpkg-dev python3 strace ser2net acl attr util-linux
      mosquitto mosquitto-clients openssl)
sanitize=()
fuzz=(clang libclang-rt-dev)
# ser2net for the serial servers' series; bench/chain_bench.py: a broker and its publisher
# for 200 board agents.
bench=(libbenchmark-dev ser2net mosquitto mosquitto-clients)
reliability=(tmux strace util-linux python3 valgrind)
package=(dpkg-dev gzip lintian)
# make format-check: the tree's C++ as .clang-format lays it out; make tidy-check and
# tidy-fix: its names as .clang-tidy has them (clang-tools: clang-apply-replacements).
format=(clang-format clang-tidy clang-tools)
# make tidy-check reads every source that the programs, tests, benchmarks and fuzz targets
# compile, so it needs what configuring those builds needs.
tidy=()
# make graph: dot draws the library graph.
graph=(graphviz)
# make hwtest: a QEMU virtual machine on Debian's kernel and busybox; tmux and python3 run
# the checks inside it; kbd (setfont) and console-setup-linux (Lat2-Terminus16) for the text
# console's checks and the kiosk, whose package (dpkg-dev) the VM installs.
hwtest=(qemu-system-x86 linux-image-amd64 busybox-static tmux python3 kbd console-setup-linux dpkg-dev)

# make windows and windows-test: the MinGW-w64 cross compiler (posix threads) and its
# pkg-config, GoogleTest's sources to build for Windows, NSIS for the installer; wine runs
# the programs and tests, tmux and python3 drive them, unshare (util-linux) keeps the
# machine's serial ports out of wine's reach.
windows=(g++-mingw-w64-x86-64-posix mingw-w64-tools googletest nsis wine wine64 tmux python3
         util-linux)

targets=(build demo test sanitize fuzz bench reliability package hwtest format tidy graph windows)

# The other targets whose sets a target needs as well.
includes() {
  case $1 in
    sanitize) echo test ;;
    tidy) echo format test bench fuzz ;;
    *) ;;
  esac
}

# --- Which packages -----------------------------------------------------------------
is_target() {
  local t
  for t in "${targets[@]}"; do [ "$t" = "$1" ] && return 0; done
  return 1
}

wanted=()
add_target() {
  local list="$1[@]" other
  wanted+=("${build[@]}" "${!list}")
  for other in $(includes "$1"); do add_target "$other"; done
}

[ $# -gt 0 ] || set -- "${targets[@]}"
for name in "$@"; do
  if is_target "$name"; then add_target "$name"; else wanted+=("$name"); fi
done

missing=()
for p in "${wanted[@]}"; do
  [[ " ${missing[*]} " == *" $p "* ]] && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# --- Installing -----------------------------------------------------------------------
if [ "$(id -u)" -eq 0 ]; then
  echo "Installing for ${*}: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  lock=(-o "DPkg::Lock::Timeout=${DPKG_LOCK_TIMEOUT:-300}")
  apt-get "${lock[@]}" update -qq </dev/null
  apt-get "${lock[@]}" install -y -qq "${missing[@]}" </dev/null
else
  echo "Missing Debian packages for ${*}. Run:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
