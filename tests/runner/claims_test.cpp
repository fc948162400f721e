#include "runner/claims.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pm::runner {
namespace {

std::vector<std::string> AddEnd(FailedEndCounts& counts,
                                const std::string& todo,
                                const std::string& reason) {
  std::optional<util::Error> err;
  auto ends = counts.Add(todo, reason, err);
  EXPECT_FALSE(err.has_value()) << err->Message();
  return ends;
}

TEST(FailedEndCountsTest, CountsSurviveARestartAndStartOverWhenCleared) {
  test::TempDir dir;
  const std::string path = dir.File(kClaimFileName);
  {
    FailedEndCounts counts(path);
    AddEnd(counts, "7", "harness run failed: a");
    AddEnd(counts, "9", "stopped");
    EXPECT_EQ(AddEnd(counts, "7", "harness run failed: b").size(), 2U);
  }
  FailedEndCounts restarted(path);
  EXPECT_EQ(AddEnd(restarted, "7", "harness run failed: c"),
            (std::vector<std::string>{"harness run failed: a",
                                      "harness run failed: b",
                                      "harness run failed: c"}));
  ASSERT_TRUE(restarted.Clear("7"));
  EXPECT_EQ(FailedEndCounts(path).All(),
            (std::vector<FailedEnds>{{"9", {"stopped"}}}));
}

// Over weeks a worker gives back todos that are then deleted or taken off
// the list and so never cleared; long reasons (a harness's error) fill the
// file quicker. The file must stay readable: a restart that found it too
// large would lose every count, and a todo that always fails would never be
// set to blocked.
TEST(FailedEndCountsTest, AFullFileGivesUpTheOldestTodosNotTheCounts) {
  test::TempDir dir;
  const std::string path = dir.File(kClaimFileName);
  // A file an earlier worker filled nearly to the size read.
  std::string text = R"({"todos": [)";
  int old_todos = 0;
  while (text.size() < std::size_t{250} * 1024) {
    text += std::string(old_todos == 0 ? "" : ", ") + R"({"todo": "gone-)" +
            std::to_string(old_todos) + R"(", "reasons": [")" +
            std::string(480, 'r') + R"("]})";
    ++old_todos;
  }
  text += "]}\n";
  dir.Write(kClaimFileName, text);
  const std::string long_reason =
      "harness run failed: " + std::string(20000, 'x') + " (exit status 1)";
  {
    FailedEndCounts counts(path);
    AddEnd(counts, "7", long_reason);
    const auto ends = AddEnd(counts, "7", long_reason);
    ASSERT_EQ(ends.size(), 2U);
    EXPECT_LT(ends[0].size(), 1000U);
    EXPECT_EQ(ends[0].rfind("harness run failed: xxx", 0), 0U) << ends[0];
  }
  EXPECT_LE(std::filesystem::file_size(path), std::uintmax_t{256} * 1024);
  FailedEndCounts restarted(path);
  EXPECT_EQ(AddEnd(restarted, "7", "stopped").size(), kBlockAfterFailedEnds);
  // The latest of the others are still counted; the earliest gave way.
  const auto all = restarted.All();
  const auto has = [&](const std::string& todo) {
    return std::any_of(all.begin(), all.end(), [&](const FailedEnds& f) {
      return f.Todo == todo;
    });
  };
  EXPECT_TRUE(has("gone-" + std::to_string(old_todos - 1)));
  EXPECT_FALSE(has("gone-0"));
}

}  // namespace
}  // namespace pm::runner
