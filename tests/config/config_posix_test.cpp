// What saving means for POSIX permission bits, symbolic links and the XDG
// configuration folder.
#include "config/config.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace pm::config {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMinimalConfig =
    R"({"server_url": "https://pm.test", "token": "tok", "workspace": "/ws"})";

int ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<int>(st.st_mode & 07777);
}

TEST(ConfigPosixTest, SaveMakesTheFileAndItsFoldersPrivate) {
  test::TempDir dir;
  Config c;
  c.ServerURL = "https://pm.test/";
  c.Token = "t";
  c.Workspace = "/ws";
  const std::string path = dir.File("sub/dir/config.json");
  ASSERT_TRUE(c.Save(path));
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ModeOf(dir.File("sub")), 0700);
  EXPECT_EQ(ModeOf(dir.File("sub/dir")), 0700);
}

TEST(ConfigPosixTest, SaveKeepsSymlinkAndReplacesModeOfTarget) {
  test::TempDir dir;
  const std::string target = dir.Write("dotfiles/pm.json", kMinimalConfig);
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  const std::string link = dir.File("cfg/config.json");
  fs::create_directories(dir.path() / "cfg");
  fs::create_symlink(target, link);
  auto cfg = Load(link);
  ASSERT_TRUE(cfg);
  cfg->IntervalMinutes = 30;
  ASSERT_TRUE(cfg->Save(link));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_NE(test::ReadFile(target).find("\"interval_minutes\": 30"),
            std::string::npos);
  EXPECT_EQ(ModeOf(target), 0600);
}

TEST(ConfigPosixTest, DefaultPathUnderUserConfigDir) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("XDG_CONFIG_HOME", "/cfg-home", 1);
  auto p = DefaultPath();
  if (old != nullptr) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "/cfg-home/pm-client/config.json");
}

}  // namespace
}  // namespace pm::config
