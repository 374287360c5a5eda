/*
 * Places GMF tiles on the globe: fit_tile_placement turns each tile's calibration points into a
 * geotransform, and placement_box gives the lon/lat box of its four outer corners.
 * unwrap_antimeridian then shifts whole tiles by 360 degrees when the map would otherwise span the
 * globe. make_map_grid lays one north-up grid over all placed tiles at the finest pixel size among
 * them. The placements and sizes vectors must run in step, entry i describing the same tile.
 */
#include "georef.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double kTiny = 1e-12;

// Least-squares fit of value = c0 + c1 * x + c2 * y over n points, on
// coordinates taken about their mean so the normal equations stay well
// conditioned. @return false when the points lie on one line.
bool fit_plane(const double* x, const double* y, const double* v, int n, double c[3]) {
  double xm = 0, ym = 0, vm = 0;
  for (int i = 0; i < n; ++i) xm += x[i], ym += y[i], vm += v[i];
  xm /= n, ym /= n, vm /= n;
  double sxx = 0, syy = 0, sxy = 0, sxv = 0, syv = 0;
  for (int i = 0; i < n; ++i) {
    const double dx = x[i] - xm, dy = y[i] - ym, dv = v[i] - vm;
    sxx += dx * dx, syy += dy * dy, sxy += dx * dy, sxv += dx * dv, syv += dy * dv;
  }
  const double det = sxx * syy - sxy * sxy;
  // The determinant is judged relative to sxx * syy, so the test does not depend on the units of x
  // and y; written as a negation it also rejects a NaN determinant.
  if (!(det > 1e-9 * sxx * syy) || sxx == 0 || syy == 0) return false;
  c[1] = (syy * sxv - sxy * syv) / det;
  c[2] = (sxx * syv - sxy * sxv) / det;
  // The slopes were fitted on centred coordinates, so the constant term is moved back to the
  // uncentred origin here.
  c[0] = vm - c[1] * xm - c[2] * ym;
  return true;
}

}  // namespace

bool fit_tile_placement(const GmfTile& tile, TilePlacement& placement, std::string& why) {
  // Only the first four points count; a count of 0 or 1 reaches the else branch and fails its n <
  // 3 test.
  const int n = static_cast<int>(std::min<uint32_t>(tile.cal_count, 4));
  double x[4], y[4], lon[4], lat[4];
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (int i = 0; i < n; ++i) {
    x[i] = tile.cal[i].x, y[i] = tile.cal[i].y;
    lon[i] = tile.cal[i].lon, lat[i] = tile.cal[i].lat;
    if (!std::isfinite(lon[i]) || !std::isfinite(lat[i])) {
      why = "calibration point is not a number";
      return false;
    }
    lo = std::min(lo, lon[i]), hi = std::max(hi, lon[i]);
  }
  // Example: longitudes 179 and -179 are 358 apart, so -179 becomes 181 and the tile spans 2
  // degrees instead of 358.
  if (hi - lo > 180)
    for (int i = 0; i < n; ++i)
      if (lon[i] < 0) lon[i] += 360;

  double* gt = placement.gt;
  if (n == 2) {
    if (x[0] == x[1] || y[0] == y[1] || lon[0] == lon[1] || lat[0] == lat[1]) {
      why = "two calibration points on one row, column, meridian or parallel";
      return false;
    }
    // Example: (0,0) at lon 10, lat 50 and (100,200) at lon 11, lat 49 give gt[1] = 0.01 and gt[5]
    // = -0.005, with gt[0] = 10 and gt[3] = 50.
    gt[1] = (lon[1] - lon[0]) / (x[1] - x[0]);
    gt[5] = (lat[1] - lat[0]) / (y[1] - y[0]);
    gt[2] = gt[4] = 0;
    gt[0] = lon[0] - x[0] * gt[1];
    gt[3] = lat[0] - y[0] * gt[5];
  } else {
    double a[3], b[3];
    if (n < 3 || !fit_plane(x, y, lon, n, a) || !fit_plane(x, y, lat, n, b)) {
      why = "calibration points on one line";
      return false;
    }
    gt[0] = a[0], gt[1] = a[1], gt[2] = a[2];
    gt[3] = b[0], gt[4] = b[1], gt[5] = b[2];
    // Each rotation term is compared with the pixel size along its own axis, so rounding noise
    // from the fit yields an exact 0 and the tile need not be warped.
    if (std::fabs(gt[2]) < kTiny * std::hypot(gt[1], gt[2])) gt[2] = 0;
    if (std::fabs(gt[4]) < kTiny * std::hypot(gt[4], gt[5])) gt[4] = 0;
  }
  const double det = gt[1] * gt[5] - gt[2] * gt[4];
  for (double v : placement.gt)
    if (!std::isfinite(v)) {
      why = "calibration gives no finite position";
      return false;
    }
  // Checked after finiteness, so a NaN term is reported as no finite position rather than as
  // points on one line.
  if (det == 0) {
    why = "calibration points on one line";
    return false;
  }
  // A tile is turned when it is rotated, when its columns run west (gt[1] < 0) or when its rows
  // run north (gt[5] > 0).
  placement.turned = gt[2] != 0 || gt[4] != 0 || gt[1] < 0 || gt[5] > 0;
  return true;
}

