/*
 * Checks how paths are joined and made absolute, and where the config folder, the temporary folder
 * and the running program are found on a POSIX system. The folder tests set variables in nested
 * blocks, since the functions read the environment at each call.
 */
#include "platform/paths.hpp"

#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>

namespace pm::platform {
namespace {

using test::ScopedEnv;

TEST(PathsTest, JoinPath) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  };
  // Exactly one separator ends up between the parts, and none is added when either side is empty.
  const Case cases[] = {
      {"/w", ".pm-client.lock", "/w/.pm-client.lock"},
      {"/w/", ".pm-client.lock", "/w/.pm-client.lock"},
      {"", "x", "x"},
      {"a", "", "a"},
      {"/cfg", "pm-client", "/cfg/pm-client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " + " + c.b);
    EXPECT_EQ(JoinPath(c.a, c.b), c.want);
  }
  EXPECT_EQ(PathSeparator(), '/');
}

TEST(PathsTest, AbsolutePathResolvesAgainstTheWorkingFolderAndCleans) {
  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  const std::string cwd = buf;
  struct Case {
    std::string in;
    std::string want;
  };
  // "./ws/./x/.." loses its dots and the x that ".." takes back, leaving ws under the working
  // folder.
  const Case cases[] = {
      {"/a/b/../c/", "/a/c"},
      {"/", "/"},
      {"ws", cwd + "/ws"},
      {"./ws/./x/..", cwd + "/ws"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(AbsolutePath(c.in), c.want);
  }
}

TEST(PathsTest, UserConfigDirPrefersAbsoluteXdg) {
  // Stays set through all three blocks, as the fallback is built from it.
  ScopedEnv home({{"HOME", "/home/dev"}});
  {
    ScopedEnv xdg({{"XDG_CONFIG_HOME", "/xdg/config"}});
    auto d = UserConfigDir();
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, "/xdg/config");
  }
  {
    // A relative value is ignored, as if the variable were not set.
    ScopedEnv xdg({{"XDG_CONFIG_HOME", "relative/config"}});
    auto d = UserConfigDir();
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, "/home/dev/.config");
  }
  {
    ScopedEnv xdg({{"XDG_CONFIG_HOME", std::nullopt}});
    auto d = UserConfigDir();
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, "/home/dev/.config");
  }
}

TEST(PathsTest, TempDirHonoursTMPDIR) {
  {
    ScopedEnv tmp({{"TMPDIR", "/var/tmp/x"}});
    EXPECT_EQ(TempDir(), "/var/tmp/x");
  }
  {
    ScopedEnv tmp({{"TMPDIR", std::nullopt}});
    EXPECT_EQ(TempDir(), "/tmp");
  }
}

TEST(PathsTest, ExecutableAndProcessID) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  // Ties the test to the name of its own binary.
  EXPECT_TRUE(exe->ends_with("/platform_test")) << *exe;
  EXPECT_EQ(ProcessID(), static_cast<long>(::getpid()));
}

}  // namespace
}  // namespace pm::platform
