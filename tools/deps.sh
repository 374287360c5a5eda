#!/bin/bash
# Checks that the Debian packages a make target needs are installed, and
# installs the missing ones.
#
#   tools/deps.sh demo   what make demo needs: the compiler, make, cmake
#   tools/deps.sh test   what make test needs: also GoogleTest, Debian's
#                        python3 (the tests run /usr/bin/python3), the
#                        client-check tools (xmllint, GDAL and its Python
#                        bindings), GDAL's and SQLite's headers, pkg-config and man (the
#                        install and manual-page tests), the GDAL driver's
#                        rasterio check, mkfs.vfat (the memory-card case,
#                        where a loop mount works), clang-format (CI's
#                        make format-check), and Leaflet and Chromium
#                        (gmfexport's web tiles and their page)
#   tools/deps.sh --no-sudo demo|test
#                        the same, but a user other than root only gets the
#                        line to run (what make demo and make test do)
#
# The check asks dpkg-query only, so on a machine that has everything it
# takes a moment and prints nothing. When packages are missing:
#   - as root it installs them with apt-get;
#   - as another user who has sudo it shows and runs the one line
#       sudo sh -c 'apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y ...'
#     (sudo may ask for the user's password; apt-get asks nothing);
#   - with --no-sudo, or without sudo, it prints the line to run and exits
#     with status 1.
# GMF_SKIP_DEPS=1 skips the check (for a machine whose tools come from
# elsewhere); on a system without dpkg-query it says so and carries on.
# Needs only bash, coreutils, dpkg and apt: it runs on a minimal Debian.
set -euo pipefail

# One package a line: add new ones where they belong.
demo_packages=(
  g++ make cmake
)
test_packages=(
  "${demo_packages[@]}"
  libgtest-dev
  python3
  libxml2-utils gdal-bin python3-gdal
  libgdal-dev libsqlite3-dev
  pkgconf
  man-db
  python3-rasterio
  dosfstools
  clang-format
  libjs-leaflet chromium
)

use_sudo=1
if [ "${1:-}" = --no-sudo ]; then
  use_sudo=
  shift
fi
case "${1:-}" in
  demo) wanted=("${demo_packages[@]}") ;;
  test) wanted=("${test_packages[@]}") ;;
  *) echo "usage: tools/deps.sh [--no-sudo] demo|test" >&2; exit 2 ;;
esac

[ "${GMF_SKIP_DEPS:-}" = 1 ] && exit 0
if ! command -v dpkg-query > /dev/null; then
  echo "tools/deps.sh: no dpkg-query, so not a Debian system: not checking for ${wanted[*]}" >&2
  exit 0
fi

# The wanted packages dpkg does not list as installed, in the list's order.
missing_packages() {
  local installed status
  # One line "NAME STATUS" per known package; unknown names only make
  # dpkg-query complain on stderr and exit 1.
  installed=" $(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${wanted[@]}" 2> /dev/null |
                while read -r name status; do
                  if [ "$status" = installed ]; then printf '%s ' "$name"; fi
                done || true) "
  local p
  for p in "${wanted[@]}"; do
    case "$installed" in *" $p "*) ;; *) printf '%s\n' "$p" ;; esac
  done
}

mapfile -t missing < <(missing_packages)
[ ${#missing[@]} -eq 0 ] && exit 0

# What root runs, as one line; the package lists are fetched first, since a
# freshly made system has none.
root_line="apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y ${missing[*]}"

if [ "$(id -u)" != 0 ]; then
  if ! command -v sudo > /dev/null; then
    echo "missing Debian packages: ${missing[*]}; sudo is not installed, so install them as root with:" >&2
    echo "$root_line"
    exit 1
  fi
  sudo_line="sudo sh -c '$root_line'"
  if [ -z "$use_sudo" ]; then
    echo "missing Debian packages: ${missing[*]}; install them with:" >&2
    echo "$sudo_line"
    exit 1
  fi
  echo "installing missing Debian packages: ${missing[*]}"
  echo "$sudo_line"
  if ! sudo sh -c "$root_line"; then
    echo "tools/deps.sh: sudo apt-get could not install ${missing[*]}" >&2
    exit 1
  fi
else
  echo "installing missing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! apt-get update -q || ! apt-get install -y -q "${missing[@]}"; then
    echo "tools/deps.sh: apt-get could not install ${missing[*]}" >&2
    exit 1
  fi
fi
mapfile -t missing < <(missing_packages)
if [ ${#missing[@]} -gt 0 ]; then
  echo "tools/deps.sh: still not installed after apt-get: ${missing[*]}" >&2
  exit 1
fi
