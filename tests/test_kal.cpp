// KAL records: the line grammar as both readers apply it, the list reader's
// records and limit, and the exact texts of both KAL writers.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>

#include <csignal>

#include <sys/resource.h>

#include "format_gmf.h"
#include "format_kal.h"
#include "testutil.h"

using namespace testutil;

namespace {

// A read stream holding `text`.
FilePtr text_stream(const std::string& text) {
  // Writes the text into an anonymous temporary stream and rewinds it, so the reader under test
  // starts at the first byte instead of at end of file.
  FilePtr f(std::tmpfile());
  std::fwrite(text.data(), 1, text.size(), f.get());
  std::rewind(f.get());
  return f;
}

// Everything a stream written by `write` holds.
template <typename Write>
std::string written_text(Write write) {
  // Hands `write` a fresh temporary stream, then rewinds and reads it back byte by byte until EOF,
  // so line breaks and a missing final newline show exactly as written.
  FilePtr f(std::tmpfile());
  write(f.get());
  std::rewind(f.get());
  std::string text;
  // fgetc returns an int so that EOF stays apart from a 0xFF byte; the cast to char happens only
  // after that comparison.
  for (int c; (c = std::fgetc(f.get())) != EOF;) text += static_cast<char>(c);
  return text;
}

// One expected calibration point; the zero defaults are what points a record never sets must read
// as.
struct Point {
  double lon = 0, lat = 0;
  int32_t x = 0, y = 0;
};

// read_kal's outputs plus its return value; result starts at -1 so a call that never ran cannot
// pass for a 0 or 1.
struct KalRecord {
  int result = -1;
  std::string bitmap;
  int32_t width = 0, height = 0;
  KalCoords coords = {};
  KalPixels pixels = {};
  int32_t count = 0;
};

// read_kal with the caller's variables preset, so untouched ones show.
KalRecord read_one(const std::string& text) {
  // The presets tell set fields from untouched ones: bitmap "before", 7 and 8 must survive when no
  // line sets them, while the 99s must come back as 0 for every point the record leaves alone.
  KalRecord r;
  r.bitmap = "before";
  r.width = 7;
  r.height = 8;
  for (auto& p : r.coords) p[0] = p[1] = 99;
  for (auto& p : r.pixels) p[0] = p[1] = 99;
  FilePtr f = text_stream(text);
  r.result = read_kal(f.get(), r.bitmap, r.width, r.height, r.coords, r.pixels, r.count);
  return r;
}

// read_kals' return value, the map it filled and everything it wrote to standard error.
struct ListRead {
  int result;
  GmfMap map;
  std::string err;
};

ListRead read_list(const std::string& text) {
  ListRead r;
  FilePtr f = text_stream(text);
  // Capture starts before the call and ends right after it, so only read_kals' own messages, such
  // as the tile limit error, land in err.
  testing::internal::CaptureStderr();
  r.result = read_kals(f.get(), r.map);
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

// One point section in the spelling the KAL writers use; `pixel` is the "x,y" that goes inside
// POINT( ).
std::string point_section(int n, const char* lon, const char* lat, const char* pixel) {
  return "[Calibration Point " + std::to_string(n) + "]\nLongitude = " + lon +
         "\nLatitude = " + lat + "\nPixel = POINT(" + pixel + ")\n";
}

}  // namespace

// Each record is read by read_kal on its own, and by read_kals followed by a
// second record that must stay apart from it.
TEST(KalGrammar, BothReadersApplyTheSameRules) {
  // Four points at the corners of a pixel box from (1,2) to (99,77), two longitudes and two
  // latitudes.
  const std::string four =
      point_section(1, "10.5", "50.25", "1,2") + point_section(2, "11.5", "50.25", "99,2") +
      point_section(3, "10.5", "49.75", "1,77") + point_section(4, "11.5", "49.75", "99,77");
  // 1014 characters, so that "Bitmap = " (9) plus the name fills exactly one 1023-character piece:
  // 9 + 1014 = 1023.
  const std::string long_name(1014, 'n');
  // count is the point count read_kal must report; a nullopt field must keep read_one's preset in
  // the single reader and read as empty or 0 in the list.
  struct Case {
    const char* what;
    std::string record;  // the lines after "[Kalibrierung]"
    int32_t count;
    std::optional<std::string> bitmap;  // nullopt: left as it was
    std::optional<int32_t> width, height;
    std::vector<Point> points;  // points 1.. ; the rest stay zero
  } cases[] = {
      {"a record as the KAL export writes it",
       four + "[Map]\nBitmap = t.bmp\nSize = SIZE(640,480)\n",
       4,
       "t.bmp",
       640,
       480,
       {{10.5, 50.25, 1, 2}, {11.5, 50.25, 99, 2}, {10.5, 49.75, 1, 77}, {11.5, 49.75, 99, 77}}},
      {"the last point header counts, not the highest",
       "[Calibration Point 3]\nLongitude = 3\n[Calibration Point 2]\nLatitude = 2\nBitmap = b\n",
       2,
       "b",
       {},
       {},
       {{}, {0, 2, 0, 0}, {3, 0, 0, 0}}},
      {"[Calibration Point 5] is no header: its lines go to the current point",
       "[Calibration Point 1]\nLongitude = 1\n[Calibration Point 5]\nLongitude = 5\n"
       "Latitude = 6\nBitmap = b\n",
       1,
       "b",
       {},
       {},
       {{5, 6, 0, 0}}},
      {"blanks after the equals sign and before numbers",
       "[Calibration Point 1]\nLongitude =   1.5\nLatitude = \t-2.25\nPixel = POINT( 7, 8)\n"
       "[Calibration Point 2]\nBitmap = b\n",
       2,
       "b",
       {},
       {},
       {{1.5, -2.25, 7, 8}}},
      {"keys not at the line start or not spelled exactly are ignored",
       "[Calibration Point 1]\n Longitude = 1.5\nLongitude=1.5\nlongitude = 1.5\n"
       "Latitude =\t3\nPixel=POINT(3,3)\n Bitmap = x\n Size = SIZE(1,2)\nSize=SIZE(1,2)\n"
       "[Calibration Point 2]\nBitmap = b\n",
       2,
       "b",
       {},
       {},
       {}},
      {"point lines before any point header are ignored",
       "Longitude = 4\nPixel = POINT(1,1)\n[Map]\n[Calibration Point 2]\nBitmap = b\n",
       2,
       "b",
       {},
       {},
       {}},
      {"the name keeps inner and trailing blanks; CR LF is cut",
       "[Calibration Point 2]\nBitmap = tile 1.bmp  \r\n",
       2,
       "tile 1.bmp  ",
       {},
       {},
       {}},
      {"Bitmap and Size count inside a point section; a later line wins",
       "[Calibration Point 2]\nBitmap = a\nSize = SIZE(1,2)\nSize = SIZE(3,4)\nBitmap = b\n",
       2,
       "b",
       3,
       4,
       {}},
      {"no Size line leaves the size as it was",
       "[Calibration Point 2]\nBitmap = b\n",
       2,
       "b",
       {},
       {},
       {}},
      {"a Size line without SIZE( sets nothing",
       "[Calibration Point 2]\nSize = 100,200\nBitmap = b\n",
       2,
       "b",
       {},
       {},
       {}},
      {"a field that does not parse leaves it and the later ones",
       "[Calibration Point 1]\nSize = SIZE(100,x)\nPixel = POINT(7,y)\nLongitude = east\n"
       "Latitude = 3e1\n[Calibration Point 2]\nBitmap = b\n",
       2,
       "b",
       100,
       {},
       {{0, 30, 7, 0}}},
      {"no point header at all", "Longitude = 1\nBitmap = b\n", -1, "b", {}, {}, {}},
      {"lines are read in pieces of 1023 characters",
       "[Calibration Point 1]\n" + std::string(1023, 'x') + "Longitude = 9\n" +
           "[Calibration Point 2]\nBitmap = " + long_name + "Size = SIZE(5,6)\n",
       2,
       long_name,
       5,
       6,
       {{9, 0, 0, 0}}},
  };
  // Each case runs through both readers, so any rule one applies differently from the other fails
  // here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Point> expected = c.points;
    // Points the case does not list are padded with zeros, which the 99 presets must also turn
    // into.
    expected.resize(4);

    KalRecord one = read_one("[Kalibrierung]\n" + c.record);
    EXPECT_EQ(one.count, c.count);
    // read_kal returns 1 only when at least two points were counted: count 2 gives 1, while count
    // 1 and the headerless -1 give 0.
    EXPECT_EQ(one.result, c.count >= 2 ? 1 : 0);
    EXPECT_EQ(one.bitmap, c.bitmap.value_or("before"));
    EXPECT_EQ(one.width, c.width.value_or(7));
    EXPECT_EQ(one.height, c.height.value_or(8));
    for (int n = 0; n < 4; ++n) {
      EXPECT_EQ(one.coords[n][0], expected[n].lon) << "point " << n + 1;
      EXPECT_EQ(one.coords[n][1], expected[n].lat) << "point " << n + 1;
      EXPECT_EQ(one.pixels[n][0], expected[n].x) << "point " << n + 1;
      EXPECT_EQ(one.pixels[n][1], expected[n].y) << "point " << n + 1;
    }

    // A second record is appended so that read_kals returns 1, which it only does from two records
    // on, and so that leaks across the record boundary show in tiles[1].
    ListRead list = read_list("[Kalibrierung]\n" + c.record + "[Kalibrierung]\nBitmap = next\n");
    EXPECT_EQ(list.result, 1);
    EXPECT_EQ(list.err, "");
    ASSERT_EQ(list.map.tile_count, 2u);
    ASSERT_EQ(list.map.tiles.size(), 2u);
    const GmfTile& t = list.map.tiles[0];
    // The list keeps names as UTF-16 and starts each tile empty, so a record without a Bitmap line
    // gives "" and without a Size line gives 0 × 0.
    EXPECT_EQ(utf16_to_utf8(t.name), c.bitmap.value_or(""));
    EXPECT_EQ(t.name_len, t.name.size());
    // A count of -1 (no point header) shows here as 0xFFFFFFFF after the unsigned cast, the same
    // value `next` must carry.
    EXPECT_EQ(t.cal_count, static_cast<uint32_t>(c.count));
    EXPECT_EQ(t.width, static_cast<uint32_t>(c.width.value_or(0)));
    EXPECT_EQ(t.height, static_cast<uint32_t>(c.height.value_or(0)));
    for (int n = 0; n < 4; ++n) {
      EXPECT_EQ(t.cal[n].lon, expected[n].lon) << "point " << n + 1;
      EXPECT_EQ(t.cal[n].lat, expected[n].lat) << "point " << n + 1;
      EXPECT_EQ(t.cal[n].x, static_cast<uint32_t>(expected[n].x)) << "point " << n + 1;
      EXPECT_EQ(t.cal[n].y, static_cast<uint32_t>(expected[n].y)) << "point " << n + 1;
    }
    // The appended record has only a Bitmap line, so every field but the name must be the fresh
    // tile's: no count, width 0, zero points.
    const GmfTile& next = list.map.tiles[1];
    EXPECT_EQ(next.name, u"next");
    EXPECT_EQ(next.cal_count, 0xFFFFFFFFu);
    EXPECT_EQ(next.width, 0u);
    EXPECT_EQ(next.cal[0].lon, 0.0);
    EXPECT_EQ(next.cal[1].lat, 0.0);
  }
}

