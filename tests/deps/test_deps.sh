#!/bin/bash
# tools/deps.sh against a fake system: dpkg-query, apt-get, id and sudo are
# small scripts in a folder that is the whole PATH, so nothing real is
# installed or asked. The fake dpkg knows the packages listed in
# $STATE/installed; the fake apt-get logs its calls (with DEBIAN_FRONTEND)
# and "installs" by adding to that list, unless told to fail or to install
# nothing; the fake sudo logs its call and runs the command as uid 0, unless
# told to fail (a wrong password).
#
#   test_deps.sh PATH/TO/deps.sh
set -u
deps=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
# The fake apt-get logs DEBIAN_FRONTEND: only deps.sh may set it.
unset DEBIAN_FRONTEND

mkdir "$work/bin" "$work/bin-nodpkg" "$work/bin-nosudo"
cat > "$work/bin/dpkg-query" << 'FAKE'
#!/bin/bash
# dpkg-query -W -f=FORMAT NAME...: "NAME installed" for installed names,
# nothing (and status 1) for the others, as for a name dpkg never heard of.
shift 2
status=0
for name in "$@"; do
  found=
  while read -r line; do [ "$line" = "$name" ] && found=1; done < "$STATE/installed"
  if [ -n "$found" ]; then echo "$name installed"; else echo "no packages found matching $name" >&2; status=1; fi
done
exit $status
FAKE
cat > "$work/bin/apt-get" << 'FAKE'
#!/bin/bash
echo "${DEBIAN_FRONTEND:-} apt-get $*" >> "$STATE/log"
[ -e "$STATE/apt-fails" ] && exit 100
if [ "$1" = install ] && [ ! -e "$STATE/apt-installs-nothing" ]; then
  for a in "$@"; do case "$a" in install|-*) ;; *) echo "$a" >> "$STATE/installed" ;; esac; done
