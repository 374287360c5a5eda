// GMF writers: subset, merge and assembly from an image folder give files
// that read back to the same tiles and bytes; everything they refuse is
// refused before a file is touched; failures while writing leave no trace.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "format_gmf.h"
#include "format_kal.h"
#include "testutil.h"

using namespace testutil;

namespace {

// Builds a 300 by 200 tile whose calibration keeps only the first `points` entries that box_points
// gives, so the point count and the tile's bytes are the only things that differ between fixtures.
FixtureTile fixture(std::u16string name, size_t points, std::string data) {
  FixtureTile t;
  t.name = std::move(name);
  t.width = 300;
  t.height = 200;
  t.cal = box_points(10, 51, 0.001, 0.001, 0, 0, 299, 199);
  t.cal.resize(points);
  t.data = std::move(data);
  return t;
}

// Ten UTF-16 units, two of them outside ASCII, so an entry for this name holds 20 name bytes and
// the assembly tests must carry it through UTF-8 file names and back.
const std::u16string kUmlautName = {u'K', 0x00F6, u'l', u'n', u' ', 0x00DF, u'.', u'b', u'm', u'p'};

// Three tiles of different shapes; the second's bytes begin 5 bytes after
// the first's end, so its gap travels with the first tile.
std::vector<FixtureTile> three_tiles() {
  // Point counts 4, 2 and 3 and data of 4, 7 and 5000 bytes, so entries and images differ in size
  // and a mixed-up offset shows as wrong bytes.
  return {fixture(u"a.bmp", 4, "AAAA"), fixture(kUmlautName, 2, "BBBBBBB"),
          fixture(u"c.bmp", 3, std::string(5000, 'C'))};
}

// Reads a GMF file with gmf_read; the stream stays open in map.file.
void open_gmf(GmfMap& map, const std::string& path) {
  // The path is stored before reading so that later helpers such as expect_layout can reread the
  // file from map.path.
  map.path = path;
  map.file = open_file(path, "rb");
  ASSERT_NE(map.file, nullptr) << path;
  // Stderr is captured so that a failing read shows its message in the assertion instead of in the
  // test log.
  testing::internal::CaptureStderr();
  const int result = gmf_read(map);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(result, 1) << err;
}

// The image as the directory places it, taken by offset and size out of the whole file's bytes.
std::string image_of(const std::string& file_bytes, const GmfTile& t) {
  return file_bytes.substr(t.offset, t.size);
}

// Directory entry size: five 32-bit fields (name length, offset, width, height, point count), two
// bytes per UTF-16 unit and 24 per point; "a.bmp" with 4 points gives 20 + 10 + 96 = 126.
uint32_t entry_bytes(const GmfTile& t) { return 20 + 2 * t.name_len + 24 * t.cal_count; }

void expect_same_entry(const GmfTile& got, const GmfTile& want) {
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
  ASSERT_EQ(got.cal_count, want.cal_count);
  for (uint32_t i = 0; i < got.cal_count; ++i) {
    EXPECT_EQ(got.cal[i].x, want.cal[i].x);
    EXPECT_EQ(got.cal[i].y, want.cal[i].y);
    EXPECT_EQ(got.cal[i].lon, want.cal[i].lon);
    EXPECT_EQ(got.cal[i].lat, want.cal[i].lat);
  }
}

// A written file's tiles lie back to back right behind its directory, in
// order, and hold the given images.
void expect_layout(const GmfMap& written, const std::vector<std::string>& images) {
  // The whole file is read once so that each tile's bytes can be cut out of it by offset.
  const std::string bytes = read_file(written.path);
  ASSERT_EQ(written.tile_count, images.size());
  // The directory starts after an 8-byte header, and the first image must start right after the
  // last entry.
  uint32_t next = 8;
  for (const GmfTile& t : written.tiles) next += entry_bytes(t);
  for (uint32_t i = 0; i < written.tile_count; ++i) {
    EXPECT_EQ(written.tiles[i].offset, next) << "tile " << i;
    EXPECT_EQ(image_of(bytes, written.tiles[i]), images[i]) << "tile " << i;
    next += static_cast<uint32_t>(images[i].size());
  }
  // The file ends exactly where the last image ends, so no trailing bytes are allowed.
  EXPECT_EQ(bytes.size(), next);
}

}  // namespace

