/*
 * Checks that installing a release either puts the new program in place whole or leaves the old
 * one runnable, and that temporary files are cleaned up by the right run. The Install tests give a
 * Client a Release naming an asset and its checksum, let it fetch from a DownloadArea, and then
 * compare the error, the executable's content and the names left in its folder. The ReplaceTest
 * cases go below the client and pass a writer, and at times a check, straight to Replace or to a
 * variant that stops at a chosen step. What an area serves, and the Trial or FreeSpace callbacks
 * of a client, must be set before Install is called. Those callbacks capture locals of the loop
 * body by reference, so the client must not outlive them.
 */
#include "selfupdate/install.hpp"

#include "platform/build_target.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "selfupdate/asset.hpp"
#include "selfupdate/download_area.hpp"
#include "selfupdate/exe_dir.hpp"
#include "selfupdate/release.hpp"
#include "selfupdate/trial_run.hpp"
#include "support/fake_harness.hpp"
#include "support/temp_dir.hpp"
#include "util/context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pm::selfupdate {
namespace {

namespace fs = std::filesystem;
using detail::ReplaceStep;
using test::DownloadArea;
using test::ExeDir;
using test::Names;
using test::Runnable;
using test::Sha256Hex;

TEST(InstallTest, ReplacesTheExecutable) {
  ExeDir dir;
  DownloadArea area;
  const std::string asset(300000, 'N');
  area.PublishRelease("0.14.0", AssetName(), asset);
  const Client client = area.StandInClient();
  auto latest = client.Latest(util::Context());
  ASSERT_TRUE(latest) << latest.error().Message();

  // The release, and with it the checksum, comes from what the area announces, so Latest and
  // Install are tested as a pair. The other Install tests build a Release by hand.
  auto st = client.Install(util::Context(), *latest, dir.exe);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(pm::test::ReadFile(dir.exe), asset);
  EXPECT_TRUE(Runnable(dir.exe));
  // The new program was tried once, complete, under its temporary name
  // beside the executable.
  const auto trials = area.Trials();
  // This has to be an ASSERT, because the lines below index trials[0].
  ASSERT_EQ(trials.size(), 1U);
  EXPECT_EQ(fs::path(trials[0].path).parent_path(), dir.Dir());
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  // The same idiom is used for names and messages further down.
  EXPECT_EQ(
      fs::path(trials[0].path).filename().string().rfind(kUpdateTempPrefix, 0),
      0U)
      << trials[0].path;
  // EXPECT_TRUE on the comparison keeps a failure from printing two strings of 300000 characters,
  // which EXPECT_EQ would do.
  EXPECT_TRUE(trials[0].content == asset);
  // No .old and no temporary file stay behind.
  EXPECT_EQ(Names(dir.Dir()), std::vector<std::string>{"pm-client"});
}

// The new program runs once before it replaces anything; when it does not
// start, or is not the release announced, the executable stays.
TEST(InstallTest, ProgramThatFailsItsTrialIsNotInstalled) {
  struct Case {
    std::string name;
    // What the trial run gives; `broken` carries BrokenRelease.
    std::string says;
    std::string error;
    bool broken;
    std::string want;  // the error, with {url} for the site; "" installs
    // This is not the same as `broken`: for "another version" the trial itself succeeds, and
    // Install must attach BrokenRelease on its own when it compares the versions.
    bool want_broken;
  };
  // The text serves both as the trial's error and as the error wanted from Install, so the case
  // also shows that Install passes it on without adding to it.
  const std::string no_start =
      "the downloaded program does not start (exit status 127): \"error "
      "while loading shared libraries\"";
  // The version check must ignore a leading "v" ("v0.14.0" matches the announced 0.14.0) yet
  // refuse "0.13.0-prod". The interrupted case fails with a plain error, which must not come back
  // as BrokenRelease: a cancelled run says nothing about the release.
  const Case cases[] = {
      {"does not start", "", no_start, true, no_start, true},
      {"another version",
       "0.13.0-prod",
       "",
       false,
       "{url}/downloads/version.txt announces version 0.14.0 but its binary "
       "is version 0.13.0-prod",
       true},
      {"the same version written otherwise", "v0.14.0", "", false, "", false},
      {"interrupted", "", "context canceled", false, "context canceled", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExeDir dir;
    DownloadArea area;
    area.PublishRelease("0.14.0", AssetName(), "new build");
    Client client = New(area.URL());
    // Filled inside the trial, this shows what the executable held at that moment. It stays empty
    // if the trial never runs, so comparing it with "old build" proves both that the trial ran and
    // that it ran before the replacement.
    std::string exe_while_tried;
    client.Trial =
        [&](const util::Context& /*ctx*/,
            const std::string& /*path*/) -> util::Result<std::string> {
      exe_while_tried = pm::test::ReadFile(dir.exe);
      if (c.error.empty()) {
        return c.says;
      }
      if (c.broken) {
        return util::Error::WithDetail(c.error, BrokenRelease{});
      }
      return util::Error::New(c.error);
    };
    auto st = client.Install(
        util::Context(),
        Release{"0.14.0", {{AssetName(), Sha256Hex("new build")}}},
        dir.exe);
    EXPECT_EQ(exe_while_tried, "old build");
    EXPECT_EQ(Names(dir.Dir()), std::vector<std::string>{"pm-client"});
    if (c.want.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(pm::test::ReadFile(dir.exe), "new build");
      continue;
    }
    ASSERT_FALSE(st);
    std::string want = c.want;
    // The table is built before any area exists, so the address can only be filled in here. The 5
    // is the length of "{url}", and only the first occurrence is replaced.
    if (const auto at = want.find("{url}"); at != std::string::npos) {
      want.replace(at, 5, area.URL());
    }
    EXPECT_EQ(st.error().Message(), want);
    // As yields a null pointer when the error carries no BrokenRelease, so the comparison turns
    // its presence into a bool.
    EXPECT_EQ(util::As<BrokenRelease>(st.error()) != nullptr, c.want_broken);
    EXPECT_EQ(pm::test::ReadFile(dir.exe), "old build");
  }
}

TEST(InstallTest, FailuresLeaveTheExecutableAndNoTemporaryFile) {
  struct Case {
    std::string name;
    std::string published;   // served as the asset
    bool withdraw = false;   // the asset is listed but not served
    // Only the beginning is compared. For the mismatch that is the text with both checksums, while
    // for the missing asset just "GET " is fixed and the rest of the message is left open.
    std::string want_start;  // the error message begins so
  };
  const Case cases[] = {
      {"checksum mismatch",
       "tampered",
       false,
       AssetName() + ": checksum mismatch: expected " + Sha256Hex("genuine") +
           ", got " + Sha256Hex("tampered")},
      {"asset missing", "", true, "GET "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExeDir dir;
    DownloadArea area;
    // The area serves "tampered" while the Release below lists the checksum of "genuine", which is
    // what makes the first case fail. Publish must come before Withdraw, which takes the asset
    // away again.
    area.Publish(AssetName(), c.published);
    if (c.withdraw) {
      area.Withdraw(AssetName());
    }
    const Client client = area.StandInClient();
    auto st =
        client.Install(util::Context(),
                       Release{"0.14.0", {{AssetName(), Sha256Hex("genuine")}}},
                       dir.exe);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().rfind(c.want_start, 0), 0U)
        << st.error().Message();
    // The downloaded program must not be started before its checksum has been found right, so
    // neither failure may reach the trial.
    EXPECT_TRUE(area.Trials().empty());
    EXPECT_EQ(pm::test::ReadFile(dir.exe), "old build");
    EXPECT_EQ(Names(dir.Dir()), std::vector<std::string>{"pm-client"});
  }
}

// The download stops before it would eat into what must stay free on the
// executable's disk, and the executable then stays as it was.
TEST(InstallTest, LeavesFreeSpaceOnTheDisk) {
  const std::string asset(300000, 'N');
  struct Case {
    const char* name;
    std::optional<std::uint64_t> free;  // nullopt: cannot be told
    std::string want;                   // "": installs
  };
  // The limit is inclusive. With 67108864 bytes to keep free and an asset of 300000, exactly
  // 67408864 free bytes are enough, and 67408863 are refused.
  const std::uint64_t just_enough = kKeepFreeBytes + asset.size();
  // Gives only the tail of the message. The folder in front of it differs for each ExeDir and is
  // added once Install has asked for it.
  auto short_of = [](std::uint64_t free) {
    return " for the update — " + std::to_string(free) +
           " bytes free, of which 67108864 must stay free";
  };
  // The 4096 case guards the arithmetic: in unsigned 64-bit numbers, 4096 - 67108864 wraps to a
  // value near 2^64, so a subtraction without a comparison first would see plenty of room. Unknown
  // free space is an error too, not a reason to go ahead.
  const Case cases[] = {
      {"just enough room", just_enough, ""},
      {"one byte short", just_enough - 1, short_of(just_enough - 1)},
      {"less free than must stay free", 4096, short_of(4096)},
      {"free space unknown", std::nullopt, "free space of: no such volume"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExeDir dir;
    DownloadArea area;
    area.PublishRelease("0.14.0", AssetName(), asset);
    Client client = area.StandInClient();
    std::string asked;
    client.FreeSpace =
        [&](const std::string& folder) -> util::Result<std::uint64_t> {
      asked = folder;
      if (!c.free) {
        return util::Error::New("free space of: no such volume");
      }
      return *c.free;
    };
    auto st =
        client.Install(util::Context(),
                       Release{"0.14.0", {{AssetName(), Sha256Hex(asset)}}},
                       dir.exe);
    // The space must be asked for in the executable's own folder, since the temporary file is
    // written there and may be on another disk than the system's temporary folder.
    EXPECT_EQ(fs::path(asked), dir.Dir());
    if (c.want.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(pm::test::ReadFile(dir.exe), asset);
      continue;
    }
    ASSERT_FALSE(st);
    // When the free space cannot be told, the callback's error is expected unchanged, without the
    // "not enough free space" text.
    const std::string want =
        c.free ? "not enough free space in " + asked + c.want : c.want;
    EXPECT_EQ(st.error().Message(), want);
    EXPECT_EQ(pm::test::ReadFile(dir.exe), "old build");
    EXPECT_EQ(Names(dir.Dir()), std::vector<std::string>{"pm-client"});
  }
}

// The release lists an asset for plan9/mips alone, so the lookup for the running build finds
// nothing. Install has to do that lookup before it goes to the network, which the request count of
// 0 confirms.
TEST(InstallTest, UnlistedAssetTouchesNothing) {
  ExeDir dir;
  DownloadArea area;
  const Client client = New(area.URL());
  auto st = client.Install(
      util::Context(),
      Release{"0.14.0", {{AssetFor("plan9", "mips"), Sha256Hex("x")}}},
      dir.exe);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            area.URL() + " serves no pm-client binary for " +
                std::string(platform::BuildSystem()) + "/" +
                std::string(platform::BuildArch()));
  EXPECT_EQ(area.server.RequestCount(), 0U);
  EXPECT_EQ(Names(dir.Dir()), std::vector<std::string>{"pm-client"});
}

TEST(InstallTest, LeftoverOldIsReplaced) {
  ExeDir dir;
  // Where running programs are not locked, this is the very name the installation moves the old
  // program to, so the leftover must not block that rename. Where they are locked, the
  // installation uses another name and must still clear this one away.
  dir.tmp.Write("bin/pm-client.old", "an older build still lying here");
  DownloadArea area;
  area.PublishRelease("0.14.0", AssetName(), "new build");
  auto st = area.StandInClient().Install(
      util::Context(),
      Release{"0.14.0", {{AssetName(), Sha256Hex("new build")}}},
      dir.exe);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(pm::test::ReadFile(dir.exe), "new build");
  EXPECT_EQ(Names(dir.Dir()), std::vector<std::string>{"pm-client"});
}

// The name of this process's previous program beside the executable of
// `dir`, relative to the ExeDir's folder.
std::string PreviousName(const ExeDir& dir) {
  // PreviousProgram gives a full path, but TempDir::Write is given paths relative to its folder,
  // so only the file name is kept. The result is "bin/pm-client.old", or for process 1234 on a
  // system that locks running programs "bin/pm-client.old-1234".
  return "bin/" + fs::path(PreviousProgram(dir.exe)).filename().string();
}

TEST(InstallTest, RollBackPutsThePreviousProgramBackOrLeavesTheExecutable) {
  struct Case {
    std::string name;
    // What lies at PreviousProgram(exe).
    std::function<void(ExeDir&)> previous;
    bool rolled_back;
  };
  // Writing "/x" below the previous program's name creates a folder there, and a folder cannot be
  // renamed onto a regular file. That makes the roll back fail after it has found something to put
  // back.
  const std::vector<Case> cases = {
      {"a previous program",
       [](ExeDir& d) { d.tmp.Write(PreviousName(d), "previous build"); },
       true},
      {"none", [](ExeDir&) {}, false},
      // Found, yet it cannot take the program's place: the program the
      // update installed must stay rather than leave none at all.
      {"a folder in its place",
       [](ExeDir& d) { d.tmp.Write(PreviousName(d) + "/x", "not a program"); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExeDir dir;
    const std::string installed = pm::test::ReadFile(dir.exe);
    c.previous(dir);
    const util::Status st = RollBack(dir.exe);
    EXPECT_EQ(static_cast<bool>(st), c.rolled_back)
        << (st ? "" : st.error().Message());
    // A failed roll back must not have moved the executable away first. Stopping here gives a
    // clearer failure than comparing the content of a missing file.
    ASSERT_TRUE(fs::is_regular_file(dir.exe));
    EXPECT_EQ(pm::test::ReadFile(dir.exe),
              c.rolled_back ? "previous build" : installed);
    if (c.rolled_back) {
      EXPECT_EQ(Names(dir.Dir()), std::vector<std::string>{"pm-client"});
    }
  }
}

// Where a running program's file cannot be deleted, each installation puts
// its previous program under a name of its own, and those that no process
// may still need go at a later start; elsewhere the name is always the same
// and an installation removes it itself.
TEST(InstallTest, PreviousProgramsOfEndedProcessesGo) {
  ExeDir dir;
  const bool locked = platform::RunningProgramFileLocked();
  const std::string self = std::to_string(platform::ProcessID());
  EXPECT_EQ(PreviousProgram(dir.exe),
            dir.exe + (locked ? ".old-" + self : ".old"));
  // No process has this id: Linux ids stay below 2^22, and Windows ones are
  // far from it.
  const std::string ended = "2147483644";
  // The names probe the edges of the match. Case is ignored, as in "PM-Client.OLD-"; what follows
  // ".old-" must be a number, so "x" stays; "pm-client.older" merely shares the beginning; and
  // "other.old-" belongs to a different program.
  for (const std::string& name :
       std::vector<std::string>{"pm-client.old",
                                "pm-client.old-" + self,
                                "PM-Client.OLD-" + ended,
                                "pm-client.old-" + ended,
                                "pm-client.old-x",
                                "pm-client.older",
                                "other.old-" + ended}) {
    dir.tmp.Write("bin/" + name, "a previous build");
  }
  RemoveLeftoverPrevious(dir.exe);
  std::vector<std::string> left = {"PM-Client.OLD-" + ended,
                                   "other.old-" + ended,
                                   "pm-client",
                                   "pm-client.old",
                                   "pm-client.old-" + self,
                                   "pm-client.old-" + ended,
                                   "pm-client.old-x",
                                   "pm-client.older"};
  if (locked) {
    // This process has installed nothing yet: one named for its id is a
    // leftover of an ended one whose id it got.
    left = {"other.old-" + ended,
            "pm-client",
            "pm-client.old-x",
            "pm-client.older"};
  }
  // Names returns a sorted list, so the expected one must be in the same order. Upper-case letters
  // sort before lower-case ones here.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(Names(dir.Dir()), left);

  // Without the program, a previous one may be the only copy left.
  fs::remove(dir.exe);
  // The same name was removed above on a system that locks running programs. Now it must survive,
  // so the cleanup has to check that the program itself exists before it deletes anything.
  dir.tmp.Write("bin/pm-client.old-" + ended, "the only copy");
  RemoveLeftoverPrevious(dir.exe);
  EXPECT_TRUE(fs::exists(dir.Dir() / ("pm-client.old-" + ended)));
}

TEST(InstallTest, UnresolvablePathIsUsedAsGiven) {
  pm::test::TempDir tmp;
  const std::string missing = tmp.File("gone/pm-client");
  // Resolving a path has no error to return: for a missing file it hands back its input, whereas
  // for an existing symbolic link it gives the target.
  EXPECT_EQ(ExecutableAt(missing), missing);
}

TEST(InstallTest, PlainHttpFromAnotherHostIsRefused) {
  ExeDir dir;
  // Nothing listens there; the refusal comes before any request.
  const Client client = New("http://downloads.pm.example/");
  auto st =
      client.Install(util::Context(),
                     Release{"0.14.0", {{AssetName(), Sha256Hex("new build")}}},
                     dir.exe);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "refusing to install from http://downloads.pm.example over plain "
            "http — the binary and its checksum would travel "
            "unauthenticated; use https://");
  EXPECT_EQ(Names(dir.Dir()), std::vector<std::string>{"pm-client"});
}

TEST(InstallTest, SourceMustBeTlsOrLoopback) {
  struct Case {
    std::string url;
    std::string refusal;  // a part of the reason; empty when allowed
  };
  const std::string kPlain = "over plain http";
  const std::string kNoScheme = "names no scheme";
  const std::string kOther = "releases come only over https://";
  const Case cases[] = {
      {"https://pm.example", ""},
      {"HTTPS://pm.example:8443/sub", ""},
      {"Https://pm.example", ""},
      {"http://127.0.0.1:8080", ""},
      {"HTTP://127.0.0.1:8080", ""},
      {"http://127.10.20.30/sub/", ""},
      {"http://localhost:3000", ""},
      {"http://LocalHost.", ""},
      {"http://[::1]:8080/", ""},
      {"http://user:pw@127.0.0.1:8080", ""},
      {"http://pm.example", kPlain},
      {"HTTP://pm.example", kPlain},
      {"Http://pm.example", kPlain},
      {"http://10.0.0.1:8080", kPlain},
      {"http://128.0.0.1", kPlain},
      {"http://127.0.0.1.pm.example", kPlain},
      {"http://localhost.pm.example", kPlain},
      {"http://127.0.0.1@pm.example/", kPlain},
      {"http://[::2]/", kPlain},
      {"http://127.0.0.1x", kPlain},
      {"evil.example", kNoScheme},
      {"evil.example:443", kNoScheme},
      {"localhost:8080", kNoScheme},
      {"127.0.0.1", kNoScheme},
      {"//evil.example/", kNoScheme},
      {"https:/evil.example", kNoScheme},
      {"", kNoScheme},
      {"ftp://pm.example", kOther},
      {"file:///usr/bin", kOther},
      {"httpss://pm.example", kOther},
      {"https://", "names no host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto st = CheckSource(c.url);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(c.refusal), std::string::npos)
        << st.error().Message();
    EXPECT_EQ(st.error().Message().rfind("refusing to install from ", 0), 0U);
  }
}

TEST(ReplaceTest, TemporaryFileIsPrivateAndBesideTheTarget) {
  ExeDir dir;
  std::string temp;
  auto st = Replace(dir.exe, [&](platform::File& file) {
    temp = file.path();
    return file.Write("new build");
  });
  ASSERT_TRUE(st) << st.error().Message();
  const fs::path p(temp);
  EXPECT_EQ(p.parent_path(), dir.Dir());
  const std::string name = p.filename().string();
  ASSERT_EQ(name.rfind(kUpdateTempPrefix, 0), 0U) << name;
  // The owner's id, then random digits.
  const std::string owner = std::to_string(platform::ProcessID()) + "-";
  // For process 1234 a name made of the prefix and "1234-567" leaves "1234-567" here and "567" as
  // the digits. The ASSERT before each substr ensures that the part being cut off is really there.
  const std::string rest = name.substr(kUpdateTempPrefix.size());
  ASSERT_EQ(rest.rfind(owner, 0), 0U) << name;
  const std::string digits = rest.substr(owner.size());
  // Needed besides the next line, because find_first_not_of also returns npos for an empty string.
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(pm::test::ReadFile(dir.exe), "new build");
}

TEST(ReplaceTest, LeftoversOfInterruptedInstallationsGo) {
  // Installations killed on the way leave their temporary files; the next
  // one deletes those whose writer is gone and leaves a running one's.
  pm::test::TempDir procs;
  platform::ProcessOptions opts;
  // This process hangs, so its id still belongs to a running writer when Replace looks at the
  // leftovers. It has to stay alive until then.
  opts.argv = {pm::test::InstallFakeHarness(procs, "live", "hang\n")};
  auto live = platform::Process::Start(util::Context(), opts);
  ASSERT_TRUE(live.has_value());
  opts.argv = {pm::test::InstallFakeHarness(procs, "ended", "exit 0\n")};
  auto ended = platform::Process::Start(util::Context(), opts);
  ASSERT_TRUE(ended.has_value());
  // Without waiting, the second process might still be running during Replace, and its file would
  // rightly be kept.
  ASSERT_TRUE((*ended)->Wait().has_value());

  ExeDir dir;
  const std::string prefix(kUpdateTempPrefix);
  const std::string of_ended =
      prefix + std::to_string((*ended)->Pid()) + "-123";
  const std::string of_live = prefix + std::to_string((*live)->Pid()) + "-456";
  // These two names hold no process id, so their age decides: the one set back two hours goes, and
  // the fresh one, which may still be in use, stays.
  const std::string ownerless_old = prefix + "789";
  const std::string ownerless_new = prefix + "790";
  for (const auto& name : {of_ended, of_live, ownerless_old, ownerless_new}) {
    dir.tmp.Write("bin/" + name, "partial download");
  }
  dir.tmp.Write("bin/notes.txt", "the user's");
  // Must follow the writes above, since writing a file sets its time to now.
  fs::last_write_time(dir.Dir() / ownerless_old,
                      fs::file_time_type::clock::now() - std::chrono::hours(2));

  auto st = Replace(dir.exe, [](platform::File& f) { return f.Write("new"); });
  ASSERT_TRUE(st) << st.error().Message();
  std::vector<std::string> want = {
      "notes.txt", "pm-client", of_live, ownerless_new};
  // Where of_live sorts depends on the process id: "1234-456" comes before "790", but "81-456"
  // comes after it.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(dir.Dir()), want);
}

TEST(ReplaceTest, WriterErrorIsReturnedAndTheTemporaryFileDeleted) {
  ExeDir dir;
  const auto boom = util::Error::New("download failed");
  auto st = Replace(dir.exe, [&](platform::File& file) -> util::Status {
    (void)file.Write("half");
    return boom;
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "download failed");
  EXPECT_EQ(pm::test::ReadFile(dir.exe), "old build");
  EXPECT_EQ(Names(dir.Dir()), std::vector<std::string>{"pm-client"});
}

TEST(ReplaceTest, CheckSeesTheReadyFileAndItsRefusalChangesNothing) {
  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "refused");
    ExeDir dir;
    std::string checked;
    std::string content;
    bool runnable = false;
    auto st = Replace(
        dir.exe,
        [](platform::File& f) { return f.Write("new build"); },
        [&](const std::string& path) -> util::Status {
          // The check runs on the finished file, complete and already runnable, while it still has
          // its temporary name. Everything is recorded here because after Replace returns that
          // path no longer exists, whether the file was accepted or refused.
          checked = path;
          content = pm::test::ReadFile(path);
          runnable = Runnable(path);
          if (accept) {
            return util::Ok();
          }
          return util::Error::New("does not start");
        });
    EXPECT_EQ(fs::path(checked).parent_path(), dir.Dir());
    EXPECT_EQ(content, "new build");
    EXPECT_TRUE(runnable);
    EXPECT_EQ(Names(dir.Dir()), std::vector<std::string>{"pm-client"});
    if (accept) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(pm::test::ReadFile(dir.exe), "new build");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "does not start");
      EXPECT_EQ(pm::test::ReadFile(dir.exe), "old build");
    }
  }
}

TEST(ReplaceTest, MissingFolderFailsWithoutTouchingAnything) {
  pm::test::TempDir tmp;
  auto st = Replace(tmp.File("nowhere/pm-client"),
                    [](platform::File& f) { return f.Write("x"); });
  EXPECT_FALSE(st);
  // Replace must not create the missing folder on its way to failing.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A process killed at any point of an installation leaves a runnable
// executable at the original path, or the previous one beside it.
TEST(ReplaceTest, KilledAtEveryStepLeavesAnExecutableOrItsOldCopy) {
  struct Case {
    ReplaceStep step;
    std::string target;  // content at the path; "" when missing
    std::string old;     // content of the previous program; "" if missing
    bool temp_left;      // a .pm-client-update- file stays
    bool next_succeeds;  // a later installation goes through
  };
  // The rows follow the order of the steps. Up to kOldRemoved the target is untouched; kMovedAside
  // is the one moment without a program at the path; kMovedIn renames the temporary file to the
  // target, so none is left from there on; kOldDeleted finishes the cleanup.
  const Case cases[] = {
      {ReplaceStep::kTempWritten, "old build", "", true, true},
      {ReplaceStep::kTempReady, "old build", "", true, true},
      {ReplaceStep::kOldRemoved, "old build", "", true, true},
      // Between the two renames: only the previous program is left, and a
      // later installation must not delete it.
      {ReplaceStep::kMovedAside, "", "old build", true, false},
      {ReplaceStep::kMovedIn, "new build", "old build", false, true},
      {ReplaceStep::kOldDeleted, "new build", "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    ExeDir dir;
    // Gives the removal step something to remove, so that "not yet removed" and "removed" can be
    // told apart below.
    dir.tmp.Write(PreviousName(dir), "stale leftover");
    // The last callback is asked at each step and stops the run where it returns true; the nullptr
    // before it means that no check is made. The stop comes back as an error, so the test process
    // itself lives on.
    auto st = detail::ReplaceWithCrash(
        dir.exe,
        [](platform::File& f) { return f.Write("new build"); },
        nullptr,
        [&](ReplaceStep at) { return at == c.step; });
    ASSERT_FALSE(st);

    const fs::path old = PreviousProgram(dir.exe);
    if (c.target.empty()) {
      EXPECT_FALSE(fs::exists(dir.exe));
    } else {
      EXPECT_EQ(pm::test::ReadFile(dir.exe), c.target);
      EXPECT_TRUE(Runnable(dir.exe));
    }
    if (c.old.empty()) {
      // Before the leftover is removed it is still there.
      const bool before_removal = c.step == ReplaceStep::kTempWritten ||
                                  c.step == ReplaceStep::kTempReady;
      EXPECT_EQ(fs::exists(old), before_removal);
    } else {
      EXPECT_EQ(pm::test::ReadFile(old), c.old);
      EXPECT_TRUE(Runnable(old));
    }
    std::size_t temps = 0;
    for (const auto& name : Names(dir.Dir())) {
      temps += name.rfind(kUpdateTempPrefix, 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(temps, c.temp_left ? 1U : 0U);

    // The next installation, as the restarted program would run it.
    st = Replace(dir.exe,
                 [](platform::File& f) { return f.Write("newer build"); });
    EXPECT_EQ(static_cast<bool>(st), c.next_succeeds);
    if (c.next_succeeds) {
      EXPECT_EQ(pm::test::ReadFile(dir.exe), "newer build");
      EXPECT_FALSE(fs::exists(old));
    } else {
      EXPECT_EQ(pm::test::ReadFile(old), "old build");
    }
  }
}

}  // namespace
}  // namespace pm::selfupdate