TEST(KalRead, ASecondRecordIgnoresPointLinesUntilItsFirstHeader) {
  KalRecord r = read_one(
      "[Kalibrierung]\n[Calibration Point 1]\nLongitude = 1\n[Calibration Point 2]\n"
      "Bitmap = first\n[Kalibrierung]\nLongitude = 9\nLatitude = 9\n"
      "[Calibration Point 3]\nLatitude = 3\n");
  // The 9s came before the second record's first point header, while point 2 was current; they
  // must not land on point 2, yet count, bitmap and point 1 carry on into the same outputs, ending
  // at count 3.
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.bitmap, "first");
  EXPECT_EQ(r.coords[0][0], 1.0);
  EXPECT_EQ(r.coords[1][0], 0.0);
  EXPECT_EQ(r.coords[1][1], 0.0);
  EXPECT_EQ(r.coords[2][1], 3.0);

  // Here read_kals sees two records. The second one's "Longitude = 9" precedes any point header of
  // its own and must reach neither tile.
  ListRead list = read_list(
      "[Kalibrierung]\n[Calibration Point 2]\nLongitude = 1\nBitmap = a\n"
      "[Kalibrierung]\nLongitude = 9\nBitmap = b\n[Calibration Point 1]\nLatitude = 4\n");
  ASSERT_EQ(list.map.tile_count, 2u);
  EXPECT_EQ(list.map.tiles[0].cal[1].lon, 1.0);
  // The second record: no point was current at its Bitmap line, and the
  // point lines after it still fill the points.
  EXPECT_EQ(list.map.tiles[1].cal_count, 0xFFFFFFFFu);
  EXPECT_EQ(list.map.tiles[1].cal[1].lon, 0.0);
  EXPECT_EQ(list.map.tiles[1].cal[0].lat, 4.0);
}

