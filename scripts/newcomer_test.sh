#!/usr/bin/env bash
# The README as a newcomer walks it: a fresh Debian root (mmdebstrap, with git, ca-certificates,
# sudo and passwd only), a normal user in it with sudo, this checkout cloned into that user's home, and
# the README's commands run there as that user in the README's order, each first checked to be in
# the README as printed, and each on a terminal (script), so that a question would show: it gets
# no answer, and fails the walk. After each command no file in the user's home may be another
# user's. Each command, its status, its time and what it added go to the log. Needs root and the
# network to the Debian archive this machine uses; takes about half an hour on two cores. Not
# part of test.sh.
#   newcomer_test.sh [--keep] [--release bookworm|trixie] [LOG]
#     --keep leaves the root in place (its path is printed); the release is bookworm by default
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
keep=
release=bookworm
while [ $# -gt 0 ]; do
  case $1 in
    --keep) keep=1; shift ;;
    --release) release=${2:-}; shift 2 ;;
    *) break ;;
  esac
done
case $release in bookworm | trixie) ;; *) echo "--release: bookworm or trixie" >&2; exit 2 ;; esac
log=$(realpath -m "${1:-$top/build/newcomer_test-$release.log}")
[ "$(id -u)" -eq 0 ] || { echo "newcomer_test.sh needs root (mmdebstrap and chroot)" >&2; exit 2; }
mkdir -p "$(dirname "$log")"
: >"$log"
say() { echo "$*" | tee -a "$log"; }

# The archive this machine installs from, as its own apt sources name it.
mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -1)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $3 !~ /security/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null)
[ -n "$mirror" ] || { echo "no Debian archive in this machine's apt sources" >&2; exit 2; }
command -v mmdebstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -q mmdebstrap >/dev/null

root=$(mktemp -d "${TMPDIR:-/tmp}/ondix1-newcomer.XXXXXX")
cleanup() {
  # Every mount under the root, the deepest first (what its tests left too, /run/netns).
  awk -v root="$root" '$2 == root || index($2, root "/") == 1 {print $2}' /proc/mounts | sort -r |
    while read -r m; do umount -l "$m" 2>/dev/null; done
  if [ -n "$keep" ]; then echo "the root stays at $root"; else rm -rf "$root"; fi
}
trap cleanup EXIT

say "== a fresh Debian $release root from $mirror (at ${SECONDS} s)"
mmdebstrap --variant=apt --include=git,ca-certificates,sudo,passwd "$release" "$root" "deb $mirror $release main" \
  "deb $mirror $release-updates main" >>"$log" 2>&1 || { say "mmdebstrap failed"; exit 1; }
# The root a mount point of its own, as a machine's is: ip netns exec makes it a slave mount.
mount --bind "$root" "$root"
for m in dev dev/pts proc sys; do mount --bind "/$m" "$root/$m"; done
# A machine's /etc/hosts, as Debian's installer writes it: localhost, and its own name (sudo
# looks it up).
grep -qw localhost "$root/etc/hosts" 2>/dev/null || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >>"$root/etc/hosts"
echo "127.0.1.1 $(hostname)" >>"$root/etc/hosts"
# And the X11 socket folder that systemd-tmpfiles makes at boot, so that a first X server does not
# make it the user's.
install -d -m 1777 "$root/tmp/.X11-unix"
# The newcomer: a normal user, who may use sudo (without a password: the walk types nothing).
chroot "$root" useradd -m -s /bin/bash newcomer
echo "newcomer ALL=(ALL) NOPASSWD:ALL" >"$root/etc/sudoers.d/newcomer"
home=/home/newcomer
git clone -q --no-local "$top" "$root$home/ondix1"
chroot "$root" chown -R newcomer: "$home/ondix1"

