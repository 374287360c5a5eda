#!/usr/bin/env bash
# gmfkit select benchmark, run by `make bench` after run.sh (never by the
# tests).
#
# Input: a grid map of SELECT_TILES tiles (default 100,000; bench_make_input,
# 16-byte images) over longitudes 0 to 4 and latitudes 57.5 to 60, and OVL
# files of 1,000 areas of 999 points each (circles of radius 0.5 degrees):
#   far    every area far from the map (longitudes 100 to 180, southern
#          latitudes): nothing is selected (status 1, no file written)
#   meets  the same, but the last area covers the whole map: every tile is
#          tested against 999 far areas and selected by the last, and the
#          GMF file of all tiles is written
# And far on a map of one tile: the cost of reading the areas alone.
# Median wall time of BENCH_RUNS runs (default 5). The figures replace the
# "gmfkit select" section of bench/RESULTS.md; other sections stay.
#   bench/select.sh [BUILD_DIR]   (GMFKIT=path runs another gmfkit binary)
set -euo pipefail
build=${1:-build}
runs=${BENCH_RUNS:-5}
tiles=${SELECT_TILES:-100000}
here=$(cd "$(dirname "$0")" && pwd)
work=${BENCH_DIR:-$build/bench}
gmfkit=${GMFKIT:-$build/tools/gmfkit/gmfkit}
gen=$build/bench/bench_make_input
mkdir -p "$work"

# areas FILE COVER: 1,000 polygon symbols of 999 points; COVER=1 turns the
# last one into a circle around the whole map.
areas() {
  awk -v cover="$2" 'BEGIN {
    pi = atan2(0, -1)
    print "[Overlay]"
    print "Symbols=1000"
    for (a = 0; a < 1000; ++a) {
      cx = 100 + (a % 40) * 2; cy = -80 + int(a / 40) * 2; r = 0.5
      if (cover && a == 999) { cx = 2; cy = 58.75; r = 4 }
      printf "[Symbol %d]\nTyp=4\nGroup=1\n", a + 1
      for (i = 0; i < 999; ++i) {
        t = 2 * pi * i / 999
        printf "XKoord%d=%.6f\nYKoord%d=%.6f\n", i, cx + r * cos(t), i, cy + r * sin(t)
      }
    }
  }' >"$1"
}
far=$work/select_far.ovl
meets=$work/select_meets.ovl
[ -f "$far" ] || areas "$far" 0
[ -f "$meets" ] || areas "$meets" 1

out=$work/select.out.gmf
# seconds CMD...: wall time of one run to the millisecond; status 0 or 1 is
# an answer (1: nothing selected), anything else a failure. The program's
# output is kept in select.log.
seconds() {
  local t0 t1 rc=0
  t0=$(date +%s%N)
  "$@" >"$work/select.log" 2>"$work/select.err" || rc=$?
  t1=$(date +%s%N)
  if [ "$rc" -gt 1 ]; then
    cat "$work/select.err" >&2
    exit 1
  fi
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f\n", (b - a) / 1e9}'
}
. "$here/measure.sh"

load=$(cut -d' ' -f1-3 /proc/loadavg)
rows=""
for run_case in "far $tiles" "meets $tiles" "far 1"; do
  set -- $run_case
  name=$1 count=$2
  gmf=$work/select.$count.gmf
  [ -f "$gmf" ] || "$gen" "$gmf" "$count" 16 >/dev/null
  ovl=$work/select_$name.ovl
  times=""
  for ((r = 1; r <= runs; r++)); do
    rm -f "$out"
    times+="$(seconds "$gmfkit" select "$gmf" "$ovl" "$out")"$'\n'
  done
  rm -f "$out"
  t=$(printf '%s' "$times" | median)
  selected=$(sed -n 's/^selected \([0-9]*\) .*/\1/p' "$work/select.log")
  rows+="| $name | $count | ${selected:-0} | $t |"$'\n'
done

section=$work/select_section.md
{
  echo "## gmfkit select"
  echo
  echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'),"
  echo "$(free -g | awk '/Mem:/ {print $2}') GiB memory, $(uname -sr); load average $load before the runs."
  echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC'). Median wall time of $runs runs; \`bench/select.sh\`."
  echo
  echo "| areas (1,000 of 999 points) | tiles | selected | time (s) |"
  echo "|---|---|---|---|"
  printf '%s' "$rows"
  echo
  echo "far: every area far from the map; meets: the same with the last area"
  echo "around the whole map (every tile selected and written). The run on one"
  echo "tile is the fixed cost: reading 2 million coordinate lines of OVL text."
  echo "Target: far on $tiles tiles under 5 s. Before the box test (gmfkit"
  echo "of 2026-12-12, GMFKIT=old SELECT_TILES=100) the far areas took 4.8 to"
  echo "6.6 s on 100 tiles in several runs on the shared machine, 43 to 58 ms"
  echo "a tile: 1.2 to 1.6 hours for 100,000 tiles."
} >"$section"

cat "$section"
results=$here/RESULTS.md
# Drop an earlier "gmfkit select" section (up to the next "## " heading),
# then append this one.
if [ -f "$results" ]; then
  awk '/^## / {skip = ($0 == "## gmfkit select")} !skip' "$results" >"$work/results.tmp"
  # no blank line piles up before the new section
  sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' "$work/results.tmp" >"$work/results.trim"
else
  : >"$work/results.trim"
fi
{
  cat "$work/results.trim"
  [ -s "$work/results.trim" ] && echo
  cat "$section"
} >"$results"
echo
echo "written to bench/RESULTS.md"
