#!/usr/bin/env bash
# gmfexport benchmark, run by `make bench` after bench/run.sh (never by the
# tests). One map of COLSxROWS tiles of SIZExSIZE pixels (default 80 x 50 of
# 256 x 256, 262 Mpx; every 100th tile turned by 5 degrees), measured side
# by side in one run, BENCH_EXPORT_RUNS times each (default 1), interleaved:
#   gmfexport IN.gmf OUT.vrt
#   gmfexport IN.gmf OUT.tif   against  mosaiq extract + gmfkit world files +
#                                       gdalwarp + gdal_translate -of COG
#   gmfexport IN.gmf OUT.kmz   against  the same extract and warp +
#                                       gdal_translate -of KMLSUPEROVERLAY
# with the same grid, compression and overview resampling on both sides;
# and each against its floor: gdal_translate of a ready GeoTIFF of the map
# that already has its overviews (made before the runs, not timed).
#   gmfexport IN.gmf OUT.mbtiles against  extract, warp, gdal_translate -of
#                                       MBTiles, gdaladdo -r average
# on a map of BENCH_EXPORT_MBTILES_COLSxROWS tiles (default 40 x 25).
# Then peak memory of the .tif, .kmz and .mbtiles at 1,000, 16,000 and 50,000 tiles (small
# tiles: 64 and 32 pixels), beside the main map's.
# Wall time and peak RSS (GNU time: the largest process of a pipeline).
# The figures replace the gmfexport section of bench/RESULTS.md.
set -euo pipefail
build=${1:-build}
runs=${BENCH_EXPORT_RUNS:-1}
cols=${BENCH_EXPORT_COLS:-80}
rows=${BENCH_EXPORT_ROWS:-50}
size=${BENCH_EXPORT_SIZE:-256}
here=$(cd "$(dirname "$0")" && pwd)
work=${BENCH_DIR:-$build/bench}/export
gmfexport=$build/tools/gmfexport/gmfexport
mosaiq=$build/tools/mosaiq/mosaiq
gmfkit=$build/tools/gmfkit/gmfkit
gen=$build/bench/bench_make_export_input
timer=/usr/bin/time
# How this user installs a Debian package (make bench passes it on).
apt_install=${APT_INSTALL:-apt-get install -y}
if [ ! -x "$gmfexport" ]; then
  echo "gmfexport is not built (GDAL missing: $apt_install libgdal-dev): export benchmark skipped"
  exit 0
fi
[ -x "$timer" ] || { echo "make bench needs GNU time: $apt_install time"; exit 1; }
for tool in gdalwarp gdal_translate gdaladdo gdalinfo; do
  command -v $tool >/dev/null || { echo "the export benchmark needs $tool: $apt_install gdal-bin"; exit 1; }
done
mkdir -p "$work"
load_before=$(cut -d" " -f1-3 /proc/loadavg)
gmf=$work/map_${cols}x${rows}x${size}.gmf
[ -f "$gmf" ] || "$gen" "$gmf" "$cols" "$rows" "$size" 100
mb_cols=${BENCH_EXPORT_MBTILES_COLS:-40}
mb_rows=${BENCH_EXPORT_MBTILES_ROWS:-25}
mb_gmf=$work/map_${mb_cols}x${mb_rows}x${size}.gmf
[ -f "$mb_gmf" ] || "$gen" "$mb_gmf" "$mb_cols" "$mb_rows" "$size" 100

. "$here/measure.sh"

