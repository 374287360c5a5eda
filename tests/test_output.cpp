// The output layer as users meet it: hostile tile names, planted links and
// special files, targets that must not be replaced, full disks, signals and
// an unwritable standard output, through mosaiq and gmfkit run as processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "output.h"
#include "testutil.h"

using namespace testutil;

namespace {

// Paths of the three programs under test, taken from build-time macros.
const std::string kMosaiq = MOSAIQ_PATH;
const std::string kGmfkit = GMFKIT_PATH;
const std::string kTallix = TALLIX_PATH;

// A level 10 x 10 tile at (west, north), 0.1 degree per pixel.
FixtureTile level(std::u16string name, double west, double north, std::string data) {
  FixtureTile t;
  t.name = std::move(name);
  t.width = 10;
  t.height = 10;
  t.cal = box_points(west, north, 0.1, 0.1, 0, 0, 10, 10);
  t.data = std::move(data);
  return t;
}

RunResult mosaiq(const std::string& gmf, const std::string& folder, const std::string& root) {
  // The run uses opacity 255, Lod 384 and -1, and empty prefixes, so hrefs are bare names relative
  // to each document.
  return run(kMosaiq, {gmf, "255", "384", "-1", "", "", folder, root});
}

struct stat status_of(const std::string& path) {
  // lstat, not stat, so a link reports itself rather than its target. If the path is missing, the
  // zeroed struct comes back, whose mode is neither a regular file nor a link.
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

// The refusal cases expect this text followed by a blank line and "cannot open superoverlay file".
const std::string kMosaiqUsage =
    "mosaiq, GMF to KML super-overlay converter, 4.3.2007\n\n"
    "Syntax: mosaiq map.gmf opacity minLodPixels maxLodPixels prefix_kml prefix_image "
    "directory superoverlay.kml\n";

// A KAL list of one image, list.kal, and the image img.bmp, in dir.
void write_one_image_list(const TempDir& dir) {
  // Two calibration points and one [Map] entry naming img.bmp as a 10 x 10 image. pack reads it
  // with the image folder given as a separate argument.
  write_file(
      dir.file("list.kal"),
      "[Kalibrierung]\n[Calibration Point 1]\nLongitude = 1\nLatitude = 2\nPixel = POINT(0,0)\n"
      "[Calibration Point 2]\nLongitude = 2\nLatitude = 1\nPixel = POINT(9,9)\n"
      "[Map]\nBitmap = img.bmp\nSize = SIZE(10,10)\n");
  write_file(dir.file("img.bmp"), "IMG");
}

// Names of leftover temporary files in a folder.
std::vector<std::string> temporaries(const std::string& folder) {
  std::vector<std::string> found;
  // rfind from position 0 matches only names that begin with ".gmf-", the prefix these tests treat
  // as a temporary file.
  for (const std::string& name : list_dir(folder))
    if (name.rfind(".gmf-", 0) == 0) found.push_back(name);
  return found;
}

}  // namespace

// ---------------------------------------------------------------------------
// The text helpers

TEST(OutputText, HrefsEncodeWhatChangesALinksMeaning) {
  // Percent-encoded in upper-case hex: '#', '?', '%' and ':', which would start a fragment, a
  // query, an escape or a scheme, and control bytes. '&', '<', spaces and letters beyond ASCII
  // stay as bytes, since XML escaping is a separate step. "%41" becomes "%2541" so it is not read
  // back as "A". In the sixth case the first two three-byte sequences are encoded and the third is
  // kept.
  struct Case {
    std::string name, href;
  } cases[] = {
      {"plain name.bmp", "plain name.bmp"},
      {"#?%:.bmp", "%23%3F%25%3A.bmp"},
      {"%41.bmp", "%2541.bmp"},
      {"http:x.bmp", "http%3Ax.bmp"},
      {std::string("t\tl\nc\r\x01\x1f\x7f", 9), "t%09l%0Ac%0D%01%1F%7F"},
      {"\xef\xbf\xbe\xef\xbf\xbf\xef\xbf\xbd", "%EF%BF%BE%EF%BF%BF\xef\xbf\xbd"},
      {"K\xc3\xb6ln & <b>.bmp", "K\xc3\xb6ln & <b>.bmp"},
  };
  for (const Case& c : cases) EXPECT_EQ(href_encode(c.name), c.href) << c.name;
}

// Tab, newline, CR and backslash get C-style escapes; other control bytes, NUL and DEL included,
// become \xNN. In the last case one two-byte sequence is escaped byte by byte while the later one
// is left. The explicit length 4 keeps the NUL inside the string.
TEST(OutputText, NamesShownToPeopleCarryNoControlCharacters) {
  struct Case {
    std::string name, shown;
  } cases[] = {
      {"plain K\xc3\xb6ln.bmp", "plain K\xc3\xb6ln.bmp"},
      {"t\tl\nc\rb\\", "t\\tl\\nc\\rb\\\\"},
      {"\x1b[2J\x07", "\\x1b[2J\\x07"},
      {std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"c1 \xc2\x9b"
       "31m \xc2\xa0",
       "c1 \\xc2\\x9b31m \xc2\xa0"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_name(c.name), c.shown) << c.shown;
}

// On a clash the suffix _N goes before the last extension, N being the next number not taken.
// Because a.b_3.png is claimed outright, the third a.b.png skips to a.b_4.png. A leading dot does
// not start an extension, so .hidden becomes .hidden_2.
TEST(OutputText, ClaimedNamesAreMadeUniqueBeforeTheirExtension) {
  OutputNames names;
  struct Case {
    std::string wanted, got, err;
  } cases[] = {
      {"a.b.png", "a.b.png", ""},
      {"a.b.png", "a.b_2.png", "tile 1: a.b.png is written as a.b_2.png\n"},
      {"tile", "tile", ""},
      {"tile", "tile_2", "tile 3: tile is written as tile_2\n"},
      {"a.b_3.png", "a.b_3.png", ""},
      {"a.b.png", "a.b_4.png", "tile 5: a.b.png is written as a.b_4.png\n"},
      {".hidden", ".hidden", ""},
      {".hidden", ".hidden_2", "tile 7: .hidden is written as .hidden_2\n"},
  };
  // index is passed as the tile number and rises by one per claim, matching the numbers in the
  // expected messages.
  long index = 0;
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(output_name_claim(names, index++, c.wanted), c.got);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
  }
  // A name only referred to is taken silently.
  testing::internal::CaptureStderr();
  // The false argument claims without a message. tile and tile_2 are already taken, so the next
  // free name is tile_3.
  EXPECT_EQ(output_name_claim(names, 8, "tile", false), "tile_3");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Names are compared with ASCII letters and Latin-1 letters folded together, so A_2.BMP meets
// a_2.bmp and becomes A_2_2.BMP. The multiplication and division signs, sharp s against "ss", and
// the bytes next to the letter ranges are not folded. So Z@[ and z`{ stay apart even though Z and
// z fold.
TEST(OutputText, NamesThatDifferOnlyInLetterCaseAreOneName) {
  OutputNames names;
  struct Case {
    std::string wanted, got;
  } cases[] = {
      {"A.bmp", "A.bmp"},
      {"a.bmp", "a_2.bmp"},
      {"A_2.BMP", "A_2_2.BMP"},
      {"\xc3\x84pfel.bmp", "\xc3\x84pfel.bmp"},    // U+00C4
      {"\xc3\xa4PFEL.bmp", "\xc3\xa4PFEL_2.bmp"},  // U+00E4
      {"\xc3\x9e.bmp", "\xc3\x9e.bmp"},            // U+00DE
      {"\xc3\xbe.bmp", "\xc3\xbe_2.bmp"},          // U+00FE
      {"\xc3\x97.bmp", "\xc3\x97.bmp"},            // U+00D7, no letter
      {"\xc3\xb7.bmp", "\xc3\xb7.bmp"},            // U+00F7, no letter
      {"\xc3\x9f.bmp", "\xc3\x9f.bmp"},            // U+00DF has no capital here
      {"ss.bmp", "ss.bmp"},
      {"Z@[.bmp", "Z@[.bmp"},
      {"z`{.bmp", "z`{.bmp"},  // the bytes beside the letters
  };
  // index tracks the tile number for the expected message; a name that comes back unchanged must
  // print nothing.
  long index = 0;
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(output_name_claim(names, index, c.wanted), c.got);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              c.got == c.wanted ? ""
                                : "tile " + std::to_string(index) + ": " + c.wanted +
                                      " is written as " + c.got + "\n");
    ++index;
  }
}

