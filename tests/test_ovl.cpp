// OVL selection-area reader: one fixture file per behaviour.
#include <dirent.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geotools.h"
#include "testutil.h"

using namespace testutil;

namespace {

// Expected contents of one area, in slot order; expect_area pads these with zeros before
// comparing.
struct Area {
  std::vector<double> x, y;  // the first area_points slots; the rest must be 0
};

// Outcome of one read_ovl call: the reader's return value, all text it wrote to stderr, and the
// target struct, which the Read owns on the heap.
struct Read {
  int result;
  std::string err;
  std::unique_ptr<SelectionAreas> areas;
};

// Tests compare against this after a failed read to show that area_count was left untouched; a
// negative value cannot be mistaken for a real count.
constexpr int32_t kUnset = -7;  // area_count before the read

// Sets area_count to kUnset first, then captures stderr around the reader call only, so callers
// can check both the return value and the exact message text.
Read read_ovl(const std::string& path) {
  Read r{0, "", std::make_unique<SelectionAreas>()};
  r.areas->area_count = kUnset;
  testing::internal::CaptureStderr();
  r.result = read_ovl_selection_areas(path, *r.areas);
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

// Checks area j: its point count and every slot, written or not.
void expect_area(const SelectionAreas& t, int j, const Area& want, const std::string& what) {
  // ASSERT returns from this helper only, skipping the element checks when the count or the array
  // sizes are already wrong.
  ASSERT_EQ(t.area_points[j], static_cast<int32_t>(want.x.size())) << what << " area " << j;
  ASSERT_EQ(t.area_x[j].size(), static_cast<size_t>(kOvlMaxPoints)) << what;
  ASSERT_EQ(t.area_y[j].size(), static_cast<size_t>(kOvlMaxPoints)) << what;
  // Zero-padding the expected values to kOvlMaxPoints means the comparison also proves that
  // unwritten slots hold 0. For example, kFive becomes its 5 values followed by kOvlMaxPoints - 5
  // zeros.
  std::vector<double> x = want.x, y = want.y;
  x.resize(kOvlMaxPoints, 0.0);
  y.resize(kOvlMaxPoints, 0.0);
  EXPECT_EQ(t.area_x[j], x) << what << " area " << j;
  EXPECT_EQ(t.area_y[j], y) << what << " area " << j;
}

// Builds the lines for indices from..to, with x = 10 + i plus .5 and y = 50 + i plus .25. Index 2
// gives XKoord2=12.5 and YKoord2=52.25, so points(0, 4) yields exactly kFive's values. y_first
// swaps the order within each pair.
std::string points(int from, int to, bool y_first = false) {
  std::string s;
  for (int i = from; i <= to; ++i) {
    const std::string x = "XKoord" + std::to_string(i) + "=" + std::to_string(10 + i) + ".5\n";
    const std::string y = "YKoord" + std::to_string(i) + "=" + std::to_string(50 + i) + ".25\n";
    s += y_first ? y + x : x + y;
  }
  return s;
}

// The count includes "." and ".." and the descriptor opendir holds, so only the difference between
// two calls means anything. It returns 0 if the directory cannot be opened.
int open_descriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

const Area kFive{{10.5, 11.5, 12.5, 13.5, 14.5}, {50.25, 51.25, 52.25, 53.25, 54.25}};
// A section header plus Typ=4, which the cases below treat as a polygonal section like Typ=3.
const std::string kHead = "[Symbol 1]\nGroup=1\nTyp=4\nCol=1\n";

}  // namespace

TEST(OvlReader, AreasAsTheSlotRuleFillsThem) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<Area> areas;
  } cases[] = {
      {"five points", kHead + points(0, 4) + "Zoom=1\n", {kFive}},
      {"y before x", kHead + points(0, 4, true), {kFive}},
      {"all x before all y: every y lands in the last slot",
       kHead + "XKoord0=1\nXKoord1=2\nXKoord2=3\nXKoord3=4\nXKoord4=5\n"
               "YKoord0=6\nYKoord1=7\nYKoord2=8\nYKoord3=9\nYKoord4=10\n",
       {{{1, 2, 3, 4, 5}, {0, 0, 0, 0, 10}}}},
      {"indices from 1 leave slot 0 unwritten",
       kHead + "XKoord1=1\nYKoord1=2\nXKoord2=3\nYKoord2=4\n",
       {{{0, 1, 3}, {0, 2, 4}}}},
      // Each line whose index is beyond the slot moves it by one: X5 to slot 1,
      // then Y5 (5 > 1) on to slot 2.
      {"a gap moves the slot by one per line",
       kHead + "XKoord0=1\nYKoord0=2\nXKoord5=3\nYKoord5=4\n",
       {{{1, 3, 0}, {2, 0, 4}}}},
      {"a repeated index replaces the value",
       kHead + "XKoord0=1\nYKoord0=2\nXKoord1=3\nYKoord1=4\nXKoord1=5\n",
       {{{1, 5}, {2, 4}}}},
      {"coordinates before the Typ line are not stored",
       "[Symbol 1]\nXKoord0=1\nYKoord0=2\nTyp=3\nXKoord1=3\nYKoord1=4\n",
       {{{0, 3}, {0, 4}}}},
      {"two polygonal sections start at slot 0 each",
       kHead + points(0, 4) + "[Symbol 2]\nTyp=3\nXKoord0=7\nYKoord0=8\nXKoord1=9\nYKoord1=6\n",
       {kFive, {{7, 9}, {8, 6}}}},
      {"a section of another type still takes an area",
       kHead + points(0, 4) + "[Symbol 2]\nTyp=2\nXKoord0=1\nYKoord0=1\nXKoord1=2\n" +
           "[Symbol 3]\nTyp=4\n" + points(0, 4),
       {kFive, {{0}, {0}}, kFive}},
      {"a section without a Typ line",
       "[Symbol 1]\n[Symbol 2]\nTyp=4\n" + points(0, 4),
       {{{0}, {0}}, kFive}},
      {"Typ=30 collects like Typ=3", "[Symbol 1]\nTyp=30\n" + points(0, 4), {kFive}},
      {"[Symbol] without the blank begins no section",
       kHead + points(0, 1) + "[Symbol]\nTyp=2\n" + points(2, 4),
       {kFive}},
      {"indented keys are not recognised",
       "[Symbol 1]\n Typ=4\nXKoord0=1\n[Symbol 2]\nTyp=4\n XKoord0=5\n [Symbol 3]\n" +
           points(0, 4) + "\tYKoord4=9\n",
       {{{0}, {0}}, kFive}},
      {"lines before the first section belong to no area",
       "Typ=4\nXKoord3=7\nYKoord3=8\n" + kHead + "XKoord=1.5\nYKoord\n",
       {{{0}, {0}}}},
      {"unparsed numbers repeat the last value of their kind, across areas",
       kHead + "XKoord0=1\nYKoord0=2\nXKoord1=abc\nYKoord1=\nXKoordz=3\n" +
           "[Symbol 2]\nTyp=4\nXKoord0=\nYKoord0=x\nYKoord1=5\nXKoord1=6\n",
       {{{1, 1}, {2, 2}}, {{1, 6}, {2, 5}}}},
      // YKoordq: the index 2 stays (beyond slot 1) and the y value stays 2.
      {"an unparsed index keeps the last index and value",
       kHead + "XKoord0=1\nYKoord0=2\nXKoord2=3\nYKoordq=4\n",
       {{{1, 3, 0}, {2, 0, 2}}}},
  };
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own file name, so no case reads a file another case wrote.
    const std::string path = dir.file("case" + std::to_string(n++) + ".ovl");
    write_file(path, c.text);
    const Read r = read_ovl(path);
    EXPECT_EQ(r.result, 1) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    // ASSERT stops at the first case whose count is wrong, because expect_area would otherwise
    // index areas that were never read.
    ASSERT_EQ(r.areas->area_count, static_cast<int32_t>(c.areas.size())) << c.what;
    for (size_t j = 0; j < c.areas.size(); ++j) expect_area(*r.areas, j, c.areas[j], c.what);
  }
}

