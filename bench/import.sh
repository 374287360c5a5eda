#!/usr/bin/env bash
# gmfimport benchmark, run by `make bench` after bench/export.sh (never by
# the tests). Two sources, made once with gmfexport and GDAL's own programs:
#   - a 100-megapixel GeoTIFF (SIDE x SIDE, default 10240: 40 x 40 tiles of
#     the export benchmark's map, 24-bit RGB, tiled, uncompressed), measured
#     side by side, BENCH_IMPORT_RUNS times each (default 3), interleaved:
#       gmfimport IN.tif OUT.gmf   against  gdal_translate -of BMP IN.tif OUT.bmp
#     (the least work that turns every pixel into BMP bytes);
#   - a 1-gigapixel source (a .vrt that reads the GeoTIFF at 3.2 times its
#     size, so it costs no disk), imported once for its peak memory.
# Wall time and peak RSS from GNU time. The figures replace the gmfimport
# section of bench/RESULTS.md.
set -euo pipefail
build=${1:-build}
runs=${BENCH_IMPORT_RUNS:-3}
side=${BENCH_IMPORT_SIDE:-10240}
here=$(cd "$(dirname "$0")" && pwd)
work=${BENCH_DIR:-$build/bench}/import
gmfimport=$build/tools/gmfimport/gmfimport
gmfexport=$build/tools/gmfexport/gmfexport
gen=$build/bench/bench_make_export_input
timer=/usr/bin/time
if [ ! -x "$gmfimport" ]; then
  echo "gmfimport is not built (GDAL missing: apt-get install libgdal-dev): import benchmark skipped"
  exit 0
fi
[ -x "$timer" ] || { echo "make bench needs GNU time: apt-get install time"; exit 1; }
command -v gdal_translate >/dev/null || { echo "the import benchmark needs gdal_translate: apt-get install gdal-bin"; exit 1; }
mkdir -p "$work"
load_before=$(cut -d" " -f1-3 /proc/loadavg)
tiles=$(( (side + 255) / 256 ))
src=$work/source_${side}.tif
if [ ! -f "$src" ]; then
  # No turned tile (TURN beyond the tile count), so the source has no
  # transparency and both sides convert the same pixels.
  "$gen" "$work/map.gmf" "$tiles" "$tiles" 256 1000000 >/dev/null
  "$gmfexport" --quiet "$work/map.gmf" "$work/map.vrt"
  gdal_translate -q -b 1 -b 2 -b 3 -srcwin 0 0 "$side" "$side" -co TILED=YES \
    "$work/map.vrt" "$src"
  rm -f "$work/map.gmf" "$work/map.vrt"
fi
giga=$work/giga.vrt
gdal_translate -q -of VRT -outsize 320% 320% "$src" "$giga"
read -r gw gh < <(gdalinfo "$giga" | awk -F'[ ,]+' '/^Size is/ {print $3, $4}')

. "$here/measure.sh"

rm -f "$work"/*.times
for ((r = 1; r <= runs; r++)); do
  rm -f "$work"/out.* && sync
  measure import "$gmfimport" --quiet "$src" "$work/out.gmf"
  measure translate gdal_translate -q -of BMP "$src" "$work/out.bmp"
done
sizes="gmfimport .gmf $(stat -c %s "$work/out.gmf") bytes, gdal_translate .bmp $(stat -c %s "$work/out.bmp") bytes"
rm -f "$work"/out.* && sync
measure giga "$gmfimport" --quiet "$giga" "$work/out.gmf"
giga_size=$(stat -c %s "$work/out.gmf")
rm -f "$work"/out.*

t() { col 1 "$work/$1.times" | median | awk '{printf "%.2f", $1}'; }
m() { col 2 "$work/$1.times" | median | awk '{printf "%.0f", $1 / 1024}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf (b > 0) ? "%.2f" : "n/a", a / b}'; }
mpx=$(awk -v s="$side" 'BEGIN {printf "%.0f", s * s / 1e6}')
gpx=$(awk -v w="$gw" -v h="$gh" 'BEGIN {printf "%.2f", w * h / 1e9}')
section=$work/section.md
{
  echo "## gmfimport against gdal_translate -of BMP"
  echo
  machine_lines
  echo "Load average before the runs: $load_before; other work on the machine makes times vary."
  echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC'). Median of $runs interleaved run(s) each; times in seconds, peak RSS in MiB."
  echo "Source: a $side x $side GeoTIFF ($mpx Mpx, 24-bit RGB, 256 x 256 blocks, uncompressed, EPSG:4326)."
  echo
  echo "| run | gmfimport | gdal_translate -of BMP | gmfimport / gdal_translate | peak RSS gmfimport | peak RSS gdal_translate |"
  echo "|---|---|---|---|---|---|"
  echo "| $mpx Mpx GeoTIFF, 256 x 256 BMP tiles | $(t import) | $(t translate) | $(ratio "$(t import)" "$(t translate)") | $(m import) | $(m translate) |"
  echo "| $gw x $gh .vrt ($gpx Gpx), one run | $(t giga) | - | - | $(m giga) | - |"
  echo
  echo "Sizes: $sizes; the $gpx Gpx map: $giga_size bytes."
  echo "Targets: gmfimport / gdal_translate <= 1.5; peak RSS <= 512 MiB for the"
  echo "1-gigapixel source."
  echo
  echo "Both sides read the same GeoTIFF and write one 24-bit BMP byte per pixel and"
  echo "band; gmfimport also encodes each tile through GDAL's BMP driver in memory and"
  echo "copies it into the GMF file. It reads the source in windows of whole tile"
  echo "rows of at most 64 MiB and caps GDAL's block cache at 128 MiB, so its memory"
  echo "does not grow with the source; gdal_translate's block cache (5% of memory by"
  echo "default) does."
} >"$section"
replace_section "## gmfimport against gdal_translate -of BMP" "$section"
