#!/usr/bin/env bash
# Benchmarks, run by `make bench` (never by the tests).
#
# Two generated inputs: 100,000 tiles of 1 KiB and 2,000 tiles of 256 KiB.
# For each, interleaved and repeated (median of BENCH_RUNS, default 5):
#   mosaiq   the whole conversion: images, tile documents, root document
#   tar      GNU tar -xf of an uncompressed tar holding exactly the files
#            mosaiq writes (made from mosaiq's own output)
#   floor    bench_floor: the same files with one open/write/close each
# and tallix against a raw read of as many bytes as the GMF directory.
# Wall time and peak RSS come from GNU time. Results go to stdout and to
# bench/RESULTS.md.
set -euo pipefail
build=${1:-build}
runs=${BENCH_RUNS:-5}
here=$(cd "$(dirname "$0")" && pwd)
work=${BENCH_DIR:-$build/bench}
mosaiq=$build/tools/mosaiq/mosaiq
tallix=$build/tools/tallix/tallix
gen=$build/bench/bench_make_input
timer=/usr/bin/time
# How this user installs a Debian package (make bench passes it on).
apt_install=${APT_INSTALL:-apt-get install -y}
[ -x "$timer" ] || { echo "make bench needs GNU time: $apt_install time"; exit 1; }
command -v tar >/dev/null || { echo "make bench needs GNU tar"; exit 1; }
mkdir -p "$work"
cc -O2 -o "$work/floor" "$here/floor.c"

. "$here/measure.sh"

report=$work/report.md
{
  echo "# Benchmark results"
  echo
  echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'),"
  echo "$(free -g | awk '/Mem:/ {print $2}') GiB memory, $(uname -sr), output on $(df -T "$work" | awk 'NR==2 {print $2}')."
  echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC'). Median of $runs interleaved runs each; times in seconds, peak RSS in MiB."
  echo
  echo "| input | program | time | files/s | peak RSS | ratio |"
  echo "|---|---|---|---|---|---|"
} >"$report"

for input in "small 100000 1024" "large 2000 262144"; do
  set -- $input
  name=$1 count=$2 size=$3
  gmf=$work/$name.gmf
  [ -f "$gmf" ] || "$gen" "$gmf" "$count" "$size"
  rm -f "$work"/$name.*.times
  # The reference output, and a tar of exactly those files.
  ref=$work/$name.ref
  rm -rf "$ref" && mkdir -p "$ref"
  "$mosaiq" "$gmf" 255 384 -1 "" "" "$ref" "$ref/root.kml" >/dev/null
  files=$(find "$ref" -type f | wc -l)
  tar -cf "$work/$name.tar" -C "$ref" .
  rm -rf "$ref"
  out=$work/$name.out
  for ((r = 1; r <= runs; r++)); do
    rm -rf "$out" && mkdir "$out" && sync
    measure $name.mosaiq "$mosaiq" "$gmf" 255 384 -1 "" "" "$out" "$out/root.kml"
    rm -rf "$out" && mkdir "$out" && sync
    measure $name.tar tar -xf "$work/$name.tar" -C "$out"
    rm -rf "$out" && mkdir "$out" && sync
    measure $name.floor "$work/floor" extract "$work/$name.tar" "$out"
    dir_bytes=$((8 + count * (20 + 22 + 96)))
    measure $name.tallix "$tallix" "$gmf"
    measure $name.read "$work/floor" read "$gmf" "$dir_bytes"
  done
  rm -rf "$out"
  t_m=$(col 1 "$work/$name.mosaiq.times" | median)
  t_t=$(col 1 "$work/$name.tar.times" | median)
  t_f=$(col 1 "$work/$name.floor.times" | median)
  t_s=$(col 1 "$work/$name.tallix.times" | median)
  t_r=$(col 1 "$work/$name.read.times" | median)
  row() {  # program time rss-file ratio-text
    local rss
    rss=$(col 2 "$work/$name.$3.times" | median)
    local fps=-
    [ -n "$5" ] && fps=$(awk -v f="$files" -v t="$2" 'BEGIN {printf (t > 0) ? "%.0f" : "-", f / t}')
    printf '| %s (%s x %s B) | %s | %.4f | %s | %.1f | %s |\n' "$name" "$count" "$size" "$1" "$2" "$fps" \
      "$(awk -v k="$rss" 'BEGIN {print k / 1024}')" "$4" >>"$report"
  }
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf (b > 0) ? "%.2f" : "n/a", a / b}'; }
  row mosaiq "$t_m" mosaiq "mosaiq/tar $(ratio "$t_m" "$t_t"), mosaiq/floor $(ratio "$t_m" "$t_f")" files
  row "tar -xf" "$t_t" tar "" files
  row floor "$t_f" floor "" files
  row tallix "$t_s" tallix "tallix/read $(ratio "$t_s" "$t_r")" ""
  row "raw read of the directory" "$t_r" read "" ""
done

cat >>"$report" <<'NOTES'

Targets: mosaiq/tar <= 1.0 and mosaiq/floor <= 1.3 on both inputs;
tallix/read <= 2; peak RSS bounded by the directory table plus the largest
tile. The floor maps the whole tar, so its RSS counts the archive's pages.

tallix on 100,000 tiles builds a 15 MB tile table with one allocation per
name, moves every tile's calibration to its corners and walks the table,
where the raw read only streams 13.8 MB through a 64 KiB buffer: about 100
million instructions (callgrind) and some 5,000 first-touch page faults
against a copy. On 2,000 tiles the two are within the target.
NOTES

cat "$report"
# This report is the head of RESULTS.md; the other benchmarks' sections
# ("## ..." headings) after it stay as they are.
others=$work/others.md
if [ -f "$here/RESULTS.md" ]; then
  awk 'found || /^## / {found = 1; print}' "$here/RESULTS.md" >"$others"
else
  : >"$others"
fi
{
  cat "$report"
  if [ -s "$others" ]; then echo; cat "$others"; fi
} >"$here/RESULTS.md"
echo
echo "written to bench/RESULTS.md"