// Valid UTF-8 (a two-byte and a four-byte sequence) next to a lone 0xFF byte. read_kal keeps all
// the bytes as they are. The list turns the four-byte sequence into two UTF-16 units and the stray
// byte into 0xFFFD, giving 15 units in all.
TEST(KalRead, NamesStayUtf8InOneRecordAndBecomeUtf16InAList) {
  const std::string text =
      "[Kalibrierung]\n[Calibration Point 2]\nBitmap = Z\xC3\xBCrich \xF0\x9F\x97\xBA \xFF.bmp\n";
  KalRecord one = read_one(text);
  EXPECT_EQ(one.bitmap, "Z\xC3\xBCrich \xF0\x9F\x97\xBA \xFF.bmp");

  ListRead list = read_list(text);
  ASSERT_EQ(list.map.tile_count, 1u);
  const std::u16string expected = {u'Z',   0x00FC, u'r',   u'i', u'c', u'h', u' ', 0xD83D,
                                   0xDDFA, u' ',   0xFFFD, u'.', u'b', u'm', u'p'};
  EXPECT_EQ(list.map.tiles[0].name, expected);
  EXPECT_EQ(list.map.tiles[0].name_len, 15u);
}

TEST(KalList, CountsRecordsAndIgnoresLinesBeforeTheFirst) {
  struct Case {
    const char* what;
    std::string text;
    int result;
    uint32_t tiles;
  } cases[] = {
      {"empty stream", "", 0, 0},
      {"lines but no record", "Bitmap = x\n[Calibration Point 2]\nSize = SIZE(1,1)\n", 0, 0},
      {"one record", "[Kalibrierung]\nBitmap = a\n", 0, 1},
      {"two records", "[Kalibrierung]\nBitmap = a\n[Kalibrierung]\nBitmap = b\n", 1, 2},
      {"lines before the first record",
       "Bitmap = x\nSize = SIZE(5,5)\n[Calibration Point 1]\n"
       "Longitude = 5\n[Kalibrierung]\n[Kalibrierung]\n",
       1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GmfMap map;
    // A stale count of 77 and three stale tiles must be replaced, not appended to. Tile count and
    // vector size then equal the records read, and every tile is fresh.
    map.tile_count = 77;
    map.tiles.resize(3);
    FilePtr f = text_stream(c.text);
    // read_kals returns 1 only from two records on, so the one-record case returns 0 although it
    // still yields its tile.
    EXPECT_EQ(read_kals(f.get(), map), c.result);
    EXPECT_EQ(map.tile_count, c.tiles);
    ASSERT_EQ(map.tiles.size(), c.tiles);
    for (const GmfTile& t : map.tiles) {
      EXPECT_EQ(t.width, 0u);
      EXPECT_EQ(t.cal[0].lon, 0.0);
    }
  }
}

// Records number i carry width i, so the last tile's width of 99999 shows that none was dropped or
// reordered.
TEST(KalList, Reads99999RecordsAndStopsAtThe100000th) {
  TempDir dir;
  const std::string path = dir.file("big.kal");
  {
    // The stream is closed at the end of this block, so every record is flushed before the file is
    // read back.
    FilePtr f = open_file(path, "w");
    for (int i = 1; i <= 99999; ++i)
      std::fprintf(f.get(),
                   "[Kalibrierung]\n[Calibration Point 2]\nBitmap = t%d.bmp\nSize = SIZE(%d,1)\n",
                   i, i);
  }
  {
    GmfMap map;
    FilePtr f = open_file(path, "r");
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_kals(f.get(), map), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(map.tile_count, 99999u);
    EXPECT_EQ(map.tiles[99998].name, u"t99999.bmp");
    EXPECT_EQ(map.tiles[99998].width, 99999u);
    EXPECT_EQ(map.tiles[0].width, 1u);
  }
  {
    // One more record makes 100000. read_kals must then return 0, report the tile limit and leave
    // tile_count at 0, instead of keeping the first 99999.
    FilePtr f = open_file(path, "a");
    std::fputs("[Kalibrierung]\nBitmap = one too many\n", f.get());
  }
  GmfMap map;
  FilePtr f = open_file(path, "r");
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_kals(f.get(), map), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "out of memory error, too many tiles\n");
  EXPECT_EQ(map.tile_count, 0u);
}

