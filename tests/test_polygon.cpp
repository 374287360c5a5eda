// Point-in-polygon by quadrant counting, and tile containment.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "format_gmf.h"
#include "geotools.h"
#include "testutil.h"

namespace {

struct Polygon {
  std::vector<double> x, y;
};

int inside(double px, double py, const Polygon& p) {
  return isInsideP(px, py, p.x.data(), p.y.data(), static_cast<int32_t>(p.x.size()));
}

Polygon reversed(Polygon p) {
  std::reverse(p.x.begin(), p.x.end());
  std::reverse(p.y.begin(), p.y.end());
  return p;
}

Polygon twice(Polygon p) {
  p.x.insert(p.x.end(), p.x.begin(), p.x.end());
  p.y.insert(p.y.end(), p.y.begin(), p.y.end());
  return p;
}

const Polygon kSquare{{0, 1, 1, 0}, {0, 0, 1, 1}};  // counter-clockwise
const Polygon kDiamond{{0, 1, 0, -1}, {-1, 0, 1, 0}};

}  // namespace

TEST(IsInsideP, UnitSquareInBothOrders) {
  struct Case {
    double px, py;
    int expected;
    const char* what;
  } cases[] = {
      {0.5, 0.5, 1, "centre"},
      {2, 0.5, -1, "right of the square"},
      {-0.5, 0.5, -1, "left of the square"},
      {0.5, -0.5, -1, "below the square"},
      {0.5, 0, 1, "bottom edge"},
      {0, 0.5, 1, "left edge"},
      {0, 0, 1, "lower left corner"},
      {0.5, 1, -1, "top edge"},
      {1, 0.5, -1, "right edge"},
      {1, 0, -1, "lower right corner"},
      {1, 1, -1, "upper right corner"},
      {0, 1, -1, "upper left corner"},
  };
  const Polygon clockwise = reversed(kSquare);
  for (const Case& c : cases) {
    EXPECT_EQ(inside(c.px, c.py, kSquare), c.expected) << c.what << ", counter-clockwise";
    EXPECT_EQ(inside(c.px, c.py, clockwise), c.expected) << c.what << ", clockwise";
  }
  // Repeating the first vertex at the end adds an edge of length zero.
  Polygon closed = kSquare;
  closed.x.push_back(0);
  closed.y.push_back(0);
  for (const Case& c : cases) EXPECT_EQ(inside(c.px, c.py, closed), c.expected) << c.what;
}

TEST(IsInsideP, DiamondEdgeMidpointsAreExactCrossings) {
  EXPECT_EQ(inside(0, 0, kDiamond), 1);
  EXPECT_EQ(inside(0, 0, reversed(kDiamond)), 1);
  const double midpoints[][2] = {{0.5, -0.5}, {0.5, 0.5}, {-0.5, 0.5}, {-0.5, -0.5}};
  for (const auto& m : midpoints) {
    EXPECT_EQ(inside(m[0], m[1], kDiamond), 0) << m[0] << "," << m[1];
    EXPECT_EQ(inside(m[0], m[1], reversed(kDiamond)), 0) << m[0] << "," << m[1];
  }
  // Just off an edge the half-open rule and the side decide again.
  EXPECT_EQ(inside(0.5, -0.5 + 1e-9, kDiamond), 1);
  EXPECT_EQ(inside(0.5 + 1e-9, -0.5, kDiamond), -1);
}