fi
exit 0
FAKE
cat > "$work/bin/sudo" << 'FAKE'
#!/bin/bash
echo "sudo $*" >> "$STATE/log"
[ -e "$STATE/sudo-fails" ] && { echo "sudo: 1 incorrect password attempt" >&2; exit 1; }
# sudo's own environment: the caller's variables are not passed on.
exec /usr/bin/env -i PATH="$PATH" STATE="$STATE" FAKE_UID=0 "$@"
FAKE
printf '#!/bin/bash\necho "$FAKE_UID"\n' > "$work/bin/id"
ln -s /bin/sh "$work/bin/sh"
cp "$work/bin/id" "$work/bin-nodpkg/id"
cp -P "$work/bin/id" "$work/bin/dpkg-query" "$work/bin/apt-get" "$work/bin/sh" "$work/bin-nosudo/"
chmod +x "$work"/bin/* "$work"/bin-nodpkg/* "$work"/bin-nosudo/*

all="g++ make cmake libgtest-dev python3 libxml2-utils gdal-bin python3-gdal libgdal-dev libsqlite3-dev pkgconf man-db python3-rasterio dosfstools clang-format libjs-leaflet chromium"

# check NAME UID INSTALLED ARGS STATUS STDOUT STDERR_HAS APT_LOG [FLAG [BIN]]
#   INSTALLED: the fake system's packages; ARGS: deps.sh's arguments; FLAG:
#   apt-fails, apt-installs-nothing, sudo-fails or skip (GMF_SKIP_DEPS=1);
#   APT_LOG: the fake sudo's and apt-get's calls, "|" between.
check() {
  local name=$1 uid=$2 installed=$3 target=$4 status=$5 out=$6 err_has=$7 log=$8
  local flag=${9:-} bin=${10:-$work/bin}
  local state=$work/state
  rm -rf "$state" && mkdir "$state" && : > "$state/log"
  printf '%s\n' $installed > "$state/installed"
  case "$flag" in apt-fails|apt-installs-nothing|sudo-fails) : > "$state/$flag" ;; esac
  local skip=
  [ "$flag" = skip ] && skip=1
  STATE=$state FAKE_UID=$uid GMF_SKIP_DEPS=$skip PATH=$bin \
    /bin/bash "$deps" $target > "$work/out" 2> "$work/err"
  local got_status=$? got_out got_err got_log
  got_out=$(< "$work/out") got_err=$(< "$work/err")
  got_log=$(while IFS= read -r l; do printf '%s|' "$l"; done < "$state/log")
  got_log=${got_log%|}
  local bad=
  [ "$got_status" = "$status" ] || bad+=" status $got_status, wanted $status;"
  [ "$got_out" = "$out" ] || bad+=" stdout [$got_out], wanted [$out];"
  case "$got_err" in *"$err_has"*) ;; *) bad+=" stderr [$got_err] lacks [$err_has];" ;; esac
  [ -n "$err_has" ] || [ -z "$got_err" ] || bad+=" stderr [$got_err], wanted none;"
  [ "$got_log" = "$log" ] || bad+=" apt-get calls [$got_log], wanted [$log];"
  if [ -n "$bad" ]; then
    echo "FAILED: $name:$bad"
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}

# The line that installs PACKAGES in one go, without a question, as root.
root_line() { echo "apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $*"; }
# The fake apt-get's calls that line makes.
root_line_log() { echo " apt-get update|noninteractive apt-get install -y $*"; }

check "an installed machine: silent, nothing asked of apt-get" \
  1000 "$all" test 0 "" "" ""
check "an installed machine, from make: silent" \
  1000 "$all" "--no-sudo test" 0 "" "" ""
check "make, as a user lacking packages: the one sudo line to run" \
  1000 "g++ make cmake libxml2-utils gdal-bin python3-gdal libgdal-dev libsqlite3-dev pkgconf man-db python3-rasterio dosfstools clang-format libjs-leaflet chromium" "--no-sudo test" 1 \
  "sudo sh -c '$(root_line libgtest-dev python3)'" \
  "missing Debian packages: libgtest-dev python3; install them with:" ""
check "the demo needs neither GoogleTest nor python3" \
  1000 "g++ make cmake" demo 0 "" "" ""
check "make demo, as a user lacking the compiler" \
  1000 "make" "--no-sudo demo" 1 "sudo sh -c '$(root_line g++ cmake)'" "missing Debian packages: g++ cmake" ""
check "a user with sudo on a bare machine: one sudo line, shown and run" \
  1000 "" test 0 "installing missing Debian packages: $all
sudo sh -c '$(root_line $all)'" "" \
  "sudo sh -c $(root_line $all)|$(root_line_log $all)"
check "a user whose sudo fails (a wrong password) fails the check" \
  1000 "make" demo 1 "installing missing Debian packages: g++ cmake
sudo sh -c '$(root_line g++ cmake)'" "sudo apt-get could not install g++ cmake" \
  "sudo sh -c $(root_line g++ cmake)" sudo-fails
check "packages still missing after sudo apt-get fail the check" \
  1000 "make" demo 1 "installing missing Debian packages: g++ cmake
sudo sh -c '$(root_line g++ cmake)'" "still not installed after apt-get: g++ cmake" \
  "sudo sh -c $(root_line g++ cmake)|$(root_line_log g++ cmake)" apt-installs-nothing
check "a user without sudo is told the line to run as root" \
  1000 "make" demo 1 "$(root_line g++ cmake)" "sudo is not installed, so install them as root with:" \
  "" "" "$work/bin-nosudo"
check "make, as a user without sudo: the line to run as root" \
  1000 "make" "--no-sudo demo" 1 "$(root_line g++ cmake)" "sudo is not installed" \
  "" "" "$work/bin-nosudo"
check "root installs what is missing, without questions" \
  0 "make cmake" demo 0 "installing missing Debian packages: g++" "" \
  "noninteractive apt-get update -q|noninteractive apt-get install -y -q g++"
check "root on a bare machine installs the whole test list" \
  0 "" test 0 "installing missing Debian packages: $all" "" \
  "noninteractive apt-get update -q|noninteractive apt-get install -y -q $all"
check "make, as root: installs too (root never needs sudo)" \
  0 "" "--no-sudo demo" 0 "installing missing Debian packages: g++ make cmake" "" \
  "noninteractive apt-get update -q|noninteractive apt-get install -y -q g++ make cmake" "" "$work/bin-nosudo"
check "a failing apt-get fails the check" \
  0 "make" demo 1 "installing missing Debian packages: g++ cmake" "apt-get could not install g++ cmake" \
  "noninteractive apt-get update -q" apt-fails
check "packages still missing after apt-get fail the check" \
  0 "make" demo 1 "installing missing Debian packages: g++ cmake" "still not installed after apt-get: g++ cmake" \
  "noninteractive apt-get update -q|noninteractive apt-get install -y -q g++ cmake" apt-installs-nothing
check "GMF_SKIP_DEPS=1 skips the check" \
  1000 "" test 0 "" "" "" skip
check "without dpkg-query it says so and carries on" \
  1000 "" demo 0 "" "not a Debian system" "" "" "$work/bin-nodpkg"
check "an unknown target is a usage error" \
  1000 "$all" everything 2 "" "usage: tools/deps.sh [--no-sudo] demo|test" ""

# The line printed for make is run as printed (by a user, through the fake
# sudo): afterwards the check finds nothing missing.
state=$work/state
rm -rf "$state" && mkdir "$state" && : > "$state/log" && : > "$state/installed"
line=$(STATE=$state FAKE_UID=1000 PATH=$work/bin /bin/bash "$deps" --no-sudo test 2> /dev/null)
STATE=$state FAKE_UID=1000 PATH=$work/bin /bin/sh -c "$line" > /dev/null
if STATE=$state FAKE_UID=1000 PATH=$work/bin /bin/bash "$deps" --no-sudo test > /dev/null 2>&1; then
  echo "ok: the printed line, run as printed, installs everything"
else
  echo "FAILED: the printed line [$line] left packages missing"
  failures=$((failures + 1))
fi

[ $failures -eq 0 ]
