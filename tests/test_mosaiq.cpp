// mosaiq run as a process on small GMF fixtures: the complete run with its
// documents, the argument rules, and what every failure leaves behind.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testutil.h"

using namespace testutil;

namespace {

// The binary under test; its path comes from the MOSAIQ_PATH macro, so every test here runs the
// build that macro names.
const std::string kMosaiq = MOSAIQ_PATH;
// The tests that use xmllint check file_exists first and skip only their well-formedness part when
// it is absent, after every other expectation has already run.
const std::string kXmllint = "/usr/bin/xmllint";

// The exact text mosaiq writes to standard error. With a wrong argument count it is expected
// alone, with status 2. When the root document cannot be opened, it is followed by a blank line
// and "cannot open superoverlay file".
const std::string kUsage =
    "mosaiq, GMF to KML super-overlay converter, 4.3.2007\n"
    "\n"
    "Syntax: mosaiq map.gmf opacity minLodPixels maxLodPixels prefix_kml prefix_image "
    "directory superoverlay.kml\n";

// Every fixture tile is 10 x 10 pixels, so calibration pixel positions run from 0 to 10 and a
// point at (10, 10) is the lower right corner. Name, points and image bytes are moved in.
FixtureTile tile(std::u16string name, std::vector<CalPoint> cal, std::string data) {
  FixtureTile t;
  t.name = std::move(name);
  t.width = 10;
  t.height = 10;
  t.cal = std::move(cal);
  t.data = std::move(data);
  return t;
}

// A level 10 x 10 tile whose four points already lie on its corners.
FixtureTile level(std::u16string name, double west, double north, std::string data = "IMG") {
  // At 0.1 degree per pixel over 10 pixels the tile spans one degree each way. For example,
  // level(u"t.bmp", 10, 50) covers west 10, east 11, north 50 and south 49.
  return tile(std::move(name), box_points(west, north, 0.1, 0.1, 0, 0, 10, 10), std::move(data));
}

// Runs mosaiq with the eight arguments and checks, when xmllint is present,
// that every document it left in `folders` is well-formed.
RunResult mosaiq(const std::vector<std::string>& args, const std::string& cwd = "") {
  // Passes the arguments to run unchanged. A cwd lets a test give relative paths, as the
  // argument-count test does with its temporary folder.
  return run(kMosaiq, args, cwd);
}

void expect_well_formed(const std::string& folder) {
  // Only names ending in ".kml" are checked, so images and the GMF file are skipped. The size test
  // comes first so substr never starts before the beginning of a short name.
  for (const std::string& name : list_dir(folder)) {
    if (name.size() < 4 || name.substr(name.size() - 4) != ".kml") continue;
    // A document passes only if xmllint exits 0 and prints nothing on standard error, so warnings
    // count as failures too.
    RunResult r = run(kXmllint, {"--noout", folder + "/" + name});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(r.err, "") << name;
  }
}

std::string line_at(const std::string& path, size_t n) {
  // n is zero-based. A file with fewer lines gives "<missing line>", which fails the comparison
  // with a readable value instead of indexing past the vector.
  std::vector<std::string> lines = split_lines(read_file(path));
  return n < lines.size() ? lines[n] : "<missing line>";
}

}  // namespace