// ---------------------------------------------------------------------------
// Hostile names: every tile's bytes land in the folder under a name of its
// own, every href resolves to the file it names, every renamed file is
// announced.

namespace {

// One tile's GMF name and the two files it must produce.
struct Hostile {
  std::u16string name;
  std::string image;     // the image's file name in the folder
  std::string document;  // its tile document's name
};

std::vector<Hostile> hostile_names() {
  // 251 bytes plus ".bmp" make a 255-byte name, the common Linux limit for one name; its ".kml"
  // document has the same length.
  const std::string long_stem(251, 'n');
  // Order matters, because each entry's names depend on what earlier entries claimed. x.kml's
  // image takes x.kml, so its document becomes x_2.kml, and x.bmp's document becomes x_3.kml.
  // y.jpg's document clashes with y.bmp's. '=' becomes '_', so a_b.bmp then collides with a=b.bmp.
  // Both lone surrogates come out as the same three bytes, so the second gets _2. '#', '?', '%',
  // ':', tab, CR and LF stay in file names.
  return {
      {u"dup.bmp", "dup.bmp", "dup.kml"},
      {u"dup.bmp", "dup_2.bmp", "dup_2.kml"},
      {u"a=b.bmp", "a_b.bmp", "a_b.kml"},
      {u"a_b.bmp", "a_b_2.bmp", "a_b_2.kml"},
      {u"\xD800.bmp", "\xef\xbf\xbd.bmp", "\xef\xbf\xbd.kml"},
      {u"\xDC00.bmp", "\xef\xbf\xbd_2.bmp", "\xef\xbf\xbd_2.kml"},
      {u"x.kml", "x.kml", "x_2.kml"},
      {u"x.bmp", "x.bmp", "x_3.kml"},
      {u"y.bmp", "y.bmp", "y.kml"},
      {u"y.jpg", "y.jpg", "y_2.kml"},
      {u"#.bmp", "#.bmp", "#.kml"},
      {u"?.bmp", "?.bmp", "?.kml"},
      {u"%41.bmp", "%41.bmp", "%41.kml"},
      {u"http:x.bmp", "http:x.bmp", "http:x.kml"},
      {u"t\tb.bmp", "t\tb.bmp", "t\tb.kml"},
      {u"\x01.bmp", "\x01.bmp", "\x01.kml"},
      {u"\xFFFE.bmp", "\xef\xbf\xbe.bmp", "\xef\xbf\xbe.kml"},
      {u"\x1b[31m.bmp", "\x1b[31m.bmp", "\x1b[31m.kml"},
      {u"c\rr.bmp", "c\rr.bmp", "c\rr.kml"},
      {u"l\nf.bmp", "l\nf.bmp", "l\nf.kml"},
      {std::u16string(long_stem.begin(), long_stem.end()) + u".bmp", long_stem + ".bmp",
       long_stem + ".kml"},
  };
}

// Writes the map of hostile tiles (tile i's bytes are "tile i") and returns
// the table.
std::vector<Hostile> write_hostile_map(const std::string& path) {
  // Tile i sits at west i and carries "tile i" as its bytes, so a file's content tells which tile
  // it came from even after a rename.
  const std::vector<Hostile> hostile = hostile_names();
  std::vector<FixtureTile> tiles;
  for (size_t i = 0; i < hostile.size(); ++i)
    tiles.push_back(
        level(hostile[i].name, static_cast<double>(i), 50, "tile " + std::to_string(i)));
  write_file(path, gmf_bytes(tiles));
  return hostile;
}

// Follows every link of a root document through Python's URL resolver and
// prints, per link, NUL-separated: the link's name, the document's path and
// the document's image path, both relative to the root's folder.
const char kResolve[] = R"(
import os, sys, urllib.parse, urllib.request, xml.etree.ElementTree as ET
ns = '{http://earth.google.com/kml/2.1}'
def resolve(doc, href):
    base = 'file://' + urllib.request.pathname2url(os.path.abspath(doc))
    url = urllib.parse.urlsplit(urllib.parse.urljoin(base, href))
    assert url.scheme == 'file' and not url.query and not url.fragment, href
    return urllib.parse.unquote(url.path, errors='strict')
root = sys.argv[1]
top = os.path.dirname(os.path.abspath(root))
out = []
for link in ET.parse(root).getroot().iter(ns + 'NetworkLink'):
    doc = resolve(root, link.find(ns + 'Link/' + ns + 'href').text)
    icon = ET.parse(doc).getroot().find('.//' + ns + 'Icon/' + ns + 'href').text
    image = resolve(doc, icon)
    out += [link.find(ns + 'name').text, os.path.relpath(doc, top), os.path.relpath(image, top)]
sys.stdout.write('\0'.join(out))
)";

std::vector<std::string> split_nul(const std::string& text) {
  // Splits at every NUL and always pushes the piece after the last one, so k separators give k + 1
  // parts and an empty text gives one empty part. The resolver script joins with no trailing NUL,
  // so 3n values come back as 3n parts.
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    parts.push_back(text.substr(start, end - start));
  parts.push_back(text.substr(start));
  return parts;
}

}  // namespace

// Tiles named alike but for letter case, extracted onto a real FAT file
// system (a loop-mounted image): every tile's bytes are there. Skipped, with
// the reason, where mkfs.vfat, a loop mount or root is missing.
TEST(HostileNames, ExtractOntoAMemoryCardKeepsEveryTile) {
  TempDir dir;
  const std::string gmf = dir.file("map.gmf");
  // The map is written before the skips. On FAT, A/a and the two umlaut forms would each name one
  // file.
  write_file(gmf, gmf_bytes({level(u"A.bmp", 0, 50, "upper"), level(u"a.bmp", 1, 50, "lower"),
                             level(u"\u00c4.BMP", 2, 50, "umlaut"),
                             level(u"\u00e4.bmp", 3, 50, "small")}));
  if (geteuid() != 0) GTEST_SKIP() << "the memory-card case needs root for its loop mount";
  if (access("/usr/sbin/mkfs.vfat", X_OK) != 0 && access("/sbin/mkfs.vfat", X_OK) != 0)
    GTEST_SKIP() << "mkfs.vfat is missing (apt-get install dosfstools)";
  TempDir card;
  const std::string image = card.file("card.img"), mount_point = card.file("mnt");
  ASSERT_EQ(mkdir(mount_point.c_str(), 0777), 0);
  // A 4 MiB image, formatted FAT. mkfs.vfat, mount and umount are found in the sbin folders
  // through env's PATH.
  ASSERT_EQ(run("/usr/bin/truncate", {"-s", "4M", image}).status, 0);
  ASSERT_EQ(run("/usr/bin/env", {"PATH=/usr/sbin:/sbin:/usr/bin:/bin", "mkfs.vfat", image}).status,
            0);
  RunResult mounted = run("/usr/bin/env", {"PATH=/usr/sbin:/sbin:/usr/bin:/bin", "mount", "-o",
                                           "loop", image, mount_point});
  if (mounted.status != 0)
    GTEST_SKIP() << "a FAT image cannot be loop-mounted here: " << mounted.err;
  // Names and contents are read while the image is still mounted, and it is unmounted before any
  // expectation runs.
  RunResult r = run(kGmfkit, {"extract", gmf, mount_point});
  const std::vector<std::string> files = list_dir(mount_point);
  std::vector<std::string> contents;
  for (const std::string& f : files) contents.push_back(read_file(mount_point + "/" + f));
  run("/usr/bin/env", {"PATH=/usr/sbin:/sbin:/usr/bin:/bin", "umount", mount_point});
  EXPECT_EQ(r.status, 0) << r.err;
  // FAT may store names differently, so only the sorted contents are compared; four distinct
  // contents mean no tile overwrote another.
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"lower", "small", "umlaut", "upper"}));
}

