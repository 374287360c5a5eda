// gmfexport's placement of tiles: the affine fit of each tile's own points,
// the two-point rule, the meridian unwrap, the map grid, and the BMP header
// rewrite for readers that take only 40-byte headers.
#include <gtest/gtest.h>

#include <cmath>

#include "georef.h"
#include "tile_image.h"

namespace {

// A tile whose points follow gt exactly at the given pixels.
GmfTile tile_with(const double gt[6], std::initializer_list<std::pair<uint32_t, uint32_t>> px) {
  GmfTile t;
  t.width = 100, t.height = 80;
  for (auto [x, y] : px) {
    t.cal[t.cal_count++] = {x, y, gt[0] + x * gt[1] + y * gt[2], gt[3] + x * gt[4] + y * gt[5]};
  }
  return t;
}

TEST(GmfexportFit, RecoversTheAffineMappingOfThreeOrFourPoints) {
  const double turn = 10 * M_PI / 180, r = 0.001;
  const double turned[6] = {10.0, r * std::cos(turn), r * std::sin(turn),
                            50.0, r * std::sin(turn), -r * std::cos(turn)};
  const double north_up[6] = {10.0, 0.002, 0, 50.0, 0, -0.001};
  struct Case {
    const double* gt;
    GmfTile tile;
    bool turned;
  } cases[] = {
      {turned, tile_with(turned, {{10, 5}, {90, 5}, {10, 75}, {90, 75}}), true},
      {turned, tile_with(turned, {{3, 2}, {97, 11}, {40, 78}}), true},
      {north_up, tile_with(north_up, {{10, 5}, {90, 5}, {10, 75}, {90, 75}}), false},
      {north_up, tile_with(north_up, {{0, 0}, {99, 0}, {0, 79}}), false},
  };
  for (const Case& c : cases) {
    TilePlacement p;
    std::string why;
    ASSERT_TRUE(fit_tile_placement(c.tile, p, why)) << why;
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(p.gt[i], c.gt[i], 1e-12) << i;
    EXPECT_EQ(p.turned, c.turned);
    if (!c.turned) {  // rounding noise in the rotation terms is exactly 0
      EXPECT_EQ(p.gt[2], 0.0);
      EXPECT_EQ(p.gt[4], 0.0);
    }
  }
}

TEST(GmfexportFit, FourPointsThatDisagreeAreFittedInTheLeastSquaresSense) {
  const double gt[6] = {10.0, 0.001, 0, 50.0, 0, -0.001};
  GmfTile t = tile_with(gt, {{0, 0}, {100, 0}, {0, 80}, {100, 80}});
  t.cal[3].lon += 0.0004;  // one point off by 0.4 pixel to the east
  TilePlacement p;
  std::string why;
  ASSERT_TRUE(fit_tile_placement(t, p, why));
  // The error is shared: the far corner moves a quarter of it, not all.
  EXPECT_NEAR(p.gt[0] + 100 * p.gt[1] + 80 * p.gt[2], 10.1 + 0.0003, 1e-12);
  EXPECT_NEAR(p.gt[0], 10.0 - 0.0001, 1e-12);
}

TEST(GmfexportFit, TwoPointsPlaceNorthUpOrAreRefused) {
  GmfTile t;
  t.cal_count = 2;
  t.cal[0] = {10, 10, 5.01, 45.0};
  t.cal[1] = {30, 50, 5.03, 44.96};
  TilePlacement p;
  std::string why;
  ASSERT_TRUE(fit_tile_placement(t, p, why));
  const double want[6] = {5.0, 0.001, 0, 45.01, 0, -0.001};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(p.gt[i], want[i], 1e-12);
  EXPECT_FALSE(p.turned);

  const CalPoint same_column = {10, 50, 5.03, 44.96}, same_lat = {30, 50, 5.03, 45.0};
  for (const CalPoint& second : {same_column, same_lat}) {
    t.cal[1] = second;
    EXPECT_FALSE(fit_tile_placement(t, p, why));
    EXPECT_FALSE(why.empty());
  }
}

TEST(GmfexportFit, PointsOnOneLineOrNotNumbersAreRefused) {
  GmfTile line;
  line.cal_count = 3;
  line.cal[0] = {0, 0, 1, 1};
  line.cal[1] = {10, 10, 2, 0};
  line.cal[2] = {20, 20, 3, -1};
  TilePlacement p;
  std::string why;
  EXPECT_FALSE(fit_tile_placement(line, p, why));
  GmfTile nan = line;
  nan.cal[1] = {10, 0, std::nan(""), 1};
  EXPECT_FALSE(fit_tile_placement(nan, p, why));
}

TEST(GmfexportFit, ATileAcrossTheMeridianIsUnwrappedEastOfIt) {
  GmfTile t;
  t.cal_count = 3;
  t.cal[0] = {0, 0, 179.9, 10.0};
  t.cal[1] = {200, 0, -179.9, 10.0};
  t.cal[2] = {0, 100, 179.9, 9.9};
  TilePlacement p;
  std::string why;
  ASSERT_TRUE(fit_tile_placement(t, p, why));
  EXPECT_NEAR(p.gt[0], 179.9, 1e-9);
  EXPECT_NEAR(p.gt[1], 0.001, 1e-12);
}

TEST(GmfexportGrid, TilesEitherSideOfTheMeridianMakeOneMap) {
  std::vector<TilePlacement> tiles(2);
  const double west[6] = {179.5, 0.01, 0, 10, 0, -0.01}, east[6] = {-180, 0.01, 0, 10, 0, -0.01};
  std::copy(west, west + 6, tiles[0].gt);
  std::copy(east, east + 6, tiles[1].gt);
  const std::vector<std::pair<double, double>> sizes = {{50, 50}, {50, 50}};
  EXPECT_TRUE(unwrap_antimeridian(tiles, sizes));
  MapGrid grid;
  std::string why;
  ASSERT_TRUE(make_map_grid(tiles, sizes, grid, why));
  EXPECT_NEAR(grid.gt[0], 179.5, 1e-9);
  EXPECT_EQ(grid.width, 100);
  EXPECT_EQ(grid.height, 50);

  // A map less than half the world wide stays where it is, west of 0 or not.
  std::vector<TilePlacement> wide(2);
  const double a[6] = {-100, 0.01, 0, 10, 0, -0.01}, b[6] = {60, 0.01, 0, 10, 0, -0.01};
  std::copy(a, a + 6, wide[0].gt);
  std::copy(b, b + 6, wide[1].gt);
  EXPECT_FALSE(unwrap_antimeridian(wide, sizes));
}

TEST(GmfexportImage, LongBmpHeadersAreRewrittenToFortyBytes) {
  // A 2 x 1 4-bit palette BMP with a 124-byte header and a 16-colour palette.
  std::string bmp = "BM";
  auto put32 = [&](std::string& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b += char((v >> (8 * i)) & 0xFF);
  };
  std::string info;
  put32(info, 124), put32(info, 2), put32(info, 1);
  info += std::string("\x01\x00\x04\x00", 4);
  put32(info, 0), put32(info, 4), put32(info, 0), put32(info, 0), put32(info, 16), put32(info, 0);
  info.resize(124, '\x5A');
  std::string palette;
  for (int i = 0; i < 16; ++i) put32(palette, 0x010203u * i);
  const uint32_t data = 14 + 124 + 64;
  put32(bmp, data + 4), put32(bmp, 0), put32(bmp, data);
  bmp += info + palette + std::string("\x12\x00\x00\x00", 4);

  const std::string short_bmp = bmp_with_short_header(bmp);
  ASSERT_EQ(short_bmp.size(), bmp.size() - 84);
  EXPECT_EQ(short_bmp.substr(14, 4), std::string("\x28\x00\x00\x00", 4));
  EXPECT_EQ(short_bmp.substr(18, 36), bmp.substr(18, 36));  // the rest of the short header
  EXPECT_EQ(short_bmp.substr(54, 64), palette);             // palette right behind it
  EXPECT_EQ(short_bmp.substr(10, 4), std::string("\x76\x00\x00\x00", 4));  // pixels at 118
  EXPECT_EQ(short_bmp.substr(118), bmp.substr(data));
  EXPECT_EQ(bmp_with_short_header(short_bmp), "");  // already short

  const TileImage image = sniff_tile_image(bmp, bmp.size());
  EXPECT_EQ(image.kind, ImageKind::kBmpDriver);  // 4-bit: no raw bands
}

TEST(GmfexportImage, RawBmpRowsMustLieInsideTheImage) {
  std::string bmp = "BM";
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) bmp += char((v >> (8 * i)) & 0xFF);
  };
  put32(54 + 8), put32(0), put32(54), put32(40), put32(2), put32(-2), put32(0x00180001), put32(0);
  put32(16), put32(0), put32(0), put32(0), put32(0);
  bmp += std::string(16, '\x7F');
  TileImage whole = sniff_tile_image(bmp, bmp.size());
  EXPECT_EQ(whole.kind, ImageKind::kBmpRaw);
  EXPECT_TRUE(whole.top_down);
  EXPECT_EQ(whole.stride, 8);
  EXPECT_EQ(whole.pixel_offset, 54);
  EXPECT_EQ(sniff_tile_image(bmp, bmp.size() - 1).kind, ImageKind::kBmpDriver);
}

