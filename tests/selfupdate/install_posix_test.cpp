// What installing means for POSIX permission bits and symbolic links.
#include "selfupdate/asset.hpp"
#include "selfupdate/download_area.hpp"
#include "selfupdate/exe_dir.hpp"
#include "selfupdate/install.hpp"
#include "selfupdate/release.hpp"
#include "util/context.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace pm::selfupdate {
namespace {

namespace fs = std::filesystem;
using test::DownloadArea;
using test::ExeDir;
using test::Names;
using test::Sha256Hex;

TEST(InstallPosixTest, TheNewExecutableIsPrivateUntilItIsInPlace) {
  ExeDir dir;
  fs::perms while_written{};
  auto st = Replace(dir.exe, [&](platform::File& file) {
    while_written = fs::status(file.path()).permissions() & fs::perms::mask;
    return file.Write("new build");
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(while_written, fs::perms(0600));
  EXPECT_EQ(fs::status(dir.exe).permissions() & fs::perms::mask,
            fs::perms(0755));
}

TEST(InstallPosixTest, SymbolicLinkKeepsPointingAtTheReplacedTarget) {
  ExeDir dir;
  const fs::path link = dir.tmp.path() / "pm";
  fs::create_symlink(dir.exe, link);
  DownloadArea area;
  area.PublishRelease("0.14.0", AssetName(), "new build");

  const std::string exe = ExecutableAt(link.string());
  EXPECT_EQ(fs::path(exe), fs::canonical(dir.exe));
  auto st =
      New(area.URL())
          .Install(
              util::Context(), {{AssetName(), Sha256Hex("new build")}}, exe);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), fs::path(dir.exe));
  EXPECT_EQ(pm::test::ReadFile(link), "new build");
  EXPECT_EQ(Names(dir.Dir()), std::vector<std::string>{"pm-client"});
}

TEST(InstallPosixTest, ExecutableIsThisProgram) {
  auto exe = Executable();
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_TRUE(fs::path(*exe).is_absolute());
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
}

}  // namespace
}  // namespace pm::selfupdate