TEST(KalWrite, WritesTheRecordTextExactly) {
  // Values chosen to show rounding to eight decimals: -0.123456789 is written as -0.12345679 and
  // -33.000000004 as -33.00000000. The third and fourth points must not appear because count is 2.
  const KalCoords coords = {{10.5, 50.125}, {-0.123456789, -33.000000004}, {9, 9}, {9, 9}};
  // 2147483647 is the largest int32_t and must be written in full, as must the negative -5.
  const KalPixels pixels = {{0, 0}, {-5, 2147483647}, {9, 9}, {9, 9}};
  // write_kal's text differs from the export's: each point header is followed by an empty line,
  // there is no [Map] header, and nothing follows the Size line.
  EXPECT_EQ(written_text([&](std::FILE* f) {
              EXPECT_EQ(write_kal(f, "tile 1.bmp", 256, 192, coords, pixels, 2), 1);
            }),
            "[Kalibrierung]\n"
            "[Calibration Point 1]\n\n"
            "Longitude = 10.50000000\nLatitude = 50.12500000\nPixel = POINT(0,0)\n"
            "[Calibration Point 2]\n\n"
            "Longitude = -0.12345679\nLatitude = -33.00000000\nPixel = POINT(-5,2147483647)\n"
            "Bitmap = tile 1.bmp\n"
            "Size = SIZE(256,192)");
  // A count of 0 or -1 writes no point section at all, only the Bitmap and Size lines.
  for (int32_t count : {0, -1})
    EXPECT_EQ(
        written_text([&](std::FILE* f) { write_kal(f, "x.bmp", 3, 4, coords, pixels, count); }),
        "[Kalibrierung]\nBitmap = x.bmp\nSize = SIZE(3,4)")
        << count;
  // More than four points: the arrays hold four.
  EXPECT_EQ(written_text([&](std::FILE* f) {
              // With count 9 the writer still stops after the fourth point, so no fifth header
              // appears.
              write_kal(f, "x", 1, 1, coords, pixels, 9);
            }).find("[Calibration Point 5]"),
            std::string::npos);
}