TEST(HostileNames, MosaiqGivesEveryTileItsOwnFilesAndLinks) {
  TempDir dir;
  const std::vector<Hostile> hostile = write_hostile_map(dir.file("map.gmf"));
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0777), 0);
  RunResult r = mosaiq(dir.file("map.gmf"), dir.file("out"), dir.file("out/root.kml"));
  ASSERT_EQ(r.status, 0) << r.err;
  // Only renames are announced: the image clashes of tiles 1, 3 and 5, and the document clashes of
  // tiles 6, 7 and 9.
  EXPECT_EQ(r.err,
            "tile 1: dup.bmp is written as dup_2.bmp\n"
            "tile 3: a_b.bmp is written as a_b_2.bmp\n"
            "tile 5: \xef\xbf\xbd.bmp is written as \xef\xbf\xbd_2.bmp\n"
            "tile 6: x.kml is written as x_2.kml\n"
            "tile 7: x.kml is written as x_3.kml\n"
            "tile 9: y.kml is written as y_2.kml\n");

  // The folder must hold exactly root.kml plus each tile's image and document, so nothing was lost
  // to a clash and no temporary stayed.
  std::vector<std::string> expected_files = {"root.kml"};
  for (size_t i = 0; i < hostile.size(); ++i) {
    EXPECT_EQ(read_file(dir.file("out/" + hostile[i].image)), "tile " + std::to_string(i))
        << hostile[i].image;
    expected_files.push_back(hostile[i].image);
    expected_files.push_back(hostile[i].document);
  }
  std::sort(expected_files.begin(), expected_files.end());
  EXPECT_EQ(list_dir(dir.file("out")), expected_files);

  // Python's URL resolver stands in for a viewer. Each href must resolve as a file URL with no
  // query or fragment and percent-decode to the file named in the table.
  r = run("/usr/bin/env", {"python3", "-c", kResolve, dir.file("out/root.kml")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> links = split_nul(r.out);
  // Three values per link means exactly one link per tile, in map order.
  ASSERT_EQ(links.size(), 3 * hostile.size());
  for (size_t i = 0; i < hostile.size(); ++i) {
    const std::string& image = hostile[i].image;
    // The link's name is the image's name as XML can carry it.
    std::string shown = image;
    // The link name carries the replacement character where the image name holds 0x01, 0x1b or the
    // last three-byte sequence, which XML 1.0 cannot carry.
    for (const char* gone : {"\x01", "\x1b", "\xef\xbf\xbe"})
      shown = str_replace(shown, gone, "\xef\xbf\xbd");
    EXPECT_EQ(links[3 * i], shown) << i;
    EXPECT_EQ(links[3 * i + 1], hostile[i].document) << i;
    EXPECT_EQ(links[3 * i + 2], image) << i;
  }
}

TEST(HostileNames, ExtractKalAndPackRoundTripEveryTile) {
  TempDir dir;
  std::vector<Hostile> hostile = write_hostile_map(dir.file("map.gmf"));
  ASSERT_EQ(mkdir(dir.file("img").c_str(), 0777), 0);
  // extract writes only images, so only the three image clashes are announced.
  RunResult r = run(kGmfkit, {"extract", dir.file("map.gmf"), dir.file("img")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "tile 1: dup.bmp is written as dup_2.bmp\n"
            "tile 3: a_b.bmp is written as a_b_2.bmp\n"
            "tile 5: \xef\xbf\xbd.bmp is written as \xef\xbf\xbd_2.bmp\n");
  for (size_t i = 0; i < hostile.size(); ++i)
    EXPECT_EQ(read_file(dir.file("img/" + hostile[i].image)), "tile " + std::to_string(i)) << i;
  // One image per tile, none lost.
  EXPECT_EQ(list_dir(dir.file("img")).size(), hostile.size());

  // A name with a line break cannot stand in a KAL file: the export stops
  // there, naming it so a terminal shows it.
  ASSERT_EQ(mkdir(dir.file("kal").c_str(), 0777), 0);
  // KAL files take the image stem with .kal, so x.kml and x.bmp clash, as do y.bmp and y.jpg. The
  // export stops with status 1 at tile 18, whose name holds a CR printed as an escape.
  r = run(kGmfkit, {"kal", dir.file("map.gmf"), dir.file("kal")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tile 7: x.kal is written as x_2.kal\n"
            "tile 9: y.kal is written as y_2.kal\n"
            "unsafe tile name c\\rr.bmp\n");

  // Without those two, every tile's KAL file names its extracted image, and
  // the KAL files packed with the images give back every tile.
  hostile.erase(hostile.begin() + 18, hostile.begin() + 20);
  // The CR and LF names at positions 18 and 19 were removed just above. The map is rebuilt so tile
  // numbers and contents follow the shorter table.
  std::vector<FixtureTile> tiles;
  for (size_t i = 0; i < hostile.size(); ++i)
    tiles.push_back(
        level(hostile[i].name, static_cast<double>(i), 50, "tile " + std::to_string(i)));
  write_file(dir.file("map.gmf"), gmf_bytes(tiles));
  // Both folders are removed and remade so the second extract and export start empty.
  ASSERT_EQ(system(("rm -rf " + dir.file("kal") + " " + dir.file("img") + " && mkdir " +
                    dir.file("kal") + " " + dir.file("img"))
                       .c_str()),
            0);
  ASSERT_EQ(run(kGmfkit, {"extract", dir.file("map.gmf"), dir.file("img")}).status, 0);
  r = run(kGmfkit, {"kal", dir.file("map.gmf"), dir.file("kal")});
  ASSERT_EQ(r.status, 0) << r.err;
  // dup_2.kal must name dup_2.bmp, the renamed image, not the GMF name dup.bmp.
  EXPECT_NE(read_file(dir.file("kal/dup_2.kal")).find("Bitmap = dup_2.bmp\n"), std::string::npos);
  // The KAL files are concatenated, in the listing's order, into one list that pack reads against
  // the image folder.
  std::string list;
  for (const std::string& name : list_dir(dir.file("kal")))
    list += read_file(dir.file("kal/" + name));
  write_file(dir.file("list.kal"), list);
  r = run(kGmfkit, {"pack", dir.file("list.kal"), dir.file("img"), dir.file("back.gmf")});
  ASSERT_EQ(r.status, 0) << r.err;
  GmfMap back;
  // gmf_open returns 1 on success here; each tile's bytes are then read from its offset and size.
  ASSERT_EQ(gmf_open(back, dir.file("back.gmf")), 1);
  std::vector<std::string> got, want;
  for (const GmfTile& t : back.tiles) {
    std::string bytes(t.size, '\0');
    ASSERT_TRUE(read_block_at(back.file.get(), bytes.data(), t.size, t.offset));
    got.push_back(bytes);
  }
  for (size_t i = 0; i < hostile.size(); ++i) want.push_back("tile " + std::to_string(i));
  // The list follows the KAL files' listing order, not the map's, so only the sorted contents can
  // be compared.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// Output folders are copied to memory cards, where A.bmp and a.bmp are one
// file: the second tile gets a name of its own, announced.
TEST(HostileNames, NamesThatDifferOnlyInLetterCaseGetFilesOfTheirOwn) {
  TempDir dir;
  write_file(
      dir.file("map.gmf"),
      gmf_bytes({level(u"A.bmp", 0, 50, "upper"), level(u"a.bmp", 1, 50, "lower"),
                 level(u"\u00c4.BMP", 2, 50, "umlaut"), level(u"\u00e4.bmp", 3, 50, "small")}));
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0777), 0);
  // The root ROOT.kml sits inside the output folder and differs from every tile file even with
  // case folded.
  RunResult r = mosaiq(dir.file("map.gmf"), dir.file("out"), dir.file("out/ROOT.kml"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "tile 1: a.bmp is written as a_2.bmp\n"
            "tile 3: \xc3\xa4.bmp is written as \xc3\xa4_2.bmp\n");
  // The capital forms come first and keep their names; the small forms take _2 for image and
  // document alike.
  EXPECT_EQ(
      list_dir(dir.file("out")),
      (std::vector<std::string>{"A.bmp", "A.kml", "ROOT.kml", "a_2.bmp", "a_2.kml", "\xc3\x84.BMP",
                                "\xc3\x84.kml", "\xc3\xa4_2.bmp", "\xc3\xa4_2.kml"}));
  EXPECT_EQ(read_file(dir.file("out/a_2.bmp")), "lower");
  EXPECT_NE(read_file(dir.file("out/ROOT.kml")).find("<href>a_2.kml</href>"), std::string::npos);

  // A root document named like a tile's document, letter case aside.
  r = mosaiq(dir.file("map.gmf"), dir.file("out"), dir.file("out/a.KML"));
  // a.KML folds to the same name as A.kml, the first tile's document, so the run is refused with
  // status 1.
  EXPECT_EQ(r.status, 1);
  // Rename messages come before the refusal, so only the part from "output " is compared.
  EXPECT_EQ(
      r.err.substr(r.err.find("output ")),
      "output " + dir.file("out/a.KML") + " is also the file " + dir.file("out/a.KML") + "\n");
}

TEST(HostileNames, WorldFilesGetNamesOfTheirOwn) {
  TempDir dir;
  write_file(dir.file("map.gmf"),
             gmf_bytes({level(u"dup.bmp", 0, 50, "0"), level(u"dup.bmp", 1, 50, "1"),
                        level(u"x.bmp", 2, 50, "2"), level(u"x.jpg", 3, 50, "3"),
                        level(u"l\nf.bmp", 4, 50, "4")}));
  ASSERT_EQ(mkdir(dir.file("w").c_str(), 0777), 0);
  RunResult r = run(kGmfkit, {"worldfile", dir.file("map.gmf"), dir.file("w")});
  ASSERT_EQ(r.status, 0) << r.err;
  // World files use the stem: .bmp gives .bpw and .jpg gives .jgw, so x.bmp and x.jpg differ
  // there. They share x.prj, and the second becomes x_2.prj, while .aux.xml keeps the whole image
  // name. The second dup.bmp comes out as dup_2 files without a message, and a name with a line
  // break is written as it is.
  EXPECT_EQ(r.err, "tile 3: x.prj is written as x_2.prj\n");
  EXPECT_EQ(list_dir(dir.file("w")),
            (std::vector<std::string>{"dup.bmp.aux.xml", "dup.bpw", "dup.prj", "dup_2.bmp.aux.xml",
                                      "dup_2.bpw", "dup_2.prj", "l\nf.bmp.aux.xml", "l\nf.bpw",
                                      "l\nf.prj", "x.bmp.aux.xml", "x.bpw", "x.jgw",
                                      "x.jpg.aux.xml", "x.prj", "x_2.prj"}));
}

// An image name of 248 to 255 bytes leaves no room for NAME.aux.xml: the
// world file and .prj are written, the .aux.xml is left out with a word.
TEST(HostileNames, WorldFilesOfLongNamesWriteWhatFits) {
  TempDir dir;
  // The first name is 244 + ".bmp" = 248 bytes and the second 251 + ".bmp" = 255. Adding
  // ".aux.xml" gives 256 and 263 bytes, past the 255-byte limit, while stem + ".bpw" stays at 248
  // and 255.
  const std::string n248(244, 'm'), n255(251, 'n');
  write_file(dir.file("map.gmf"),
             gmf_bytes({level(std::u16string(n248.begin(), n248.end()) + u".bmp", 0, 50, "0"),
                        level(std::u16string(n255.begin(), n255.end()) + u".bmp", 1, 50, "1"),
                        level(u"short.bmp", 2, 50, "2")}));
  ASSERT_EQ(mkdir(dir.file("w").c_str(), 0777), 0);
  RunResult r = run(kGmfkit, {"worldfile", dir.file("map.gmf"), dir.file("w")});
  // The status stays 0 and the count still reports three world files, since each tile got its
  // world file and .prj.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "tile 0 (" + n248 +
                       ".bmp): .aux.xml file left out, its name would be too long\n"
                       "tile 1 (" +
                       n255 + ".bmp): .aux.xml file left out, its name would be too long\n");
  EXPECT_EQ(r.out, "wrote 3 world files to " + dir.file("w") + "\n");
  EXPECT_EQ(list_dir(dir.file("w")),
            (std::vector<std::string>{n248 + ".bpw", n248 + ".prj", n255 + ".bpw", n255 + ".prj",
                                      "short.bmp.aux.xml", "short.bpw", "short.prj"}));
}

// ---------------------------------------------------------------------------
// Named outputs behave as a shell redirect would.

TEST(NamedOutputs, LinksAreFollowedAndModesKept) {
  TempDir dir;
  write_file(dir.file("in.gmf"), gmf_bytes({level(u"a.bmp", 10, 50, "A")}));
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0777), 0);
  const std::string long_name(251, 'r');
  // Link targets are relative to the temporary folder. The dangling link points at made.gmf, which
  // the run must create. The last case uses a 255-byte name with no link.
  struct Case {
    std::string what;
    std::vector<std::string> args;  // "" for mosaiq
    std::string target;             // the path given
    std::string written;            // the file that must hold the output
  } cases[] = {
      {"subset through a link",
       {"subset", dir.file("in.gmf"), dir.file("link.gmf"), "0"},
       "link.gmf",
       "real.gmf"},
      {"footprints through a link",
       {"footprints", dir.file("in.gmf"), dir.file("link.json")},
       "link.json",
       "real.json"},
      {"mosaiq root through a link", {}, "link.kml", "real.kml"},
      {"a link to a file not yet there",
       {"subset", dir.file("in.gmf"), dir.file("dangling.gmf"), "0"},
       "dangling.gmf",
       "made.gmf"},
      {"a name of 255 bytes",
       {"subset", dir.file("in.gmf"), dir.file(long_name + ".gmf"), "0"},
       long_name + ".gmf",
       long_name + ".gmf"},
  };
  for (const Case& c : cases) {
    if (c.target != c.written) {
      if (c.written != "made.gmf") {
        // An earlier file with mode 0600 shows whether the run replaced its content while keeping
        // its permission bits.
        write_file(dir.file(c.written), "earlier");
        ASSERT_EQ(chmod(dir.file(c.written).c_str(), 0600), 0);
      }
      // The link's target is relative, so it resolves inside the temporary folder.
      ASSERT_EQ(symlink(c.written.c_str(), dir.file(c.target).c_str()), 0);
    }
    RunResult r = c.args.empty() ? mosaiq(dir.file("in.gmf"), dir.file("out"), dir.file(c.target))
                                 : run(kGmfkit, c.args);
    EXPECT_EQ(r.status, 0) << c.what << r.err;
    // The written path must be a regular file with new content longer than eight bytes, so it is
    // neither the earlier text nor empty.
    EXPECT_TRUE(S_ISREG(status_of(dir.file(c.written)).st_mode)) << c.what;
    EXPECT_NE(read_file(dir.file(c.written)), "earlier") << c.what;
    EXPECT_GT(read_file(dir.file(c.written)).size(), 8u) << c.what;
    if (c.target != c.written) {
      // The link itself must still be a link: the run wrote through it instead of replacing it.
      EXPECT_TRUE(S_ISLNK(status_of(dir.file(c.target)).st_mode)) << c.what;
      if (c.written != "made.gmf") {
        EXPECT_EQ(status_of(dir.file(c.written)).st_mode & 07777, 0600u) << c.what;
      }
    }
    // No ".gmf-" temporary is left beside the targets.
    EXPECT_EQ(temporaries(dir.path), std::vector<std::string>{}) << c.what;
  }
}