TEST(GmfCopy, ASubsetWithoutListReadsBackTheSame) {
  TempDir dir;
  std::vector<FixtureTile> tiles = three_tiles();
  // The data laid out by hand: a gap of 5 bytes after the first image.
  const uint32_t d0 = 8 + (20 + 10 + 96) + (20 + 20 + 48) + (20 + 10 + 72);
  tiles[0].offset = d0;
  // The second image starts 9 bytes after the first: its 4 bytes plus the 5 gap bytes appended
  // below.
  tiles[1].offset = d0 + 4 + 5;
  tiles[2].offset = d0 + 4 + 5 + 7;
  tiles[0].data += "gap!!";
  write_file(dir.file("src.gmf"), gmf_bytes(tiles));
  GmfMap source;
  open_gmf(source, dir.file("src.gmf"));
  // The read tile spans the 9 bytes up to the second image, so the gap counts as part of the first
  // tile.
  ASSERT_EQ(source.tiles[0].size, 9u);

  GmfMap dest;
  dest.path = dir.file("copy.gmf");
  testing::internal::CaptureStderr();
  // A null list with a count of 0 copies every tile of the source in its own order.
  EXPECT_EQ(copy_gmf_selected_bitmaps(source, dest, nullptr, 0), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The copy writes through its own stream on dest.path and leaves dest.file null.
  EXPECT_EQ(dest.file, nullptr);  // the destination's stream is not used

  GmfMap copy;
  open_gmf(copy, dest.path);
  ASSERT_EQ(copy.tile_count, 3u);
  for (int i = 0; i < 3; ++i) expect_same_entry(copy.tiles[i], source.tiles[i]);
  // The gap came along with the first tile; everything else is unchanged.
  expect_layout(copy, {"AAAAgap!!", "BBBBBBB", std::string(5000, 'C')});
  // Only the two named files remain, so any temporary file used while writing is gone.
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"copy.gmf", "src.gmf"}));
}

TEST(GmfCopy, AListChoosesOrderAndRepeats) {
  TempDir dir;
  write_file(dir.file("src.gmf"), gmf_bytes(three_tiles()));
  GmfMap source;
  open_gmf(source, dir.file("src.gmf"));
  GmfMap dest;
  dest.path = dir.file("pick.gmf");
  // Indices may come in any order and repeat; each repeat gets its own copy of the image, as the
  // layout below checks.
  const int32_t list[] = {2, 0, 2};
  ASSERT_EQ(copy_gmf_selected_bitmaps(source, dest, list, 3), 1);

  GmfMap copy;
  open_gmf(copy, dest.path);
  ASSERT_EQ(copy.tile_count, 3u);
  expect_same_entry(copy.tiles[0], source.tiles[2]);
  expect_same_entry(copy.tiles[1], source.tiles[0]);
  expect_same_entry(copy.tiles[2], source.tiles[2]);
  expect_layout(copy, {std::string(5000, 'C'), "AAAA", std::string(5000, 'C')});
}

TEST(GmfCopy, AMergeHoldsBothSelectionsInOrder) {
  TempDir dir;
  write_file(dir.file("one.gmf"), gmf_bytes(three_tiles()));
  write_file(dir.file("two.gmf"),
             gmf_bytes({fixture(u"x.bmp", 2, "XX"), fixture(u"y.bmp", 4, "YYY")}));
  GmfMap one, two;
  open_gmf(one, dir.file("one.gmf"));
  open_gmf(two, dir.file("two.gmf"));

  GmfMap dest;
  dest.path = dir.file("merged.gmf");
  const int32_t second[] = {1, 0};
  // A null first list with count 0 takes all three tiles of `one`; the second list adds tiles 1
  // and 0 of `two`, giving 5.
  ASSERT_EQ(copy_gmf_selected_bitmaps_from_2_sources(one, two, dest, nullptr, second, 0, 2), 1);
  GmfMap merged;
  open_gmf(merged, dest.path);
  ASSERT_EQ(merged.tile_count, 5u);
  expect_same_entry(merged.tiles[0], one.tiles[0]);
  expect_same_entry(merged.tiles[2], one.tiles[2]);
  expect_same_entry(merged.tiles[3], two.tiles[1]);
  expect_same_entry(merged.tiles[4], two.tiles[0]);
  expect_layout(merged, {"AAAA", "BBBBBBB", std::string(5000, 'C'), "YYY", "XX"});

  const int32_t first[] = {1};
  // Now the second source is taken whole (null list, count 0), and writing to the same path again
  // replaces the earlier merge.
  ASSERT_EQ(copy_gmf_selected_bitmaps_from_2_sources(one, two, dest, first, nullptr, 1, 0), 1);
  GmfMap again;
  open_gmf(again, dest.path);
  expect_layout(again, {"BBBBBBB", "XX", "YYY"});
}