namespace {

// A full disk: no file of this process may grow past `bytes`.
void limit_file_size(rlim_t bytes) {
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
  // process, which lets the writer report it. Both soft and hard limits are set, so the process
  // cannot raise them again.
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{bytes, bytes};
  setrlimit(RLIMIT_FSIZE, &limit);
}

// A 640 × 480 tile whose cal_count is `points`. All four calibration points are filled even when
// fewer are counted, so a writer that ignores the count would show it.
GmfTile export_tile(std::u16string name, uint32_t points) {
  GmfTile t;
  t.name = std::move(name);
  t.name_len = static_cast<uint32_t>(t.name.size());
  t.width = 640;
  t.height = 480;
  t.cal_count = points;
  // As the expected text shows, the corners land at pixels (0,0), (639,0), (0,479) and (639,479).
  // Longitude grows by 639 × 0.000123456789 ≈ 0.07888889 to 7.32888889, and latitude falls by 479
  // × 0.0001 to 47.45210000.
  const std::vector<CalPoint> box = box_points(7.25, 47.5, 0.000123456789, 0.0001, 0, 0, 639, 479);
  for (uint32_t i = 0; i < 4; ++i) t.cal[i] = box[i];
  return t;
}

}  // namespace

TEST(KalExport, WritesTheTileAsAKalFile) {
  TempDir dir;
  GmfTile tile = export_tile(u"tile7.bmp", 4);
  // The file takes the tile name with .bmp swapped for .kal. Point headers have no empty line
  // after them, a [Map] header comes before Bitmap, and the text ends in a newline.
  ASSERT_EQ(write_gmf_entry_as_KAL(tile, dir.path), 1);
  EXPECT_EQ(
      read_file(dir.file("tile7.kal")),
      "[Kalibrierung]\n"
      "[Calibration Point 1]\nLongitude = 7.25000000\nLatitude = 47.50000000\nPixel = POINT(0,0)\n"
      "[Calibration Point 2]\nLongitude = 7.32888889\nLatitude = 47.50000000\nPixel = "
      "POINT(639,0)\n"
      "[Calibration Point 3]\nLongitude = 7.25000000\nLatitude = 47.45210000\nPixel = "
      "POINT(0,479)\n"
      "[Calibration Point 4]\nLongitude = 7.32888889\nLatitude = 47.45210000\nPixel = "
      "POINT(639,479)\n"
      "[Map]\nBitmap = tile7.bmp\nSize = SIZE(640,480)\n");

  // Only the tile's own points are written.
  GmfTile two = export_tile(u"two.bmp", 2);
  // A directory given with a trailing slash must reach the same folder.
  ASSERT_EQ(write_gmf_entry_as_KAL(two, dir.path + "/"), 1);
  const std::string text = read_file(dir.file("two.kal"));
  EXPECT_NE(text.find("[Calibration Point 2]"), std::string::npos);
  EXPECT_EQ(text.find("[Calibration Point 3]"), std::string::npos);
}