TEST(NamedOutputs, AFifoOrDeviceIsWrittenInPlace) {
  TempDir dir;
  write_file(dir.file("in.gmf"), gmf_bytes({level(u"a.bmp", 10, 50, "A")}));
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  std::string received;
  // Opening a FIFO for writing blocks until a reader opens it, so the reader runs on its own
  // thread while the program writes.
  std::thread reader([&] { received = read_file(dir.file("fifo")); });
  RunResult r = run(kGmfkit, {"footprints", dir.file("in.gmf"), dir.file("fifo")});
  reader.join();
  EXPECT_EQ(r.status, 0) << r.err;
  // The footprints text starts as a GeoJSON FeatureCollection. The FIFO stays a FIFO, so it was
  // written in place, not replaced.
  EXPECT_EQ(received.rfind("{\"type\":\"FeatureCollection\"", 0), 0u) << received;
  EXPECT_TRUE(S_ISFIFO(status_of(dir.file("fifo")).st_mode));

  // A private device node, where this machine lets us make one: the
  // null device under a name of our own.
  if (mknod(dir.file("sink").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "no device node can be made here";
  }
  // Some mounts forbid opening device nodes even when mknod succeeds, so a probe open decides
  // whether this part can run.
  const int probe = open(dir.file("sink").c_str(), O_WRONLY);
  if (probe < 0) GTEST_SKIP() << "a device node made here cannot be opened";
  close(probe);
  r = run(kGmfkit, {"subset", dir.file("in.gmf"), dir.file("sink"), "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The node stays a character device after the subset is written into it.
  EXPECT_TRUE(S_ISCHR(status_of(dir.file("sink")).st_mode));
  EXPECT_EQ(temporaries(dir.path), std::vector<std::string>{});
}

// Targets that would lose a user's file are refused before anything is
// written, and nothing changes.
TEST(NamedOutputs, RefusedTargetsWriteNothing) {
  TempDir dir;
  const std::string d = dir.path + "/";
  // The second tile is named in.gmf, so extracting into the map's own folder would write over the
  // input.
  write_file(dir.file("in.gmf"),
             gmf_bytes({level(u"a.bmp", 10, 50, "A"), level(u"in.gmf", 11, 50, "B")}));
  write_one_image_list(dir);
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0777), 0);
  // A relative link to the input, used to check that the input is recognised through links.
  ASSERT_EQ(symlink("in.gmf", dir.file("in-link.gmf").c_str()), 0);
  // Folders as targets fail at opening, each program with its own message. A target that is an
  // input, directly or through the link, names both the path given and the input's path.
  struct Case {
    std::string what;
    std::string program;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"pack onto a folder",
       kGmfkit,
       {"pack", d + "list.kal", dir.path, d + "folder"},
       "can't open GMF file " + d + "folder\n"},
      {"subset onto a folder",
       kGmfkit,
       {"subset", d + "in.gmf", d + "folder", "0"},
       "can't open GMF file " + d + "folder for writing ...\n"},
      {"footprints onto a folder",
       kGmfkit,
       {"footprints", d + "in.gmf", d + "folder"},
       "can't open GeoJSON file " + d + "folder\n"},
      {"mosaiq root onto a folder",
       kMosaiq,
       {d + "in.gmf", "255", "384", "-1", "", "", d + "out", d + "folder"},
       kMosaiqUsage + "\ncannot open superoverlay file\n"},
      {"subset onto its input",
       kGmfkit,
       {"subset", d + "in.gmf", d + "in.gmf", "0"},
       "output " + d + "in.gmf is the input file " + d + "in.gmf\n"},
      {"merge onto its input through a link",
       kGmfkit,
       {"merge", d + "in.gmf", d + "in.gmf", d + "in-link.gmf"},
       "output " + d + "in-link.gmf is the input file " + d + "in.gmf\n"},
      {"footprints onto its input",
       kGmfkit,
       {"footprints", d + "in.gmf", d + "in-link.gmf"},
       "output " + d + "in-link.gmf is the input file " + d + "in.gmf\n"},
      {"pack onto its list",
       kGmfkit,
       {"pack", d + "list.kal", dir.path, d + "list.kal"},
       "output " + d + "list.kal is the input file " + d + "list.kal\n"},
      {"pack onto one of its images",
       kGmfkit,
       {"pack", d + "list.kal", dir.path, d + "img.bmp"},
       "output " + d + "img.bmp is the input file " + d + "img.bmp\n"},
      {"mosaiq root onto its input",
       kMosaiq,
       {d + "in.gmf", "255", "384", "-1", "", "", d + "out", d + "in.gmf"},
       "output " + d + "in.gmf is the input file " + d + "in.gmf\n"},
      {"mosaiq root onto a tile document",
       kMosaiq,
       {d + "in.gmf", "255", "384", "-1", "", "", d + "out", d + "out/a.kml"},
       "output " + d + "out/a.kml is also the file " + d + "out/a.kml\n"},
      {"mosaiq root onto a tile image",
       kMosaiq,
       {d + "in.gmf", "255", "384", "-1", "", "", d + "out", d + "out/a.bmp"},
       "output " + d + "out/a.bmp is also the file " + d + "out/a.bmp\n"},
      {"mosaiq extracting a tile onto its input",
       kMosaiq,
       {d + "in.gmf", "255", "384", "-1", "", "", dir.path, d + "out/root.kml"},
       "output " + d + "in.gmf is the input file " + d + "in.gmf\n"},
      {"extract onto its input",
       kGmfkit,
       {"extract", d + "in-link.gmf", dir.path},
       "output " + d + "in.gmf is the input file " + d + "in-link.gmf\n"},
  };
  // The folder listing and the input bytes are recorded first; every case must leave both exactly
  // as they were.
  const std::vector<std::string> before = list_dir(dir.path);
  const std::string input = read_file(dir.file("in.gmf"));
  for (const Case& c : cases) {
    RunResult r = run(c.program, c.args);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    // A refusal comes before the progress line, so standard output stays empty.
    EXPECT_EQ(r.out, "") << c.what;  // no progress line either
    EXPECT_EQ(list_dir(dir.path), before) << c.what;
    EXPECT_EQ(list_dir(dir.file("out")), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(list_dir(dir.file("folder")), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(read_file(dir.file("in.gmf")), input) << c.what;
  }
}

// A file its owner made read-only is not replaced by an ordinary user's run,
// although the folder would allow it: a shell redirect refuses it too.
TEST(NamedOutputs, WriteProtectedTargetsAreRefusedAsAShellRedirectRefusesThem) {
  // ordinary_user_missing returns an empty string when a non-root user is available; otherwise its
  // text is the reason to skip.
  const std::string missing = ordinary_user_missing();
  if (!missing.empty()) GTEST_SKIP() << "no ordinary user to run as: " << missing;
  TempDir dir;
  // The folder is opened to every user so the ordinary user could create and rename files there;
  // only the file's own bits stand in the way.
  open_to_everyone(dir.path);
  const std::string d = dir.path + "/";
  write_file(dir.file("in.gmf"), gmf_bytes({level(u"a.bmp", 10, 50, "A")}));
  write_one_image_list(dir);
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0777), 0);
  open_to_everyone(dir.file("out"));
  write_file(dir.file("locked"), "locked");
  ASSERT_EQ(chmod(dir.file("locked").c_str(), 0444), 0);
  // A link to the locked file, so the merge case reaches it through a link.
  ASSERT_EQ(symlink("locked", dir.file("link").c_str()), 0);
  struct Case {
    std::string what, program;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"mosaiq root",
       kMosaiq,
       {d + "in.gmf", "255", "384", "-1", "", "", d + "out", d + "locked"},
       kMosaiqUsage + "\ncannot open superoverlay file\n"},
      {"subset",
       kGmfkit,
       {"subset", d + "in.gmf", d + "locked", "0"},
       "can't open GMF file " + d + "locked for writing ...\n"},
      {"merge through a link",
       kGmfkit,
       {"merge", d + "in.gmf", d + "in.gmf", d + "link"},
       "can't open GMF file " + d + "link for writing ...\n"},
      {"pack",
       kGmfkit,
       {"pack", d + "list.kal", dir.path, d + "locked"},
       "can't open GMF file " + d + "locked\n"},
      {"footprints",
       kGmfkit,
       {"footprints", d + "in.gmf", d + "locked"},
       "can't open GeoJSON file " + d + "locked\n"},
  };
  RunOptions ordinary;
  ordinary.ordinary_user = true;
  const std::vector<std::string> before = list_dir(dir.path);
  for (const Case& c : cases) {
    RunResult r = run(c.program, c.args, ordinary);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(read_file(dir.file("locked")), "locked") << c.what;
    EXPECT_EQ(status_of(dir.file("locked")).st_mode & 07777, 0444u) << c.what;
    EXPECT_EQ(list_dir(dir.path), before) << c.what;
    EXPECT_EQ(list_dir(dir.file("out")), std::vector<std::string>{}) << c.what;
  }
  // A file the user may write is replaced as before, keeping its bits.
  ASSERT_EQ(chmod(dir.file("locked").c_str(), 0666), 0);
  // With the file made writable, the subset through the link succeeds: the locked file receives
  // the new GMF bytes and keeps mode 0666.
  RunResult r = run(kGmfkit, {"subset", d + "in.gmf", d + "link", "0"}, ordinary);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("locked")).substr(0, 4), std::string("\x02\x00\x00\xff", 4));
  EXPECT_EQ(status_of(dir.file("locked")).st_mode & 07777, 0666u);
}

