// What installing means for POSIX permission bits and symbolic links, and
// which folders a program may be replaced in.
#include "selfupdate/asset.hpp"
#include "selfupdate/download_area.hpp"
#include "selfupdate/exe_dir.hpp"
#include "selfupdate/install.hpp"
#include "selfupdate/release.hpp"
#include "util/context.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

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
  auto st = area.StandInClient().Install(
      util::Context(),
      Release{"0.14.0", {{AssetName(), Sha256Hex("new build")}}},
      exe);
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

// Whether the executable may be replaced: a package's marker says no even to
// root; otherwise the folder must take a new file, and the probe for that
// leaves nothing behind.
TEST(CheckReplaceableTest, PackageMarkerOrFolderWithoutWriteAccessRefuse) {
  struct Case {
    std::string name;
    std::string marker;  // written under the test folder when not empty
    bool read_only = false;
    bool packaged = false;
    bool ok = false;
  };
  const Case cases[] = {
      {"plain folder", "", false, false, true},
      {"package marker", "share/pm-client/package-managed", false, true},
      {"marker elsewhere",
       "bin/share/pm-client/package-managed",
       false,
       false,
       true},
      {"read-only folder", "", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.read_only && ::geteuid() == 0) {
      continue;  // root writes anyway; the end-to-end test covers it as nobody
    }
    ExeDir dir;
    if (!c.marker.empty()) {
      dir.tmp.Write(c.marker, "");
    }
    const auto before = Names(dir.Dir());
    fs::permissions(dir.Dir(), c.read_only ? fs::perms(0555) : fs::perms(0755));
    const util::Status st = CheckReplaceable(dir.exe);
    fs::permissions(dir.Dir(), fs::perms(0755));

    EXPECT_EQ(static_cast<bool>(st), c.ok);
    EXPECT_EQ(PackageManaged(dir.exe), c.packaged);
    if (!st) {
      EXPECT_EQ(util::Is(st.error(), kErrPackageManaged), c.packaged);
      if (c.read_only) {
        EXPECT_EQ(st.error().Message().rfind(
                      dir.Dir().string() + " is not writable: ", 0),
                  0U)
            << st.error().Message();
      }
    }
    EXPECT_EQ(Names(dir.Dir()), before);
  }
}

}  // namespace
}  // namespace pm::selfupdate