# The grid gmfexport chooses, so the pipeline warps to the same pixels.
"$gmfexport" --quiet "$gmf" "$work/grid.vrt"
read -r west north east south res < <(gdalinfo "$work/grid.vrt" | awk -F'[(),]+' '
  /^Upper Left/ {w = $2; n = $3} /^Lower Right/ {e = $2; s = $3}
  /^Pixel Size/ {r = $2} END {print w, n, e, s, r}')
rm -f "$work/grid.vrt"

# The floor: the map as a plain tiled GeoTIFF with AVERAGE overviews, made
# once from gmfexport's own .vrt (the same pixels); only the last step, the
# writer, is timed.
floor_src=$work/floor_src.tif
"$gmfexport" --quiet "$gmf" "$work/floor.vrt"
gdal_translate -q -of GTiff -co TILED=YES -co BIGTIFF=YES "$work/floor.vrt" "$floor_src"
gdaladdo -q -r average "$floor_src"
rm -f "$work/floor.vrt"

# What a user does today: extract, world files, warp, translate.
cat >"$work/pipeline.sh" <<PIPE
#!/usr/bin/env bash
set -euo pipefail
format=\$1 out=\$2 gmf=\${3:-$gmf} ext=$work/extract
rm -rf "\$ext" && mkdir -p "\$ext"
"$mosaiq" "\$gmf" 255 384 -1 "" "" "\$ext" "\$ext/root.kml" >/dev/null
"$gmfkit" worldfile "\$gmf" "\$ext" >/dev/null
if [ "\$format" = mbtiles ]; then
  gdalwarp -q -s_srs EPSG:4326 -t_srs EPSG:4326 -r near -dstalpha -co TILED=YES "\$ext"/*.bmp "\$ext/warped.tif"
  gdal_translate -q -of MBTiles "\$ext/warped.tif" "\$out"
  gdaladdo -q -r average "\$out"
  rm -rf "\$ext"
  exit 0
fi
gdalwarp -q -s_srs EPSG:4326 -t_srs EPSG:4326 -te $west $south $east $north -tr $res $res \
  -r near -dstalpha -co TILED=YES -co BIGTIFF=YES "\$ext"/*.bmp "\$ext/warped.tif"
if [ "\$format" = tif ]; then
  gdal_translate -q -of COG -co COMPRESS=DEFLATE -co BLOCKSIZE=512 -co BIGTIFF=IF_SAFER \
    -co OVERVIEW_RESAMPLING=AVERAGE "\$ext/warped.tif" "\$out"
else
  # The super-overlay driver takes its lower levels from the overviews.
  gdaladdo -q -r average "\$ext/warped.tif"
  gdal_translate -q -of KMLSUPEROVERLAY -co FORMAT=AUTO "\$ext/warped.tif" "\$out"
fi
rm -rf "\$ext"
PIPE
chmod +x "$work/pipeline.sh"

rm -f "$work"/*.times
for ((r = 1; r <= runs; r++)); do
  rm -f "$work"/out.* && sync
  measure vrt "$gmfexport" --quiet "$gmf" "$work/out.vrt"
  measure tif "$gmfexport" --quiet "$gmf" "$work/out.tif"
  measure pipeline_tif "$work/pipeline.sh" tif "$work/ref.tif"
  measure kmz "$gmfexport" --quiet "$gmf" "$work/out.kmz"
  measure pipeline_kmz "$work/pipeline.sh" kmz "$work/ref.kmz"
  measure floor_tif gdal_translate -q -of COG -co COMPRESS=DEFLATE -co BLOCKSIZE=512 \
    -co BIGTIFF=IF_SAFER -co NUM_THREADS=ALL_CPUS "$floor_src" "$work/floor.tif"
  measure floor_kmz gdal_translate -q -of KMLSUPEROVERLAY -co FORMAT=AUTO "$floor_src" "$work/floor.kmz"
  measure mbtiles "$gmfexport" --quiet "$mb_gmf" "$work/out.mbtiles"
  measure pipeline_mbtiles "$work/pipeline.sh" mbtiles "$work/ref.mbtiles" "$mb_gmf"
  rm -f "$work"/floor.tif "$work"/floor.kmz "$work"/out.mbtiles "$work"/ref.mbtiles
done
# Peak memory against the number of tiles (one run each).
for grid in 40x25x256 128x125x64 250x200x32; do
  IFS=x read -r c r s <<<"$grid"
  small=$work/mem_$grid.gmf
  [ -f "$small" ] || "$gen" "$small" "$c" "$r" "$s" 100
  for ext in tif kmz mbtiles; do
    measure "mem_${grid}_$ext" "$gmfexport" --quiet "$small" "$work/mem.$ext"
    rm -f "$work/mem.$ext"
  done
done
sizes="gmfexport .tif $(stat -c %s "$work/out.tif") bytes, pipeline .tif $(stat -c %s "$work/ref.tif") bytes; gmfexport .kmz $(stat -c %s "$work/out.kmz") bytes, pipeline .kmz $(stat -c %s "$work/ref.kmz") bytes"
rm -f "$work"/out.* "$work"/ref.*

t() { col 1 "$work/$1.times" | median | awk '{printf "%.2f", $1}'; }
m() { col 2 "$work/$1.times" | median | awk '{printf "%.0f", $1 / 1024}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf (b > 0) ? "%.2f" : "n/a", a / b}'; }
mpx=$(awk -v c="$cols" -v r="$rows" -v s="$size" 'BEGIN {printf "%.0f", c * r * s * s / 1e6}')
section=$work/section.md
{
  echo "## gmfexport against GDAL's own programs"
  echo
  machine_lines
  echo "Load average before the runs: $load_before; other work on the machine makes times vary."
  echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC'). Median of $runs run(s) each; times in seconds, peak RSS in MiB."
  echo "Map: $((cols * rows)) tiles of $size x $size 24-bit BMP ($mpx Mpx), every 100th turned by 5 degrees."
  echo
  echo "| output | gmfexport | pipeline | gmfexport / pipeline | peak RSS gmfexport | peak RSS pipeline |"
  echo "|---|---|---|---|---|---|"
  echo "| .vrt | $(t vrt) | - | - | $(m vrt) | - |"
  echo "| .tif (COG, DEFLATE, AVERAGE overviews) | $(t tif) | $(t pipeline_tif) | $(ratio "$(t tif)" "$(t pipeline_tif)") | $(m tif) | $(m pipeline_tif) |"
  echo "| .kmz (AUTO tiles) | $(t kmz) | $(t pipeline_kmz) | $(ratio "$(t kmz)" "$(t pipeline_kmz)") | $(m kmz) | $(m pipeline_kmz) |"
  echo "| .mbtiles ($((mb_cols * mb_rows)) tiles) | $(t mbtiles) | $(t pipeline_mbtiles) | $(ratio "$(t mbtiles)" "$(t pipeline_mbtiles)") | $(m mbtiles) | $(m pipeline_mbtiles) |"
  echo
  echo "| output | gmfexport | floor | gmfexport / floor |"
  echo "|---|---|---|---|"
  echo "| .tif | $(t tif) | $(t floor_tif) | $(ratio "$(t tif)" "$(t floor_tif)") |"
  echo "| .kmz | $(t kmz) | $(t floor_kmz) | $(ratio "$(t kmz)" "$(t floor_kmz)") |"
  echo
  echo "Floor: gdal_translate -of COG (NUM_THREADS=ALL_CPUS) or -of KMLSUPEROVERLAY of"
  echo "the map as a ready tiled GeoTIFF with AVERAGE overviews (made before the runs)."
  echo
  echo "| peak RSS (MiB) | 1,000 of 256 px | $((cols * rows)) of $size px | 16,000 of 64 px | 50,000 of 32 px |"
  echo "|---|---|---|---|---|"
  for ext in tif kmz mbtiles; do
    main=$ext
    [ $ext = mbtiles ] && main=-
    echo "| .$ext | $(m mem_40x25x256_$ext) | $([ $main = - ] && echo - || m $main) | $(m mem_128x125x64_$ext) | $(m mem_250x200x32_$ext) |"
  done
  echo
  echo "Pipeline: mosaiq extracts the tiles, gmfkit writes world files, gdalwarp"
  echo "(-r near -dstalpha, the same grid) makes one GeoTIFF, gdal_translate writes"
  echo "the COG (AVERAGE overviews) or, after gdaladdo -r average, the KMZ (whose"
  echo "lower levels come from those overviews). Sizes: $sizes."
  echo "Targets: .tif <= 0.30 of the pipeline and <= 1.5 times its floor; .kmz"
  echo "<= 0.45 and <= 1.3 times its floor; .mbtiles <= 0.6; peak RSS <= 512 MiB at"
  echo "every tile count; .vrt under 1 s."
  echo
  echo "Where the time goes: gmfexport reads the map once, on every core (each"
  echo "thread from a copy of the mosaic of its own, while the copies hold at most"
  echo "32,768 tiles; the rows of north-up, unscaled BMP tiles on whole pixels are"
  echo "copied from the map file in one read a tile and strip, GDAL draws the rest),"
  echo "into an uncompressed scratch GeoTIFF, and makes its AVERAGE overview levels"
  echo "as the strips arrive (GDAL's own overview code, one thread a level), so"
  echo "nothing is read back. The COG driver then compresses it: that DEFLATE (level"
  echo "6, GDAL's default) is the same work as the floor. The scratch pass before it"
  echo "keeps both cores busy, and half of its processor time is GDAL's AVERAGE of"
  echo "the first overview level (one thread, weighting each source pixel by the"
  echo "alpha band): that keeps the .tif above its floor. The KMZ is written by"
  echo "gmfexport from the scratch"
  echo "file's levels: its tiles encoded on every core and stored in the zip without"
  echo "a second compression (PNG tiles at deflate level 3). The .mbtiles is warped"
  echo "once into an uncompressed scratch GeoTIFF of its finest zoom's tiles (lower"
  echo "zooms its overviews), whose tiles are then PNG-encoded on every core; the"
  echo "pipeline's MBTiles driver encodes on one core and decodes its own tiles"
  echo "again for gdaladdo. Memory: each tile's description is kept once (about"
  echo "4 KiB a tile), beside GDAL's block cache of 128 MiB (48 MiB while the tiles"
  echo "of a KMZ or of the web pyramid are encoded). On a busy machine the second"
  echo "core gives little and the ratios rise."
} >"$section"
replace_section "## gmfexport against GDAL's own programs" "$section"