TEST(OvlReader, LongLinesAreReadIn1023CharacterPieces) {
  // A piece of 1023 characters ends the first read; what follows on the same
  // line is looked at as a line of its own.
  const std::string text = kHead + "XKoord0=1\nYKoord0=2\n" + std::string(1023, 'c') +
                           "YKoord1=6\nXKoord1=5\nText=" + std::string(10000, 'z') + "\n" +
                           std::string(10000, '9') + "\nXKoord2=7\nYKoord2=8\n";
  TempDir dir;
  write_file(dir.file("long.ovl"), text);
  const Read r = read_ovl(dir.file("long.ovl"));
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.err, "");
  // The 1023 c's fill one read, and the YKoord1=6 that follows them on the same line is still
  // taken. The x and y values for slot 1 are then set in y-then-x order. The two 10000-character
  // lines are read in pieces that match no key, so they add nothing.
  ASSERT_EQ(r.areas->area_count, 1);
  expect_area(*r.areas, 0, {{1, 5, 7}, {2, 6, 8}}, "long lines");
}

TEST(OvlReader, PointLimit) {
  TempDir dir;
  std::string full = kHead;
  Area want;
  for (int i = 0; i < kOvlMaxPoints; ++i) {
    full += "XKoord" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    full += "YKoord" + std::to_string(i) + "=" + std::to_string(-i) + "\n";
    want.x.push_back(i);
    want.y.push_back(-i);
  }
  write_file(dir.file("full.ovl"), full);
  Read r = read_ovl(dir.file("full.ovl"));
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.areas->area_count, 1);
  expect_area(*r.areas, 0, want, "999 points");

  // Index 999 lies beyond the last slot. The read fails with 0 and a message, area_count stays
  // kUnset, and the points already stored in area 0 remain.
  write_file(dir.file("over.ovl"), full + "YKoord999=1\nXKoord999=1\n");
  r = read_ovl(dir.file("over.ovl"));
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.err, "area limit: out of memory error\n");
  EXPECT_EQ(r.areas->area_count, kUnset);
  expect_area(*r.areas, 0, want, "the points before the limit stay");
}

