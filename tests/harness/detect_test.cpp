/*
 * Checks how installed harnesses are detected: a lookup finds each program, a run with --version
 * gives its output, and the first non-blank line of that becomes the version. Most tests pass in
 * their own lookup, run and stamp functions, so no real program starts and the calls can be
 * recorded. The last test uses fake programs on a real search path, where time limits and process
 * output count too.
 */
#include "harness/detect.hpp"

#include "harness/harness_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

namespace pm::harness {
namespace {

using namespace std::chrono_literals;

TEST(DetectAllTest, FirstVersionLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // A line of nothing but white space counts as blank, carriage returns included. In the second
  // case "  \r" is passed over, "\t v1.2 \r" is trimmed to "v1.2" and "second" is never reached.
  // In the last case 63 + 2 bytes make 65, so the cut at 64 keeps half of the two-byte character
  // and the result is not valid UTF-8.
  const Case cases[] = {
      {"one line", "2.1.328 (Claude Code)\n", "2.1.328 (Claude Code)"},
      {"blank lines first", "\n  \r\n\t v1.2 \r\nsecond\n", "v1.2"},
      {"no line feed", "codex-cli 0.5", "codex-cli 0.5"},
      {"white space only", " \n\t\r\n", ""},
      {"empty", "", ""},
      {"cut to 64 bytes", std::string(100, 'v'), std::string(64, 'v')},
      // The cut counts bytes, also inside a character.
      {"cut inside a character",
       std::string(63, 'a') + "\xc3\xa9",
       std::string(63, 'a') + "\xc3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstVersionLine(c.text), c.want);
  }
}

TEST(DetectAllTest, ListsFoundHarnessesInTableOrder) {
  std::vector<std::vector<std::string>> runs;
  // The stamp function stays empty here, which goes with the call below passing no cache.
  const DetectProbes probes{
      [](const std::string& name) -> util::Result<std::string> {
        if (name == "claude" || name == "gemini" || name == "opencode") {
          return "/opt/bin/" + name;
        }
        return util::Error::New("not found");
      },
      [&](const util::Context& ctx,
          const std::vector<std::string>& argv) -> util::Result<std::string> {
        runs.push_back(argv);
        // Each probe gets its own 2-second limit.
        const auto deadline = ctx.Deadline();
        EXPECT_TRUE(deadline.has_value());
        // A failed EXPECT does not stop the function, so this guard keeps an empty deadline from
        // being dereferenced.
        if (deadline) {
          EXPECT_LE(*deadline - util::Context::Clock::now(), 2s);
        }
        // Found but failing to run: the harness must stay in the list, with an empty version.
        if (argv[0] == "gemini") {
          return util::Error::New("exit status 1");
        }
        return "\n" + argv[0] + " 1.0\n";
      },
      {}};
  const auto found = DetectAll(util::Context(), probes);
  EXPECT_EQ(found,
            (std::vector<InstalledHarness>{{"claude-code", "claude 1.0"},
                                           {"gemini", ""},
                                           {"opencode", "opencode 1.0"}}));
  // Run by the bare name, one after another.
  EXPECT_EQ(runs,
            (std::vector<std::vector<std::string>>{{"claude", "--version"},
                                                   {"gemini", "--version"},
                                                   {"opencode", "--version"}}));
}

// Each tool's answer is kept by its executable's path, size and time: it is
// asked again only when one of them changes.
TEST(DetectAllTest, AsksAgainOnlyWhenTheExecutableChanged) {
  std::map<std::string, ExecutableStamp> stamps = {
      {"/opt/bin/claude", {100, 1}}, {"/opt/bin/gemini", {200, 1}}};
  std::map<std::string, std::string> versions = {{"claude", "1.0"},
                                                 {"gemini", "0.61.0"}};
  std::vector<std::string> asked;
  const DetectProbes probes{
      [](const std::string& name) -> util::Result<std::string> {
        if (name == "claude" || name == "gemini") {
          return "/opt/bin/" + name;
        }
        return util::Error::New("not found");
      },
      [&](const util::Context&,
          const std::vector<std::string>& argv) -> util::Result<std::string> {
        asked.push_back(argv[0]);
        return versions[argv[0]] + "\n";
      },
      [&](const std::string& path) -> std::optional<ExecutableStamp> {
        // The at() throws for a path missing from the table, so a stamp may be asked only for a
        // program the lookup found.
        return stamps.at(path);
      }};
  VersionCache cache;
  const std::vector<InstalledHarness> first = {{"claude-code", "1.0"},
                                               {"gemini", "0.61.0"}};
  EXPECT_EQ(DetectAll(util::Context(), probes, &cache), first);
  // Nothing changed since the first call, so the same list must come from the cache and add
  // nothing to what was asked.
  EXPECT_EQ(DetectAll(util::Context(), probes, &cache), first);
  EXPECT_EQ(asked, (std::vector<std::string>{"claude", "gemini"}));

  struct Case {
    const char* name;
    ExecutableStamp stamp;
  };
  // The order matters: from {200, 1} the first case changes only the size, and from {201, 1} the
  // second changes only the time.
  for (const Case& c :
       {Case{"another size", {201, 1}}, Case{"another time", {201, 2}}}) {
    SCOPED_TRACE(c.name);
    asked.clear();
    stamps["/opt/bin/gemini"] = c.stamp;
    // A new version text for each case, so that a stale cached answer would fail the comparison
    // below.
    versions["gemini"] = std::string("0.62.") + c.name;
    const auto found = DetectAll(util::Context(), probes, &cache);
    // The other program kept its stamp, so its answer still comes from the cache.
    EXPECT_EQ(asked, (std::vector<std::string>{"gemini"}));
    ASSERT_EQ(found.size(), 2U);
    EXPECT_EQ(found[1].Version, versions["gemini"]);
  }
  // Without a cache every call asks.
  asked.clear();
  (void)DetectAll(util::Context(), probes);
  EXPECT_EQ(asked.size(), 2U);
}

TEST(DetectAllTest, RealProgramsOnTheSearchPath) {
  test::TempDir dir;
  test::InstallFakeHarness(dir, "bin/claude", "out \nout   2.0.1 (fake)  \n");
  // A version query that never ends is cut off after 2 seconds.
  test::InstallFakeHarness(dir, "bin/codex", "out 9.9\nhang\n");
  // Only under ~/.local/bin: Detect finds such a claude, DetectAll does not.
  test::InstallFakeHarness(dir, "home/.local/bin/gemini", "out 1\n");
  test::ScopedEnv env({{"PATH", dir.File("bin")}, {"HOME", dir.File("home")}});
  const auto start = std::chrono::steady_clock::now();
  const auto found = DetectAll(util::Context());
  const auto took = std::chrono::steady_clock::now() - start;
  // The fake codex printed 9.9 before it hung, yet its version is empty: output of a run that was
  // cut off is not used.
  EXPECT_EQ(found,
            (std::vector<InstalledHarness>{{"claude-code", "2.0.1 (fake)"},
                                           {"codex", ""}}));
  // The lower bound shows that the hanging program was waited for; the upper one is loose, to
  // allow for a slow machine.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 15s);

  test::ScopedEnv empty({{"PATH", dir.File("nothing-here")}});
  EXPECT_TRUE(DetectAll(util::Context()).empty());
}

}  // namespace
}  // namespace pm::harness
