// Text, path, encoding and file helpers.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "geotools.h"
#include "output.h"
#include "testutil.h"

using namespace testutil;

// A surrogate pair becomes one four-byte sequence. A lone surrogate of either kind becomes U+FFFD
// (EF BF BD in UTF-8) without swallowing the next unit. An inner zero unit is copied, not treated
// as the end.
TEST(Utf, SixteenToEight) {
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"tile.bmp", "tile.bmp"},
      {u"", ""},
      {u"\u00e9t\u00e9", "\xc3\xa9t\xc3\xa9"},
      {u"\u20ac", "\xe2\x82\xac"},
      {u"\U0001F5FA", "\xf0\x9f\x97\xba"},                        // a surrogate pair
      {std::u16string{char16_t(0xD83D), u'x'}, "\xef\xbf\xbdx"},  // lone high
      {std::u16string{u'x', char16_t(0xDDFA)}, "x\xef\xbf\xbd"},  // lone low
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(utf16_to_utf8(c.in), c.out);
}

// Each bad byte gets its own U+FFFD, so the count of replacements equals the byte count. An
// overlong "/" gives two, an encoded surrogate three, a sequence cut short two, and a code point
// beyond U+10FFFF four.
TEST(Utf, EightToSixteenReplacesEveryBadByte) {
  const char16_t r = 0xFFFD;
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"tile 1.bmp", u"tile 1.bmp"},
      {"\xc3\xa9", u"\u00e9"},
      {"\xf0\x9f\x97\xba", u"\U0001F5FA"},
      {"a\xffz", {u'a', r, u'z'}},
      {"\xc0\xaf", {r, r}},                // overlong "/"
      {"\xed\xa0\x80", {r, r, r}},         // an encoded surrogate
      {"\xe2\x82", {r, r}},                // cut short
      {"\xf4\x90\x80\x80", {r, r, r, r}},  // beyond U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_to_utf16(c.in), c.out) << c.in;
  // Valid text survives the round trip.
  const std::u16string names = u"Karte_\u00c4\u00d6\u00dc_\U0001F5FA_\u4e16.bmp";
  EXPECT_EQ(utf8_to_utf16(utf16_to_utf8(names)), names);
}