TEST(IsInsideP, RawCountsAndDegeneratePolygons) {
  EXPECT_EQ(inside(0.5, 0.5, twice(kSquare)), 8);
  EXPECT_EQ(inside(0.5, 0.5, reversed(twice(kSquare))), -8);
  EXPECT_EQ(inside(2, 0.5, twice(kSquare)), -1);
  Polygon three_times = twice(kSquare);
  three_times.x.insert(three_times.x.end(), kSquare.x.begin(), kSquare.x.end());
  three_times.y.insert(three_times.y.end(), kSquare.y.begin(), kSquare.y.end());
  EXPECT_EQ(inside(0.5, 0.5, three_times), 12);

  // An empty polygon: the arrays are not read.
  EXPECT_EQ(isInsideP(0, 0, nullptr, nullptr, 0), -1);
  EXPECT_EQ(isInsideP(0, 0, nullptr, nullptr, -3), -1);

  const Polygon one{{3}, {4}};
  EXPECT_EQ(inside(3, 4, one), -1);
  EXPECT_EQ(inside(0, 0, one), -1);
}

// Random convex polygons against a plain half-plane test, both orientations.
TEST(IsInsideP, AgreesWithHalfPlaneTestOnConvexPolygons) {
  std::mt19937 rng(20240611);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double kPi = std::acos(-1.0);
  const double kEps = 1e-9;
  int tested = 0, inside_count = 0;
  for (int poly = 0; poly < 300; ++poly) {
    // Vertices on an ellipse at sorted angles: convex, counter-clockwise.
    const int n = 3 + static_cast<int>(unit(rng) * 8);
    const double cx = unit(rng) * 20 - 10, cy = unit(rng) * 20 - 10;
    const double rx = 0.5 + unit(rng) * 5, ry = 0.5 + unit(rng) * 5;
    std::vector<double> angles(n);
    for (double& a : angles) a = unit(rng) * 2 * kPi;
    std::sort(angles.begin(), angles.end());
    Polygon ccw;
    for (double a : angles) {
      ccw.x.push_back(cx + rx * std::cos(a));
      ccw.y.push_back(cy + ry * std::sin(a));
    }
    const Polygon cw = reversed(ccw);
    for (int k = 0; k < 50; ++k) {
      const double px = cx + (unit(rng) * 2 - 1) * rx * 1.3;
      const double py = cy + (unit(rng) * 2 - 1) * ry * 1.3;
      bool in = true, near_edge = false;
      for (int i = 0; i < n; ++i) {
        const int j = (i + 1) % n;
        const double ex = ccw.x[j] - ccw.x[i], ey = ccw.y[j] - ccw.y[i];
        const double len = std::hypot(ex, ey);
        if (len < kEps) {
          near_edge = true;  // coinciding vertices: skip the whole polygon point
          break;
        }
        const double side = (ex * (py - ccw.y[i]) - ey * (px - ccw.x[i])) / len;
        if (std::fabs(side) < kEps) near_edge = true;
        if (side < 0) in = false;
      }
      if (near_edge) continue;
      ++tested;
      inside_count += in;
      const int expected = in ? 1 : -1;
      ASSERT_EQ(inside(px, py, ccw), expected) << "polygon " << poly << " point " << k;
      ASSERT_EQ(inside(px, py, cw), expected) << "polygon " << poly << " point " << k;
    }
  }
  // Both outcomes must really have been exercised.
  EXPECT_GT(tested, 14000);
  EXPECT_GT(inside_count, 3000);
  EXPECT_GT(tested - inside_count, 3000);
}

namespace {

// 128 x 64 pixels, one pixel = 1/128 degree of longitude and 1/64 degree of
// latitude, points inside the image: normalised, the corners span exactly
// lon 10..11 and lat 50..51 (every value is a binary fraction).
GmfTile box_tile() {
  GmfTile tile;
  tile.width = 128;
  tile.height = 64;
  tile.cal_count = 4;
  const std::vector<CalPoint> pts =
      testutil::box_points(10.0, 51.0, 1.0 / 128, 1.0 / 64, 16, 8, 112, 56);
  std::copy(pts.begin(), pts.end(), tile.cal);
  return tile;
}

int inside_tile(double lon, double lat, const GmfTile& tile, std::string& err) {
  testing::internal::CaptureStderr();
  const int r = isInsideTile(lon, lat, tile);
  err = testing::internal::GetCapturedStderr();
  return r;
}

}  // namespace

