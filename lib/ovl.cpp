// The OVL reader: polygonal areas of an OVL file, for selection.
#include "geotools.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// True when line begins with prefix; strncmp stops at the end of a shorter line, so such a line
// does not match.
bool starts_with(const char* line, std::string_view prefix) {
  return std::strncmp(line, prefix.data(), prefix.size()) == 0;
}

}  // namespace

// Returns 1 with area_count set, or 0 after a message on stderr; on 0, area_count is left as it
// was.
int read_ovl_selection_areas(const std::string& path, SelectionAreas& areas) {
  FilePtr file = open_file(path, "r");
  if (!file) {
    std::fprintf(stderr, "cannot open OVL file (%s)...\n", path.c_str());
    return 0;
  }

  int32_t count = 0;  // areas begun; the current one is count - 1
  bool collecting = false;
  int32_t slot = 0;
  // Carried over to lines that do not parse, and from one area to the next.
  int last_index = 0;
  double last_x = 0.0, last_y = 0.0;

  char line[1024];
  while (std::fgets(line, sizeof line, file.get())) {
    if (starts_with(line, "[Symbol ")) {
      if (count == kOvlMaxAreas) {
        std::fprintf(stderr, "too many areas in OVL file (%s) ...\n", path.c_str());
        return 0;
      }
      try {
        // Sized up front to kOvlMaxPoints zeros, so the writes below index without growing; the
        // check on slot keeps them inside.
        areas.area_x[count].assign(kOvlMaxPoints, 0.0);
        areas.area_y[count].assign(kOvlMaxPoints, 0.0);
      } catch (const std::bad_alloc&) {
        areas.area_x[count].clear();
        areas.area_y[count].clear();
        std::fputs("malloc: out of memory error\n", stderr);
        return 0;
      }
      areas.area_points[count] = 1;
      ++count;
      collecting = false;
      slot = 0;
      continue;
    }
    if (count == 0) continue;  // before the first section: belongs to no area

    const int32_t area = count - 1;
    const bool is_x = starts_with(line, "XKoord");
    if (starts_with(line, "Typ=3") || starts_with(line, "Typ=4")) {
      collecting = true;
    } else if (collecting && (is_x || starts_with(line, "YKoord"))) {
      double& last = is_x ? last_x : last_y;
      // A line that does not parse leaves last_index and the value as they were. The index only
      // decides whether to move one slot on: XKoord0, YKoord0, XKoord1 fill slot 0 with both, then
      // slot 1 with x; an index of 5 after 1 also moves just one slot.
      std::sscanf(line, is_x ? "XKoord%d=%lf" : "YKoord%d=%lf", &last_index, &last);
      if (last_index > slot) {
        ++slot;
        if (slot == kOvlMaxPoints) {
          std::fputs("area limit: out of memory error\n", stderr);
          return 0;
        }
      }
      (is_x ? areas.area_x : areas.area_y)[area][slot] = last;
    }
    areas.area_points[area] = slot + 1;
  }

  if (count == 0) {
    std::fprintf(stderr, "no polygonal areas in OVL file (%s) ...\n", path.c_str());
    return 0;
  }
  areas.area_count = count;
  return 1;
}
