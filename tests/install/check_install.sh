#!/bin/sh
# Installs the build into a scratch prefix and checks what arrived: the
# programs (which run and tell the version), a man page each, the GDAL
# driver where it is built, every library
# header under include/gmf/, the static library, the CMake package and
# gmf.pc. Then builds a small consumer program against the installed
# library, once through find_package(gmf) and once through pkg-config, and
# runs both. Exits 77 (skipped) after the CMake half when pkg-config is
# missing.
#
#   check_install.sh BUILD_DIR SOURCE_DIR CMAKE CXX LIBDIR VERSION CXXFLAGS LDFLAGS
set -eu
build=$1 source=$2 cmake=$3 cxx=$4 libdir=$5 version=$6 cxxflags=$7 ldflags=$8

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
fail() { echo "FAILED: $*"; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" > "$scratch/install.log" ||
  { cat "$scratch/install.log"; fail "cmake --install"; }

programs="mosaiq tallix gmfkit"
# gmfexport is built only where GDAL is; then it is installed too.
[ -x "$build/tools/gmfexport/gmfexport" ] && programs="$programs gmfexport"
for program in $programs; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program not installed"
  [ "$("$prefix/bin/$program" --version)" = "$program $version" ] ||
    fail "bin/$program --version does not say $program $version"
  [ -f "$prefix/share/man/man1/$program.1" ] || fail "share/man/man1/$program.1 not installed"
done
# The GDAL driver, built with gmfexport: a scratch prefix is none GDAL
# searches, so the plugin goes to PREFIX/LIBDIR/gdalplugins, the install
# says to set GDAL_DRIVER_PATH, and with it GDAL finds the driver.
if [ -f "$build/gdal/driver/gdal_GMF.so" ]; then
  plugins=$prefix/$libdir/gdalplugins
  [ -f "$plugins/gdal_GMF.so" ] || fail "$libdir/gdalplugins/gdal_GMF.so not installed"
  grep -q "set GDAL_DRIVER_PATH=$plugins" "$scratch/install.log" ||
    fail "the install does not say to set GDAL_DRIVER_PATH=$plugins"
  if command -v gdalinfo > /dev/null; then
    GDAL_DRIVER_PATH=$plugins gdalinfo --formats | grep -q "GMF -raster-" ||
      fail "GDAL_DRIVER_PATH=$plugins: gdalinfo --formats lists no GMF driver"
  fi
fi
for header in "$source"/lib/*.h; do
  [ -f "$prefix/include/gmf/${header##*/}" ] || fail "include/gmf/${header##*/} not installed"
done
for file in "$libdir/libgmf.a" "$libdir/cmake/gmf/gmfConfig.cmake" \
            "$libdir/cmake/gmf/gmfConfigVersion.cmake" "$libdir/pkgconfig/gmf.pc"; do
  [ -f "$prefix/$file" ] || fail "$file not installed"
done

# find_package(gmf VERSION EXACT) and the imported target gmf::gmf.
"$cmake" -S "$source/tests/install/consumer" -B "$scratch/cmake-consumer" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DGMF_EXPECTED_VERSION="$version" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  > "$scratch/consumer.log" 2>&1 &&
  "$cmake" --build "$scratch/cmake-consumer" >> "$scratch/consumer.log" 2>&1 ||
  { cat "$scratch/consumer.log"; fail "consumer through find_package(gmf)"; }
[ "$("$scratch/cmake-consumer/consumer")" = ok ] || fail "consumer through find_package(gmf) ran"
echo "find_package(gmf $version): consumer built and ran"

# pkg-config, looking at the scratch prefix only.
if ! command -v pkg-config > /dev/null; then
  echo "SKIPPED: pkg-config is missing (apt-get install pkgconf)"
  exit 77
fi
export PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig"
[ "$(pkg-config --modversion gmf)" = "$version" ] || fail "pkg-config --modversion gmf"
# shellcheck disable=SC2046,SC2086 # the flags are lists of words
"$cxx" -std=c++20 $cxxflags "$source/tests/install/consumer/main.cpp" \
  $(pkg-config --cflags --libs gmf) $ldflags -o "$scratch/pc-consumer" ||
  fail "consumer through pkg-config gmf"
[ "$("$scratch/pc-consumer")" = ok ] || fail "consumer through pkg-config ran"
echo "pkg-config gmf $version: consumer built and ran"