TEST(IsInsideTile, NormalisedFootprintWithHalfOpenBorders) {
  const GmfTile tile = box_tile();
  CalPoint before[4];
  std::memcpy(before, tile.cal, sizeof before);
  struct Case {
    double lon, lat;
    int expected;
    const char* what;
  } cases[] = {
      {10.5, 50.5, 1, "centre"},
      {10.05, 50.5, 1, "west of the stored points, inside the corners"},
      {10.5, 50.95, 1, "north of the stored points, inside the corners"},
      {10.0, 50.5, 1, "west border"},
      {10.5, 50.0, 1, "south border"},
      {10.0, 50.0, 1, "south-west corner"},
      {11.0, 50.5, -1, "east border"},
      {10.5, 51.0, -1, "north border"},
      {10.0, 51.0, -1, "north-west corner"},
      {11.0, 51.0, -1, "north-east corner"},
      {11.0, 50.0, -1, "south-east corner"},
      {9.99, 50.5, -1, "west of the tile"},
      {10.5, 51.01, -1, "north of the tile"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(inside_tile(c.lon, c.lat, tile, err), c.expected) << c.what;
    EXPECT_EQ(err, "") << c.what;
  }
  EXPECT_EQ(std::memcmp(tile.cal, before, sizeof before), 0) << "the tile was changed";
}

TEST(IsInsideTile, FewerThanFourPointsIsOutsideWithoutMessage) {
  for (uint32_t count : {2u, 3u}) {
    GmfTile tile = box_tile();  // the spare slots would make a footprint
    tile.cal_count = count;
    std::string err;
    EXPECT_EQ(inside_tile(10.5, 50.5, tile, err), -1) << count;
    EXPECT_EQ(err, "") << count;
  }
}

TEST(IsInsideTile, FailedNormalisationUsesTheStoredPoints) {
  // Two points south-west of the mean (10.625, 50.5), none south-east. The
  // stored ring 0, 1, 3, 2 is (10,51) (12,51) (10.5,50) (10,50).
  GmfTile tile;
  tile.width = 100;
  tile.height = 100;
  tile.cal_count = 4;
  tile.cal[0] = {0, 0, 10.0, 51.0};
  tile.cal[1] = {99, 0, 12.0, 51.0};
  tile.cal[2] = {0, 99, 10.0, 50.0};
  tile.cal[3] = {99, 99, 10.5, 50.0};
  const char* message = "calibration points not in 4 quadrants ...\n";
  struct Case {
    double lon, lat;
    int expected;
  } cases[] = {{10.2, 50.5, 1}, {11.5, 50.9, 1}, {11.5, 50.2, -1}, {10.0, 50.0, 1}};
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(inside_tile(c.lon, c.lat, tile, err), c.expected) << c.lon << "," << c.lat;
    EXPECT_EQ(err, message);
  }
  EXPECT_EQ(tile.cal[3].lon, 10.5);
}

TEST(TileRing, NormalisedCornersOrStoredPointsInRingOrder) {
  testing::internal::CaptureStderr();
  const FootprintRing ring = gmf_tile_ring(box_tile());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const double lon[4] = {10, 11, 11, 10}, lat[4] = {51, 51, 50, 50};  // NW NE SE SW
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(ring.lon[k], lon[k]) << k;
    EXPECT_EQ(ring.lat[k], lat[k]) << k;
  }

  // Points on the mean fall into no quadrant: the ring is slots 0, 1, 3, 2.
  GmfTile flat;
  flat.width = flat.height = 10;
  flat.cal_count = 4;
  for (uint32_t k = 0; k < 4; ++k) flat.cal[k] = {k, k, 5.0 + k, 50.0};
  testing::internal::CaptureStderr();
  const FootprintRing stored = gmf_tile_ring(flat);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "calibration points not in 4 quadrants ...\n");
  const int slots[4] = {0, 1, 3, 2};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(stored.lon[k], 5.0 + slots[k]) << k;
}