TEST(GmfCopy, RefusesBeforeTouchingTheOutput) {
  TempDir dir;
  write_file(dir.file("src.gmf"), gmf_bytes(three_tiles()));
  // A known earlier output, so each refusal can be checked to leave it byte for byte.
  write_file(dir.file("out.gmf"), "earlier");
  GmfMap good;
  open_gmf(good, dir.file("src.gmf"));
  GmfMap dest;
  dest.path = dir.file("out.gmf");

  // A copy of the source with one tile changed in memory.
  auto changed = [&](auto change) {
    auto m = std::make_shared<GmfMap>();
    m->tile_count = good.tile_count;
    m->tiles = good.tiles;
    m->file = open_file(good.path, "rb");
    change(*m);
    return m;
  };
  // Index 3 is one past the last of the three tiles; zero serves as a valid list whose counts are
  // varied.
  const int32_t bad_high[] = {0, 3}, bad_low[] = {-1}, zero[] = {0};
  // One more than the largest count these writers take: 100001 is refused below and 100000 is not
  // reached.
  const std::vector<int32_t> too_many(100001, 0);
  struct Case {
    const char* what;
    std::shared_ptr<GmfMap> source;
    std::function<int(const GmfMap&)> write;
    std::string err;
  } cases[] = {
      {"index past the last tile", nullptr,
       [&](const GmfMap& s) { return copy_gmf_selected_bitmaps(s, dest, bad_high, 2); },
       "tile index 3 out of range ...\n"},
      {"negative index", nullptr,
       [&](const GmfMap& s) { return copy_gmf_selected_bitmaps(s, dest, bad_low, 1); },
       "tile index -1 out of range ...\n"},
      {"negative count", nullptr,
       [&](const GmfMap& s) { return copy_gmf_selected_bitmaps(s, dest, zero, -2); },
       "tile index -2 out of range ...\n"},
      {"second list out of range", nullptr,
       [&](const GmfMap& s) {
         return copy_gmf_selected_bitmaps_from_2_sources(s, s, dest, zero, bad_high, 1, 2);
       },
       "tile index 3 out of range ...\n"},
      {"no tiles", nullptr,
       [&](const GmfMap& s) { return copy_gmf_selected_bitmaps(s, dest, zero, 0); },
       "number of tiles = 0 not accepted\n"},
      {"no tiles from two sources", nullptr,
       [&](const GmfMap& s) {
         return copy_gmf_selected_bitmaps_from_2_sources(s, s, dest, zero, zero, 0, 0);
       },
       "number of tiles = 0 not accepted\n"},
      {"100001 tiles", nullptr,
       [&](const GmfMap& s) { return copy_gmf_selected_bitmaps(s, dest, too_many.data(), 100001); },
       "number of tiles = 100001 not accepted\n"},
      {"100001 tiles from two sources", nullptr,
       [&](const GmfMap& s) {
         // 99999 listed tiles plus all three of the second source (null list, count 0) make the
         // 100002 named in the message.
         return copy_gmf_selected_bitmaps_from_2_sources(s, s, dest, too_many.data(), nullptr,
                                                         99999, 0);
       },
       "number of tiles = 100002 not accepted\n"},
      {"name length 0", changed([](GmfMap& m) {
         // An empty name and, in the next case, a name_len of 900 that does not match the 5-unit
         // name both give the same refusal as an over-long name.
         m.tiles[1].name.clear();
         m.tiles[1].name_len = 0;
       }),
       [&](const GmfMap& s) { return copy_gmf_selected_bitmaps(s, dest, nullptr, 0); },
       "stringsize exceeded, aborted ...\n"},
      {"name length not the name's", changed([](GmfMap& m) { m.tiles[2].name_len = 900; }),
       [&](const GmfMap& s) { return copy_gmf_selected_bitmaps(s, dest, nullptr, 0); },
       "stringsize exceeded, aborted ...\n"},
      {"name of 1024 units", changed([](GmfMap& m) {
         m.tiles[0].name.assign(1024, u'n');
         m.tiles[0].name_len = 1024;
       }),
       [&](const GmfMap& s) { return copy_gmf_selected_bitmaps(s, dest, nullptr, 0); },
       "stringsize exceeded, aborted ...\n"},
      {"one point", changed([](GmfMap& m) { m.tiles[2].cal_count = 1; }),
       [&](const GmfMap& s) { return copy_gmf_selected_bitmaps(s, dest, nullptr, 0); },
       "number of calibration points should be in [2..4] ...\n"},
      {"five points", changed([](GmfMap& m) { m.tiles[0].cal_count = 5; }),
       [&](const GmfMap& s) { return copy_gmf_selected_bitmaps(s, dest, nullptr, 0); },
       "number of calibration points should be in [2..4] ...\n"},
      {"more than 32-bit offsets", changed([](GmfMap& m) {
         // Three tiles of 0x7FFFFFFF bytes each make offsets far past what 32-bit fields can hold.
         for (GmfTile& t : m.tiles) t.size = 0x7FFFFFFFu;
       }),
       [&](const GmfMap& s) { return copy_gmf_selected_bitmaps(s, dest, nullptr, 0); },
       "GMF file too large ...\n"},
      {"tile bytes outside the source", changed([](GmfMap& m) { m.tiles[2].size = 9000; }),
       [&](const GmfMap& s) { return copy_gmf_selected_bitmaps(s, dest, nullptr, 0); },
       "GMF bitmap read error\nGMF write error\n"},
  };
  // Each case must return 0, print exactly its message, keep "earlier" in out.gmf and leave no
  // further file in the folder.
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    // Cases without a changed source use the good map read from disk.
    EXPECT_EQ(c.write(c.source ? *c.source : good), 0) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.what;
    EXPECT_EQ(read_file(dest.path), "earlier") << c.what;
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"out.gmf", "src.gmf"})) << c.what;
  }

  GmfMap nowhere;
  nowhere.path = dir.file("missing/out.gmf");
  testing::internal::CaptureStderr();
  // The folder `missing` does not exist, so the output can't be opened and the message names the
  // full path.
  EXPECT_EQ(copy_gmf_selected_bitmaps(good, nowhere, nullptr, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "can't open GMF file " + nowhere.path + " for writing ...\n");
}