// Only the last extension is replaced, and a name with none gets .kal appended. Exactly these four
// files must exist afterwards.
TEST(KalExport, NamesTheFileAfterTheTile) {
  TempDir dir;
  struct Case {
    std::string directory;
    std::u16string name;
    std::string file;
  } cases[] = {
      {dir.path, u"a.bmp", "a.kal"},
      {dir.path + "/", u"b.bmp", "b.kal"},
      {dir.path, u"tile", "tile.kal"},
      {dir.path, u"a.b.bmp", "a.b.kal"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_gmf_entry_as_KAL(export_tile(c.name, 4), c.directory), 1) << c.file;
  }
  EXPECT_EQ(list_dir(dir.path),
            (std::vector<std::string>{"a.b.kal", "a.kal", "b.kal", "tile.kal"}));
}

TEST(KalExport, RefusesWhatItCannotWrite) {
  TempDir dir;
  write_file(dir.file("keep.kal"), "earlier");
  struct Case {
    const char* what;
    GmfTile tile;
    std::string directory;
    std::string err;
  } cases[] = {
      {"a name leaving the folder", export_tile(u"../keep.bmp", 4), dir.file("sub"),
       "unsafe tile name ../keep.bmp\n"},
      {"a folder that does not exist", export_tile(u"keep.bmp", 4), dir.file("missing"),
       "can't open KAL file " + dir.file("missing/keep.kal") + "\n"},
      {"a line break would cut the Bitmap line", export_tile(u"a\nb.bmp", 4), dir.path,
       "unsafe tile name a\\nb.bmp\n"},
      {"a carriage return too", export_tile(u"a\rb.bmp", 4), dir.path,
       "unsafe tile name a\\rb.bmp\n"},
      {"a folder where the file goes", export_tile(u"box.bmp", 4), dir.path,
       "can't open KAL file " + dir.file("box.kal") + "\n"},
  };
  // Created before the loop so the last case finds a directory where its file would go, and must
  // fail to open it.
  ASSERT_EQ(mkdir(dir.file("box.kal").c_str(), 0777), 0);
  // The first case's directory "sub" does not exist, yet the error is about the name. The name
  // check must come before any attempt to open the file.
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_gmf_entry_as_KAL(c.tile, c.directory), 0) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.what;
  }
  // After every refusal, no new file exists, box.kal is still empty and keep.kal still reads
  // "earlier".
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"box.kal", "keep.kal"}));
  EXPECT_EQ(list_dir(dir.file("box.kal")), std::vector<std::string>{});
  EXPECT_EQ(read_file(dir.file("keep.kal")), "earlier");
}