// A rotated tile, a tile across the 180 meridian, a tile whose calibration
// cannot be moved to its corners, and a two-point tile; names that need
// escaping; opacity 128 and no upper level-of-detail limit.
TEST(Mosaiq, CompleteRunWritesImagesAndDocuments) {
  TempDir dir;
  // The four bytes "tail" after the GMF data end up in the last tile's image, as the check of
  // two_points.bmp expects.
  write_file(
      dir.file("map.gmf"),
      gmf_bytes(
          {tile(u"a&b<c>.bmp",
                {{0, 0, 10, 51}, {10, 0, 11, 51.1}, {0, 10, 10, 50}, {10, 10, 11, 50.1}}, "AAAA"),
           tile(u"dateline.jpg",
                {{0, 0, 179.5, -16},
                 {10, 0, -179.5, -16},
                 {0, 10, 179.5, -17},
                 {10, 10, -179.5, -17}},
                "BBBBB"),
           tile(u"it's \"odd\".png", {{0, 0, 1, 6}, {9, 0, 2, 7}, {0, 9, 3, 5}, {9, 9, 4, 5}},
                "CC"),
           tile(u"two=points.bmp", {{0, 0, 1, 2}, {9, 9, 2, 1}}, "DDD")}) +
          "tail");
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0777), 0);
  // The arguments are opacity 128, minLodPixels 256 and maxLodPixels -1. The kml prefix holds '&',
  // which must come out as &amp; in every href. The empty image prefix leaves icon hrefs as bare
  // image names.
  RunResult r = mosaiq({dir.file("map.gmf"), "128", "256", "-1", "http://h/?a=1&b=", "",
                        dir.file("out"), dir.file("root.kml")});
  // Both calibration warnings go to standard error while the run still ends with status 0. The
  // progress line counts all four tiles, the two-point one included.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "extracted 4 map tiles ...\n");
  EXPECT_EQ(r.err,
            "calibration pixel positions not in map order ...\n"
            "calibration points not in 4 quadrants ...\n");

  // The root document lands at its given path beside the map and the output folder, and no
  // temporary file stays next to it.
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"map.gmf", "out", "root.kml"}));
  // Each tile's document takes its image name with the extension replaced by .kml. The two-point
  // tile gets its image, with '=' written as '_', but no document. Names with '&', '<', '>',
  // quotes and apostrophes keep those bytes on disk.
  EXPECT_EQ(list_dir(dir.file("out")),
            (std::vector<std::string>{"a&b<c>.bmp", "a&b<c>.kml", "dateline.jpg", "dateline.kml",
                                      "it's \"odd\".kml", "it's \"odd\".png", "two_points.bmp"}));
  EXPECT_EQ(read_file(dir.file("out/a&b<c>.bmp")), "AAAA");
  EXPECT_EQ(read_file(dir.file("out/dateline.jpg")), "BBBBB");
  EXPECT_EQ(read_file(dir.file("out/it's \"odd\".png")), "CC");
  EXPECT_EQ(read_file(dir.file("out/two_points.bmp")), "DDDtail");

  // One Lod block serves both the root and the tile documents. Both limits are written exactly as
  // given, and the fade extents are always 0.
  const std::string lod =
      "<Lod><minLodPixels>256</minLodPixels><maxLodPixels>-1</maxLodPixels>"
      "<minFadeExtent>0</minFadeExtent><maxFadeExtent>0</maxFadeExtent></Lod>\n";
  // Each tile with a document gets a NetworkLink whose name and href are XML-escaped. The closing
  // Region is the union of the linked boxes, taken on plain numbers: north max(51.05, -16, 6.5) =
  // 51.05, south min(50.05, -17, 5) = -17, east max(11, -179.5, 3) = 11, west min(10, 179.5, 2) =
  // 2. The two-point tile has no link and adds nothing.
  EXPECT_EQ(read_file(dir.file("root.kml")),
            R"(<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://earth.google.com/kml/2.1">
<!-- made by mosaiq -->
<Document>
<NetworkLink>
<name>a&amp;b&lt;c&gt;.bmp</name>
<Region>
<LatLonAltBox><north>51.05000000</north><south>50.05000000</south><east>11.00000000</east><west>10.00000000</west><rotation>8.93582901</rotation></LatLonAltBox>
)" + lod + R"(</Region>
<Link><href>http://h/?a=1&amp;b=a&amp;b&lt;c&gt;.kml</href><viewRefreshMode>onRegion</viewRefreshMode></Link>
</NetworkLink>
<NetworkLink>
<name>dateline.jpg</name>
<Region>
<LatLonAltBox><north>-16.00000000</north><south>-17.00000000</south><east>-179.50000000</east><west>179.50000000</west><rotation>0.00000000</rotation></LatLonAltBox>
)" + lod + R"(</Region>
<Link><href>http://h/?a=1&amp;b=dateline.kml</href><viewRefreshMode>onRegion</viewRefreshMode></Link>
</NetworkLink>
<NetworkLink>
<name>it&apos;s &quot;odd&quot;.png</name>
<Region>
<LatLonAltBox><north>6.50000000</north><south>5.00000000</south><east>3.00000000</east><west>2.00000000</west><rotation>22.57868339</rotation></LatLonAltBox>
)" + lod + R"(</Region>
<Link><href>http://h/?a=1&amp;b=it&apos;s &quot;odd&quot;.kml</href><viewRefreshMode>onRegion</viewRefreshMode></Link>
</NetworkLink>
<Region>
<LatLonAltBox><north>51.05000000</north><south>-17.00000000</south><east>11.00000000</east><west>2.00000000</west></LatLonAltBox>
)" + lod + R"(</Region>
</Document>
</kml>
)");

  // Opacity 128 becomes the alpha byte 80 at the front of the color. The box keeps west 179.5 and
  // east -179.5 as given. The icon href is the bare image name because the image prefix is empty.
  EXPECT_EQ(read_file(dir.file("out/dateline.kml")),
            R"(<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://earth.google.com/kml/2.1">
<!-- made by mosaiq -->
<Document>
<Region>
<LatLonAltBox><north>-16.00000000</north><south>-17.00000000</south><east>-179.50000000</east><west>179.50000000</west><rotation>0.00000000</rotation></LatLonAltBox>
)" + lod + R"(</Region>
<GroundOverlay>
<color>80ffffff</color>
<drawOrder>1</drawOrder>
<Icon><href>dateline.jpg</href></Icon>
<LatLonBox><north>-16.00000000</north><south>-17.00000000</south><east>-179.50000000</east><west>179.50000000</west><rotation>0.00000000</rotation></LatLonBox>
</GroundOverlay>
</Document>
</kml>
)");
  EXPECT_EQ(line_at(dir.file("out/a&b<c>.kml"), 11),
            "<Icon><href>a&amp;b&lt;c&gt;.bmp</href></Icon>");

  // Skipping here marks the test as skipped but keeps the result of every expectation above.
  if (!file_exists(kXmllint))
    GTEST_SKIP() << "xmllint is missing at " << kXmllint
                 << " (tools/deps.sh test installs libxml2-utils)";
  expect_well_formed(dir.path);
  expect_well_formed(dir.file("out"));
}

