// The installed manual pages: each renders with man(1) without a warning and
// carries its program's usage (every syntax line and every gmfkit
// subcommand with its arguments and description), --help, --version and the
// project version, so a page cannot drift from its program unnoticed.
#include <gtest/gtest.h>

#include "testutil.h"

using namespace testutil;

namespace {

// Runs of blanks and line ends as one blank.
std::string squeeze(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\t' || c == '\n';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// What a manual page must show of its program's usage text: every command
// line form (after "Syntax: " or "Usage: ", or indented; forms joined by
// ", " one by one) and every other indented line (a gmfkit subcommand with
// its arguments and its description).
std::vector<std::string> usage_lines(const std::string& program, const std::string& usage) {
  std::vector<std::string> lines;
  for (std::string line : split_lines(usage)) {
    for (const std::string prefix : {"Syntax: ", "Usage: "})
      if (line.rfind(prefix, 0) == 0) line = "  " + line.substr(prefix.size());
    if (line.rfind("  ", 0) != 0) continue;
    line = squeeze(line);
    if (line.rfind(program + " ", 0) != 0) {
      lines.push_back(line);
      continue;
    }
    for (size_t start = 0, comma;; start = comma + 2) {
      comma = line.find(", ", start);
      lines.push_back(line.substr(start, comma - start));
      if (comma == std::string::npos) break;
    }
  }
  return lines;
}

TEST(ManPages, ShowTheirProgramsUsage) {
  const std::string man = MAN_PROGRAM;
  if (man.empty()) GTEST_SKIP() << "man is missing (tools/deps.sh test installs man-db)";
  struct Page {
    std::string name, program;
    size_t min_lines;  // usage lines at least expected, so an empty usage fails
  };
  std::vector<Page> pages = {
      {"mosaiq", MOSAIQ_PATH, 1}, {"tallix", TALLIX_PATH, 1}, {"gmfkit", GMFKIT_PATH, 13}};
  // gmfexport and gmfimport are built only where GDAL is.
  if (std::string(GMFEXPORT_PATH) != "") pages.push_back({"gmfexport", GMFEXPORT_PATH, 16});
  if (std::string(GMFIMPORT_PATH) != "") pages.push_back({"gmfimport", GMFIMPORT_PATH, 14});
  for (const Page& p : pages) {
    // A wide page, so that no line of the usage is broken at a hyphen.
    const RunResult page =
        run("/bin/sh", {"-c", "MANWIDTH=1000 exec \"$0\" --warnings -E ascii -l \"$1\"", man,
                        std::string(MAN_DIR) + "/" + p.name + ".1"});
    ASSERT_EQ(page.status, 0) << p.name << "\n" << page.err;
    EXPECT_EQ(page.err, "") << p.name;
    const std::string text = squeeze(page.out);

    const RunResult help = run(p.program, {"--help"});
    ASSERT_EQ(help.status, 0) << p.name;
    const std::vector<std::string> lines = usage_lines(p.name, help.out);
    EXPECT_GE(lines.size(), p.min_lines) << p.name << "\n" << help.out;
    for (const std::string& line : lines)
      EXPECT_NE(text.find(line), std::string::npos) << p.name << ".1 lacks: " << line;
    for (const std::string word : {"--help", "--version", "gmftools " GMF_VERSION})
      EXPECT_NE(text.find(word), std::string::npos) << p.name << ".1 lacks: " << word;
  }
}

}  // namespace
