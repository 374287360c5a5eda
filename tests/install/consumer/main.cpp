// A program of another project that uses the installed GMF library: it
// includes the headers as <gmf/...>, calls the library and checks the
// results. Prints "ok" and ends with 0 when every check holds.
#include <cstdio>
#include <string>

#include <gmf/format_gmf.h>
#include <gmf/format_kal.h>

int main() {
  int failures = 0;
  auto check = [&failures](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "failed: %s\n", what);
      ++failures;
    }
  };

  std::string name = "maps/tile.b.bmp";
  check(stripextension(name) == 11 && name == "maps/tile.b", "stripextension");
  check(utf16_to_utf8(u"K\u00f6ln") == "K\xc3\xb6ln", "utf16_to_utf8");

  // Four points in map order, given south-east first: moved to the image
  // corners of a 10 x 10 tile in the slots NW, NE, SW, SE.
  CalPoint cal[4] = {
      {8, 8, 10.8, 50.2}, {0, 0, 10.0, 51.0}, {8, 0, 10.8, 51.0}, {0, 8, 10.0, 50.2}};
  calibration_points_at_4_corners(cal, 10, 10);
  check(cal[kNorthWest].x == 0 && cal[kNorthWest].y == 0 && cal[kNorthWest].lon == 10.0 &&
            cal[kNorthWest].lat == 51.0,
        "north-west corner");
  check(cal[kSouthEast].x == 9 && cal[kSouthEast].y == 9 && cal[kSouthEast].lon > 10.8 &&
            cal[kSouthEast].lat < 50.2,
        "south-east corner");

  GmfMap map;
  check(gmf_open(map, "/nonexistent/map.gmf") == 0, "gmf_open refuses a missing file");

  if (failures) return 1;
  std::puts("ok");
  return 0;
}
