// Fuzz target: the GMF directory reader on an in-memory stream, then the
// corner normalisation and bounds on whatever it accepted.
#include "format_gmf.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  GmfMap map;
  map.file = fuzz::memory_stream(data, size);
  if (!map.file) return 0;
  try {
    if (!gmf_read(map)) return 0;
  } catch (const fuzz::GmfFatal&) {
    return 0;  // the input ends inside a word or a name: a program ends here
  }
  // What the reader accepts must be consistent: sizes reach no further than
  // the input.
  for (const GmfTile& t : map.tiles)
    if (uint64_t{t.offset} + t.size > size || t.name.size() != t.name_len) __builtin_trap();
  all_calibration_points_at_4_corners(map);
  calculate_minmax_borders(map);
  return 0;
}