TEST(GmfEntry, WritesTheDirectoryEntryOfTheFormat) {
  GmfMap source;
  source.tiles = {GmfTile{}};
  source.tile_count = 1;
  GmfTile& t = source.tiles[0];
  t.name = kUmlautName;
  t.name_len = static_cast<uint32_t>(t.name.size());
  // The stored offset 99 is not what gets written: the entry carries the offset passed to
  // gmf_write_entry_kal.
  t.offset = 99;
  t.width = 300;
  t.height = 200;
  t.cal_count = 3;
  const std::vector<CalPoint> box = box_points(10, 51, 0.001, 0.001, 0, 0, 299, 199);
  // All four box points are set, but cal_count 3 limits the entry to the first three.
  for (int i = 0; i < 4; ++i) t.cal[i] = box[i];

  std::string expected;
  put_u32(expected, 10);
  put_u16s(expected, kUmlautName);
  // The expected entry in field order: name length, name, offset, width, height, point count, then
  // each point.
  put_u32(expected, 0x12345678);
  put_u32(expected, 300);
  put_u32(expected, 200);
  put_u32(expected, 3);
  for (int i = 0; i < 3; ++i) put_point(expected, box[i]);

  FilePtr f(std::tmpfile());
  ASSERT_EQ(gmf_write_entry_kal(f.get(), source, 0, 0x12345678), 1);
  std::rewind(f.get());
  // One byte more than expected is asked for, so any extra output shows as a longer string.
  std::string got(expected.size() + 1, '\0');
  got.resize(std::fread(got.data(), 1, got.size(), f.get()));
  EXPECT_EQ(got, expected);

  testing::internal::CaptureStderr();
  // The map holds one tile, so index 1 and index -1 are both out of range and nothing is written.
  EXPECT_EQ(gmf_write_entry_kal(f.get(), source, 1, 0), 0);
  EXPECT_EQ(gmf_write_entry_bitmap(f.get(), f.get(), source, -1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tile index 1 out of range ...\ntile index -1 out of range ...\n");
}

// A caller that goes on reading the source after a copied tile finds the
// stream behind that tile.
TEST(GmfEntry, ATileCopyLeavesTheSourceBehindTheTile) {
  TempDir dir;
  write_file(dir.file("in.gmf"),
             gmf_bytes({fixture(u"a.bmp", 2, "first"), fixture(u"b.bmp", 2, "second")}));
  GmfMap source;
  ASSERT_EQ(gmf_open(source, dir.file("in.gmf")), 1);
  FilePtr out(std::tmpfile());
  ASSERT_EQ(gmf_write_entry_bitmap(source.file.get(), out.get(), source, 0), 1);
  // After copying the 5 bytes of "first", the source stream sits right behind them, at the start
  // of the adjacent second image.
  EXPECT_EQ(ftello(source.file.get()), int64_t{source.tiles[0].offset} + 5);
  char next[6] = {};
  ASSERT_EQ(std::fread(next, 1, 6, source.file.get()), 6u);
  EXPECT_EQ(std::string(next, 6), "second");
}

TEST(GmfEntry, ATileCopyOntoAFullDeviceFails) {
  if (!full_device_present())
    GTEST_SKIP() << "/dev/full is missing: no device that fails every write";
  TempDir dir;
  write_file(dir.file("src.gmf"), gmf_bytes(three_tiles()));
  GmfMap source;
  open_gmf(source, dir.file("src.gmf"));
  // /dev/full fails every write, so each tile copy must report the failure and return 0.
  FilePtr full = open_file("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  // Both the 4-byte tile and the 5000-byte tile are tried, and both must report the write error.
  for (int32_t i : {0, 2}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(gmf_write_entry_bitmap(source.file.get(), full.get(), source, i), 0) << i;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "GMF bitmap write error\n") << i;
    // The stream's error flag is reset so the next tile starts from a stream with no earlier
    // failure.
    std::clearerr(full.get());
  }
}

TEST(GmfFieldWriterDeathTest, AShortWriteEndsTheProcess) {
  if (!full_device_present())
    GTEST_SKIP() << "/dev/full is missing: no device that fails every write";
  FilePtr full = open_file("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  // Unbuffered, so the write reaches the device and fails inside the call instead of at a later
  // flush.
  std::setvbuf(full.get(), nullptr, _IONBF, 0);
  // These field writers don't return on a short write: they print their message and end the
  // process with code 1.
  EXPECT_EXIT(fwritedword(full.get(), 1), testing::ExitedWithCode(1), "^GMF DWORD write error\n$");
  EXPECT_EXIT(fwritewstring(full.get(), u"ab", 2), testing::ExitedWithCode(1),
              "^GMF WCHAR write error\n$");
  FilePtr sink(std::tmpfile());
  // Even on a working file, a string of length 0 ends the process with the WCHAR error.
  EXPECT_EXIT(fwritewstring(sink.get(), u"", 0), testing::ExitedWithCode(1),
              "^GMF WCHAR write error\n$");
}

namespace {

// Runs `write` in a child whose files may not grow past `limit` bytes (a
// full disk); the child exits with 10 + the result.
template <typename Write>
void with_file_size_limit(rlim_t limit, Write write) {
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the child,
  // so the writer's own handling can be observed.
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit r{limit, limit};
  setrlimit(RLIMIT_FSIZE, &r);
  // Exit code 10 means the write returned 0 and 11 means it returned 1, both apart from the code 1
  // that the field writers exit with.
  std::exit(10 + write());
}

}  // namespace

TEST(GmfCopyDeathTest, AFullDiskKeepsTheEarlierFile) {
  TempDir dir;
  std::vector<FixtureTile> tiles = three_tiles();
  // A 200000-byte image cannot fit under the 100000-byte limit, so the failure comes while copying
  // image bytes.
  tiles[2].data = std::string(200000, 'C');
  write_file(dir.file("src.gmf"), gmf_bytes(tiles));
  write_file(dir.file("out.gmf"), "earlier");
  GmfMap source;
  open_gmf(source, dir.file("src.gmf"));
  GmfMap dest;
  dest.path = dir.file("out.gmf");
  // Code 10: the copy returned 0 after printing both the bitmap and the general write error.
  EXPECT_EXIT(with_file_size_limit(
                  100000, [&] { return copy_gmf_selected_bitmaps(source, dest, nullptr, 0); }),
              testing::ExitedWithCode(10), "^GMF bitmap write error\nGMF write error\n$");
  // The parent sees the earlier output unchanged and no temporary file left by the child.
  EXPECT_EQ(read_file(dest.path), "earlier");
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"out.gmf", "src.gmf"}));

  // Long names make the directory overflow the stream's buffer, so a header
  // or directory write fails: that ends the process, and the temporary
  // file goes all the same.
  GmfMap wide;
  wide.tile_count = 3;
  wide.tiles = source.tiles;
  wide.file = open_file(source.path, "rb");
  for (GmfTile& t : wide.tiles) {
    // 1000 units per name make each entry over 2000 bytes, so with a 100-byte limit the header or
    // directory write fails first.
    t.name.assign(1000, u'w');
    t.name_len = 1000;
  }
  // Code 1 shows the process ended inside a field writer, not by the copy returning.
  EXPECT_EXIT(
      with_file_size_limit(100, [&] { return copy_gmf_selected_bitmaps(wide, dest, nullptr, 0); }),
      testing::ExitedWithCode(1), "^GMF (DWORD|WCHAR) write error\n$");
  EXPECT_EQ(read_file(dest.path), "earlier");
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"out.gmf", "src.gmf"}));
}

