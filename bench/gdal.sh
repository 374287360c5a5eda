#!/usr/bin/env bash
# The GDAL driver GMF benchmark, run by `make bench` after bench/export.sh
# (never by the tests). Two maps of tiles of SIZExSIZE pixels, every 100th
# turned by 5 degrees: COLSxROWS tiles (default 400 x 250 = 100,000 of 32 x
# 32) for opening, TCOLSxTROWS (default 100 x 100 = 10,000) for reading
# every pixel; measured side by side, BENCH_GDAL_RUNS times each (default
# 3), interleaved:
#   gdalinfo map.gmf                     against  gdalinfo map.vrt (gmfexport's)
#   gdal_translate small.gmf x.tif       against  gmfexport small.gmf x.tif
# Wall time and peak RSS (GNU time). gdal_translate writes a plain GeoTIFF;
# gmfexport a COG with DEFLATE and overviews: the same map read, more
# written. The figures replace the GDAL driver section of bench/RESULTS.md.
set -euo pipefail
build=${1:-build}
runs=${BENCH_GDAL_RUNS:-3}
cols=${BENCH_GDAL_COLS:-400}
rows=${BENCH_GDAL_ROWS:-250}
size=${BENCH_GDAL_SIZE:-32}
tcols=${BENCH_GDAL_TCOLS:-100}
trows=${BENCH_GDAL_TROWS:-100}
here=$(cd "$(dirname "$0")" && pwd)
work=${BENCH_DIR:-$build/bench}/gdal
gmfexport=$build/tools/gmfexport/gmfexport
plugin=$build/gdal/driver/gdal_GMF.so
gen=$build/bench/bench_make_export_input
timer=/usr/bin/time
if [ ! -x "$gmfexport" ] || [ ! -f "$plugin" ]; then
  echo "gmfexport or the GDAL driver is not built (GDAL missing: apt-get install libgdal-dev): GDAL driver benchmark skipped"
  exit 0
fi
[ -x "$timer" ] || { echo "make bench needs GNU time: apt-get install time"; exit 1; }
for tool in gdal_translate gdalinfo; do
  command -v $tool >/dev/null || { echo "the GDAL driver benchmark needs $tool: apt-get install gdal-bin"; exit 1; }
done
GDAL_DRIVER_PATH=$(cd "$(dirname "$plugin")" && pwd)
export GDAL_DRIVER_PATH
mkdir -p "$work"
load_before=$(cut -d" " -f1-3 /proc/loadavg)
gmf=$work/map_${cols}x${rows}x${size}.gmf
[ -f "$gmf" ] || "$gen" "$gmf" "$cols" "$rows" "$size" 100
small=$work/map_${tcols}x${trows}x${size}.gmf
[ -f "$small" ] || "$gen" "$small" "$tcols" "$trows" "$size" 100
"$gmfexport" --quiet "$gmf" "$work/map.vrt"
vrt_bytes=$(stat -c %s "$work/map.vrt")

. "$here/measure.sh"

rm -f "$work"/*.times
for ((r = 1; r <= runs; r++)); do
  rm -f "$work"/x.tif "$work"/y.tif && sync
  measure info_gmf gdalinfo "$gmf"
  measure info_vrt gdalinfo "$work/map.vrt"
  measure translate_gmf gdal_translate -q "$small" "$work/x.tif"
  measure export_tif "$gmfexport" --quiet "$small" "$work/y.tif"
done
rm -f "$work"/x.tif "$work"/y.tif "$work/map.vrt"

t() { col 1 "$work/$1.times" | median | awk '{printf "%.2f", $1}'; }
m() { col 2 "$work/$1.times" | median | awk '{printf "%.0f", $1 / 1024}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf (b > 0) ? "%.2f" : "n/a", a / b}'; }
section=$work/section.md
{
  echo "## The GDAL driver GMF against gmfexport's outputs"
  echo
  echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'),"
  echo "$(free -g | awk '/Mem:/ {print $2}') GiB memory, $(uname -sr), GDAL $(gdalinfo --version | awk '{print $2}' | tr -d ,)."
  echo "Load average before the runs: $load_before; other work on the machine makes times vary."
  echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC'). Median of $runs interleaved run(s) each; times in seconds, peak RSS in MiB."
  echo "Maps: $((cols * rows)) tiles (gdalinfo) and $((tcols * trows)) tiles (gdal_translate, gmfexport)"
  echo "of $size x $size 24-bit BMP, every 100th turned by 5 degrees; gmfexport's .vrt of the first: $vrt_bytes bytes."
  echo
  echo "| command | time | peak RSS | against | time | peak RSS | time ratio |"
  echo "|---|---|---|---|---|---|---|"
  echo "| gdalinfo map.gmf | $(t info_gmf) | $(m info_gmf) | gdalinfo map.vrt | $(t info_vrt) | $(m info_vrt) | $(ratio "$(t info_gmf)" "$(t info_vrt)") |"
  echo "| gdal_translate small.gmf x.tif | $(t translate_gmf) | $(m translate_gmf) | gmfexport small.gmf x.tif | $(t export_tif) | $(m export_tif) | $(ratio "$(t translate_gmf)" "$(t export_tif)") |"
  echo
  echo "gdalinfo map.gmf reads the directory and the first bytes of every tile and"
  echo "builds the mosaic through GDAL's VRT classes; gdalinfo map.vrt parses the"
  echo "whole XML document of the same mosaic. Target: the .gmf at most the .vrt's time."
  echo "gdal_translate writes a plain uncompressed GeoTIFF; gmfexport a COG with"
  echo "DEFLATE and overviews (through a scratch GeoTIFF): both read every tile once."
} >"$section"
replace_section "## The GDAL driver GMF against gmfexport's outputs" "$section"