// ---------------------------------------------------------------------------
// Folder outputs never write through what is planted under their names.

TEST(FolderOutputs, PlantedLinksAndSpecialFilesAreReplacedNeverWrittenThrough) {
  // args holds the subcommand, empty for mosaiq. names lists the files each tile writes, with N
  // standing for the tile's stem.
  struct Program {
    std::string what;
    std::vector<std::string> args;   // the map and the folder are appended
    std::vector<std::string> names;  // what a tile "N.bmp" writes, with N for the name
  } programs[] = {
      {"mosaiq", {}, {"N.bmp", "N.kml"}},
      {"extract", {"extract"}, {"N.bmp"}},
      {"kal", {"kal"}, {"N.kal"}},
      {"worldfile", {"worldfile"}, {"N.bpw", "N.prj", "N.bmp.aux.xml"}},
  };
  for (const Program& p : programs) {
    TempDir dir;
    // Four tiles, one for each planted kind: a symbolic link, a hard link, a FIFO and a 0600
    // regular file.
    write_file(dir.file("map.gmf"), gmf_bytes({level(u"sym.bmp", 1, 50, "tile sym"),
                                               level(u"hard.bmp", 2, 50, "tile hard"),
                                               level(u"fifo.bmp", 3, 50, "tile fifo"),
                                               level(u"mode.bmp", 4, 50, "tile mode")}));
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0777), 0);
    write_file(dir.file("outside"), "outside");
    write_file(dir.file("other"), "other");
    // Replaces only the first N, so "N.bmp.aux.xml" becomes "sym.bmp.aux.xml".
    auto named = [&](const std::string& pattern, const std::string& n) {
      std::string s = pattern;
      s.replace(s.find('N'), 1, n);
      return dir.file("out/" + s);
    };
    // Every name a tile will write is taken beforehand by one of the planted entries.
    for (const std::string& pattern : p.names) {
      ASSERT_EQ(symlink(dir.file("outside").c_str(), named(pattern, "sym").c_str()), 0);
      ASSERT_EQ(link(dir.file("other").c_str(), named(pattern, "hard").c_str()), 0);
      ASSERT_EQ(mkfifo(named(pattern, "fifo").c_str(), 0600), 0);
      write_file(named(pattern, "mode"), "earlier");
      ASSERT_EQ(chmod(named(pattern, "mode").c_str(), 0600), 0);
    }
    RunResult r;
    if (p.args.empty()) {
      // mosaiq writes its root outside out, so only tile files meet the planted entries.
      r = mosaiq(dir.file("map.gmf"), dir.file("out"), dir.file("root.kml"));
    } else {
      std::vector<std::string> args = p.args;
      args.push_back(dir.file("map.gmf"));
      args.push_back(dir.file("out"));
      r = run(kGmfkit, args);
    }
    EXPECT_EQ(r.status, 0) << p.what << r.err;
    // Neither the link's target nor the hard link's other name changed, so nothing was written
    // through them.
    EXPECT_EQ(read_file(dir.file("outside")), "outside") << p.what;
    EXPECT_EQ(read_file(dir.file("other")), "other") << p.what;
    for (const std::string& pattern : p.names) {
      for (const char* n : {"sym", "hard", "fifo", "mode"}) {
        // Each name ends up as a regular file with one link and new content, and the 0600 file
        // keeps its bits.
        const struct stat st = status_of(named(pattern, n));
        EXPECT_TRUE(S_ISREG(st.st_mode)) << p.what << " " << named(pattern, n);
        EXPECT_EQ(st.st_nlink, 1u) << p.what << " " << named(pattern, n);
        EXPECT_NE(read_file(named(pattern, n)), "earlier");
      }
      EXPECT_EQ(status_of(named(pattern, "mode")).st_mode & 07777, 0600u) << p.what;
    }
    // Only image names have known contents; the names that held a link or a FIFO must now hold
    // their tile's bytes.
    if (p.names[0] == "N.bmp") {
      EXPECT_EQ(read_file(named("N.bmp", "sym")), "tile sym") << p.what;
      EXPECT_EQ(read_file(named("N.bmp", "fifo")), "tile fifo") << p.what;
    }
    EXPECT_EQ(temporaries(dir.file("out")), std::vector<std::string>{}) << p.what;
  }
}

