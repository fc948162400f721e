/*
 * Runs Auto's Update against a local HTTP download area and a temporary executable, then judges it
 * by the returned version, the bytes left in the executable and the requests made. An update reads
 * the announced version and the checksums, fetches the binary for a newer release, puts it through
 * a trial run and then replaces the executable. An empty result means that nothing was installed,
 * while refusals and failures come back as errors. Each case builds a fresh fixture; the last test
 * reuses one Auto because a refusal has to be remembered between calls.
 */
#include "selfupdate/auto.hpp"

#include "selfupdate/asset.hpp"
#include "selfupdate/download_area.hpp"
#include "selfupdate/trial_run.hpp"
#include "support/temp_dir.hpp"
#include "util/context.hpp"
#include "util/strings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace pm::selfupdate {
namespace {

using pm::test::Names;
using test::DownloadArea;

struct AutoFixture {
  // The members are constructed before this body runs, so the directory already exists when the
  // executable is written into it.
  AutoFixture() {
    exe = tmp.Write("pm-client", "running build");
    std::filesystem::permissions(exe, std::filesystem::perms(0755));
  }
  // An updater of this area whose trial runs start nothing (the published
  // programs are stand-in bytes).
  [[nodiscard]] Auto Updater(const std::string& version) {
    Auto a;
    a.Version = version;
    a.Exe = exe;
    // The added slash has to be dropped before paths are joined: the errors expected below read
    // area.URL() + "/downloads/version.txt" with a single slash.
    a.BaseURL = area.URL() + "/";
    // Auto holds a pointer to a const client, so a test that needs another trial builds its own
    // Client and swaps the pointer.
    a.Client = std::make_shared<const Client>(area.StandInClient());
    return a;
  }
  pm::test::TempDir tmp;
  std::string exe;
  DownloadArea area;
};

TEST(AutoTest, DevelopmentBuildContactsNothing) {
  AutoFixture f;
  // With a newer release on offer, zero requests shows that "dev" itself stops the update, not a
  // lack of releases.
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
  // Without a client, Update has to work from BaseURL; a given client would keep its own site and
  // hide the bad address.
  a.Client = nullptr;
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
  // Versions are compared by value, not as text: "1.2" equals "1.2.0", and the "-prod" suffix
  // doesn't make 0.13.0 older than the site's 0.13.0.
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
    // The result is the announced text as published, so "v0.14.0" keeps its "v".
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
    // The running version is older than the site's in all four cases, so the version comparison
    // alone would install each of them; RestartedFor makes the difference.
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
  // The checksums list a single name, for another platform, so the version check passes and the
  // failure comes from the install step.
  f.area.Publish("SHA256SUMS",
                 test::Sha256Hex("x") + "  " + AssetFor("plan9", "mips"));
  auto got = f.Updater("0.13.0-prod").Update(util::Context());
  ASSERT_FALSE(got);
  // rfind from position 0 can match only at the start, so this tests a prefix and leaves the
  // platform-dependent rest of the message open.
  EXPECT_EQ(got.error().Message().rfind("install 0.14.0: " + f.area.URL() +
                                            " serves no pm-client binary for ",
                                        0),
            0U)
      << got.error().Message();
  EXPECT_EQ(pm::test::ReadFile(f.exe), "running build");
}

TEST(AutoTest, CheckFailureIsReturnedAsItCame) {
  AutoFixture f;
  // Nothing is published, so the first request already fails; no version is known yet and the
  // error carries no "install" prefix.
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
  // A request built from this address instead of the client's own site would not reach the
  // download area, and the update would fail.
  a.BaseURL = "https://not-used.pm.example";
  a.Client = std::make_shared<const Client>(f.area.StandInClient());
  auto got = a.Update(util::Context());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "0.14.0");
  EXPECT_EQ(pm::test::ReadFile(f.exe), "new build");
}

// A release whose program fails its trial run is refused with an error that
// needs attention, and not downloaded again while the site announces the
// same binary; a mended binary, or a newer release, is tried.
TEST(AutoTest, ReleaseThatFailsItsTrialIsNotTriedAgain) {
  AutoFixture f;
  f.area.PublishRelease("0.14.0", AssetName(), "broken build");
  Client client = New(f.area.URL());
  int trials = 0;
  // Captures by reference, so copies of the client still count into the same trials and read the
  // same directory; they must not be called after f is gone.
  client.Trial = [&](const util::Context& /*ctx*/,
                     const std::string& path) -> util::Result<std::string> {
    ++trials;
    if (pm::test::ReadFile(path) == "broken build") {
      return util::Error::WithDetail(
          "the downloaded program does not start (exit status 127): \"no "
          "libfoo.so\"",
          BrokenRelease{});
    }
    // Any other program passes and reports the version held in "announced", so that file must be
    // written before a good release is tried.
    return std::string(
        util::TrimSpace(pm::test::ReadFile(f.tmp.File("announced"))));
  };
  Auto a = f.Updater("0.13.0-prod");
  a.Client = std::make_shared<const Client>(client);
  const std::string refusal =
      "install 0.14.0: the downloaded program does not start (exit status "
      "127): \"no libfoo.so\" — not installing it again";
  const std::string binary = "/downloads/" + AssetName();
  // The first pass downloads, tries and refuses the binary; the second must give the same error
  // from what Auto remembers, without another download or trial.
  for (int check = 1; check <= 2; ++check) {
    SCOPED_TRACE(check);
    auto got = a.Update(util::Context());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), refusal);
    EXPECT_TRUE(util::Is(got.error(), kErrReleaseMismatch));
    // The detail set by the trial must still be found after the error was wrapped with the version
    // and the refusal.
    EXPECT_NE(util::As<BrokenRelease>(got.error()), nullptr);
    EXPECT_EQ(pm::test::ReadFile(f.exe), "running build");
    // The refused download must leave no file beside the executable. "announced" isn't written
    // until later, so one name is expected.
    EXPECT_EQ(Names(f.tmp.path()), std::vector<std::string>{"pm-client"});
  }
  const auto targets = f.area.Targets();
  EXPECT_EQ(std::count(targets.begin(), targets.end(), binary), 1)
      << "downloaded once";
  EXPECT_EQ(trials, 1);

  // The site mends the binary of the same version.
  f.tmp.Write("announced", "0.14.0");
  // The version stays 0.14.0 and only the bytes change, so a refusal remembered by version alone
  // would wrongly block this one.
  f.area.PublishRelease("0.14.0", AssetName(), "mended build");
  auto mended = a.Update(util::Context());
  ASSERT_TRUE(mended) << mended.error().Message();
  EXPECT_EQ(*mended, "0.14.0");
  EXPECT_EQ(pm::test::ReadFile(f.exe), "mended build");

  // Refused once, a newer release of the site is still tried.
  f.tmp.Write("pm-client", "running build");
  // A new Auto starts without the earlier refusal, so it has to meet the broken build itself
  // before the newer release is offered.
  Auto b = f.Updater("0.13.0-prod");
  b.Client = a.Client;
  f.area.PublishRelease("0.14.0", AssetName(), "broken build");
  ASSERT_FALSE(b.Update(util::Context()));
  f.tmp.Write("announced", "0.15.0");
  f.area.PublishRelease("0.15.0", AssetName(), "newer build");
  auto newer = b.Update(util::Context());
  ASSERT_TRUE(newer) << newer.error().Message();
  EXPECT_EQ(*newer, "0.15.0");
  EXPECT_EQ(pm::test::ReadFile(f.exe), "newer build");
}

}  // namespace
}  // namespace pm::selfupdate