// Every case holds in all eight orders: either segment first, either end
// first in each.
TEST(SegmentsMeet, CrossingTouchingOverlappingAndApart) {
  struct Case {
    const char* what;
    double a[4], b[4];  // x1 y1 x2 y2
    bool meet;
  } cases[] = {
      {"crossing", {0, 0, 2, 2}, {0, 2, 2, 0}, true},
      {"an end on the other segment", {0, 0, 2, 0}, {1, 0, 1, 5}, true},
      {"a shared end", {0, 0, 1, 1}, {1, 1, 3, 0}, true},
      {"collinear, overlapping", {0, 0, 2, 0}, {1, 0, 3, 0}, true},
      {"collinear, touching at one end", {0, 0, 1, 1}, {1, 1, 2, 2}, true},
      {"collinear, apart", {0, 0, 1, 1}, {2, 2, 3, 3}, false},
      {"parallel", {0, 0, 2, 0}, {0, 1, 2, 1}, false},
      {"would cross beyond an end", {0, 0, 1, 1}, {3, 0, 2, 1.5}, false},
      // Four points nearly on one line, the segments far apart along it: the
      // cross products alone (rounded) report a crossing.
      {"nearly collinear, apart",
       {-57.829717677543016, 25.674229213477332, 140.48909200450981, -404.51913919446986},
       {145.25964736020231, -414.86743283808403, 746.15510051060085, -1718.3304753312448},
       false},
      // With a NaN end the other end still meets a segment it lies on.
      {"NaN end, other end on the segment", {NAN, 0, 1, 0}, {0, 0, 2, 0}, true},
      {"NaN end, other end off the segment", {NAN, 0, 1, 1}, {0, 0, 2, 0}, false},
  };
  for (const Case& c : cases) {
    const double* s[2] = {c.a, c.b};
    for (int order = 0; order < 8; ++order) {
      const double* p = s[order & 1];
      const double* q = s[1 - (order & 1)];
      const int pe = (order >> 1) & 1, qe = (order >> 2) & 1;  // which end comes first
      EXPECT_EQ(segments_meet(p[2 * pe], p[2 * pe + 1], p[2 - 2 * pe], p[3 - 2 * pe], q[2 * qe],
                              q[2 * qe + 1], q[2 - 2 * qe], q[3 - 2 * qe]),
                c.meet)
          << c.what << ", order " << order;
    }
  }
}

namespace {

const FootprintRing kUnitRing{{0, 1, 1, 0}, {1, 1, 0, 0}};  // NW NE SE SW of 0..1 x 0..1

bool ring_meets(const FootprintRing& ring, const Polygon& area) {
  return footprint_meets_area(ring, area.x.data(), area.y.data(),
                              static_cast<int32_t>(area.x.size()));
}

}  // namespace

TEST(FootprintMeetsArea, CornersVerticesEdgesAndDegenerateAreas) {
  struct Case {
    const char* what;
    Polygon area;
    bool meet;
  } cases[] = {
      {"ring inside the area", {{-1, 2, 2, -1}, {-1, -1, 2, 2}}, true},
      {"area inside the ring", {{0.4, 0.6, 0.6, 0.4}, {0.4, 0.4, 0.6, 0.6}}, true},
      {"band across: edges cross, no vertex inside", {{-1, 2, 2, -1}, {0.4, 0.4, 0.6, 0.6}}, true},
      {"area touching the east edge", {{1, 2, 2, 1}, {0.2, 0.2, 0.8, 0.8}}, true},
      {"area touching the north-east corner only", {{1, 2, 2}, {1, 1, 2}}, true},
      {"apart", {{3, 4, 4, 3}, {3, 3, 4, 4}}, false},
      {"triangle whose box holds the ring, apart from it", {{1.5, 5, 5}, {-2, -2, 5}}, false},
      {"two points are no area", {{0.5, 0.6}, {0.5, 0.6}}, false},
      {"one point is no area", {{0.5}, {0.5}}, false},
      // The NaN vertex counts to a quadrant of every point, so the area
      // winds around the ring's corners although its other vertices lie far
      // south: no box may rule this out.
      {"far area with a NaN vertex", {{50, 50, -50}, {-60, -50, NAN}}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ring_meets(kUnitRing, c.area), c.meet) << c.what;
    EXPECT_EQ(ring_meets(kUnitRing, reversed(c.area)), c.meet) << c.what << ", reversed";
  }
  EXPECT_FALSE(footprint_meets_area(kUnitRing, nullptr, nullptr, 0));
}

