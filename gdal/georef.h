// georef: where each tile of a GMF map lies, as a GDAL geotransform, and the
// grid of the whole map. No GDAL here: plain arithmetic on the tile table.
//
// A geotransform maps GDAL's pixel/line position (x, y) ((0,0) is the
// image's top-left corner) to degrees:
//   lon = gt[0] + x * gt[1] + y * gt[2]
//   lat = gt[3] + x * gt[4] + y * gt[5]
#pragma once

#include <string>
#include <vector>

#include "format_gmf.h"

struct TilePlacement {
  double gt[6] = {};
  bool turned = false;  // gt[2] or gt[4] not 0, or pixels not east/south: needs a warp
};

// Fits the tile's geotransform to its calibration points:
//   3 or 4 points: the least-squares affine fit of all points (exact for 3);
//   2 points: north-up, scale from the two points, which must differ in
//     pixel column, pixel row, longitude and latitude.
// Points of one tile that lie on both sides of the 180-degree meridian
// (longitudes more than 180 degrees apart) are unwrapped east of it first.
// Rotation terms below 1e-12 of the pixel size become exactly 0.
// @return true with `placement` set; false with `why` (a short reason, no
//         line end) when the points cannot place the tile.
bool fit_tile_placement(const GmfTile& tile, TilePlacement& placement, std::string& why);

// The lon/lat box of a w x h image under gt (all four corners).
struct LonLatBox {
  double west, east, south, north;
};
LonLatBox placement_box(const double gt[6], double width, double height);

// Moves tiles west of the 180-degree meridian by +360 degrees when that
// makes the map narrower (a map across the meridian comes out whole).
// @return true when any tile was moved.
bool unwrap_antimeridian(std::vector<TilePlacement>& placements,
                         const std::vector<std::pair<double, double>>& sizes);

// The output grid: north-up, WGS 84 degrees, square to each tile's finest
// pixel size, snapped to the western and northern edge of the map.
struct MapGrid {
  double gt[6] = {};
  long long width = 0, height = 0;
  LonLatBox box{};    // the grid's extent
  LonLatBox tiles{};  // the tiles' own extent, inside box
};

// @return false with `why` when no grid can be made (no tile, or more than
//         2^31 - 1 pixels on a side).
bool make_map_grid(const std::vector<TilePlacement>& placements,
                   const std::vector<std::pair<double, double>>& sizes, MapGrid& grid,
                   std::string& why);

// The pixel positions at which a GMF tile of width x height carries its four
// calibration points, in slot order NW, NE, SW, SE: (0,0), (w-1,0), (0,h-1),
// (w-1,h-1), the image corners as the corner calibration stores them. Each
// is read as the GDAL pixel/line position of its point (as
// fit_tile_placement reads it), so points that carry the exact coordinates
// of these four positions place an affine tile exactly, and the corner
// calibration extrapolates them to the image's outer edges.
struct CornerPixel {
  uint32_t x, y;
};
void tile_corner_pixels(uint32_t width, uint32_t height, CornerPixel corners[4]);