TEST(FolderOutputs, AFolderUnderTheNameIsRefusedAndAFailedWriteKeepsTheEarlierFile) {
  TempDir dir;
  write_file(dir.file("map.gmf"), gmf_bytes({level(u"a.bmp", 1, 50, std::string(4000, 'A'))}));
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0777), 0);
  // A folder at the image's name.
  ASSERT_EQ(mkdir(dir.file("out/a.bmp").c_str(), 0777), 0);
  RunResult r = run(kGmfkit, {"extract", dir.file("map.gmf"), dir.file("out")});
  EXPECT_EQ(r.status, 1);
  // The folder is not replaced; opening fails with the map-file message and status 1.
  EXPECT_EQ(r.err,
            "can't open map file " + dir.file("out/a.bmp") + "\nfailed to write Bitmap ...\n");

  ASSERT_EQ(rmdir(dir.file("out/a.bmp").c_str()), 0);
  write_file(dir.file("out/a.bmp"), "earlier");
  RunOptions full;
  full.file_size_limit = 1000;  // a full disk for the 4000-byte image
  // The 4000-byte image meets a 1000-byte limit and the write fails partway. Status 1 with the
  // write error shows the failure was reported rather than ending the process.
  r = run(kGmfkit, {"extract", dir.file("map.gmf"), dir.file("out")}, full);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "GMF bitmap write error\nfailed to write Bitmap ...\n");
  // Only a.bmp remains, with its earlier content: the partial image neither replaced it nor stayed
  // beside it.
  EXPECT_EQ(list_dir(dir.file("out")), std::vector<std::string>{"a.bmp"});
  EXPECT_EQ(read_file(dir.file("out/a.bmp")), "earlier");
}

// ---------------------------------------------------------------------------
// Interrupted runs leave no temporary file.

namespace {

// Signals whose default action ends the process; the child sets every one of them explicitly.
const int kEndingSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE,
                              SIGXFSZ, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2};

// Starts program in the background with signals at their defaults, but
// `ignored` (when not 0) ignored.
// `err` (when not -1) becomes its standard error.
pid_t start(const std::string& program, const std::vector<std::string>& args, int ignored = 0,
            int err = -1) {
  const pid_t pid = fork();
  if (pid == 0) {
    // An ignored disposition survives exec and the test runner's own may be inherited. So every
    // ending signal is reset to its default before exec, except the one the test wants ignored.
    for (int sig : kEndingSignals) signal(sig, sig == ignored ? SIG_IGN : SIG_DFL);
    // Standard input and output go to /dev/null; standard error goes to err when given, such as
    // the write end of a pipe with no reader.
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err >= 0 ? err : null, 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // _exit keeps the child from running the test process's exit handlers when exec fails, and 127
    // marks that case.
    _exit(127);
  }
  return pid;
}

// Waits (up to 10 s) until a temporary file shows in folder.
bool temporary_appears(const std::string& folder) {
  // 1000 polls 10 ms apart, so up to 10 seconds.
  for (int i = 0; i < 1000; ++i) {
    if (!temporaries(folder).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

TEST(Signals, AnInterruptedRunRemovesItsTemporaryFiles) {
  struct Case {
    std::string what;
    int sig;
    bool mosaiq;  // else gmfkit pack
  };
  // Every ending signal against mosaiq, then SIGTERM and SIGPIPE against pack.
  std::vector<Case> cases;
  for (int sig : kEndingSignals)
    cases.push_back({std::string("mosaiq, ") + strsignal(sig), sig, true});
  cases.push_back({"pack, SIGTERM", SIGTERM, false});
  cases.push_back({"pack, SIGPIPE", SIGPIPE, false});
  for (const Case& c : cases) {
    TempDir dir;
    // A FIFO with no writer: mosaiq blocks opening it as its input after it
    // made its root document's temporary file; pack blocks opening it as an
    // image after it began the GMF file.
    ASSERT_EQ(mkfifo(dir.file("slow").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0777), 0);
    pid_t pid;
    if (c.mosaiq) {
      pid = start(kMosaiq, {dir.file("slow"), "255", "384", "-1", "", "", dir.file("out"),
                            dir.file("out/root.kml")});
    } else {
      // Two map entries of size 1 x 1, both naming the FIFO "slow" as their image.
      write_file(dir.file("list.kal"),
                 "[Kalibrierung]\n[Calibration Point 2]\n[Map]\nBitmap = slow\nSize = SIZE(1,1)\n"
                 "[Kalibrierung]\n[Calibration Point 2]\n[Map]\nBitmap = slow\nSize = SIZE(1,1)\n");
      pid = start(kGmfkit, {"pack", dir.file("list.kal"), dir.path, dir.file("out/map.gmf")});
    }
    // The signal is sent only once a temporary exists, so the test sees its removal rather than a
    // run that never made one.
    const bool appeared = temporary_appears(dir.file("out"));
    kill(pid, c.sig);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    EXPECT_TRUE(appeared) << c.what;
    // The run must end by the very signal sent, not with an exit status, and out must be empty: no
    // temporary and no root document.
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == c.sig) << c.what;
    EXPECT_EQ(list_dir(dir.file("out")), std::vector<std::string>{}) << c.what;
  }
}

// mosaiq ... 2>&1 | head -0: the first message on standard error meets a
// closed pipe, and SIGPIPE ends the run with nothing left behind.
TEST(Signals, MessagesIntoAClosedPipeLeaveNothing) {
  TempDir dir;
  // Two tiles named dup.bmp: the second is renamed, and that announcement is the first message on
  // standard error.
  write_file(dir.file("map.gmf"),
             gmf_bytes({level(u"dup.bmp", 0, 50, "0"), level(u"dup.bmp", 1, 50, "1")}));
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0777), 0);
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  // The read end is closed before start, so the child's first write to standard error meets a pipe
  // with no reader.
  close(pipe_ends[0]);
  const pid_t pid = start(
      kMosaiq,
      {dir.file("map.gmf"), "255", "384", "-1", "", "", dir.file("out"), dir.file("out/root.kml")},
      0, pipe_ends[1]);
  // The parent closes its copy of the write end once the child has its own.
  close(pipe_ends[1]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // SIGPIPE ends the run and out holds nothing, not even tile 0's image or a temporary.
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGPIPE);
  EXPECT_EQ(list_dir(dir.file("out")), std::vector<std::string>{});
}

