#include "selfupdate/auto.hpp"

#include "selfupdate/asset.hpp"
#include "selfupdate/download_area.hpp"
#include "support/temp_dir.hpp"
#include "util/context.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace pm::selfupdate {
namespace {

using test::DownloadArea;

struct AutoFixture {
  AutoFixture() {
    exe = tmp.Write("pm-client", "running build");
    std::filesystem::permissions(exe, std::filesystem::perms(0755));
  }
  [[nodiscard]] Auto Updater(const std::string& version) const {
    Auto a;
    a.Version = version;
    a.Exe = exe;
    a.BaseURL = area.URL() + "/";
    return a;
  }
  pm::test::TempDir tmp;
  std::string exe;
  DownloadArea area;
};

TEST(AutoTest, DevelopmentBuildContactsNothing) {
  AutoFixture f;
  f.area.PublishRelease("9.0.0", AssetName(), "new build");
  auto got = f.Updater("dev").Update(util::Context());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "");
  EXPECT_EQ(f.area.server.RequestCount(), 0U);
  EXPECT_EQ(pm::test::ReadFile(f.exe), "running build");
}

TEST(AutoTest, SiteWithoutSchemeIsRefusedBeforeAnyRequest) {
  // "127.0.0.1:<port>" reaches a listening site; the HTTP library would ask
  // it over plain http.
  AutoFixture f;
  f.area.PublishRelease("9.0.0", AssetName(), "new build");
  Auto a = f.Updater("0.13.0");
  a.BaseURL = f.area.URL().substr(std::string("http://").size());
  auto got = a.Update(util::Context());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("names no scheme"), std::string::npos)
      << got.error().Message();
  EXPECT_EQ(f.area.server.RequestCount(), 0U);
  EXPECT_EQ(pm::test::ReadFile(f.exe), "running build");
}

TEST(AutoTest, OnlyAStrictlyNewerReleaseIsInstalled) {
  struct Case {
    std::string site;
    std::string running;
    std::string want;  // "" when nothing is installed
  };
  const Case cases[] = {
      {"0.13.0", "0.13.0-prod", ""},
      {"1.2", "1.2.0", ""},
      {"0.12.9", "0.13.0-prod", ""},
      {"0.14.0", "0.13.9", "0.14.0"},
      {"v0.14.0", "0.13.0-prod", "v0.14.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site + " vs " + c.running);
    AutoFixture f;
    f.area.PublishRelease(c.site, AssetName(), "new build");
    auto got = f.Updater(c.running).Update(util::Context());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(pm::test::ReadFile(f.exe),
              c.want.empty() ? "running build" : "new build");
    // Without an installation only the version and checksums are read.
    EXPECT_EQ(f.area.server.RequestCount(), c.want.empty() ? 2U : 3U);
  }
}

TEST(AutoTest, ReleaseThatRestartedUsIsNotInstalledAgain) {
  // A restarted worker still older than the announced release was served
  // another binary than announced: installing again would only loop.
  struct Case {
    std::string site;
    std::string restarted_for;
    bool refused;
  };
  const Case cases[] = {
      {"0.14.0", "0.14.0", true},
      {"v0.14.0", "0.14.0", true},
      {"0.15.0", "0.14.0", false},  // a newer announcement is tried
      {"0.14.0", "", false},        // not restarted by an update
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site + " after " + c.restarted_for);
    AutoFixture f;
    f.area.PublishRelease(c.site, AssetName(), "new build");
    Auto a = f.Updater("0.13.0-prod");
    a.RestartedFor = c.restarted_for;
    auto got = a.Update(util::Context());
    if (c.refused) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(util::Is(got.error(), kErrReleaseMismatch));
      EXPECT_EQ(got.error().Message(),
                f.area.URL() + "/downloads/version.txt announces version " +
                    c.site +
                    " but its binary is version 0.13.0-prod — not installing "
                    "it again");
      EXPECT_EQ(pm::test::ReadFile(f.exe), "running build");
      EXPECT_EQ(f.area.server.RequestCount(), 2U) << "nothing downloaded";
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.site);
    }
  }
}

TEST(AutoTest, InstallFailureIsWrappedWithTheVersion) {
  AutoFixture f;
  f.area.Publish("version.txt", "0.14.0\n");
  f.area.Publish("SHA256SUMS",
                 test::Sha256Hex("x") + "  " + AssetFor("plan9", "mips"));
  auto got = f.Updater("0.13.0-prod").Update(util::Context());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().rfind("install 0.14.0: " + f.area.URL() +
                                            " serves no pm-client binary for ",
                                        0),
            0U)
      << got.error().Message();
  EXPECT_EQ(pm::test::ReadFile(f.exe), "running build");
}

TEST(AutoTest, CheckFailureIsReturnedAsItCame) {
  AutoFixture f;
  auto got = f.Updater("0.13.0-prod").Update(util::Context());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "GET " + f.area.URL() +
                "/downloads/version.txt: HTTP 404: 404 page not found");
}

TEST(AutoTest, GivenClientIsUsedUnchanged) {
  AutoFixture f;
  f.area.PublishRelease("0.14.0", AssetName(), "new build");
  Auto a = f.Updater("0.13.0-prod");
  a.BaseURL = "https://not-used.pm.example";
  a.Client = std::make_shared<const Client>(New(f.area.URL()));
  auto got = a.Update(util::Context());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "0.14.0");
  EXPECT_EQ(pm::test::ReadFile(f.exe), "new build");
}

}  // namespace
}  // namespace pm::selfupdate