// ---------------------------------------------------------------------------
// Assembly from a KAL list and a folder of images

namespace {

struct Image {
  // Also the name the image file gets in the folder.
  std::string name;  // UTF-8 file name
  std::string bytes;
  // The calibration point count write_kal is given for this image.
  int32_t points;
};

// A KAL list as write_kal writes it, and the images beside it in `folder`.
std::string kal_list(const std::string& folder, const std::vector<Image>& images) {
  FilePtr f(std::tmpfile());
  // The last latitude has nine decimals; the assembly test expects 50.12345679 back from the built
  // file.
  const KalCoords coords = {{10.1, 50.9}, {10.9, 50.9}, {10.1, 50.1}, {10.9, 50.123456789}};
  const KalPixels pixels = {{1, 2}, {99, 2}, {1, 77}, {99, 77}};
  for (const Image& image : images) {
    // Every image gets a section of width 100 and height 80 with the same coordinates and pixels,
    // only the name and point count differ.
    write_kal(f.get(), image.name, 100, 80, coords, pixels, image.points);
    std::fputs("\n", f.get());
    // An image file is made only when it has bytes or its name holds "empty", so a byteless name
    // such as gone.bmp stays missing.
    if (!image.bytes.empty() || image.name.find("empty") != std::string::npos)
      write_file(folder + "/" + image.name, image.bytes);
  }
  std::rewind(f.get());
  std::string text;
  // The whole list is read back byte by byte into a string, so a table can be rebuilt from it more
  // than once.
  for (int c; (c = std::fgetc(f.get())) != EOF;) text += static_cast<char>(c);
  return text;
}

struct Built {
  int result;
  std::string out, err;
};

// The tile table of a KAL list.
void read_table(GmfMap& map, const std::string& kal) {
  // read_kals reads from a stream, so the text goes through a temporary file first.
  FilePtr f(std::tmpfile());
  std::fwrite(kal.data(), 1, kal.size(), f.get());
  std::rewind(f.get());
  read_kals(f.get(), map);
}

Built build(GmfMap& map, const std::string& kal, std::string directory) {
  read_table(map, kal);
  // Both streams are captured because the builder prints one progress line per tile on stdout and
  // its errors on stderr.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Built b;
  b.result = gmf_write_bitmap_from_directory(map, directory);
  b.err = testing::internal::GetCapturedStderr();
  b.out = testing::internal::GetCapturedStdout();
  return b;
}

}  // namespace

