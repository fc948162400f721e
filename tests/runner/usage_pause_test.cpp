#include "runner/usage_pause.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace pm::runner {
namespace {

using namespace std::chrono_literals;

const util::SysNanos kNow{std::chrono::sys_days{std::chrono::year{2026} /
                                                std::chrono::December / 15}};

TEST(UsagePauseTest, BackOffDoublesFromFiveMinutesUpToAnHour) {
  const std::chrono::nanoseconds want[] = {5min, 10min, 20min, 40min, 1h, 1h};
  for (std::int64_t hits = 1; hits <= 6; ++hits) {
    EXPECT_EQ(PauseBackOff(hits), want[hits - 1]) << hits;
  }
  EXPECT_EQ(PauseBackOff(1'000'000), 1h);
}

TEST(UsagePauseTest, PausesAreKeptPerHarnessAndADamagedFileHoldsNone) {
  test::TempDir dir;
  const std::string path = dir.File(kPauseFileName);
  dir.Write(kPauseFileName, "{\"pauses\": [{\"harness\": 3");  // cut off
  UsagePauses pauses(path);
  EXPECT_EQ(pauses.Until("claude-code", kNow), std::nullopt);

  std::optional<util::Error> err;
  // A reset already past is no reset: the back-off applies.
  const util::Time first = pauses.Pause("claude-code", kNow - 1s, kNow, err);
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(first.utc, kNow + 5min);
  const util::Time other = pauses.Pause("codex", kNow + 2h, kNow, err);
  EXPECT_EQ(other.utc, kNow + 2h);

  // Another reader of the file (a restarted worker) sees both.
  UsagePauses again(path);
  EXPECT_EQ(again.Until("claude-code", kNow)->utc, kNow + 5min);
  EXPECT_EQ(again.Until("claude-code", kNow + 5min), std::nullopt)
      << "the pause ends at its time";
  EXPECT_EQ(dir.Read(kPauseFileName),
            "{\n"
            "  \"pauses\": [\n"
            "    {\n"
            "      \"harness\": \"claude-code\",\n"
            "      \"until\": \"2026-12-15T00:05:00Z\",\n"
            "      \"hits\": 1\n"
            "    },\n"
            "    {\n"
            "      \"harness\": \"codex\",\n"
            "      \"until\": \"2026-12-15T02:00:00Z\",\n"
            "      \"hits\": 1\n"
            "    }\n"
            "  ]\n"
            "}\n");

  // A second hit in a row doubles; a run that got through starts over.
  EXPECT_EQ(again.Pause("claude-code", {}, kNow + 6min, err).utc, kNow + 16min);
  ASSERT_TRUE(again.Clear("claude-code"));
  EXPECT_EQ(again.Pause("claude-code", {}, kNow + 20min, err).utc,
            kNow + 25min);
  ASSERT_EQ(again.All().size(), 2U);
}

TEST(UsagePauseTest, APauseHoldsInThisProcessWhenTheFileCannotBeWritten) {
  test::TempDir dir;
  // A folder where the file should be: it can be neither read nor replaced.
  std::filesystem::create_directories(dir.path() / kPauseFileName);
  UsagePauses pauses(dir.File(kPauseFileName));
  std::optional<util::Error> err;
  const util::Time until = pauses.Pause("claude-code", {}, kNow, err);
  EXPECT_TRUE(err.has_value());
  EXPECT_EQ(pauses.Until("claude-code", kNow)->utc, until.utc);
}

}  // namespace
}  // namespace pm::runner