// A signal the caller ignores (nohup, or a caller that takes write errors
// instead of SIGPIPE) stays ignored: the run goes on until another ends it.
TEST(Signals, ASignalIgnoredAtTheStartStaysIgnored) {
  for (int ignored : {SIGHUP, SIGPIPE, SIGUSR1}) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("slow").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0777), 0);
    // start leaves the chosen signal ignored, and the program inherits it that way across exec.
    const pid_t pid = start(
        kMosaiq,
        {dir.file("slow"), "255", "384", "-1", "", "", dir.file("out"), dir.file("out/root.kml")},
        ignored);
    const bool appeared = temporary_appears(dir.file("out"));
    // Both sent at once: a signal of a lower number than SIGTERM's is
    // delivered first, so had it not been ignored the run would end by it.
    kill(pid, ignored);
    kill(pid, SIGTERM);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    EXPECT_TRUE(appeared) << strsignal(ignored);
    // Only SIGTERM ends the run, and out is empty.
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGTERM) << strsignal(ignored);
    EXPECT_EQ(list_dir(dir.file("out")), std::vector<std::string>{}) << strsignal(ignored);
  }
}

// Under a file-size limit, SIGXFSZ ends the run at its first write past the
// limit; nothing stays, neither a temporary nor a truncated tile image
// under its real name. With SIGXFSZ ignored, the write error is reported.
TEST(Signals, AFileSizeLimitLeavesNoTruncatedFile) {
  TempDir dir;
  // 120054 bytes is well above the 65536-byte limit, while the small tile fits under it.
  const std::string big(120054, 'B');
  write_file(dir.file("map.gmf"),
             gmf_bytes({level(u"small.bmp", 0, 50, "small"), level(u"big.bmp", 1, 50, big)}));
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0777), 0);
  // mosaiq and extract keep small.bmp, written whole before the big tile. subset writes one GMF
  // file holding both tiles, so nothing stays.
  struct Case {
    std::string what, program;
    std::vector<std::string> args;
    std::vector<std::string> left;  // files that stay in out/
  } cases[] = {
      {"mosaiq",
       kMosaiq,
       {dir.file("map.gmf"), "255", "384", "-1", "", "", dir.file("out"), dir.file("out/root.kml")},
       {"small.bmp"}},
      {"extract", kGmfkit, {"extract", dir.file("map.gmf"), dir.file("out")}, {"small.bmp"}},
      {"subset", kGmfkit, {"subset", dir.file("map.gmf"), dir.file("out/sub.gmf"), "0", "1"}, {}},
  };
  for (bool signal_ends_it : {true, false}) {
    for (const Case& c : cases) {
      // The glob skips names that begin with a dot, so a leftover .gmf- temporary would survive
      // and fail the listing check.
      ASSERT_EQ(system(("rm -f " + dir.file("out") + "/*").c_str()), 0);
      RunOptions limited;
      limited.file_size_limit = 65536;
      // When true, SIGXFSZ keeps its default and ends the run; when false, the write fails and the
      // program must report it with status 1.
      limited.file_size_signal = signal_ends_it;
      RunResult r = run(c.program, c.args, limited);
      if (signal_ends_it) {
        EXPECT_EQ(r.signal, SIGXFSZ) << c.what << r.err;
      } else {
        EXPECT_EQ(r.status, 1) << c.what << r.err;
      }
      EXPECT_EQ(list_dir(dir.file("out")), c.left)
          << c.what << (signal_ends_it ? ", signal" : ", ignored");
    }
  }
}

// ---------------------------------------------------------------------------
// A report that does not reach standard output fails the run.

TEST(StandardOutput, AnUnwritableStandardOutputFailsTheRun) {
  TempDir dir;
  write_file(dir.file("map.gmf"), gmf_bytes({level(u"a.bmp", 1, 50, "A")}));
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0777), 0);
  RunOptions unwritable;
  unwritable.stdout_unwritable = true;
  // Each run writes to standard output: tallix and list their report, footprints with "-" its
  // GeoJSON, and extract and mosaiq their progress line.
  const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
      {kTallix, {dir.file("map.gmf")}},
      {kGmfkit, {"list", dir.file("map.gmf")}},
      {kGmfkit, {"footprints", dir.file("map.gmf"), "-"}},
      {kGmfkit, {"extract", dir.file("map.gmf"), dir.file("out")}},
      {kMosaiq,
       {dir.file("map.gmf"), "255", "384", "-1", "", "", dir.file("out"), dir.file("root.kml")}},
  };
  for (const auto& [program, args] : runs) {
    RunResult r = run(program, args, unwritable);
    EXPECT_EQ(r.status, 1) << program << " " << args[0];
    // A failed write to standard output must end the run with status 1 and this single message,
    // whatever the program.
    EXPECT_EQ(r.err, "error writing standard output\n") << program << " " << args[0];
  }
}

TEST(StandardOutput, FootprintsGoToStandardOutputWithoutAReportLine) {
  TempDir dir;
  write_file(dir.file("map.gmf"), gmf_bytes({level(u"a.bmp", 1, 50, "A")}));
  RunResult to_file = run(kGmfkit, {"footprints", dir.file("map.gmf"), dir.file("f.geojson")});
  ASSERT_EQ(to_file.status, 0);
  RunResult r = run(kGmfkit, {"footprints", dir.file("map.gmf"), "-"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // "-" names standard output: the bytes match the version written to a file exactly, with no
  // report line added.
  EXPECT_EQ(r.out, read_file(dir.file("f.geojson")));
  // No file literally named "-" is created.
  EXPECT_FALSE(file_exists(dir.file("-")));
}

// ---------------------------------------------------------------------------
// A tile with no finite position gets no document and no link.

TEST(Mosaiq, ATileWithNoUsablePositionIsLeftOut) {
  TempDir dir;
  FixtureTile lost = level(u"lost.bmp", 20, 60, "L");
  // An infinite longitude in one calibration point leaves the tile with no finite position.
  lost.cal[1].lon = std::numeric_limits<double>::infinity();
  write_file(dir.file("map.gmf"), gmf_bytes({level(u"a.bmp", 10, 50, "A"), lost}));
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0777), 0);
  RunResult r = mosaiq(dir.file("map.gmf"), dir.file("out"), dir.file("root.kml"));
  // The run fails with status 1, yet the first tile is still written and linked.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "extracted 2 map tiles ...\n");
  EXPECT_EQ(r.err, "calibration points not in 4 quadrants ...\ntile 1 has no usable position\n");
  // The lost tile's image is still extracted, but it gets no document.
  EXPECT_EQ(list_dir(dir.file("out")), (std::vector<std::string>{"a.bmp", "a.kml", "lost.bmp"}));
  const std::string root = read_file(dir.file("root.kml"));
  EXPECT_EQ(root.find("lost"), std::string::npos);
  // No trace of the tile reaches the root: not its name, nor a non-finite number printed as nan or
  // inf.
  EXPECT_EQ(root.find("nan"), std::string::npos);
  EXPECT_EQ(root.find("inf"), std::string::npos);
  // The root's region is the one linked tile's box.
  EXPECT_NE(root.find("<LatLonAltBox><north>50.00000000</north><south>49.00000000</south>"
                      "<east>11.00000000</east><west>10.00000000</west></LatLonAltBox>"),
            std::string::npos)
      << root;
}

// ---------------------------------------------------------------------------
// Image names in a KAL list never leave the image folder.

