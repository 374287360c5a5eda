# Shell helpers the benchmark scripts share; sourced, not run. The caller
# sets $work (where the .times files go) and $timer (GNU time).

# measure NAME CMD...: runs CMD under GNU time and appends "seconds kib" to
# $work/NAME.times: the wall time to the nanosecond around the run (GNU
# time's own counts only hundredths), the peak RSS from GNU time.
measure() {
  local name=$1
  shift
  local t0 t1
  t0=$(date +%s%N)
  "$timer" -f '%M' -o "$work/last.time" "$@" >/dev/null
  t1=$(date +%s%N)
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f", (b - a) / 1e9}') $(tail -n 1 "$work/last.time")" \
    >>"$work/$name.times"
}

# The median of the numbers on standard input, one a line.
median() { sort -n | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

# col N FILE: column N of FILE.
col() { awk -v c="$1" '{print $c}' "$2"; }

# The two lines that say where the figures were taken: cores, processor,
# memory, kernel, GDAL and the output's file system (of $work).
machine_lines() {
  echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'),"
  echo "$(free -g | awk '/Mem:/ {print $2}') GiB memory, $(uname -sr), GDAL $(gdal-config --version 2>/dev/null || gdalinfo --version | awk '{print $2}' | tr -d ,), output on $(df -T "$work" | awk 'NR==2 {print $2}')."
}

# replace_section HEADING SECTION: puts the file SECTION (which begins with
# the line HEADING) into bench/RESULTS.md in place of an earlier section of
# that heading (up to the next "## " heading), keeping every other one, and
# shows it.
replace_section() {
  local heading=$1 section=$2 results
  results=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/RESULTS.md
  if [ -f "$results" ]; then
    awk -v h="$heading" '/^## / {skip = ($0 == h)} !skip' "$results" |
      sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' >"$work/results.md"
  else
    : >"$work/results.md"
  fi
  [ -s "$work/results.md" ] && echo >>"$work/results.md"
  cat "$section" >>"$work/results.md"
  cp "$work/results.md" "$results"
  cat "$section"
  echo
  echo "written to bench/RESULTS.md"
}
