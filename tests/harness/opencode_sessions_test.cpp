// Which of opencode's sessions the worker's sweep takes, on a listing the
// real tool printed (`opencode session list --format json`, its folders
// made placeholders), when the sweep runs, and which shadow repositories a
// gone todo folder takes with it, on a tree laid out as the tool lays it.
#include "harness/harness_support.hpp"
#include "harness/opencode/sessions.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace pm::harness {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using opencode::ListedSession;

util::SysNanos Millis(std::int64_t ms) {
  return util::SysNanos(std::chrono::milliseconds(ms));
}

// The recorded listing with its workspace at `ws`.
std::vector<ListedSession> Listing(const std::string& ws) {
  std::string text = test::Fixture("opencode_session_list.json");
  for (std::size_t at = text.find("<ws>"); at != std::string::npos;
       at = text.find("<ws>", at + ws.size())) {
    text.replace(at, 4, ws);
  }
  auto listed = opencode::parseSessionList(text);
  EXPECT_TRUE(listed.has_value()) << listed.error().Message();
  return listed ? *listed : std::vector<ListedSession>{};
}

TEST(OpencodeSessionsTest,
     TakesTheWorkersOldSessionsOfTheWorkspaceOldestFirst) {
  test::TempDir dir;
  fs::create_directories(dir.File("ws/.pm-worktrees/t1"));
  // As the tool records folders: links resolved.
  const std::string ws = fs::canonical(dir.File("ws")).string();
  const std::vector<ListedSession> listed = Listing(ws);
  ASSERT_EQ(listed.size(), 8u);
  EXPECT_EQ(listed[1].updated, Millis(1798937065568));

  struct Case {
    const char* what;
    std::int64_t before;
    std::size_t max;
    std::vector<std::string> ids;
    bool more;
  };
  const std::vector<Case> cases = {
      // The user's own ("Done.", a fork's title), another folder's, one in a
      // worktree below a todo folder and the todo folders' own folder stay.
      {"all old",
       1798937300000,
       8,
       {"ses_d26fff6e7ffe9hcmasrPy7n3nl",
        "ses_d26ff6da2ffeyrJrW8sMSUOYae",
        "ses_d26fecb65ffe1cWLSs3zY8hJ98"},
       false},
      {"one recent",
       1798937030000,
       8,
       {"ses_d26fff6e7ffe9hcmasrPy7n3nl", "ses_d26ff6da2ffeyrJrW8sMSUOYae"},
       false},
      // Updated exactly then: not before it.
      {"at the limit",
       1798937024009,
       8,
       {"ses_d26fff6e7ffe9hcmasrPy7n3nl"},
       false},
      {"limited",
       1798937300000,
       2,
       {"ses_d26fff6e7ffe9hcmasrPy7n3nl", "ses_d26ff6da2ffeyrJrW8sMSUOYae"},
       true},
      {"none old", 1798936000000, 8, {}, false},
  };
  for (const Case& c : cases) {
    bool more = !c.more;
    EXPECT_EQ(
        opencode::sessionsToSweep(listed, ws, Millis(c.before), c.max, more),
        c.ids)
        << c.what;
    EXPECT_EQ(more, c.more) << c.what;
  }

  // The workspace named through a link: the tool recorded it resolved.
  const std::string link = dir.File("ws-link");
  fs::create_directory_symlink(ws, link);
  bool more = false;
  EXPECT_EQ(
      opencode::sessionsToSweep(listed, link, Millis(1798937030000), 8, more)
          .size(),
      2u);
  // Another workspace takes its own only.
  EXPECT_EQ(opencode::sessionsToSweep(
                listed, ws + "-other", Millis(1798937300000), 8, more),
            std::vector<std::string>{"ses_d26ffefcbffen1QZlKS4iT6Ol2"});
}

TEST(OpencodeSessionsTest, ReadsOnlyAListingAsTheToolWritesIt) {
  EXPECT_EQ(opencode::parseSessionList("")->size(), 0u);  // no session
  EXPECT_EQ(opencode::parseSessionList("\n")->size(), 0u);
  EXPECT_EQ(opencode::parseSessionList("[]")->size(), 0u);
  const std::string entry =
      R"("title":"t","updated":1798937065568,"directory":"/w")";
  const std::vector<std::string> bad = {
      "Error: database is locked",
      R"({"id":"ses_d26fecb65ffe1cWLSs3zY8hJ98")",
      "[{" + entry + "}]",  // no id
      // An id that would be an option of the delete command.
      R"([{"id":"--help",)" + entry + "}]",
      R"([{"id":"ses_d26fecb65ffe1cWLSs3zY8hJ98","title":"t",)"
      R"("updated":"1798937065568","directory":"/w"}])",
      R"([{"id":"ses_d26fecb65ffe1cWLSs3zY8hJ98","title":"t",)"
      R"("updated":9.5,"directory":"/w"}])",
      R"([{"id":"ses_d26fecb65ffe1cWLSs3zY8hJ98","title":"t",)"
      R"("updated":99999999999999999,"directory":"/w"}])",
      R"([{"id":"ses_d26fecb65ffe1cWLSs3zY8hJ98","title":"t",)"
      R"("updated":1798937065568}])",
      // Cut short at the output limit.
      R"([{"id":"ses_d26fecb65ffe1cWLSs3zY8hJ98",)" + entry + "},",
  };
  for (const std::string& text : bad) {
    EXPECT_FALSE(opencode::parseSessionList(text).has_value()) << text;
  }
}