TEST(BoxesApart, OnlyFiniteBoxesWithAGap) {
  const Polygon far{{50, 50, -50}, {-60, -50, NAN}};
  const Polygon touching{{1, 2, 2}, {1, 1, 2}};
  const Polygon away{{3, 4, 4}, {3, 3, 4}};
  const Polygon infinite{{3, INFINITY, 4}, {3, 3, 4}};
  auto box = [](const Polygon& p) {
    return coord_box(p.x.data(), p.y.data(), static_cast<int32_t>(p.x.size()));
  };
  const CoordBox ring = coord_box(kUnitRing.lon, kUnitRing.lat, 4);
  EXPECT_TRUE(ring.finite);
  EXPECT_EQ(ring.min_x, 0);
  EXPECT_EQ(ring.max_x, 1);
  EXPECT_EQ(ring.min_y, 0);
  EXPECT_EQ(ring.max_y, 1);
  EXPECT_TRUE(boxes_apart(ring, box(away)));
  EXPECT_TRUE(boxes_apart(box(away), ring));
  EXPECT_FALSE(boxes_apart(ring, box(touching))) << "touching boxes";
  EXPECT_FALSE(box(far).finite);
  EXPECT_FALSE(boxes_apart(ring, box(far))) << "NaN";
  EXPECT_FALSE(box(infinite).finite);
  EXPECT_FALSE(boxes_apart(box(infinite), ring)) << "infinity";
  EXPECT_FALSE(coord_box(nullptr, nullptr, 0).finite);
}

// Random rings and areas on a coarse grid (many touching and collinear
// cases) with a few NaN and infinite coordinates: whenever the boxes lie
// apart the exact test finds no meeting, so skipping it changes nothing.
TEST(BoxesApart, NeverRulesOutAMeeting) {
  std::mt19937 rng(20261212);
  std::uniform_int_distribution<int> grid(-6, 6), kind(0, 60), count(1, 7);
  const double inf = std::numeric_limits<double>::infinity();
  auto value = [&]() -> double {
    switch (kind(rng)) {
      case 0: return std::nan("");
      case 1: return inf;
      case 2: return -inf;
      default: return grid(rng) * 0.5;
    }
  };
  int apart = 0, met = 0;
  for (int it = 0; it < 200000; ++it) {
    FootprintRing ring;
    for (int k = 0; k < 4; ++k) ring.lon[k] = value(), ring.lat[k] = value();
    Polygon area;
    const double dx = grid(rng), dy = grid(rng);
    for (int i = count(rng); i > 0; --i)
      area.x.push_back(value() + dx), area.y.push_back(value() + dy);
    const bool meets = ring_meets(ring, area);
    met += meets;
    const CoordBox rb = coord_box(ring.lon, ring.lat, 4);
    const CoordBox ab =
        coord_box(area.x.data(), area.y.data(), static_cast<int32_t>(area.x.size()));
    if (boxes_apart(rb, ab)) {
      ++apart;
      ASSERT_FALSE(meets) << "case " << it;
    }
  }
  EXPECT_GT(apart, 50000);
  EXPECT_GT(met, 20000);
}