TEST(Mosaiq, MapWithoutFourPointTilesGivesHeaderAndClosingBlockOnly) {
  TempDir dir;
  // Tile p has two points and q has three, so both images are extracted but neither gets a tile
  // document or a link.
  write_file(dir.file("map.gmf"),
             gmf_bytes({tile(u"p.bmp", {{0, 0, 1, 2}, {9, 9, 2, 1}}, "P"),
                        tile(u"q.bmp", {{0, 0, 1, 2}, {9, 9, 2, 1}, {5, 5, 1.5, 1.5}}, "Q")}));
  RunResult r =
      mosaiq({dir.file("map.gmf"), "255", "384", "-1", "", "", dir.path, dir.file("root.kml")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "extracted 2 map tiles ...\n");
  EXPECT_EQ(list_dir(dir.path),
            (std::vector<std::string>{"map.gmf", "p.bmp", "q.bmp", "root.kml"}));
  // With no tile in the union, the closing Region carries its starting extremes unchanged: north
  // -9999999.999 below south 9999999.999. The Lod still carries 384 and -1.
  EXPECT_EQ(read_file(dir.file("root.kml")),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<kml xmlns=\"http://earth.google.com/kml/2.1\">\n"
            "<!-- made by mosaiq -->\n"
            "<Document>\n"
            "<Region>\n"
            "<LatLonAltBox><north>-9999999.99900000</north><south>9999999.99900000</south>"
            "<east>-9999999.99900000</east><west>9999999.99900000</west></LatLonAltBox>\n"
            "<Lod><minLodPixels>384</minLodPixels><maxLodPixels>-1</maxLodPixels>"
            "<minFadeExtent>0</minFadeExtent><maxFadeExtent>0</maxFadeExtent></Lod>\n"
            "</Region>\n"
            "</Document>\n"
            "</kml>\n");
}

TEST(Mosaiq, NumbersAreReadLikeAScanOfAnInt) {
  TempDir dir;
  // One level tile is reused by every case; each run overwrites t.bmp, t.kml and root.kml in the
  // same folder.
  write_file(dir.file("map.gmf"), gmf_bytes({level(u"t.bmp", 10, 50)}));
  // color is the expected alpha as two hex digits. Opacities 300, -1 and 4294967297 fall outside
  // 0..255 and give ff; the last does not wrap to 1, which would give 01. "abc", with no digits,
  // also gives ff. "128abc" stops at the first letter, and 128 = 0x80. " +12.7" skips the spaces,
  // takes the sign and stops at '.', and 12 = 0x0c.
  struct Case {
    std::string opacity, min_lod, max_lod;
    std::string color, lod;
  } cases[] = {
      {"300", "384", "-1", "ff", "384/-1"},  {"-1", "384", "-1", "ff", "384/-1"},
      {"0", "384", "-1", "00", "384/-1"},    {"128abc", "384", "-1", "80", "384/-1"},
      {"abc", "384", "-1", "ff", "384/-1"},  {" +12.7", "384", "-1", "0c", "384/-1"},
      {"4294967297", "1", "2", "ff", "1/2"}, {"5", "abc", "abc", "05", "384/-1"},
      {"5", "-7", "0", "05", "-7/-1"},       {"5", "  64px", "-5", "05", "64/-5"},
  };
  // In the lod pair, a min of "abc" keeps 384, and a max of "abc" or 0 gives -1. The values -7, -5
  // and "  64px" read as -7, -5 and 64, so leading spaces are skipped and trailing letters
  // ignored.
  for (const Case& c : cases) {
    RunResult r = mosaiq({dir.file("map.gmf"), c.opacity, c.min_lod, c.max_lod, "", "", dir.path,
                          dir.file("root.kml")});
    const std::string what = c.opacity + " " + c.min_lod + " " + c.max_lod;
    ASSERT_EQ(r.status, 0) << what << r.err;
    EXPECT_EQ(line_at(dir.file("t.kml"), 9), "<color>" + c.color + "ffffff</color>") << what;
    const std::string min = c.lod.substr(0, c.lod.find('/')),
                      max = c.lod.substr(c.lod.find('/') + 1);
    const std::string lod =
        "<Lod><minLodPixels>" + min + "</minLodPixels><maxLodPixels>" + max +
        "</maxLodPixels><minFadeExtent>0</minFadeExtent><maxFadeExtent>0</maxFadeExtent></Lod>";
    EXPECT_EQ(line_at(dir.file("t.kml"), 6), lod) << what;
    EXPECT_EQ(line_at(dir.file("root.kml"), 8), lod) << what;
  }
}

TEST(Mosaiq, OutputDirectoryWithOrWithoutSlashOrEmpty) {
  TempDir dir;
  write_file(dir.file("map.gmf"), gmf_bytes({level(u"t.bmp", 10, 50, "T")}));
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(dir.file("cwd").c_str(), 0777), 0);
  // The cases are a directory without a trailing slash, the same with one, and an empty one. The
  // slash yields the same folder as without it. The empty directory puts the files in the working
  // directory, given here as the separate cwd folder.
  struct Case {
    std::string directory, cwd, folder;
  } cases[] = {
      {dir.file("out"), "", dir.file("out")},
      {dir.file("out") + "/", "", dir.file("out")},
      {"", dir.file("cwd"), dir.file("cwd")},
  };
  for (const Case& c : cases) {
    RunResult r =
        mosaiq({dir.file("map.gmf"), "255", "384", "-1", "", "", c.directory, dir.file("root.kml")},
               c.cwd);
    ASSERT_EQ(r.status, 0) << c.directory << r.err;
    // Only the image and its document land in the folder, since root.kml lies outside it. The
    // first two cases share out, so the second run overwrites the first run's files.
    EXPECT_EQ(list_dir(c.folder), (std::vector<std::string>{"t.bmp", "t.kml"})) << c.directory;
    EXPECT_EQ(read_file(c.folder + "/t.bmp"), "T");
    // The href is the bare document name whatever the directory, because the kml prefix is empty.
    EXPECT_EQ(line_at(dir.file("root.kml"), 10),
              "<Link><href>t.kml</href><viewRefreshMode>onRegion</viewRefreshMode></Link>");
  }
}

