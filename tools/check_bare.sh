#!/bin/bash
# make check-bare: the README's set-up on a minimal Debian 12, as a newcomer
# meets it. Builds such a system with debootstrap (variant minbase: no make,
# no compiler, no sudo), mounts /proc, /sys, /dev and /dev/pts in it, clones
# this repository's HEAD into it and runs the two commands of the README's
# set-up: once as root (and that build's tests again on a sparse /dev,
# without a terminal or /dev/full), then, on a fresh copy of the minimal
# system with sudo added, as an ordinary user who may use sudo (with a
# password-less sudo entry, since no one is there to type a password; the
# fresh copy, rather than undoing the root run, makes sure nothing the root
# run installed or built helps the user). Prints each command's
# wall time and outcome; each command's whole output is kept in
# BUILD/bare/logs/.
#
#   tools/check_bare.sh [BUILD]      (BUILD defaults to build)
#
# Needs root (debootstrap, mount, chroot), debootstrap and the Debian mirror
# this machine's apt uses, read from apt's sources at run time. The minimal
# system is made once and kept in BUILD/bare/base; the downloaded packages
# are kept in BUILD/bare/archives and shared by the runs, so a second run
# downloads nothing. Everything mounted is unmounted on every way out.
set -euo pipefail

build=${1:-build}
source=$(git rev-parse --show-toplevel)
case "$build" in /*) ;; *) build=$source/$build ;; esac
bare=$build/bare
base=$bare/base
root=$bare/root
suite=bookworm

if [ "$(id -u)" != 0 ]; then
  echo "make check-bare runs debootstrap, mount and chroot: run it as root" >&2
  exit 1
fi
if ! command -v debootstrap > /dev/null; then
  echo "make check-bare needs debootstrap: apt-get install -y debootstrap" >&2
  exit 1
fi

# The mirror apt already uses for the suite's main component (from
# sources.list or a .sources file alike).
mirror=$(apt-cache policy | awk -v want="$suite/main" '$3 == want { print $2; exit }')
if [ -z "$mirror" ]; then
  echo "check-bare: apt's sources name no mirror for $suite main" >&2
  exit 1
fi

# Everything mounted under the chroot, deepest first.
mounts_under() {
  awk -v r="$1" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/mounts | sort -r
}
unmount_all() {
  local m
  for m in $(mounts_under "$root"); do
    umount "$m" 2> /dev/null || umount -l "$m" || true
  done
}
trap unmount_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Removes the previous run's system, which must have nothing mounted in it
# (rm must never walk into a bound /dev).
fresh_root() {
  unmount_all
  if [ -n "$(mounts_under "$root")" ]; then
    echo "check-bare: $root still has mounts; not removing it" >&2
    exit 1
  fi
  rm -rf --one-file-system "$root"
  cp -a "$base" "$root"
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --bind /dev "$root/dev"
  mount --bind /dev/pts "$root/dev/pts"
  mkdir -p "$bare/archives/partial"
  mount --bind "$bare/archives" "$root/var/cache/apt/archives"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # As on an installed machine, the host name resolves (sudo asks for it).
  echo "127.0.1.1 $(hostname)" >> "$root/etc/hosts"
}

# in_root USER COMMAND: runs COMMAND with bash -c in the chroot, as USER in
# their home folder, with a login's environment.
in_root() {
  local user=$1 command=$2 home=/root ids
  [ "$user" = root ] || home=/home/$user
  # Numbers, looked up inside: the names are the chroot's, not this machine's.
  ids=$(chroot "$root" id -u "$user"):$(chroot "$root" id -g "$user")
  chroot --userspec="$ids" "$root" /usr/bin/env -i HOME="$home" USER="$user" LOGNAME="$user" \
    PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin LANG=C.UTF-8 TERM=dumb \
    /bin/bash -c "cd && $command"
}

# The README's set-up commands: the lines of its first sh block between the
# set-up markers, comments dropped.
mapfile -t commands < <(sed -n '/<!-- Set-up begins/,/<!-- Set-up ends/p' "$source/README.md" |
  awk '/^```sh/ { on = 1; next } /^```/ { if (on) exit } on { sub(/[ \t]*#.*/, ""); if ($0 != "") print }')
