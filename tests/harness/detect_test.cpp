#include "harness/detect.hpp"

#include "harness/harness_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace pm::harness {
namespace {

using namespace std::chrono_literals;

TEST(DetectAllTest, FirstVersionLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // In the second case the first two lines are blank once trimmed, so the third counts, and its
  // tab, spaces and carriage return go: "v1.2".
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
  const DetectProbes probes{
      [](const std::string& name) -> util::Result<std::string> {
        // Names other than these three are reported as not found and must be neither run nor
        // listed.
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
        if (deadline) {
          // Only the upper bound is checked: some of the 2 seconds has passed by now, and a slow
          // machine may have used more.
          EXPECT_LE(*deadline - util::Context::Clock::now(), 2s);
        }
        // A failed version query does not drop the harness; it is listed with an empty version.
        if (argv[0] == "gemini") {
          return util::Error::New("exit status 1");
        }
        return "\n" + argv[0] + " 1.0\n";
      }};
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

TEST(DetectAllTest, RealProgramsOnTheSearchPath) {
  test::TempDir dir;
  test::InstallFakeHarness(dir, "bin/claude", "out \nout   2.0.1 (fake)  \n");
  // A version query that never ends is cut off after 2 seconds.
  test::InstallFakeHarness(dir, "bin/codex", "out 9.9\nhang\n");
  // Only under ~/.local/bin: Detect finds such a claude, DetectAll does not.
  test::InstallFakeHarness(dir, "home/.local/bin/gemini", "out 1\n");
  // PATH holds only the test's folder, so tools installed on the machine cannot show up in the
  // result.
  test::ScopedEnv env({{"PATH", dir.File("bin")}, {"HOME", dir.File("home")}});
  const auto start = std::chrono::steady_clock::now();
  const auto found = DetectAll(util::Context());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(found,
            (std::vector<InstalledHarness>{{"claude-code", "2.0.1 (fake)"},
                                           {"codex", ""}}));
  // The hanging codex must use up its limit of 2 seconds; 100 ms are left for timer differences.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 15s);

  test::ScopedEnv empty({{"PATH", dir.File("nothing-here")}});
  EXPECT_TRUE(DetectAll(util::Context()).empty());
}

}  // namespace
}  // namespace pm::harness
