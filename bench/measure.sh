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

# replace_section TITLE SECTION_FILE: bench/RESULTS.md with its earlier
# section titled TITLE (up to the next "## " heading) dropped, every other
# one kept, and SECTION_FILE appended; then shows the section. Uses
# $work/results.md as scratch.
replace_section() {
  local title=$1 section=$2 results
  results=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/RESULTS.md
  if [ -f "$results" ]; then
    awk -v t="$title" '/^## / {skip = ($0 == t)} !skip' "$results" |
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