if [ ${#commands[@]} -ne 2 ]; then
  echo "check-bare: the README's set-up block should hold two commands, not ${#commands[@]}" >&2
  exit 1
fi

mkdir -p "$bare/logs"
if [ ! -e "$bare/base.done" ]; then
  echo "== debootstrap --variant=minbase $suite from $mirror into $base"
  rm -rf --one-file-system "$base"
  start=$SECONDS
  debootstrap --variant=minbase "$suite" "$base" "$mirror" > "$bare/logs/debootstrap.log" 2>&1 ||
    { tail -20 "$bare/logs/debootstrap.log"; echo "check-bare: debootstrap failed" >&2; exit 1; }
  touch "$bare/base.done"
  echo "   done in $((SECONDS - start)) s"
fi

head=$(git -C "$source" rev-parse HEAD)
echo "== checking $(git -C "$source" log -1 --format='%h %s' HEAD)"
git -C "$source" diff --quiet HEAD || echo "   (uncommitted changes in $source are not part of the check)"

# clone_to DIR OWNER: the repository's HEAD, as a newcomer's clone.
clone_to() {
  git clone -q --no-local "$source" "$1"
  git -C "$1" checkout -q --detach "$head"
  chown -R "$2" "$1"
}

# The lines of a command's log worth showing after it worked: the install
# line, the test summary and what was skipped and why; else its end.
summary() {
  grep -E '^installing missing Debian packages|^sudo sh -c|tests passed|\(Skipped\)|SKIPPED|is missing' "$1" ||
    tail -n 3 "$1"
}

failed=0
# run_commands USER [NAME COMMAND...]: the README's commands (or the given
# ones) one after the other, as USER; stops at the first that fails, as a
# newcomer would. NAME names the logs.
run_commands() {
  local user=$1 name=${2:-$1} i=0 command start status log
  local -a list=("${commands[@]}")
  [ $# -gt 2 ] && list=("${@:3}")
  for command in "${list[@]}"; do
    i=$((i + 1))
    log=$bare/logs/$name-$i.log
    start=$SECONDS
    status=0
    in_root "$user" "cd gmf && $command" < /dev/null > "$log" 2>&1 || status=$?
    if [ $status -eq 0 ]; then
      printf '   %-9s $ %-24s ok          %5d s   (%s)\n' "$user" "$command" $((SECONDS - start)) "$log"
      summary "$log" | sed 's/^/      | /'
    else
      printf '   %-9s $ %-24s FAILED (%d) %5d s   (%s)\n' "$user" "$command" $status $((SECONDS - start)) "$log"
      tail -25 "$log" | sed 's/^/      | /'
      failed=1
      return
    fi
  done
}

echo "== as root, on the minimal system"
fresh_root
clone_to "$root/root/gmf" 0:0
run_commands root

# The tests of that build again where a machine lacks things: a /dev with
# only null, zero, random and urandom (no /dev/pts, so no terminal; no
# /dev/full). Every test must pass or skip with a line saying what is
# missing; the skip lines are shown.
if [ $failed -eq 0 ]; then
  echo "== as root, the tests again on a sparse /dev (null, zero, random, urandom only)"
  umount "$root/dev/pts"
  umount "$root/dev"
  mount -t tmpfs -o mode=755 sparse-dev "$root/dev"
  for node in null:3 zero:5 random:8 urandom:9; do
    mknod -m 666 "$root/dev/${node%:*}" c 1 "${node#*:}"
  done
  # What every /dev has, even a container's: the links to a process's files.
  ln -s /proc/self/fd "$root/dev/fd"
  ln -s /proc/self/fd/0 "$root/dev/stdin"
  ln -s /proc/self/fd/1 "$root/dev/stdout"
  ln -s /proc/self/fd/2 "$root/dev/stderr"
  # The test log's skip lines: GoogleTest's message follows ": Skipped",
  # the Python checks print "SKIPPED: ...".
  cat > "$root/root/sparse-dev.sh" << 'SCRIPT'
ctest --test-dir build -j2 --output-on-failure > build/sparse-dev.log
status=$?
log=build/Testing/Temporary/LastTest.log
{ grep -h -A1 ": Skipped$" $log | grep -v -e "^--$" -e ": Skipped$"; grep -h -o "SKIPPED: .*" $log; } | sort -u
grep "tests passed" build/sparse-dev.log
sed -n '/did not run/,$p' build/sparse-dev.log
exit $status
SCRIPT
  run_commands root sparse-dev "bash ../sparse-dev.sh"
fi

echo "== as an ordinary user with sudo, on a fresh copy of the minimal system"
fresh_root
start=$SECONDS
in_root root "apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q sudo &&
  useradd --create-home --shell /bin/bash newcomer &&
  echo 'newcomer ALL=(ALL) NOPASSWD: ALL' > /etc/sudoers.d/newcomer" \
  < /dev/null > "$bare/logs/user-setup.log" 2>&1 ||
  { tail -20 "$bare/logs/user-setup.log"; echo "check-bare: could not set up the user" >&2; exit 1; }
echo "   (sudo and the user newcomer added in $((SECONDS - start)) s)"
clone_to "$root/home/newcomer/gmf" "$(chroot "$root" id -u newcomer):$(chroot "$root" id -g newcomer)"
run_commands newcomer

unmount_all
if [ $failed -ne 0 ]; then
  echo "check-bare: FAILED"
  exit 1
fi
echo "check-bare: the README's set-up works on a minimal $suite, as root and as a user with sudo"