TEST(GmfAssembly, ImageNamesThatLeaveTheFolderAreRefusedBeforeAnythingIsRead) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("img").c_str(), 0777), 0);
  write_file(dir.file("secret.bmp"), "SECRET");
  write_file(dir.file("img/ok.bmp"), "OK");
  // The names are a parent step, an absolute path, ".." alone and a subfolder, each after a valid
  // first entry.
  for (const std::string& bad : {std::string("../secret.bmp"), dir.file("secret.bmp"),
                                 std::string(".."), std::string("sub/ok.bmp")}) {
    write_file(dir.file("list.kal"),
               "[Kalibrierung]\n[Calibration Point 2]\n[Map]\nBitmap = ok.bmp\nSize = SIZE(1,1)\n"
               "[Kalibrierung]\n[Calibration Point 2]\n[Map]\nBitmap = " +
                   bad + "\nSize = SIZE(1,1)\n");
    RunResult r =
        run(kGmfkit, {"pack", dir.file("list.kal"), dir.file("img"), dir.file("out.gmf")});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.err, "unsafe tile name " + bad + "\n");
    EXPECT_EQ(r.out, "") << bad;
    // The list is refused before the output is opened, so no out.gmf appears and nothing goes to
    // standard output.
    EXPECT_FALSE(file_exists(dir.file("out.gmf"))) << bad;
  }
}

// A whole tree as one output: built aside, put in place only whole, and
// never over a folder holding anything its writer did not make.
namespace {

// The writer of these tests makes "page.html" and folders named "t".
bool test_entry(const std::string& relative, bool folder) {
  // The predicate gets each path relative to the tree and whether it is a folder. It returns true
  // only for the folder t and the files page.html and t/x.
  return folder ? relative == "t" : relative == "page.html" || relative == "t/x";
}

// Builds page.html holding `text` and t/x in the pending tree.
void build_tree(const PendingFolder& pending, const std::string& text) {
  // Everything is written into pending.tree, the scratch tree, never into the target itself.
  write_file(pending.tree + "/page.html", text);
  ASSERT_EQ(mkdir((pending.tree + "/t").c_str(), 0777), 0);
  write_file(pending.tree + "/t/x", text);
}

}  // namespace

TEST(FolderOutputs, ATreeGoesInPlaceWholeOverANewNameAnEmptyFolderOrAnEarlierTree) {
  TempDir dir;
  // With umask 022 a newly made folder gets 0755, which is 0777 with 022 cleared. The old mask is
  // restored after the loop.
  const mode_t mask = umask(022);
  struct Case {
    const char* what;
    const char* target;  // under dir
    std::function<void()> before;
    mode_t mode;  // the folder's bits after
  };
  const Case cases[] = {
      {"a new name", "new/", [] {}, 0755},
      {"an empty folder", "empty",
       [&] {
         // mkdir's mode is masked by the umask, so chmod sets the exact bits, 0710, that the
         // committed folder must keep.
         mkdir(dir.file("empty").c_str(), 0700);
         chmod(dir.file("empty").c_str(), 0710);
       },
       0710},
      {"an earlier tree", "earlier/",
       [&] {
         mkdir(dir.file("earlier").c_str(), 0750);
         chmod(dir.file("earlier").c_str(), 0750);
         write_file(dir.file("earlier/page.html"), "old");
         mkdir(dir.file("earlier/t").c_str(), 0777);
         write_file(dir.file("earlier/t/x"), "old");
       },
       0750},
      {"a link to an earlier tree, followed", "link/",
       [&] {
         mkdir(dir.file("linked").c_str(), 0755);
         write_file(dir.file("linked/page.html"), "old");
         // A relative link to linked: committing through it must replace linked's content and
         // leave the link itself in place.
         symlink("linked", dir.file("link").c_str());
       },
       0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    PendingFolder pending;
    std::string foreign;
    // foreign would receive the name of a blocking entry; in these cases there is none.
    ASSERT_TRUE(pending_folder_open(pending, dir.file(c.target), test_entry, foreign));
    build_tree(pending, "new");
    ASSERT_TRUE(pending_folder_commit(pending, test_entry, foreign));
    std::string folder = dir.file(c.target);
    // Targets given with a trailing slash are checked without it.
    if (folder.back() == '/') folder.pop_back();
    if (std::string(c.target) == "link/") {
      EXPECT_TRUE(S_ISLNK(status_of(folder).st_mode)) << "the link stays";
      folder = dir.file("linked");
    }
    EXPECT_EQ(read_file(folder + "/page.html"), "new");
    EXPECT_EQ(read_file(folder + "/t/x"), "new");
    // The committed folder keeps the bits of the folder it replaced, or gets 0755 from the umask
    // when it is new.
    EXPECT_EQ(status_of(folder).st_mode & 07777, c.mode);
  }
  umask(mask);
  // Only the five names remain: no scratch folder and no copy of an earlier tree.
  EXPECT_EQ(list_dir(dir.path),
            (std::vector<std::string>{"earlier", "empty", "link", "linked", "new"}))
      << "no scratch folder is left, nor an earlier tree";
}

TEST(FolderOutputs, AFolderHoldingAnythingElseIsRefusedAndKept) {
  TempDir dir;
  struct Case {
    const char* what;
    const char* plant;  // created under dir/out ("" : out itself is a file)
    bool folder;
    const char* named;
    int error;
  };
  const Case cases[] = {
      {"a user's file", "notes.txt", false, "notes.txt", ENOTEMPTY},
      {"a user's file deep in a tree", "t/photo.jpg", false, "t/photo.jpg", ENOTEMPTY},
      {"a folder of the user's", "Projects", true, "Projects", ENOTEMPTY},
      {"a link under a name the writer makes", "page.html", false, "page.html", ENOTEMPTY},
      {"a plain file at the name", "", false, "", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = dir.file("out");
    if (!*c.plant) {
      write_file(out, "mine");
    } else {
      mkdir(out.c_str(), 0755);
      // t is made in every folder case, so the deep file has its parent and the writer's own
      // folder is there without causing a refusal.
      mkdir((out + "/t").c_str(), 0755);
      const std::string planted = out + "/" + c.plant;
      // Planted as a link, page.html is refused with ENOTEMPTY even though test_entry accepts that
      // name.
      if (c.folder)
        mkdir(planted.c_str(), 0755);
      else if (std::string(c.plant) == "page.html")
        symlink("/etc/passwd", planted.c_str());
      else
        write_file(planted, "mine");
    }
    PendingFolder pending;
    std::string foreign;
    // errno is cleared so the check sees what the failed open set. That is ENOTEMPTY with the
    // blocking path in foreign, or ENOTDIR with foreign empty when out is a plain file.
    errno = 0;
    EXPECT_FALSE(pending_folder_open(pending, out + "/", test_entry, foreign));
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(foreign, c.named);
    // No scratch folder is made beside out when the open fails.
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"out"}) << "nothing made beside it";
    if (!*c.plant) {
      EXPECT_EQ(read_file(out), "mine");
      unlink(out.c_str());
    } else {
      if (!c.folder && std::string(c.plant) != "page.html") {
        EXPECT_EQ(read_file(out + "/" + c.plant), "mine");
      }
      // out is removed between cases so each starts from an empty temporary folder.
      run("/bin/rm", {"-rf", out});
    }
  }
}

TEST(FolderOutputs, AMountPointIsRefused) {
  struct stat proc, root;
  // /proc/self on a device other than that of / shows /proc is a separate mount, which gives a
  // mount point to try.
  if (stat("/proc/self", &proc) != 0 || stat("/", &root) != 0 || proc.st_dev == root.st_dev)
    GTEST_SKIP() << "/proc is not mounted, so there is no mount point to try";
  PendingFolder pending;
  std::string foreign;
  errno = 0;
  EXPECT_FALSE(pending_folder_open(pending, "/proc/", test_entry, foreign));
  EXPECT_EQ(errno, EXDEV);
}

TEST(FolderOutputs, AFileAddedWhileTheTreeIsBuiltKeepsTheFolderAndNothingIsLeft) {
  TempDir dir;
  const std::string out = dir.file("out");
  mkdir(out.c_str(), 0755);
  PendingFolder pending;
  std::string foreign;
  ASSERT_TRUE(pending_folder_open(pending, out, test_entry, foreign));
  build_tree(pending, "new");
  write_file(out + "/notes.txt", "mine");  // the user, in the meantime
  errno = 0;
  // The commit finds the new file in the target and fails with ENOTEMPTY, naming notes.txt. out
  // keeps only that file, and the scratch tree is gone.
  EXPECT_FALSE(pending_folder_commit(pending, test_entry, foreign));
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(foreign, "notes.txt");
  EXPECT_EQ(list_dir(out), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"out"});

  // Given up, the tree goes with its scratch folder, folders and all.
  PendingFolder other;
  // The target "new" does not exist yet. Discarding removes the scratch tree, its nested folder
  // included, and "new" is never made.
  ASSERT_TRUE(pending_folder_open(other, dir.file("new"), test_entry, foreign));
  build_tree(other, "new");
  pending_folder_discard(other);
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"out"});
}