TEST(OvlReader, AreaLimit) {
  TempDir dir;
  std::string text;
  // Every section takes an area, so kOvlMaxAreas headers fill the limit exactly. Only the last
  // section gets a point.
  for (int i = 0; i < kOvlMaxAreas; ++i) text += "[Symbol " + std::to_string(i) + "]\nTyp=4\n";
  text += "XKoord0=3\nYKoord0=4\n";
  write_file(dir.file("1000.ovl"), text);
  Read r = read_ovl(dir.file("1000.ovl"));
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.areas->area_count, kOvlMaxAreas);
  expect_area(*r.areas, kOvlMaxAreas - 1, {{3}, {4}}, "the last area");

  const std::string path = dir.file("1001.ovl");
  // One more section goes past the limit. The error names the path, area_count stays kUnset, and
  // the areas stored earlier remain.
  write_file(path, text + "[Symbol 1000]\nTyp=4\n" + points(0, 4));
  r = read_ovl(path);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.err, "too many areas in OVL file (" + path + ") ...\n");
  EXPECT_EQ(r.areas->area_count, kUnset);
  expect_area(*r.areas, kOvlMaxAreas - 1, {{3}, {4}}, "the areas read so far stay");
}

TEST(OvlReader, FilesWithoutAreas) {
  TempDir dir;
  const std::string missing = dir.file("missing.ovl");
  Read r = read_ovl(missing);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.err, "cannot open OVL file (" + missing + ")...\n");
  EXPECT_EQ(r.areas->area_count, kUnset);
  // A missing file fails before anything is written, so area_x[0] is still empty rather than
  // padded to kOvlMaxPoints.
  EXPECT_TRUE(r.areas->area_x[0].empty());

  // None of these begins a section. They are an empty file, keys before any header, and headers
  // that lack the blank and number, are indented or are lower case. Each is reported as having no
  // polygonal areas.
  const char* texts[] = {"", "Typ=4\nXKoord0=1\nYKoord0=2\n",
                         "[Symbol]\n [Symbol 1]\n[symbol 1]\n"};
  int n = 0;
  for (const char* text : texts) {
    const std::string path = dir.file("none" + std::to_string(n++) + ".ovl");
    write_file(path, text);
    r = read_ovl(path);
    EXPECT_EQ(r.result, 0) << text;
    EXPECT_EQ(r.err, "no polygonal areas in OVL file (" + path + ") ...\n") << text;
    EXPECT_EQ(r.areas->area_count, kUnset) << text;
  }
}

TEST(OvlReader, ClosesTheFileOnEveryPath) {
  TempDir dir;
  std::string many;
  for (int i = 0; i <= kOvlMaxAreas; ++i) many += "[Symbol x]\n";
  // These texts cover success, the empty-file failure, the too-many-areas failure (kOvlMaxAreas +
  // 1 headers) and the point-limit failure (index 999).
  const std::string texts[] = {kHead + points(0, 4), "", many,
                               kHead + "XKoord0=1\nXKoord1=1\n" + points(2, 999)};
  // The baseline is taken once, before the loop, so a descriptor leaked by any case shows up in
  // that case and in every later one.
  const int before = open_descriptors();
  ASSERT_GT(before, 0);
  int n = 0;
  for (const std::string& text : texts) {
    const std::string path = dir.file("fd" + std::to_string(n++) + ".ovl");
    write_file(path, text);
    read_ovl(path);
    EXPECT_EQ(open_descriptors(), before) << "case " << n;
  }
}
