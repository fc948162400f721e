// What the Gemini CLI keeps of a folder, laid out as the tool lays it
// (projects.json, tmp/<slug>/chats, history/<slug>, each with its
// .project_root), and what forgetting a gone folder takes of it.
#include "harness/gemini/projects.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace pm::harness {
namespace {

namespace fs = std::filesystem;

class GeminiProjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gemini_ = dir_.File("home/.gemini");
    todo_ = dir_.File("ws/.pm-worktrees/7");
    user_ = dir_.File("code/7");
    fs::create_directories(dir_.File("ws/.pm-worktrees"));
    fs::create_directories(user_);
    Registry({{todo_, "7"}, {user_, "7-1"}});
    Project("7", todo_);
    Project("7-1", user_);
  }

  void Registry(const nlohmann::json& projects) const {
    dir_.Write("home/.gemini/projects.json",
               nlohmann::json{{"projects", projects}}.dump(2));
  }
  // The folders the tool keeps for `slug`, owned by `root`.
  void Project(const std::string& slug, const std::string& root) const {
    for (const char* base : {"tmp", "history"}) {
      dir_.Write(
          std::string("home/.gemini/") + base + "/" + slug + "/.project_root",
          root);
    }
    dir_.Write("home/.gemini/tmp/" + slug +
                   "/chats/session-2027-01-02T20-11-27b3b891.jsonl",
               "{}\n");
  }
  nlohmann::json Projects() const {
    return nlohmann::json::parse(dir_.Read("home/.gemini/projects.json"))
        .at("projects");
  }
  bool Kept(const std::string& slug) const {
    return fs::exists(gemini_ + "/tmp/" + slug + "/chats") &&
           fs::exists(gemini_ + "/history/" + slug + "/.project_root");
  }

  test::TempDir dir_;
  std::string gemini_;
  std::string todo_;
  std::string user_;
};

TEST_F(GeminiProjectsTest, AGoneFolderTakesOnlyItsOwnProject) {
  gemini::forgetFolderIn(gemini_, todo_);
  EXPECT_FALSE(fs::exists(gemini_ + "/tmp/7"));
  EXPECT_FALSE(fs::exists(gemini_ + "/history/7"));
  EXPECT_TRUE(Kept("7-1"));
  EXPECT_EQ(Projects(), (nlohmann::json{{user_, "7-1"}}));
  EXPECT_FALSE(fs::exists(gemini_ + "/projects.json.lock"));
  // Again: nothing more to take.
  gemini::forgetFolderIn(gemini_, todo_);
  EXPECT_TRUE(Kept("7-1"));
  EXPECT_EQ(Projects(), (nlohmann::json{{user_, "7-1"}}));
}

TEST_F(GeminiProjectsTest, TheToolNotesTheFolderWithItsLinksResolved) {
  // The worker names the folder through a link to the workspace.
  fs::create_directory_symlink(dir_.File("ws"), dir_.File("ws-link"));
  gemini::forgetFolderIn(gemini_, dir_.File("ws-link/.pm-worktrees/7"));
  EXPECT_FALSE(fs::exists(gemini_ + "/tmp/7"));
  EXPECT_TRUE(Kept("7-1"));
  EXPECT_EQ(Projects(), (nlohmann::json{{user_, "7-1"}}));
}

TEST_F(GeminiProjectsTest, WhatIsNotPlainlyTheFoldersStays) {
  struct Case {
    const char* name;
    nlohmann::json registry;
    std::string owner_of_7;  // what tmp/7/.project_root names
    bool lock_held;
    bool removed;  // tmp/7 and history/7
    nlohmann::json left;
  };
  const std::string todo = dir_.File("ws/.pm-worktrees/7");
  const std::string user = dir_.File("code/7");
  const Case cases[] = {
      // A slug whose folder names another owner is that owner's.
      {"folder of another owner",
       {{todo, "7"}, {user, "7-1"}},
       user,
       false,
       false,
       {{user, "7-1"}}},
      // A slug the tool never makes names no folder; its own mark finds it.
      {"slug not of the tool",
       {{todo, "../7"}, {user, "7-1"}},
       todo,
       false,
       true,
       {{user, "7-1"}}},
      // The tool holds its lock: its file stays as it is.
      {"registry locked",
       {{todo, "7"}, {user, "7-1"}},
       todo,
       true,
       true,
       {{todo, "7"}, {user, "7-1"}}},
      // The registry lost the entry: the folder's mark still tells.
      {"not registered", {{user, "7-1"}}, todo, false, true, {{user, "7-1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry(c.registry);
    Project("7", c.owner_of_7);
    Project("7-1", user);
    if (c.lock_held) {
      fs::create_directory(gemini_ + "/projects.json.lock");
    }
    gemini::forgetFolderIn(gemini_, todo);
    EXPECT_EQ(!fs::exists(gemini_ + "/tmp/7/chats"), c.removed);
    EXPECT_EQ(!fs::exists(gemini_ + "/history/7"), c.removed);
    EXPECT_TRUE(Kept("7-1"));
    EXPECT_EQ(Projects(), c.left);
    // A lock of the tool's is never taken away.
    EXPECT_EQ(fs::exists(gemini_ + "/projects.json.lock"), c.lock_held);
    fs::remove(gemini_ + "/projects.json.lock");
  }
  // A registry that is not the tool's JSON is left as it is; the folders go
  // by their marks.
  Project("7", todo);
  dir_.Write("home/.gemini/projects.json", "{\"projects\": ");
  gemini::forgetFolderIn(gemini_, todo);
  EXPECT_FALSE(fs::exists(gemini_ + "/tmp/7"));
  EXPECT_TRUE(Kept("7-1"));
  EXPECT_EQ(dir_.Read("home/.gemini/projects.json"), "{\"projects\": ");
}

}  // namespace
}  // namespace pm::harness