TEST(Mosaiq, NonAsciiNamesAgreeBetweenFilesAndHrefs) {
  TempDir dir;
  // The UTF-16 names hold letters outside ASCII and a character written as a surrogate pair;
  // "tile" has no extension at all.
  write_file(dir.file("map.gmf"),
             gmf_bytes({level(u"Karte_\u00c4\u00d6\u00dc_\u4e16.bmp", 10, 50),
                        level(u"map_\U0001F5FA.png", 11, 50), level(u"tile", 12, 50)}));
  // The image prefix "img/" goes only into the icon hrefs; the images themselves are still written
  // into the given directory.
  RunResult r =
      mosaiq({dir.file("map.gmf"), "255", "384", "-1", "", "img/", dir.path, dir.file("root.kml")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The same names in UTF-8, the form both file names and hrefs must take; the surrogate pair
  // becomes one four-byte sequence.
  const std::string karte = "Karte_\xc3\x84\xc3\x96\xc3\x9c_\xe4\xb8\x96";
  const std::string map = "map_\xf0\x9f\x97\xba";
  // A name with no extension gets ".kml" appended, so tile becomes tile.kml beside the image
  // "tile".
  EXPECT_EQ(list_dir(dir.path),
            (std::vector<std::string>{karte + ".bmp", karte + ".kml", "map.gmf", map + ".kml",
                                      map + ".png", "root.kml", "tile", "tile.kml"}));
  struct Case {
    std::string image, document;
  } cases[] = {
      {karte + ".bmp", karte + ".kml"}, {map + ".png", map + ".kml"}, {"tile", "tile.kml"}};
  std::string root = read_file(dir.file("root.kml"));
  for (const Case& c : cases) {
    // The root must hold each image name as a link name and each document name as an href, byte
    // for byte, so files and links agree.
    EXPECT_NE(root.find("<name>" + c.image + "</name>"), std::string::npos) << c.image;
    EXPECT_NE(root.find("<href>" + c.document + "</href>"), std::string::npos) << c.document;
    EXPECT_EQ(line_at(dir.file(c.document), 11), "<Icon><href>img/" + c.image + "</href></Icon>");
  }
  if (!file_exists(kXmllint))
    GTEST_SKIP() << "xmllint is missing at " << kXmllint
                 << " (tools/deps.sh test installs libxml2-utils)";
  expect_well_formed(dir.path);
}

TEST(Mosaiq, WrongArgumentCountCreatesNothing) {
  TempDir dir;
  write_file(dir.file("map.gmf"), gmf_bytes({level(u"t.bmp", 10, 50)}));
  // Seven arguments, then nine. The paths are relative and resolve against the temporary folder
  // given as the working directory.
  const std::vector<std::string> seven = {"map.gmf", "255", "384", "-1", "", "", "."};
  std::vector<std::string> nine = seven;
  nine.push_back("root.kml");
  nine.push_back("extra");
  for (const auto& args : {seven, nine}) {
    RunResult r = mosaiq(args, dir.path);
    // A wrong count ends with status 2 and the usage text before anything is opened or written, so
    // only the map stays.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"map.gmf"});
  }
}

// Every early way out: status 1, its messages, an earlier root document left
// exactly as it was and no temporary file beside it.
TEST(Mosaiq, EarlyFailuresKeepTheEarlierRootDocument) {
  TempDir dir;
  write_file(dir.file("good.gmf"), gmf_bytes({level(u"t.bmp", 10, 50)}));
  // "BM" plus 60 zero bytes is long enough to read but is not a GMF file.
  write_file(dir.file("bad.gmf"), "BM" + std::string(60, '\0'));
  // The first 30 bytes of a valid map, so reading stops inside its directory.
  write_file(dir.file("short.gmf"), gmf_bytes({level(u"t.bmp", 10, 50)}).substr(0, 30));
  // The second tile's name climbs out of the output folder; the first tile is written before that
  // name is reached.
  write_file(dir.file("unsafe.gmf"),
             gmf_bytes({level(u"first.bmp", 10, 50), level(u"../escaped.bmp", 11, 50)}));
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(dir.file("docs").c_str(), 0777), 0);
  const std::string root = dir.file("docs/root.kml");

  // Each case lists the failure and its exact messages; out_files is what may stay in out. Only
  // the tile-name case leaves a file there, and it comes last, so no earlier case sees it.
  struct Case {
    std::string what, gmf, out, root, err;
    std::vector<std::string> out_files;
  } cases[] = {
      {"root folder missing",
       "good.gmf",
       "out",
       dir.file("nowhere/root.kml"),
       kUsage + "\ncannot open superoverlay file\n",
       {}},
      {"GMF file missing",
       "missing.gmf",
       "out",
       root,
       "can't open GMF file " + dir.file("missing.gmf") + "\n",
       {}},
      {"not a GMF file",
       "bad.gmf",
       "out",
       root,
       "only GMF version ff000002 currently supported\nread failed ...\n",
       {}},
      {"GMF file ends in its directory", "short.gmf", "out", root, "GMF DWORD read error\n", {}},
      {"output folder missing",
       "good.gmf",
       "gone",
       root,
       "can't open map file " + dir.file("gone/t.bmp") + "\nfailed to write Bitmap ...\n",
       {}},
      {"unsafe tile name",
       "unsafe.gmf",
       "out",
       root,
       "unsafe tile name ../escaped.bmp\nfailed to write Bitmap ...\n",
       {"first.bmp"}},
  };
  for (const Case& c : cases) {
    // Each case starts from the same earlier root content, so the check afterwards shows this run
    // left the file alone.
    write_file(root, "earlier root");
    // The first case aims the root into a missing folder; all the others target docs/root.kml.
    RunResult r = mosaiq({dir.file(c.gmf), "255", "384", "-1", "", "", dir.file(c.out), c.root});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(read_file(root), "earlier root") << c.what;
    // docs must hold only root.kml: no temporary root document stays after any of these failures.
    EXPECT_EQ(list_dir(dir.file("docs")), std::vector<std::string>{"root.kml"}) << c.what;
    EXPECT_EQ(list_dir(dir.file("out")), c.out_files) << c.what;
    // Nothing new appears beside the inputs either.
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"bad.gmf", "docs", "good.gmf", "out",
                                                            "short.gmf", "unsafe.gmf"}))
        << c.what;
  }
}

