#include "selfupdate/rollback_memory.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace pm::selfupdate {
namespace {

namespace fs = std::filesystem;

// The versions `exe`'s file names, in its order; "error: …" when it cannot
// be read.
std::vector<std::string> RememberedVersions(const std::string& exe) {
  auto rolled = ReadRolledBack(exe);
  if (!rolled) {
    // The error becomes a list entry, so a comparison with expected versions fails and prints the
    // message instead of dereferencing an empty result.
    return {"error: " + rolled.error().Message()};
  }
  std::vector<std::string> out;
  for (const RolledBackRelease& r : *rolled) {
    out.push_back(r.Version);
  }
  return out;
}

TEST(RollbackMemoryTest, KeepsTheLatestFirstOncePerVersionAndBounded) {
  pm::test::TempDir tmp;
  const std::string exe = tmp.Write("bin/pm-client", "program");
  EXPECT_EQ(RememberedVersions(exe), std::vector<std::string>{});

  ASSERT_TRUE(RememberRolledBack(exe, {"0.14.0", "it exited with status 3"}));
  ASSERT_TRUE(RememberRolledBack(exe, {"0.15.0", "it hung"}));
  // The same release again (as 0.14 counts equal to 0.14.0) moves first,
  // with the reason of its latest rollback.
  ASSERT_TRUE(RememberRolledBack(exe, {"0.14", "it was ended by signal 9"}));
  // The exact listing also shows that three writes leave no temporary file beside the program.
  EXPECT_EQ(pm::test::Names(tmp.path() / "bin"),
            (std::vector<std::string>{"pm-client", "pm-client.rolled-back"}));
  auto rolled = ReadRolledBack(exe);
  ASSERT_TRUE(rolled) << rolled.error().Message();
  ASSERT_EQ(rolled->size(), 2U);
  EXPECT_EQ((*rolled)[0].Version, "0.14");
  EXPECT_EQ((*rolled)[0].Reason, "it was ended by signal 9");
  EXPECT_EQ((*rolled)[1].Version, "0.15.0");
  // The lookup compares versions, not text: 0.14.0-prod finds the entry stored as 0.14.
  const RolledBackRelease* found = FindRolledBack(*rolled, "0.14.0-prod");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Reason, "it was ended by signal 9");
  EXPECT_EQ(FindRolledBack(*rolled, "0.16.0"), nullptr);

  // Ten more releases, 0.16.0 to 0.25.0, join the two already kept. The newest eight survive, so
  // 0.18.0 is last, and 0.16.0, 0.17.0 and both earlier entries drop out.
  for (int minor = 16; minor < 26; ++minor) {
    ASSERT_TRUE(
        RememberRolledBack(exe, {"0." + std::to_string(minor) + ".0", "x"}));
  }
  const auto kept = RememberedVersions(exe);
  ASSERT_EQ(kept.size(), kMaxRolledBackReleases);
  EXPECT_EQ(kept.front(), "0.25.0");
  EXPECT_EQ(kept.back(), "0.18.0");
}

TEST(RollbackMemoryTest, ForgetsWhatANewerProgramNeverInstalls) {
  pm::test::TempDir tmp;
  const std::string exe = tmp.Write("pm-client", "program");
  EXPECT_TRUE(ForgetRolledBackUpTo(exe, "0.15.0")) << "no file is fine";
  // Remembered out of version order, so forgetting has to go by version and not by position in the
  // file.
  for (const char* v : {"0.15.0", "0.14.0", "0.16.0"}) {
    ASSERT_TRUE(RememberRolledBack(exe, {v, "it exited with status 3"}));
  }
  // The limit is inclusive and its suffix does not count: 0.15.0-prod drops both 0.15.0 and
  // 0.14.0.
  ASSERT_TRUE(ForgetRolledBackUpTo(exe, "0.15.0-prod"));
  EXPECT_EQ(RememberedVersions(exe), std::vector<std::string>{"0.16.0"});
  ASSERT_TRUE(ForgetRolledBackUpTo(exe, "0.16.0"));
  // Dropping the last entry removes the file itself rather than leaving an empty record.
  EXPECT_EQ(pm::test::Names(tmp.path()), std::vector<std::string>{"pm-client"});
}

// A file that is not ours is reported, never trusted; forgetting leaves it
// alone, and the next rollback replaces it.
TEST(RollbackMemoryTest, DamagedOrForeignFileIsRefusedAndReplacedOnRollback) {
  struct Case {
    std::string name;
    std::string content;
  };
  const std::string entry =
      R"({"version": "0.14.0", "reason": "it exited with status 3"})";
  // Each content breaks one rule. The oversized one is well-formed JSON around a valid entry,
  // padded with spaces beyond kMaxRolledBackBytes, so only its length can refuse it. The binary
  // one passes its length of 4 because the string would otherwise end at the leading NUL.
  const Case cases[] = {
      {"cut short", R"({"rolled_back": [{"version": "0.1)"},
      {"not JSON", "0.14.0 it exited with status 3\n"},
      {"another record", R"([{"version": "0.14.0"}])"},
      {"wrong type", R"({"rolled_back": {"version": "0.14.0"}})"},
      {"no version", R"({"rolled_back": [{"reason": "x"}]})"},
      {"version too long",
       R"({"rolled_back": [{"version": ")" + std::string(300, '1') + R"("}]})"},
      {"reason too long",
       R"({"rolled_back": [{"version": "0.14.0", "reason": ")" +
           std::string(2000, 'x') + R"("}]})"},
      {"oversized",
       R"({"rolled_back": [)" + entry + std::string(kMaxRolledBackBytes, ' ') +
           "]}"},
      {"binary", std::string("\0\xff\xfe{", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pm::test::TempDir tmp;
    const std::string exe = tmp.Write("pm-client", "program");
    const std::string file = tmp.Write("pm-client.rolled-back", c.content);
    auto rolled = ReadRolledBack(exe);
    ASSERT_FALSE(rolled);
    EXPECT_NE(rolled.error().Message().find(file), std::string::npos)
        << rolled.error().Message();

    EXPECT_FALSE(ForgetRolledBackUpTo(exe, "0.15.0"));
    EXPECT_EQ(pm::test::ReadFile(file), c.content);

    // Remembering succeeds even though reading fails, and the new record holds just this entry:
    // nothing is salvaged from the old content.
    ASSERT_TRUE(RememberRolledBack(exe, {"0.15.0", "it hung"}));
    EXPECT_EQ(RememberedVersions(exe), std::vector<std::string>{"0.15.0"});
  }
}

TEST(RollbackMemoryTest, FolderInTheFilesPlaceIsRefused) {
  pm::test::TempDir tmp;
  const std::string exe = tmp.Write("pm-client", "program");
  fs::create_directories(tmp.path() / "pm-client.rolled-back");
  auto rolled = ReadRolledBack(exe);
  ASSERT_FALSE(rolled);
  EXPECT_NE(rolled.error().Message().find("is not a file of rolled-back "
                                          "releases"),
            std::string::npos)
      << rolled.error().Message();
  // Unlike a damaged file, a folder is not replaced: remembering fails and the folder stays.
  EXPECT_FALSE(RememberRolledBack(exe, {"0.15.0", "it hung"}));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "pm-client.rolled-back"));
}

}  // namespace
}  // namespace pm::selfupdate
