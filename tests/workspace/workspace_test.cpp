#include "workspace/workspace.hpp"

#include "harness/claude/permissions.hpp"
#include "harness/tools.hpp"
#include "platform/paths.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "workspace/routine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

namespace pm::workspace {
namespace {

namespace fs = std::filesystem;

// Typed out independently of the implementation: the rules, their order and
// their grouping into lines are what users diff their edited copies against.
constexpr std::string_view kExpectedSettings =
    "{\n"
    "  \"permissions\": {\n"
    "    \"allow\": [\n"
    "      \"mcp__pallmark__*\",\n"
    "      \"Read\", \"Edit\", \"Write\", \"Glob\", \"Grep\",\n"
    "      \"Bash(git *)\",\n"
    "      \"Bash(gh pr create *)\", \"Bash(gh pr view *)\", \"Bash(gh pr "
    "ready "
    "*)\", \"Bash(gh pr merge *)\",\n"
    "      \"Bash(make *)\", \"Bash(npm *)\", \"Bash(go *)\", \"Bash(php *)\", "
    "\"Bash(curl *)\"\n"
    "    ],\n"
    "    \"deny\": [\n"
    "      \"Bash(git push --force *)\",\n"
    "      \"Bash(rm -rf *)\"\n"
    "    ]\n"
    "  }\n"
    "}\n";

using harness::claude::PermissionTemplate;

// What setup does: the files of every tool of the table.
util::Status Materialize(const std::string& dir) {
  return workspace::Materialize(dir, harness::WorkspaceFiles());
}

struct Layout {
  explicit Layout(const fs::path& ws)
      : claude(ws / ".claude"),
        commands(claude / "commands"),
        settings(claude / "settings.json"),
        routine(commands / "pm-fix-todos.md") {}
  fs::path claude, commands, settings, routine;
};

void Overwrite(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

TEST(PermissionTemplate, IsTheFixedTextAndValidJson) {
  EXPECT_EQ(PermissionTemplate(), kExpectedSettings);

  auto doc = json::Parse(PermissionTemplate());
  ASSERT_TRUE(doc) << doc.error().Message();
  const auto& perms = (*doc)["permissions"];
  ASSERT_EQ(perms["allow"].size(), 16u);
  ASSERT_EQ(perms["deny"].size(), 2u);
  EXPECT_EQ(perms["allow"][0], "mcp__pallmark__*");
  EXPECT_EQ(perms["allow"][15], "Bash(curl *)");
  EXPECT_EQ(perms["deny"][1], "Bash(rm -rf *)");
}

TEST(Materialize, CreatesMissingWorkspaceWithBothFoldersAndFiles) {
  test::TempDir tmp;
  const fs::path ws = tmp.path() / "not" / "yet" / "there";
  ASSERT_TRUE(Materialize(ws.string()));

  const Layout l(ws);
  EXPECT_TRUE(fs::is_directory(l.claude));
  EXPECT_TRUE(fs::is_directory(l.commands));
  EXPECT_EQ(test::ReadFile(l.settings), kExpectedSettings);
  EXPECT_EQ(test::ReadFile(l.routine), BuiltinRoutine());
}

TEST(Materialize, SetsPermissionBits) {
  if (platform::PathSeparator() == '\\') {
    GTEST_SKIP() << "no POSIX permission bits on this platform";
  }
  test::TempDir tmp;
  // The umask narrows requested modes; learn it from a probe folder created
  // with the widest mode so the expectation holds under any umask.
  const fs::path probe = tmp.path() / "probe";
  fs::create_directory(probe);
  const auto allowed = fs::status(probe).permissions();

  const fs::path ws = tmp.path() / "ws";
  ASSERT_TRUE(Materialize(ws.string()));
  const Layout l(ws);
  const auto want_dir = static_cast<fs::perms>(0755) & allowed;
  const auto want_file = static_cast<fs::perms>(0644) & allowed;
  EXPECT_EQ(fs::status(l.claude).permissions(), want_dir);
  EXPECT_EQ(fs::status(l.commands).permissions(), want_dir);
  EXPECT_EQ(fs::status(l.settings).permissions(), want_file);
  EXPECT_EQ(fs::status(l.routine).permissions(), want_file);
}

TEST(Materialize, KeepsEditedFilesOnLaterCalls) {
  test::TempDir tmp;
  const std::string ws = tmp.path().string();
  ASSERT_TRUE(Materialize(ws));
  const Layout l(tmp.path());
  Overwrite(l.settings, "{\"permissions\": {}}\n");
  Overwrite(l.routine, "my own routine\n");

  ASSERT_TRUE(Materialize(ws));
  EXPECT_EQ(test::ReadFile(l.settings), "{\"permissions\": {}}\n");
  EXPECT_EQ(test::ReadFile(l.routine), "my own routine\n");
}

TEST(Materialize, RewritesOnlyTheDeletedFile) {
  struct Case {
    const char* name;
    bool delete_settings;
  };
  for (const Case& c :
       {Case{"settings deleted", true}, Case{"routine deleted", false}}) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const std::string ws = tmp.path().string();
    ASSERT_TRUE(Materialize(ws));
    const Layout l(tmp.path());
    Overwrite(l.settings, "edited settings");
    Overwrite(l.routine, "edited routine");
    fs::remove(c.delete_settings ? l.settings : l.routine);

    ASSERT_TRUE(Materialize(ws));
    if (c.delete_settings) {
      EXPECT_EQ(test::ReadFile(l.settings), kExpectedSettings);
      EXPECT_EQ(test::ReadFile(l.routine), "edited routine");
    } else {
      EXPECT_EQ(test::ReadFile(l.settings), "edited settings");
      EXPECT_EQ(test::ReadFile(l.routine), BuiltinRoutine());
    }
  }
}

TEST(Materialize, LeavesFolderInPlaceOfSettingsAlone) {
  test::TempDir tmp;
  const Layout l(tmp.path());
  fs::create_directories(l.settings);
  fs::path inner = l.settings / "keep.txt";
  Overwrite(inner, "x");

  ASSERT_TRUE(Materialize(tmp.path().string()));
  EXPECT_TRUE(fs::is_directory(l.settings));
  EXPECT_EQ(test::ReadFile(inner), "x");
  EXPECT_EQ(test::ReadFile(l.routine), BuiltinRoutine());
}

TEST(Materialize, WorkspaceBelowOrdinaryFileFails) {
  test::TempDir tmp;
  const std::string file = tmp.Write("plain", "not a folder");
  const std::string ws = platform::JoinPath(file, "ws");

  auto st = Materialize(ws);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("create workspace: "))
      << st.error().Message();
  EXPECT_EQ(test::ReadFile(file), "not a folder");
}

TEST(Materialize, CommandsPathTakenByFileFails) {
  test::TempDir tmp;
  const Layout l(tmp.path());
  tmp.Write(".claude/commands", "a file where a folder belongs");

  auto st = Materialize(tmp.path().string());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("create workspace: "))
      << st.error().Message();
  EXPECT_FALSE(fs::exists(l.settings));
}

TEST(Materialize, FailedWriteNamesThePath) {
  if (platform::PathSeparator() == '\\') {
    GTEST_SKIP() << "symbolic links need privileges on this platform";
  }
  test::TempDir tmp;
  const Layout l(tmp.path());
  fs::create_directories(l.commands);
  // A dangling link: its status query fails, and writing through it fails
  // because its target's folder does not exist, whoever runs the test.
  fs::create_symlink(tmp.path() / "missing" / "target.md", l.routine);

  auto st = Materialize(tmp.path().string());
  ASSERT_FALSE(st);
  const std::string want_prefix = "write " + l.routine.string() + ": ";
  EXPECT_TRUE(st.error().Message().starts_with(want_prefix))
      << st.error().Message();
  EXPECT_GT(st.error().Message().size(), want_prefix.size());
}

}  // namespace
}  // namespace pm::workspace