TEST(Mosaiq, ATileDocumentThatCannotBeWrittenIsStillLinked) {
  TempDir dir;
  write_file(dir.file("map.gmf"), gmf_bytes({level(u"a.bmp", 10, 50), level(u"b.bmp", 11, 50)}));
  // A folder in the way of the first tile document.
  ASSERT_EQ(mkdir(dir.file("a.kml").c_str(), 0777), 0);
  RunResult r =
      mosaiq({dir.file("map.gmf"), "255", "384", "-1", "", "", dir.path, dir.file("root.kml")});
  // The failed tile document makes the status 1. Yet the second tile is still processed, and the
  // root is still written whole, linking both documents.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "extracted 2 map tiles ...\n");
  EXPECT_EQ(r.err, "cannot open kml file [" + dir.file("a.kml") + "]\n");
  EXPECT_EQ(list_dir(dir.path),
            (std::vector<std::string>{"a.bmp", "a.kml", "b.bmp", "b.kml", "map.gmf", "root.kml"}));
  const std::string root = read_file(dir.file("root.kml"));
  EXPECT_NE(root.find("<href>a.kml</href>"), std::string::npos);
  EXPECT_NE(root.find("<href>b.kml</href>"), std::string::npos);
  // The last 19 bytes are the closing tags, so the root was finished rather than cut off after the
  // links.
  EXPECT_EQ(root.substr(root.size() - 19), "</Document>\n</kml>\n");
}