TEST(GmfexportImage, ShortPalettesArePaddedWithBlack) {
  // 8-bit BMPs of 4 x 1 pixels (values up to 240) whose palettes hold fewer
  // than 256 entries: as many as the header names, or as fit before the
  // pixels when it names none. The rest of the 256 entries are black.
  struct Case {
    uint32_t named, stored;
    size_t expected;
  } cases[] = {{2, 2, 2}, {0, 3, 3}, {300, 2, 2}, {5, 2, 2}};
  for (const Case& c : cases) {
    std::string bmp = "BM";
    auto put32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) bmp += char((v >> (8 * i)) & 0xFF);
    };
    const uint32_t data = 54 + 4 * c.stored;
    put32(data + 4), put32(0), put32(data), put32(40), put32(4), put32(1), put32(0x00080001);
    put32(0), put32(4), put32(0), put32(0), put32(c.named), put32(0);
    for (uint32_t i = 0; i < c.stored; ++i) put32(0x00102030u + i);
    bmp += std::string("\x00\x01\xF0\x02", 4);
    const TileImage image = sniff_tile_image(bmp, bmp.size());
    ASSERT_EQ(image.kind, ImageKind::kBmpRaw) << c.named;
    ASSERT_EQ(image.palette.size(), 256u);
    for (size_t i = 0; i < 256; ++i) {
      const std::array<uint8_t, 3> want =
          i < c.expected ? std::array<uint8_t, 3>{0x10, 0x20, uint8_t(0x30 + i)}
                         : std::array<uint8_t, 3>{0, 0, 0};
      EXPECT_EQ(image.palette[i], want) << c.named << " entry " << i;
    }
  }
}

}  // namespace
