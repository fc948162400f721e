#include "workspace/session_index.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace pm::workspace {
namespace {

using namespace std::chrono_literals;

SessionPlace Place(const std::string& id,
                   const std::string& dir,
                   std::chrono::hours at,
                   const std::string& todo = "") {
  SessionPlace place;
  place.SessionID = id;
  place.Harness = "claude-code";
  place.Dir = dir;
  place.TodoID = todo;
  place.UsedAt = util::Time{util::SysNanos(at), 0};
  return place;
}

TEST(SessionIndexTest, RemembersWhereEachSessionRanAndTheLatestPlaceWins) {
  test::TempDir dir;
  SessionIndex index(dir.path().string());
  EXPECT_FALSE(index.Find("s1"));
  ASSERT_TRUE(index.Record(Place("s1", "/ws", 1000h)));
  ASSERT_TRUE(index.Record(Place("s2", "/ws/.pm-worktrees/7", 1001h, "7")));
  ASSERT_TRUE(index.Record(Place("s1", "/ws/.pm-worktrees/8", 1002h, "8")));

  // A new index over the same workspace reads what the file holds.
  const SessionIndex reread(dir.path().string());
  auto s1 = reread.Find("s1");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->Dir, "/ws/.pm-worktrees/8");
  EXPECT_EQ(s1->TodoID, "8");
  auto s2 = reread.Find("s2");
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->Dir, "/ws/.pm-worktrees/7");
  EXPECT_EQ(s2->Harness, "claude-code");
}

TEST(SessionIndexTest, ADamagedFileCostsOnlyWhatItHeld) {
  for (const std::string& damaged :
       {std::string("{\"sessions\":[{\"session_id\":"),
        std::string("\0\0\0", 3),
        std::string("[]"),
        std::string("{\"sessions\":7}")}) {
    test::TempDir dir;
    dir.Write(".pm-client-sessions.json", damaged);
    SessionIndex index(dir.path().string());
    EXPECT_FALSE(index.Find("s1"));
    ASSERT_TRUE(index.Record(Place("s1", "/ws", 1000h)));
    EXPECT_TRUE(SessionIndex(dir.path().string()).Find("s1"));
  }
}

TEST(SessionIndexTest, OldAndSurplusEntriesAreDropped) {
  test::TempDir dir;
  // A full index, newest first, whose last entry is far older than the rest.
  std::string text = "{\"sessions\":[";
  for (std::size_t i = 0; i < kSessionIndexEntries; ++i) {
    const bool last = i + 1 == kSessionIndexEntries;
    text += "{\"session_id\":\"s" + std::to_string(i) +
            "\",\"harness\":\"claude-code\",\"dir\":\"/ws\",\"used_at\":\"" +
            (last ? "2020-01-01T00:00:00Z" : "2026-12-01T00:00:00Z") + "\"},";
  }
  text.back() = ']';
  text += "}";
  dir.Write(".pm-client-sessions.json", text);
  SessionIndex index(dir.path().string());
  const std::string oldest = "s" + std::to_string(kSessionIndexEntries - 1);
  const std::string second_oldest =
      "s" + std::to_string(kSessionIndexEntries - 2);
  ASSERT_TRUE(index.Find(oldest));

  auto now = util::ParseRFC3339("2026-12-16T00:00:00Z");
  ASSERT_TRUE(now);
  SessionPlace fresh = Place("new", "/ws", 0h);
  fresh.UsedAt = *now;
  ASSERT_TRUE(index.Record(fresh));
  EXPECT_TRUE(index.Find("new"));
  EXPECT_FALSE(index.Find(oldest));  // unused for longer than kept
  EXPECT_TRUE(index.Find(second_oldest));
  fresh.SessionID = "newer";
  ASSERT_TRUE(index.Record(fresh));
  EXPECT_FALSE(index.Find(second_oldest));  // beyond the cap
  EXPECT_TRUE(index.Find("s0"));
}

// What the index drops it hands back, so that the folders those sessions
// ran in can be let go; a session noted again is not dropped.
TEST(SessionIndexTest, DroppedEntriesAreHandedBack) {
  test::TempDir dir;
  SessionIndex index(dir.path().string());
  const std::string seven = "/ws/.pm-worktrees/7";
  const std::string eight = "/ws/.pm-worktrees/8";
  ASSERT_TRUE(index.Record(Place("old", seven, 1000h, "7")));
  ASSERT_TRUE(index.Record(Place("kept", eight, 3000h, "8")));
  EXPECT_TRUE(index.HasSessionIn(seven));

  std::vector<SessionPlace> dropped;
  ASSERT_TRUE(index.Record(Place("kept", eight, 3100h, "8"), &dropped));
  EXPECT_TRUE(dropped.empty());
  ASSERT_TRUE(index.Record(Place("new", "/ws", 3200h), &dropped));
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].SessionID, "old");
  EXPECT_EQ(dropped[0].Dir, seven);
  EXPECT_EQ(dropped[0].TodoID, "7");
  EXPECT_FALSE(index.HasSessionIn(seven));
  EXPECT_TRUE(index.HasSessionIn(eight));

  // Beyond the cap: the oldest entry.
  std::string text = "{\"sessions\":[";
  for (std::size_t i = 0; i < kSessionIndexEntries; ++i) {
    text += "{\"session_id\":\"s" + std::to_string(i) +
            "\",\"harness\":\"gemini\",\"dir\":\"/ws/.pm-worktrees/" +
            std::to_string(i) + "\",\"todo_id\":\"" + std::to_string(i) +
            "\",\"used_at\":\"2026-12-01T00:00:00Z\"},";
  }
  text.back() = ']';
  text += "}";
  dir.Write(".pm-client-sessions.json", text);
  auto now = util::ParseRFC3339("2026-12-16T00:00:00Z");
  ASSERT_TRUE(now);
  SessionPlace fresh = Place("fresh", "/ws", 0h);
  fresh.UsedAt = *now;
  ASSERT_TRUE(index.Record(fresh, &dropped));
  ASSERT_EQ(dropped.size(), 1u);
  const std::string last = std::to_string(kSessionIndexEntries - 1);
  EXPECT_EQ(dropped[0].SessionID, "s" + last);
  EXPECT_EQ(dropped[0].Dir, "/ws/.pm-worktrees/" + last);
}

TEST(SessionIndexTest, ASessionsTotalsStayUntilNewOnesAreGiven) {
  test::TempDir dir;
  SessionIndex index(dir.path().string());
  SessionPlace place = Place("t1", "/ws", 1000h);
  place.TotalInputTokens = 3000;
  place.TotalOutputTokens = 150;
  ASSERT_TRUE(index.Record(place));
  // A launch that reported no usage leaves the totals as they were.
  ASSERT_TRUE(index.Record(Place("t1", "/ws/.pm-worktrees/7", 1001h, "7")));
  auto known = index.Find("t1");
  ASSERT_TRUE(known);
  EXPECT_EQ(known->Dir, "/ws/.pm-worktrees/7");
  EXPECT_EQ(known->TotalInputTokens, 3000);
  EXPECT_EQ(known->TotalOutputTokens, 150);
  place.TotalInputTokens = 4000;
  place.TotalOutputTokens = 200;
  ASSERT_TRUE(index.Record(place));
  EXPECT_EQ(index.Find("t1")->TotalInputTokens, 4000);
}

}  // namespace
}  // namespace pm::workspace