TEST(Mosaiq, ARootDocumentThatCannotBeWrittenWholeFailsTheRun) {
  TempDir dir;
  // Three small tiles: their images and documents fit under the file size
  // limit, the root document with three links does not, as on a full disk.
  write_file(dir.file("map.gmf"), gmf_bytes({level(u"a.bmp", 10, 50), level(u"b.bmp", 11, 50),
                                             level(u"c.bmp", 12, 50)}));
  // An earlier root document that must survive the failed write unchanged.
  write_file(dir.file("root.kml"), "earlier root");
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0777), 0);
  RunOptions limited;
  // The limit holds for each file the run writes. Status 1 with the program's own message shows
  // the oversized root met it as a write error, not as the end of the process.
  limited.file_size_limit = 1000;
  RunResult r =
      run(kMosaiq,
          {dir.file("map.gmf"), "255", "384", "-1", "", "", dir.file("out"), dir.file("root.kml")},
          limited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "cannot write superoverlay file\n");
  // No temporary root document remains beside the earlier one, and the tiles' files in out are
  // kept.
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"map.gmf", "out", "root.kml"}));
  EXPECT_EQ(read_file(dir.file("root.kml")), "earlier root");
  EXPECT_EQ(list_dir(dir.file("out")),
            (std::vector<std::string>{"a.bmp", "a.kml", "b.bmp", "b.kml", "c.bmp", "c.kml"}));
}
