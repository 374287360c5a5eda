// --help, -h and --version of the three programs: the usage text on standard
// output with status 0, one "<program> <version>" line, and every other
// command line handled as before.
#include <cstdio>

#include <gtest/gtest.h>

#include "testutil.h"

using namespace testutil;

namespace {

const std::string kMosaiq = MOSAIQ_PATH;
const std::string kTallix = TALLIX_PATH;
const std::string kGmfkit = GMFKIT_PATH;

TEST(HelpAndVersion, HelpIsTheUsageTextOnStandardOutput) {
  // The usage error's text (pinned by each program's own tests) is the help.
  for (const std::string& program : {kMosaiq, kTallix}) {
    const RunResult usage = run(program, {});
    ASSERT_EQ(usage.status, 2) << program;
    ASSERT_NE(usage.err, "") << program;
    for (const char* option : {"--help", "-h"}) {
      const RunResult r = run(program, {option});
      EXPECT_EQ(r.status, 0) << program << " " << option;
      EXPECT_EQ(r.out, usage.err) << program << " " << option;
      EXPECT_EQ(r.err, "") << program << " " << option;
    }
  }
  const RunResult gmfkit_help = run(kGmfkit, {"--help"});
  EXPECT_EQ(gmfkit_help.status, 0);
  EXPECT_NE(gmfkit_help.out.find("       gmfkit --version\n"), std::string::npos)
      << gmfkit_help.out;
}

TEST(HelpAndVersion, VersionIsOneLineWithTheProjectVersion) {
  struct Case {
    std::string program, name;
  } cases[] = {{kMosaiq, "mosaiq"}, {kTallix, "tallix"}, {kGmfkit, "gmfkit"}};
  for (const Case& c : cases) {
    const RunResult r = run(c.program, {"--version"});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, c.name + " " GMF_VERSION "\n");
    EXPECT_EQ(r.err, "") << c.name;
  }
  // The one version string, as the build sets it: three numbers.
  int major = -1, minor = -1, patch = -1, end = 0;
  std::sscanf(GMF_VERSION, "%d.%d.%d%n", &major, &minor, &patch, &end);
  EXPECT_TRUE(major >= 0 && minor >= 0 && patch >= 0 && GMF_VERSION[end] == '\0') << GMF_VERSION;
}

// Help and version text that cannot be written is a failure, not a success.
TEST(HelpAndVersion, UnwritableStandardOutputFails) {
  if (!full_device_present())
    GTEST_SKIP() << "/dev/full is missing: no device that fails every write";
  for (const std::string& program : {kMosaiq, kTallix}) {
    for (const char* option : {"--help", "--version"}) {
      const RunResult r = run("/bin/sh", {"-c", "exec \"$0\" \"$1\" > /dev/full", program, option});
      EXPECT_EQ(r.status, 1) << program << " " << option;
      EXPECT_EQ(r.err, "error writing standard output\n") << program << " " << option;
    }
  }
}

// gmfimport, built only where GDAL is: the same conventions, with its
// usage error (status 2) on standard error.
TEST(HelpAndVersion, GmfimportFollowsTheSameConventions) {
  const std::string gmfimport = GMFIMPORT_PATH;
  if (gmfimport.empty()) GTEST_SKIP() << "gmfimport is not built (GDAL is missing)";
  const RunResult help = run(gmfimport, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: gmfimport [OPTIONS] IN OUT.gmf\n"), std::string::npos)
      << help.out;
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(run(gmfimport, {"-h"}).out, help.out);
  const RunResult version = run(gmfimport, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "gmfimport " GMF_VERSION "\n");
  const RunResult usage = run(gmfimport, {"only-one-file"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err, help.out);
  if (!full_device_present())
    GTEST_SKIP() << "/dev/full is missing: no device that fails every write";
  for (const char* option : {"--help", "--version"}) {
    const RunResult r = run("/bin/sh", {"-c", "exec \"$0\" \"$1\" > /dev/full", gmfimport, option});
    EXPECT_EQ(r.status, 1) << option;
    EXPECT_EQ(r.err, "error writing standard output\n") << option;
  }
}

// Only a lone option is one: with other arguments, or spelled otherwise, the
// words are what they always were (a usage error, or a file name).
TEST(HelpAndVersion, OtherCommandLinesBehaveAsBefore) {
  const std::string mosaiq_usage = run(kMosaiq, {}).err;
  const std::string tallix_usage = run(kTallix, {}).err;
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {kMosaiq, {"--help", "x"}, 2, mosaiq_usage},
      {kMosaiq, {"--version", "x"}, 2, mosaiq_usage},
      {kMosaiq, {"-help"}, 2, mosaiq_usage},
      {kMosaiq, {"--HELP"}, 2, mosaiq_usage},
      {kTallix, {"--help", "x"}, 2, tallix_usage},
      {kTallix, {"-h", "--version"}, 2, tallix_usage},
      {kTallix, {"--versions"}, 1, "can't open GMF file --versions\n"},
      {kTallix, {"-H"}, 1, "can't open GMF file -H\n"},
      {kGmfkit, {"--version", "x"}, 2, "unknown command --version\n"},
  };
  TempDir dir;  // so that no file of those names can exist
  for (const Case& c : cases) {
    std::string label = c.program;
    for (const std::string& a : c.args) label += " " + a;
    const RunResult r = run(c.program, c.args, dir.path);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << label;
  }
}

}  // namespace