// stripcr cuts at the first carriage return or line feed, not only at the end ("a\rb\n" becomes
// "a"). Trailing spaces are kept.
TEST(TextHelpers, Stripcr) {
  struct Case {
    std::string in, out;
  } cases[] = {{"name.bmp\r\n", "name.bmp"},
               {"a\rb\n", "a"},
               {"plain", "plain"},
               {"", ""},
               {"tile 1.bmp  \r\n", "tile 1.bmp  "}};
  for (Case c : cases) {
    stripcr(c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

// The result is the index of the removed dot, which is also the new length: "tile.bmp" gives 4. It
// is 0 when the last component has no dot or only a leading one, and -1 for an empty string. Dots
// in folder names are never taken.
TEST(TextHelpers, StripextensionLooksInTheLastComponentOnly) {
  struct Case {
    std::string in, out;
    int result;
  } cases[] = {
      {"tile.bmp", "tile", 4},
      {"a.b.c", "a.b", 3},
      {"a.", "a", 1},
      {".bmp", ".bmp", 0},
      {"name", "name", 0},
      {"x", "x", 0},
      {"", "", -1},
      {"maps.v2/tile", "maps.v2/tile", 0},
      {"out/tile7.bmp", "out/tile7", 9},
      {"out/.hidden", "out/.hidden", 0},
      {"out/", "out/", 0},
  };
  for (Case c : cases) {
    EXPECT_EQ(stripextension(c.in), c.result) << c.out;
    EXPECT_EQ(c.in, c.out);
  }
}

// Matches are replaced left to right without overlap: "aaa" with "aa" gives "ba". Replaced text is
// not scanned again, so "x" to "xx" ends after one step. An empty pattern leaves the source as it
// is.
TEST(TextHelpers, StrReplace) {
  struct Case {
    const char *source, *pattern, *replacement, *out;
  } cases[] = {
      {"aaa", "aa", "b", "ba"}, {"a-b-c", "-", "--", "a--b--c"},
      {"x", "x", "xx", "xx"},   {"abc", "z", "y", "abc"},
      {"", "a", "b", ""},       {"abc", "", "y", "abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(str_replace(c.source, c.pattern, c.replacement), c.out);
}

// A "/" is added only when missing, and the result is the length afterwards. An empty string stays
// empty and returns 0. A backslash does not count as a separator.
TEST(TextHelpers, CorrectDirectoryString) {
  struct Case {
    std::string in, out;
    int result;
  } cases[] = {{"out", "out/", 3}, {"out/", "out/", 4}, {"", "", 0}, {"dir\\", "dir\\/", 4}};
  for (Case c : cases) {
    EXPECT_EQ(correct_directory_string(c.in), c.result);
    EXPECT_EQ(c.in, c.out);
  }
}

// A missing file reports 0 just like an empty one, so the size alone cannot tell them apart.
TEST(TextHelpers, GetFilesize) {
  TempDir dir;
  write_file(dir.file("five"), "12345");
  write_file(dir.file("empty"), "");
  EXPECT_EQ(get_filesize(dir.file("five")), 5);
  EXPECT_EQ(get_filesize(dir.file("empty")), 0);
  EXPECT_EQ(get_filesize(dir.file("missing")), 0);
}

TEST(PendingFile, CommitReplacesDiscardKeepsTheEarlierFile) {
  TempDir dir;
  const std::string target = dir.file("doc.kml");
  write_file(target, "earlier");
  {
    PendingFile p;
    ASSERT_TRUE(pending_file_open(p, target));
    std::fputs("half", p.file.get());
    // Goes without a commit: the earlier file stays, no temporary is left.
  }
  EXPECT_EQ(read_file(target), "earlier");
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"doc.kml"});

  PendingFile p;
  ASSERT_TRUE(pending_file_open(p, target));
  std::fputs("complete", p.file.get());
  ASSERT_TRUE(pending_file_commit(p));
  EXPECT_EQ(read_file(target), "complete");
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"doc.kml"});
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // umask can only be read by setting it, so the value is set to 0 and at once restored. A
  // committed file must get 0666 less the current mask.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  PendingFile nowhere;
  // Opening fails when the target's folder does not exist, instead of creating it.
  EXPECT_FALSE(pending_file_open(nowhere, dir.file("no/such/folder/doc.kml")));
}

// A writer that makes files of its own (as GDAL does) writes in a private
// folder beside the target; the folder goes on commit, discard and exit,
// and the replaced file's bits survive the writer making the file anew.
TEST(PendingFile, AScratchFolderHoldsAWritersFilesAndGoesOnEveryWayOut) {
  TempDir dir;
  const std::string folder = dir.file("maps.zip");
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  const std::string target = folder + "/m.kmz";
  write_file(target, "earlier");
  // Mode 0600 differs from the 0644 the writer gives its new file, so the check after the commit
  // shows the earlier file's bits were carried over.
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  // What a writer such as GDAL does: deletes the file, makes it anew with
  // bits of its own, and leaves files beside it.
  auto write_like_gdal = [](const PendingFile& p) {
    const std::string out = pending_scratch_path(p, "x.kmz");
    if (unlink(out.c_str()) != 0) return false;
    write_file(out, "complete");
    chmod(out.c_str(), 0644);
    write_file(pending_scratch_path(p, "x.kmz-journal"), "journal");
    write_file(pending_scratch_path(p, "x.work.tif"), "scratch");
    return true;
  };
  {
    PendingFile p;
    ASSERT_TRUE(pending_file_open_scratch(p, target, "x.kmz"));
    // While pending, the folder holds the target plus one scratch folder whose name starts with
    // ".gmf-", and temp_path is the writer's file inside it.
    const std::vector<std::string> entries = list_dir(folder);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].rfind(".gmf-", 0), 0u);
    EXPECT_EQ(folder + "/" + entries[0] + "/x.kmz", p.temp_path);
    // Named so that no folder above it looks like an archive.
    const std::string path = pending_scratch_path(p, "x.kmz");
    // Only paths given through /proc/self/fd are checked. Such a path must not repeat the ".zip"
    // of the folder it lies in.
    if (path.rfind("/proc/self/fd/", 0) == 0) {
      EXPECT_EQ(path.find(".zip"), std::string::npos) << path;
    }
    ASSERT_TRUE(write_like_gdal(p));
    // Goes without a commit.
  }
  EXPECT_EQ(list_dir(folder), std::vector<std::string>{"m.kmz"});
  EXPECT_EQ(read_file(target), "earlier");

  // std::exit does not run the destructor of p, so the empty listing afterwards shows the scratch
  // folder is removed at exit. Exit code 3 marks a failed setup, apart from the expected 1.
  EXPECT_EXIT(
      {
        PendingFile p;
        if (!pending_file_open_scratch(p, target, "x.kmz") || !write_like_gdal(p)) std::exit(3);
        std::exit(1);
      },
      testing::ExitedWithCode(1), "");
  EXPECT_EQ(list_dir(folder), std::vector<std::string>{"m.kmz"});

  PendingFile p;
  ASSERT_TRUE(pending_file_open_scratch(p, target, "x.kmz"));
  ASSERT_TRUE(write_like_gdal(p));
  // Committing must leave only the target, holding the writer's bytes, with the earlier mode 0600
  // despite the writer's 0644.
  ASSERT_TRUE(pending_file_commit(p));
  EXPECT_EQ(list_dir(folder), std::vector<std::string>{"m.kmz"});
  EXPECT_EQ(read_file(target), "complete");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Streams, ACheckedCloseReportsALostWrite) {
  if (!full_device_present())
    GTEST_SKIP() << "/dev/full is missing: no device that fails every write";
  // Writes to /dev/full sit in the stream buffer at first. The failure shows when the close
  // flushes, and the pointer is cleared even though the close failed.
  FilePtr full = open_file("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::fputs("data", full.get());
  EXPECT_FALSE(close_file_checked(full));
  EXPECT_EQ(full, nullptr);
}

TEST(PendingFileDeathTest, AnExitRemovesTheTemporaryFile) {
  TempDir dir;
  const std::string target = dir.file("out.gmf");
  write_file(target, "earlier");
  // Only the exit removes the temporary file here, as std::exit skips p's destructor. Exit code 3
  // marks a failed open.
  EXPECT_EXIT(
      {
        PendingFile p;
        if (!pending_file_open(p, target)) std::exit(3);
        std::fputs("partial", p.file.get());
        std::exit(1);
      },
      testing::ExitedWithCode(1), "");
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"out.gmf"});
  EXPECT_EQ(read_file(target), "earlier");
}