TEST(GmfAssembly, AKalListAndItsImagesBecomeAGmfFile) {
  TempDir dir;
  mkdir(dir.file("img").c_str(), 0777);
  const std::string umlaut = utf16_to_utf8(kUmlautName);
  const std::vector<Image> images = {
      {"a.bmp", "BMa-image", 4}, {umlaut, std::string(70000, 'u'), 2}, {"c d.bmp", "BMc", 3}};
  GmfMap map;
  map.path = dir.file("built.gmf");
  Built b = build(map, kal_list(dir.file("img"), images), dir.file("img"));
  ASSERT_EQ(b.result, 1) << b.err;
  EXPECT_EQ(b.err, "");
  // Progress lines count tiles from 1 and print the UTF-8 file name.
  EXPECT_EQ(b.out,
            "write bitmap 1: a.bmp\nwrite bitmap 2: " + umlaut + "\nwrite bitmap 3: c d.bmp\n");

  GmfMap read;
  open_gmf(read, map.path);
  ASSERT_EQ(read.tile_count, 3u);
  expect_layout(read, {images[0].bytes, images[1].bytes, images[2].bytes});
  EXPECT_EQ(read.tiles[1].name, kUmlautName);
  EXPECT_EQ(read.tiles[2].name, u"c d.bmp");
  for (uint32_t i = 0; i < 3; ++i) {
    // The table describes the file it built.
    EXPECT_EQ(map.tiles[i].offset, read.tiles[i].offset);
    EXPECT_EQ(map.tiles[i].size, read.tiles[i].size);
    expect_same_entry(read.tiles[i], map.tiles[i]);
    EXPECT_EQ(read.tiles[i].width, 100u);
  }
  EXPECT_EQ(read.tiles[0].cal_count, 4u);
  EXPECT_DOUBLE_EQ(read.tiles[0].cal[3].lat, 50.12345679);
  // Point 1's x comes from the pixel (99, 2) in kal_list.
  EXPECT_EQ(read.tiles[0].cal[1].x, 99u);
  // Only the built file and the image folder remain, so no temporary file is left.
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"built.gmf", "img"}));
}

TEST(GmfAssembly, RefusesBadTablesAndImagesAndKeepsTheEarlierFile) {
  TempDir dir;
  const std::string img = dir.file("img");
  mkdir(img.c_str(), 0777);
  const std::string earlier = dir.file("out.gmf");
  struct Case {
    const char* what;
    std::string kal;  // "" for an empty table
    std::string path;
    std::string out, err;
  } cases[] = {
      {"no tiles", "", earlier, "", "number of tiles = 0 not accepted\n"},
      {"a point count of -1 from a Bitmap line before the points",
       kal_list(img, {{"a.bmp", "AA", 2}}) +
           "[Kalibrierung]\nBitmap = a.bmp\n[Calibration Point 2]\n",
       earlier, "", "number of calibration points should be in [2..4] ...\n"},
      {"one point", kal_list(img, {{"a.bmp", "AA", 1}}), earlier, "",
       "number of calibration points should be in [2..4] ...\n"},
      {"an empty name", kal_list(img, {{"", "", 2}}), earlier, "",
       "stringsize exceeded, aborted ...\n"},
      {"a missing image", kal_list(img, {{"a.bmp", "AA", 2}, {"gone.bmp", "", 2}}), earlier,
       "write bitmap 1: a.bmp\nwrite bitmap 2: gone.bmp\n",
       "can't open file " + img + "/gone.bmp\n"},
      {"an empty image", kal_list(img, {{"empty.bmp", "", 2}, {"a.bmp", "AA", 2}}), earlier,
       "write bitmap 1: empty.bmp\n", "bitmap read error\n"},
      {"an output folder that does not exist", kal_list(img, {{"a.bmp", "AA", 2}}),
       dir.file("missing/out.gmf"), "",
       "can't open GMF file " + dir.file("missing/out.gmf") + "\n"},
  };
  for (const Case& c : cases) {
    // The earlier file is written again before each case, so each case checks it alone.
    write_file(earlier, "earlier");
    GmfMap map;
    map.path = c.path;
    Built b = build(map, c.kal, img);
    EXPECT_EQ(b.result, 0) << c.what;
    EXPECT_EQ(b.out, c.out) << c.what;
    EXPECT_EQ(b.err, c.err) << c.what;
    EXPECT_EQ(read_file(earlier), "earlier") << c.what;
    // The folder still holds only img and out.gmf, so no temporary file from a failed build
    // remains.
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"img", "out.gmf"})) << c.what;
  }
}

TEST(GmfAssembly, RefusesImagesBeyondTheFormatsOffsets) {
  TempDir dir;
  // Sparse files: only their sizes are ever looked at.
  const std::vector<Image> images = {{"a.bmp", "", 2}, {"b.bmp", "", 2}, {"c.bmp", "", 2}};
  // No image gets bytes here, so kal_list makes none of the files; they are created and sized
  // below.
  const std::string kal = kal_list(dir.path, images);
  for (const char* name : {"a.bmp", "b.bmp", "c.bmp"}) {
    write_file(dir.file(name), "");
    // Three images of 0x90000000 bytes (2.25 GiB each): two of them already pass 4 GiB, so the
    // offsets can't fit 32 bits.
    if (truncate(dir.file(name).c_str(), 0x90000000LL) != 0) GTEST_SKIP() << "no sparse files";
  }
  GmfMap map;
  map.path = dir.file("out.gmf");
  Built b = build(map, kal, dir.path);
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.err, "GMF file too large ...\n");

  // b.bmp at exactly 0x100000000 bytes is too large by itself for a 32-bit size field.
  ASSERT_EQ(truncate(dir.file("b.bmp").c_str(), 0x100000000LL), 0);
  GmfMap one;
  one.path = dir.file("out.gmf");
  b = build(one, kal, dir.path);
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.err, "GMF file too large ...\n");
  // The refusal comes before any output file is created.
  EXPECT_FALSE(file_exists(dir.file("out.gmf")));
}