LonLatBox placement_box(const double gt[6], double width, double height) {
  LonLatBox b{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
              std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  const double xs[2] = {0, width}, ys[2] = {0, height};
  for (double px : xs)
    for (double py : ys) {
      const double lon = gt[0] + px * gt[1] + py * gt[2];
      const double lat = gt[3] + px * gt[4] + py * gt[5];
      b.west = std::min(b.west, lon), b.east = std::max(b.east, lon);
      b.south = std::min(b.south, lat), b.north = std::max(b.north, lat);
    }
  return b;
}

bool unwrap_antimeridian(std::vector<TilePlacement>& placements,
                         const std::vector<std::pair<double, double>>& sizes) {
  if (placements.empty()) return false;
  std::vector<double> centre(placements.size());
  double lo = 1e300, hi = -1e300, lo2 = 1e300, hi2 = -1e300;
  for (size_t i = 0; i < placements.size(); ++i) {
    const LonLatBox b = placement_box(placements[i].gt, sizes[i].first, sizes[i].second);
    centre[i] = (b.west + b.east) / 2;
    const double shifted = centre[i] < 0 ? centre[i] + 360 : centre[i];
    lo = std::min(lo, centre[i]), hi = std::max(hi, centre[i]);
    lo2 = std::min(lo2, shifted), hi2 = std::max(hi2, shifted);
  }
  // Example: centres 170 and -170 are 340 apart; shifted they are 170 and 190, only 20 apart, so
  // the western tile moves. Without the shift being narrower, nothing moves.
  if (hi - lo <= 180 || hi2 - lo2 >= hi - lo) return false;
  for (size_t i = 0; i < placements.size(); ++i)
    if (centre[i] < 0) placements[i].gt[0] += 360;
  return true;
}

bool make_map_grid(const std::vector<TilePlacement>& placements,
                   const std::vector<std::pair<double, double>>& sizes, MapGrid& grid,
                   std::string& why) {
  if (placements.empty()) {
    why = "no tile can be placed";
    return false;
  }
  double rx = 1e300, ry = 1e300;
  LonLatBox all{1e300, -1e300, 1e300, -1e300};
  for (size_t i = 0; i < placements.size(); ++i) {
    const double* gt = placements[i].gt;
    // The size of one tile pixel along longitude and latitude, whatever its turn.
    rx = std::min(rx, std::hypot(gt[1], gt[2]));
    ry = std::min(ry, std::hypot(gt[4], gt[5]));
    const LonLatBox b = placement_box(gt, sizes[i].first, sizes[i].second);
    all.west = std::min(all.west, b.west), all.east = std::max(all.east, b.east);
    all.south = std::min(all.south, b.south), all.north = std::max(all.north, b.north);
  }
  // The 1e-6 keeps rounding error from adding a column: an extent of 1 degree at 0.001 degrees per
  // pixel may divide to 1000.0000000001, which still yields 1000.
  const double w = std::ceil((all.east - all.west) / rx - 1e-6);
  const double h = std::ceil((all.north - all.south) / ry - 1e-6);
  // Written as a negation, so a NaN or infinite size fails as well.
  if (!(w >= 1 && h >= 1 && w < 2147483647.0 && h < 2147483647.0)) {
    why = "the map would be more than 2147483647 pixels wide or high at its finest resolution";
    return false;
  }
  grid.width = static_cast<long long>(w);
  grid.height = static_cast<long long>(h);
  grid.gt[0] = all.west, grid.gt[1] = rx, grid.gt[2] = 0;
  grid.gt[3] = all.north, grid.gt[4] = 0, grid.gt[5] = -ry;
  // The grid's east and south edges fall on whole pixels, so box can reach slightly past the
  // tiles' own extent.
  grid.box = {all.west, all.west + w * rx, all.north - h * ry, all.north};
  grid.tiles = all;
  return true;
}

void tile_corner_pixels(uint32_t width, uint32_t height, CornerPixel corners[4]) {
  // A zero size gives 0 rather than letting the unsigned subtraction wrap around.
  const uint32_t right = width == 0 ? 0 : width - 1, bottom = height == 0 ? 0 : height - 1;
  corners[kNorthWest] = {0, 0};
  corners[kNorthEast] = {right, 0};
  corners[kSouthWest] = {0, bottom};
  corners[kSouthEast] = {right, bottom};
}
