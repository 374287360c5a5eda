// Point-in-polygon, segments, footprints against areas, and bounding boxes.
#include "geotools.h"

#include <algorithm>
#include <cmath>

namespace {

// Quadrant of vertex (vx, vy) around (px, py), numbered counter-clockwise
// from the lower left; a vertex on either line through the point counts to
// the lower or left side.
int quadrant(double vx, double vy, double px, double py) {
  if (vy <= py) return vx <= px ? 0 : 1;
  return vx > px ? 2 : 3;
}

}  // namespace

int isInsideP(double px, double py, const double* x, const double* y, int32_t n) {
  if (n <= 0) return -1;
  double prev_x = x[n - 1], prev_y = y[n - 1];
  int prev_q = quadrant(prev_x, prev_y, px, py);
  int w = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int q = quadrant(x[i], y[i], px, py);
    switch ((q - prev_q + 4) % 4) {
      case 1: ++w; break;
      case 3: --w; break;
      case 2: {
        // Opposite quadrants: one end lies above the point's line and the
        // other not, so the divisor is never zero.
        const double xc = prev_x + (py - prev_y) * (x[i] - prev_x) / (y[i] - prev_y);
        if (px == xc) return 0;
        w += (px > xc) != (y[i] > prev_y) ? 2 : -2;
        break;
      }
      default: break;
    }
    prev_x = x[i];
    prev_y = y[i];
    prev_q = q;
  }
  if (w == 0) return -1;
  if (w == 4 || w == -4) return 1;
  return w;
}

namespace {

// Whether both p and q lie below both r and s; false when any is NaN.
bool both_below(double p, double q, double r, double s) { return p < r && p < s && q < r && q < s; }

}  // namespace

bool segments_meet(double a1x, double a1y, double a2x, double a2y, double b1x, double b1y,
                   double b2x, double b2y) {
  // Extents apart: no shared point. The cross products below could claim a
  // crossing of such segments when they lie nearly on one line, by rounding.
  if (both_below(a1x, a2x, b1x, b2x) || both_below(b1x, b2x, a1x, a2x) ||
      both_below(a1y, a2y, b1y, b2y) || both_below(b1y, b2y, a1y, a2y))
    return false;
  // Side of point c against the line through a and b: +1 left, -1 right, 0 on it.
  auto side = [](double ax, double ay, double bx, double by, double cx, double cy) {
    const double cross = (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
    return (cross > 0) - (cross < 0);
  };
  // For a point on the line through p and q: whether it lies between them.
  auto between = [](double px, double py, double qx, double qy, double cx, double cy) {
    return std::min(px, qx) <= cx && cx <= std::max(px, qx) && std::min(py, qy) <= cy &&
           cy <= std::max(py, qy);
  };
  const int d1 = side(b1x, b1y, b2x, b2y, a1x, a1y);
  const int d2 = side(b1x, b1y, b2x, b2y, a2x, a2y);
  const int d3 = side(a1x, a1y, a2x, a2y, b1x, b1y);
  const int d4 = side(a1x, a1y, a2x, a2y, b2x, b2y);
  if (d1 * d2 < 0 && d3 * d4 < 0) return true;
  return (d1 == 0 && between(b1x, b1y, b2x, b2y, a1x, a1y)) ||
         (d2 == 0 && between(b1x, b1y, b2x, b2y, a2x, a2y)) ||
         (d3 == 0 && between(a1x, a1y, a2x, a2y, b1x, b1y)) ||
         (d4 == 0 && between(a1x, a1y, a2x, a2y, b2x, b2y));
}

bool footprint_meets_area(const FootprintRing& ring, const double* x, const double* y, int32_t n) {
  if (n < 3) return false;
  for (int k = 0; k < 4; ++k)
    if (isInsideP(ring.lon[k], ring.lat[k], x, y, n) != -1) return true;
  for (int32_t i = 0; i < n; ++i)
    if (isInsideP(x[i], y[i], ring.lon, ring.lat, 4) != -1) return true;
  for (int k = 0; k < 4; ++k) {
    const int k2 = (k + 1) % 4;
    for (int32_t i = 0; i < n; ++i) {
      const int32_t i2 = (i + 1) % n;
      if (segments_meet(ring.lon[k], ring.lat[k], ring.lon[k2], ring.lat[k2], x[i], y[i], x[i2],
                        y[i2]))
        return true;
    }
  }
  return false;
}

CoordBox coord_box(const double* x, const double* y, int32_t n) {
  CoordBox box{0, 0, 0, 0, n > 0};
  if (n <= 0) return box;
  box.min_x = box.max_x = x[0];
  box.min_y = box.max_y = y[0];
  for (int32_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i]) || !std::isfinite(y[i])) box.finite = false;
    box.min_x = std::min(box.min_x, x[i]);
    box.max_x = std::max(box.max_x, x[i]);
    box.min_y = std::min(box.min_y, y[i]);
    box.max_y = std::max(box.max_y, y[i]);
  }
  return box;
}

// Why apart boxes rule a meeting out: every point of one set lies beyond the
// other set's extent on one axis, so against that set's outline all its
// vertices fall into two neighbouring quadrants of the point and the quadrant
// steps cancel (isInsideP gives -1); and every pair of edges lies apart
// (segments_meet gives false).
bool boxes_apart(const CoordBox& a, const CoordBox& b) {
  return a.finite && b.finite &&
         (a.max_x < b.min_x || b.max_x < a.min_x || a.max_y < b.min_y || b.max_y < a.min_y);
}
