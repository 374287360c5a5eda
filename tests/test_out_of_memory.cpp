// The programs under an address-space limit just too small for their run:
// they end with "out of memory" (or an operation's own out-of-memory
// message) and status 1, never abort, and leave no output or temporary file.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

using namespace testutil;

namespace {

const char kPrlimit[] = "/usr/bin/prlimit";

RunResult run_limited(size_t kib, const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), {"--as=" + std::to_string(kib * 1024), program});
  return run(kPrlimit, args);
}

struct Case {
  const char* what;
  std::string program;
  std::vector<std::string> args;
  std::function<void()> clean;         // removes the outputs of a run
  std::function<bool()> nothing_left;  // no output and no temporary file
};

// The smallest limit (to 64 KiB) under which the run succeeds, by bisection.
size_t smallest_limit(const Case& c) {
  size_t fails = 1024, works = 1024 * 1024;  // 1 MiB .. 1 GiB
  c.clean();
  EXPECT_EQ(run_limited(works, c.program, c.args).status, 0) << c.what << " under 1 GiB";
  while (works - fails > 64) {
    const size_t mid = (fails + works) / 2;
    c.clean();
    (run_limited(mid, c.program, c.args).status == 0 ? works : fails) = mid;
  }
  return works;
}

}  // namespace

TEST(OutOfMemory, RunsEndWithTheMessageAndLeaveNoFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves address space far beyond any limit a run needs";
#endif
  if (access(kPrlimit, X_OK) != 0) GTEST_SKIP() << kPrlimit << " is missing (util-linux)";

  TempDir dir;
  // gmfkit: 40,000 tiles, so the tables a run builds take a few MiB.
  std::vector<FixtureTile> tiles(40000);
  for (size_t i = 0; i < tiles.size(); ++i) {
    FixtureTile& t = tiles[i];
    const std::string name = "t" + std::to_string(100000 + i) + ".bmp";
    t.name.assign(name.begin(), name.end());
    t.width = t.height = 10;
    t.cal = box_points(0.01 * (i % 200), 60 - 0.01 * (i / 200), 0.001, 0.001, 0, 0, 10, 10);
    t.data = "IMG";
  }
  write_file(dir.file("in.gmf"), gmf_bytes(tiles));
  write_file(dir.file("all.ovl"),
             "[Symbol 1]\nTyp=4\nXKoord0=-1\nYKoord0=0\nXKoord1=5\nYKoord1=0\n"
             "XKoord2=5\nYKoord2=70\nXKoord3=-1\nYKoord3=70\n");
  // mosaiq: three tiles, but every root link escapes a 100,000-byte prefix
  // into 500,000 bytes, after the root document's temporary file is made.
  write_file(dir.file("small.gmf"), gmf_bytes({tiles[0], tiles[1], tiles[2]}));
  const std::string kml = dir.file("kml");
  const std::vector<std::string> inputs = {"all.ovl", "in.gmf", "kml", "small.gmf"};

  auto only_inputs = [&] { return list_dir(dir.path) == inputs; };
  auto remove_out = [&] { unlink(dir.file("out.gmf").c_str()); };
  auto remove_root = [&] { unlink(dir.file("root.kml").c_str()); };
  const std::string out = dir.file("out.gmf");
  const Case cases[] = {
      {"gmfkit subset",
       GMFKIT_PATH,
       {"subset", dir.file("in.gmf"), out, "0-39999"},
       remove_out,
       only_inputs},
      {"gmfkit select",
       GMFKIT_PATH,
       {"select", dir.file("in.gmf"), dir.file("all.ovl"), out},
       remove_out,
       only_inputs},
      {"mosaiq",
       MOSAIQ_PATH,
       {dir.file("small.gmf"), "255", "384", "-1", std::string(100000, '&'), "", kml,
        dir.file("root.kml")},
       remove_root,
       only_inputs},
  };
  ASSERT_EQ(mkdir(kml.c_str(), 0777), 0);

  for (const Case& c : cases) {
    const size_t works = smallest_limit(c);
    int plain = 0;
    for (size_t step = 1; step <= 4; ++step) {
      c.clean();
      const RunResult r = run_limited(works - 128 * step, c.program, c.args);
      EXPECT_EQ(r.status, 1) << c.what << " " << step << ": " << r.err;
      EXPECT_TRUE(r.err == "out of memory\n" || r.err == "out of memory error\nread failed ...\n")
          << c.what << " " << step << ": " << r.err;
      EXPECT_TRUE(c.nothing_left()) << c.what << " " << step;
      plain += r.err == "out of memory\n";
    }
    // Just below what the run needs, the allocation that fails is one
    // without a message of its own.
    EXPECT_GT(plain, 0) << c.what;
  }
}