TEST(KalExportDeathTest, AFullDiskKeepsTheEarlierFile) {
  TempDir dir;
  write_file(dir.file("keep.kal"), "earlier");
  const GmfTile tile = export_tile(u"keep.bmp", 4);
  // The child caps files at 200 bytes, well under the text the export writes. Exit code 10 means
  // the writer returned 0, and its message must name keep.kal.
  EXPECT_EXIT(
      {
        limit_file_size(200);
        std::exit(10 + write_gmf_entry_as_KAL(tile, dir.path));
      },
      testing::ExitedWithCode(10), "can't write KAL file .*/keep.kal\n");
  // Back in the parent, the failed write must have left neither a partial file nor any change to
  // keep.kal.
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"keep.kal"});
  EXPECT_EQ(read_file(dir.file("keep.kal")), "earlier");
}

TEST(KalExport, ReadsBackWithBothReaders) {
  TempDir dir;
  // A name with characters outside ASCII, so both readers' UTF-8 and UTF-16 handling is part of
  // the round trip.
  const std::u16string name = {u'S', 0x00E3, u'o', u' ', 0x5730, 0x56F3, u'.', u'b', u'm', u'p'};
  for (uint32_t points : {2u, 3u, 4u}) {
    SCOPED_TRACE(points);
    const GmfTile tile = export_tile(name, points);
    ASSERT_EQ(write_gmf_entry_as_KAL(tile, dir.path), 1);
    // The file name drops the four-character ".bmp", adds ".kal" and is converted to UTF-8. The
    // same file is rewritten for each point count.
    const std::string path = dir.file(utf16_to_utf8(name.substr(0, name.size() - 4)) + ".kal");

    KalRecord one = read_one(read_file(path));
    EXPECT_EQ(one.result, 1);
    EXPECT_EQ(one.count, static_cast<int32_t>(points));
    EXPECT_EQ(one.bitmap, utf16_to_utf8(name));
    EXPECT_EQ(one.width, 640);
    EXPECT_EQ(one.height, 480);
    for (uint32_t n = 0; n < points; ++n) {
      // Coordinates are written with eight decimals, so a value read back can be off by at most
      // 5e-9.
      EXPECT_NEAR(one.coords[n][0], tile.cal[n].lon, 5e-9);
      EXPECT_NEAR(one.coords[n][1], tile.cal[n].lat, 5e-9);
      EXPECT_EQ(one.pixels[n][0], static_cast<int32_t>(tile.cal[n].x));
      EXPECT_EQ(one.pixels[n][1], static_cast<int32_t>(tile.cal[n].y));
    }

    ListRead list = read_list(read_file(path));
    ASSERT_EQ(list.map.tile_count, 1u);
    EXPECT_EQ(list.map.tiles[0].name, name);
    EXPECT_EQ(list.map.tiles[0].cal_count, points);
    // The last counted point is checked to show that the list reader took as many points as were
    // written.
    EXPECT_NEAR(list.map.tiles[0].cal[points - 1].lon, tile.cal[points - 1].lon, 5e-9);
  }
}
