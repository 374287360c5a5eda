#!/bin/bash
# tools/deps.sh against a fake system: dpkg-query, apt-get and id are small
# scripts in a folder that is the whole PATH, so nothing real is installed
# or asked. The fake dpkg knows the packages listed in $STATE/installed;
# the fake apt-get logs its calls (with DEBIAN_FRONTEND) and "installs" by
# adding to that list, unless told to fail or to install nothing.
#
#   test_deps.sh PATH/TO/deps.sh
set -u
deps=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

mkdir "$work/bin" "$work/bin-nodpkg"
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
printf '#!/bin/bash\necho "$FAKE_UID"\n' > "$work/bin/id"
cp "$work/bin/id" "$work/bin-nodpkg/id"
chmod +x "$work"/bin/* "$work"/bin-nodpkg/*

all="g++ make cmake libgtest-dev python3 libxml2-utils gdal-bin python3-gdal libgdal-dev pkgconf man-db python3-rasterio dosfstools"

# check NAME UID INSTALLED TARGET STATUS STDOUT STDERR_HAS APT_LOG [FLAG [BIN]]
#   INSTALLED: the fake system's packages; FLAG: apt-fails, apt-installs-nothing
#   or skip (GMF_SKIP_DEPS=1); APT_LOG: the fake apt-get's calls, "|" between.
check() {
  local name=$1 uid=$2 installed=$3 target=$4 status=$5 out=$6 err_has=$7 log=$8
  local flag=${9:-} bin=${10:-$work/bin}
  local state=$work/state
  rm -rf "$state" && mkdir "$state" && : > "$state/log"
  printf '%s\n' $installed > "$state/installed"
  [ "$flag" = apt-fails ] || [ "$flag" = apt-installs-nothing ] && : > "$state/$flag"
  local skip=
  [ "$flag" = skip ] && skip=1
  STATE=$state FAKE_UID=$uid GMF_SKIP_DEPS=$skip PATH=$bin \
    /bin/bash "$deps" "$target" > "$work/out" 2> "$work/err"
  local got_status=$? got_out got_err got_log
  got_out=$(< "$work/out") got_err=$(< "$work/err")
  got_log=$(while read -r l; do printf '%s|' "$l"; done < "$state/log")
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

check "an installed machine: silent, nothing asked of apt-get" \
  1000 "$all" test 0 "" "" ""
check "a user lacking packages gets the one line to run" \
  1000 "g++ make cmake libxml2-utils gdal-bin python3-gdal libgdal-dev pkgconf man-db python3-rasterio dosfstools" test 1 \
  "sudo apt-get install libgtest-dev python3" "missing Debian packages: libgtest-dev python3" ""
check "the demo needs neither GoogleTest nor python3" \
  1000 "g++ make cmake" demo 0 "" "" ""
check "a user lacking the compiler for the demo" \
  1000 "make" demo 1 "sudo apt-get install g++ cmake" "missing Debian packages: g++ cmake" ""
check "root installs what is missing, without questions" \
  0 "make cmake" demo 0 "installing missing Debian packages: g++" "" \
  "noninteractive apt-get update -q|noninteractive apt-get install -y -q g++"
check "root on a bare machine installs the whole test list" \
  0 "" test 0 "installing missing Debian packages: $all" "" \
  "noninteractive apt-get update -q|noninteractive apt-get install -y -q $all"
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
  1000 "$all" everything 2 "" "usage: tools/deps.sh demo|test" ""

[ $failures -eq 0 ]