packages_before=$(chroot "$root" dpkg-query -W -f='.\n' | wc -l)
failures=0
# run NAME COMMAND [README-TEXT]: each line of README-TEXT (by default the command itself) must
# be in the README as printed; the command runs in the clone, in the root.
run() {
  local name=$1 command=$2 printed=${3:-$2} status line
  while IFS= read -r line; do
    line=${line#"${line%%[![:space:]]*}"}
    [ -z "$line" ] || grep -qF -- "$line" "$top/README.md" && continue
    say "FAIL: $name: the README no longer has: $line"
    failures=$((failures + 1))
    return
  done <<<"$printed"
  say "== $name: $command (at ${SECONDS} s)"
  local before=$SECONDS mark
  mark=$(wc -l <"$log")
  # As the user's login shell has it: the user's PATH, a terminal, and no answer to any question.
  printf 'cd ~/ondix1 || exit\n%s\n' "$command" >"$root$home/.walk-step"
  chroot "$root" runuser -u newcomer -- env -i HOME=$home USER=newcomer LOGNAME=newcomer \
    PATH=/usr/local/bin:/usr/bin:/bin TERM=xterm LANG=C.UTF-8 \
    script -qefc "bash $home/.walk-step" /dev/null </dev/null >>"$log" 2>&1
  status=$?
  rm -f "$root$home/.walk-step"
  if tail -n +"$((mark + 1))" "$log" | grep -qE '\[Y/n\]|\[y/N\]|\[yes/no\]|password for newcomer'; then
    say "FAIL: $name asked a question"
    failures=$((failures + 1))
  fi
  local foreign
  foreign=$(find "$root$home" -xdev ! -user "$(stat -c %u "$root$home")" -print -quit 2>/dev/null)
  if [ -n "$foreign" ]; then
    say "FAIL: $name left a file in the user's home that is not the user's: ${foreign#"$root"}"
    failures=$((failures + 1))
  fi
  local packages
  packages=$(chroot "$root" dpkg-query -W -f='.\n' | wc -l)
  say "   status $status after $((SECONDS - before)) s; $((packages - packages_before)) packages added so far, $(du -smx "$root" 2>/dev/null | cut -f1) MB in the root"
  [ "$status" -eq 0 ] || failures=$((failures + 1))
}

run "the window, seen" "./scripts/run.sh --screenshot window.png"
run "the tool on the virtual generator" "build/ondix1-virtual -- build/ondix1ctl get"
run "the packages of the client examples" "./scripts/setup.sh clients"
run "the packages after run.sh" "cmake --build build --target package"
two_generators='v="build/ondix1-virtual -m P -m d --serial SN-1 --serial - --"
    $v build/ondix1ctl list
    $v build/ondix1ctl -d SN-1 set 2.5MHz
    $v build/ondix1ctl -d 1-1 --json get
    $v build/ondix1ctl -d 1-2 sweep 1k 100k --points 20 --log --dwell 50'
# As printed, and the get then shows what the set stored.
run "two virtual generators" "set -e; ${two_generators/--json get/--json get | grep -q '\"stored_hz\":\"2500000\"'}" \
  "$two_generators"
run "SCPI without a server" 'build/ondix1-virtual -- build/ondix1ctl scpi "FREQ 1MHZ;*OPC?" "FREQ?"'
run "SCPI from standard input" "printf 'FREQ:STAR 1KHZ;STOP 2KHZ;MODE SWE;:SWE:POIN 3;DWEL 10MS;:INIT;*OPC?\\n' | build/ondix1-virtual -- build/ondix1ctl scpi"
# The README's PyVISA program, as printed, against the server the README starts beside it.
python=$(sed -n '/^```python$/,/^```$/p' "$top/README.md" | sed -n '1,/^```$/p' | sed '1d;$d')
printf '%s\n' "$python" >"$root$home/pyvisa_example.py"
chroot "$root" chown newcomer: "$home/pyvisa_example.py"
# As the README says for a server started by hand as a user: the system's portmapper, for VXI-11.
run "the portmapper, for VXI-11 as a user" "sudo apt install -y rpcbind"
run "the server, and PyVISA and lxi-tools as clients" 'build/ondix1-virtual -- build/ondix1ctl -v serve 2>serve.log &
    server=$!
    for _ in $(seq 100); do grep -q "generator at" serve.log 2>/dev/null && break; sleep 0.1; done
    python3 ~/pyvisa_example.py && lxi scpi -a 127.0.0.1 "*IDN?"; status=$?
    kill $server; wait $server; cat serve.log; exit $status' 'build/ondix1-virtual -- build/ondix1ctl -v serve
    lxi scpi -a 127.0.0.1 "*IDN?"'
run "every test" "./scripts/test.sh"
run "the packages installed" "sudo apt install ./build/*.deb"
# apt asks before it removes; the walk says yes, as the newcomer would.
run "and removed" "sudo apt purge -y ondix1 ondix1ctl ondix1-virtual ondix1-common" \
  "sudo apt purge ondix1 ondix1ctl ondix1-virtual ondix1-common"

# What the walk's packages started in the root (rpcbind, without a service manager) goes with it.
for proc in /proc/[0-9]*; do
  [ "$(readlink "$proc/root" 2>/dev/null)" = "$root" ] && kill "${proc#/proc/}" 2>/dev/null
done
# Nothing of the walk's left in the temporary folder.
leftovers=$(find "$root/tmp" -mindepth 1 -maxdepth 1 -user "$(stat -c %u "$root$home")" 2>/dev/null)
if [ -n "$leftovers" ]; then
  say "FAIL: left in /tmp: $(echo "$leftovers" | sed "s|^$root||" | tr '\n' ' ')"
  failures=$((failures + 1))
fi
say "== sizes: the build trees $(du -sm "$root$home/ondix1"/build* 2>/dev/null | awk '{s += $1} END {print s}') MB," \
    "of which the Wine prefix $(du -sm "$root$home/ondix1/build-windows/wineprefix" 2>/dev/null | cut -f1) MB;" \
    "the Windows files: $(cd "$root$home/ondix1/build-windows" 2>/dev/null && ls -l --block-size=K ./*.zip ./*.exe 2>/dev/null | awk '{print $9, $5}' | tr '\n' ' ')"
say "== newcomer: $failures failed (at ${SECONDS} s)"
[ "$failures" -eq 0 ]