TEST(OpencodeSessionsTest, SweepsHourlyUnlessTheLastLeftSessions) {
  opencode::SweepPace pace;
  const util::SysNanos t0 = Millis(1798937065568);
  EXPECT_TRUE(pace.due(t0));
  pace.swept(t0, false);
  EXPECT_FALSE(pace.due(t0));
  EXPECT_FALSE(pace.due(t0 + 59min));
  EXPECT_TRUE(pace.due(t0 + 1h));
  // A longer horizon moves the limit back: at once.
  EXPECT_TRUE(pace.due(t0 - 1s));
  // One that stopped at its limit is followed at once.
  pace.swept(t0 + 1h, true);
  EXPECT_TRUE(pace.due(t0 + 1h + 1s));
  pace.swept(t0 + 1h + 1s, false);
  EXPECT_FALSE(pace.due(t0 + 1h + 2s));
}

TEST(OpencodeSessionsTest, ReadsTheWorkingTreeOfAShadowRepository) {
  struct Case {
    std::string config;
    std::optional<std::string> worktree;
  };
  // What the tool writes (git init, then core.worktree and its settings).
  const std::string real =
      "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = "
      "false\n\tlogallrefupdates = true\n\tworktree = "
      "/tmp/ocx/ws/.pm-worktrees/t1/clone\n\tautocrlf = false\n[feature]\n"
      "\tmanyFiles = true\n";
  const std::vector<Case> cases = {
      {real, "/tmp/ocx/ws/.pm-worktrees/t1/clone"},
      {"[core]\n\tworktree = \"C:\\\\Users\\\\me\\\\ws\"  # a comment\n",
       "C:\\Users\\me\\ws"},
      {"[Core]\n\tWorkTree = /a b/c ; note\n", "/a b/c"},
      {"[core]\n\tworktree = \" /lead\"\n", " /lead"},
      {"[core]\n\tbare = false\n", std::nullopt},
      {"[remote \"core\"]\n\tworktree = /x\n", std::nullopt},
      {"[core \"x\"]\n\tworktree = /x\n", std::nullopt},
      {"[core]\n\tworktree = /x\\\n/y\n", std::nullopt},  // continued
      {"[core]\n\tworktree = \"/x\n", std::nullopt},
      {"[core]\n\tworktree =\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(opencode::snapshotWorktree(c.config), c.worktree) << c.config;
  }
}

TEST(OpencodeSessionsTest, AGoneTodoFolderTakesOnlyItsShadowRepositories) {
  test::TempDir dir;
  const std::string data = dir.File("data/opencode");
  fs::create_directories(dir.File("ws/.pm-worktrees"));
  const std::string ws = fs::canonical(dir.File("ws")).string();
  const std::string todo = ws + "/.pm-worktrees/t1";
  const auto repo = [&](const std::string& project,
                        const std::string& name,
                        const std::string& worktree) {
    const std::string path = "data/opencode/snapshot/" + project + "/" + name;
    dir.Write(path + "/config",
              "[core]\n\tbare = false\n\tworktree = " + worktree + "\n");
    dir.Write(path + "/HEAD", "ref: refs/heads/master\n");
    return data + "/snapshot/" + project + "/" + name;
  };
  const std::string hex = "8a837b949adb5a05195bfe55c64076e369151cb";
  const std::string gone_worktree = repo("384e", hex + "1", todo + "/clone");
  const std::string gone_itself = repo("global", hex + "2", todo);
  const std::string parent = repo("384e", hex + "3", ws);
  const std::string sibling = repo("384e", hex + "4", todo + "x/clone");
  const std::string other = repo("5f0a", hex + "5", dir.File("elsewhere"));
  // Not named as the tool names them.
  const std::string odd_name = repo("384e", "not-a-hash", todo + "/clone");
  dir.Write("data/opencode/snapshot/384e/" + hex + "6/config", "[core\n");
  const std::string unreadable = data + "/snapshot/384e/" + hex + "6";

  // Named through a link to the workspace, as the tool never records it.
  const std::string link = dir.File("ws-link");
  fs::create_directory_symlink(ws, link);
  opencode::forgetFolderIn(data, link + "/.pm-worktrees/t1");
  EXPECT_FALSE(fs::exists(gone_worktree));
  EXPECT_FALSE(fs::exists(gone_itself));
  for (const std::string& kept :
       {parent, sibling, other, odd_name, unreadable}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  // Nothing there at all: nothing to do.
  opencode::forgetFolderIn(dir.File("none"), todo);
}

}  // namespace
}  // namespace pm::harness