TEST(GmfAssembly, TheHelpersMeasureAndAppendImages) {
  TempDir dir;
  const std::string kal = kal_list(dir.path, {{"a.bmp", "12345678", 2}, {"b.bmp", "abc", 2}});
  GmfMap map;
  read_table(map, kal);
  std::string directory = dir.path;
  // The sizes are measured from the image files, and a '/' is appended to the directory for
  // joining names.
  EXPECT_EQ(gmf_get_bitmap_sizes(map, directory), 1);
  EXPECT_EQ(directory, dir.path + "/");
  EXPECT_EQ(map.tiles[0].size, 8u);
  EXPECT_EQ(map.tiles[1].size, 3u);

  // An image that grew since it was measured gives its first bytes; one
  // that shrank fails.
  write_file(dir.file("a.bmp"), "123456789ABC");
  write_file(dir.file("b.bmp"), "ab");
  FilePtr out(std::tmpfile());
  // Only the measured 8 bytes of a.bmp are copied, and the extra 4 are ignored.
  EXPECT_EQ(gmf_write_entry_bitmap_from_directory(out.get(), map, directory, 0), 1);
  testing::internal::CaptureStderr();
  // Three bytes are expected but b.bmp now has only 2, so the read fails.
  EXPECT_EQ(gmf_write_entry_bitmap_from_directory(out.get(), map, directory, 1), 0);
  EXPECT_EQ(gmf_write_entry_bitmap_from_directory(out.get(), map, directory, 2), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "bitmap read error\ntile index 2 out of range ...\n");
  std::rewind(out.get());
  char got[16] = {};
  // The output holds the 8 bytes of tile 0 and nothing from the failed calls.
  EXPECT_EQ(std::fread(got, 1, sizeof got, out.get()), 8u);
  EXPECT_EQ(std::string(got), "12345678");

  // An empty directory stays empty: the image paths are the bare names.
  std::string none;
  // With no directory, "a.bmp" is looked up by its bare name; the test expects a return of 1 with
  // a size of 0 for it.
  EXPECT_EQ(gmf_get_bitmap_sizes(map, none), 1);
  EXPECT_EQ(none, "");
  EXPECT_EQ(map.tiles[0].size, 0u);
}

TEST(GmfAssemblyDeathTest, AFullDiskKeepsTheEarlierFile) {
  TempDir dir;
  const std::string img = dir.file("img");
  mkdir(img.c_str(), 0777);
  // Two 60000-byte images total 120000 bytes, past the 100000-byte limit set in the child.
  const std::string kal =
      kal_list(img, {{"a.bmp", std::string(60000, 'a'), 4}, {"b.bmp", std::string(60000, 'b'), 4}});
  write_file(dir.file("out.gmf"), "earlier");
  // The table is read inside the child so that all the writing, including the output's temporary
  // file, happens under the size limit.
  EXPECT_EXIT(with_file_size_limit(100000,
                                   [&] {
                                     GmfMap map;
                                     map.path = dir.file("out.gmf");
                                     read_table(map, kal);
                                     std::string directory = img;
                                     return gmf_write_bitmap_from_directory(map, directory);
                                   }),
              testing::ExitedWithCode(10), "^GMF bitmap write error\n$");
  EXPECT_EQ(read_file(dir.file("out.gmf")), "earlier");
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"img", "out.gmf"}));
}

// --- the tile-by-tile writer -------------------------------------------------

namespace {

// The table of three_tiles(), as GmfTileWriter takes it: sizes given or 0.
std::vector<GmfTile> writer_table(bool sizes) {
  std::vector<GmfTile> tiles;
  for (const FixtureTile& f : three_tiles()) {
    GmfTile t;
    t.name = f.name;
    t.name_len = static_cast<uint32_t>(f.name.size());
    t.width = f.width;
    t.height = f.height;
    t.cal_count = static_cast<uint32_t>(f.cal.size());
    std::copy(f.cal.begin(), f.cal.end(), t.cal);
    // A size of 0 makes the writer learn each tile's size from the bytes added, instead of being
    // given it up front.
    t.size = sizes ? static_cast<uint32_t>(f.data.size()) : 0;
    tiles.push_back(t);
  }
  return tiles;
}

}  // namespace

TEST(GmfTileWriter, WritesTheFileByteForByteWithSizesGivenOrLearnt) {
  // The same bytes as a file laid out by hand from the format's table.
  const std::string want = gmf_bytes(three_tiles());
  for (bool sizes : {true, false}) {
    TempDir dir;
    GmfTileWriter writer;
    ASSERT_EQ(gmf_tile_writer_open(writer, dir.file("out.gmf"), writer_table(sizes)), 1);
    // Open already makes one file in the folder, a temporary one; the target name appears only on
    // commit.
    EXPECT_EQ(list_dir(dir.path).size(), 1u);  // only the temporary file so far
    EXPECT_FALSE(file_exists(dir.file("out.gmf")));
    for (const FixtureTile& f : three_tiles())
      ASSERT_EQ(gmf_tile_writer_add(writer, f.data.data(), f.data.size()), 1);
    ASSERT_EQ(gmf_tile_writer_commit(writer), 1);
    EXPECT_EQ(read_file(dir.file("out.gmf")), want) << "sizes given: " << sizes;
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"out.gmf"});
    // The first tile's offset agrees with the data start computed from the final table.
    EXPECT_EQ(gmf_data_start(writer.tiles), writer.tiles[0].offset);
  }
}

TEST(GmfTileWriter, FailuresLeaveTheEarlierFile) {
  struct Case {
    const char* what;
    std::function<bool(GmfTileWriter&)> steps;  // false when a step failed as it should
    std::string message;
  } cases[] = {
      {"a size that differs from the one given",
       [](GmfTileWriter& w) { return gmf_tile_writer_add(w, "AAA", 3) == 1; },
       "GMF bitmap write error\n"},
      {"more tiles than the table",
       [](GmfTileWriter& w) {
         for (const FixtureTile& f : three_tiles())
           if (!gmf_tile_writer_add(w, f.data.data(), f.data.size())) return true;
         // All three tiles are added, then a fourth that the table has no entry for.
         return gmf_tile_writer_add(w, "x", 1) == 1;
       },
       "GMF bitmap write error\n"},
      {"a commit before every tile",
       [](GmfTileWriter& w) {
         // Commit after one of three tiles is refused.
         return gmf_tile_writer_add(w, "AAAA", 4) == 1 && gmf_tile_writer_commit(w) == 1;
       },
       "GMF write error\n"},
      {"a tile learnt to start beyond 32 bits",
       [](GmfTileWriter& w) {
         // Offsets learnt as the bytes come: as if 4 GiB had gone before.
         w.next = uint64_t{UINT32_MAX} + 1;
         return gmf_tile_writer_add(w, "AAAA", 4) == 1;
       },
       "GMF file too large ...\n"},
      {"a writer that goes without a commit",
       [](GmfTileWriter& w) { return gmf_tile_writer_add(w, "AAAA", 4) == 0; }, ""},
  };
  for (Case& c : cases) {
    TempDir dir;
    write_file(dir.file("out.gmf"), "earlier");
    testing::internal::CaptureStderr();
    {
      GmfTileWriter writer;
      // Only the case whose name holds "learnt" opens with sizes 0; the others give every size up
      // front.
      const bool learnt = std::string(c.what).find("learnt") != std::string::npos;
      ASSERT_EQ(gmf_tile_writer_open(writer, dir.file("out.gmf"), writer_table(!learnt)), 1);
      EXPECT_FALSE(c.steps(writer)) << c.what;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.what;
    EXPECT_EQ(read_file(dir.file("out.gmf")), "earlier") << c.what;
    // After each failure the folder holds only the earlier file, with its old bytes.
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"out.gmf"}) << c.what;
  }
}

TEST(GmfTileWriter, RefusesWhatAFileCannotHoldBeforeCreatingIt) {
  struct Case {
    const char* what;
    std::function<void(std::vector<GmfTile>&)> change;
    std::string message;
  } cases[] = {
      {"no tile", [](std::vector<GmfTile>& t) { t.clear(); }, "number of tiles = 0 not accepted\n"},
      {"a name of 1024 units",
       [](std::vector<GmfTile>& t) {
         t[1].name.assign(1024, u'n');
         t[1].name_len = 1024;
       },
       "stringsize exceeded, aborted ...\n"},
      {"one point", [](std::vector<GmfTile>& t) { t[2].cal_count = 1; },
       "number of calibration points should be in [2..4] ...\n"},
      {"an offset beyond 32 bits", [](std::vector<GmfTile>& t) { t[1].size = UINT32_MAX; },
       "GMF file too large ...\n"},
  };
  for (Case& c : cases) {
    TempDir dir;
    std::vector<GmfTile> tiles = writer_table(true);
    c.change(tiles);
    testing::internal::CaptureStderr();
    GmfTileWriter writer;
    EXPECT_EQ(gmf_tile_writer_open(writer, dir.file("out.gmf"), tiles), 0) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.what;
    // Refusals come before any file, temporary or final, is created.
    EXPECT_TRUE(list_dir(dir.path).empty()) << c.what;
  }
  // Sizes learnt while writing need a file to go back into: not a FIFO.
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A reader is opened first, without blocking, so that opening the FIFO for writing neither
  // blocks nor fails for lack of a reader.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  testing::internal::CaptureStderr();
  GmfTileWriter writer;
  // With sizes to learn, the writer must go back into the file later, which a FIFO doesn't allow,
  // so open refuses it.
  EXPECT_EQ(gmf_tile_writer_open(writer, fifo, writer_table(false)), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("it is no regular file"),
            std::string::npos);
  close(reader);
}
