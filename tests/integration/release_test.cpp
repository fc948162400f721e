// A release as scripts/release makes it: the folder is a download area that
// a running worker updates itself from, the Debian package holds what users
// install (and installs), the systemd unit verifies and the Windows task is
// the one the README tells users to register. scripts/test-release makes
// release 0.99.0 and runs these with PM_RELEASE_DIST naming its folder; they
// are skipped otherwise.
#include "selfupdate/asset.hpp"
#include "selfupdate/manifest.hpp"
#include "selfupdate/sums.hpp"
#include "selfupdate/version.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "integration/rig.hpp"

namespace pm::integration {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kVersion = "0.99.0";
const std::string kDeb = std::string("pm-client_") + kVersion + "_amd64.deb";
const std::string kZip =
    std::string("pm-client-") + kVersion + "-windows-amd64.zip";

struct Ran {
  int status = -1;     // -1: killed, or did not end in time
  std::string output;  // standard output and error together
};

// Runs `argv` to its end (at most two minutes) with `env` laid over ours.
Ran RunTool(std::vector<std::string> argv, test::EnvChanges env = {}) {
  const test::ChildResult ran = test::RunChild(
      {.argv = std::move(argv), .env = std::move(env), .life = 120s}, 120s);
  return {ran.status, ran.out};
}

// The text of the element `path` (local names joined by "/", from the root)
// of the XML file `file`, as xmllint reads it.
std::string XmlText(const std::string& file, const std::string& path) {
  std::string xpath;
  std::istringstream parts(path);
  for (std::string name; std::getline(parts, name, '/');) {
    xpath += "/*[local-name()='" + name + "']";
  }
  std::string text =
      RunTool({"xmllint", "--xpath", "string(" + xpath + ")", file}).output;
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return text;
}

class Release : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dist = std::getenv("PM_RELEASE_DIST");
    if (dist == nullptr || *dist == '\0') {
      GTEST_SKIP() << "needs a release made by scripts/release; "
                      "scripts/test-release runs this with PM_RELEASE_DIST "
                      "set";
    }
    dist_ = fs::absolute(dist);
  }

  [[nodiscard]] std::string Dist(const std::string& name) const {
    return (dist_ / name).string();
  }

  // The Debian package's files, unpacked into `dir`.
  void Unpack(const std::string& dir) const {
    const Ran ran = RunTool({"dpkg-deb", "-x", Dist(kDeb), dir});
    ASSERT_EQ(ran.status, 0) << ran.output;
  }

  fs::path dist_;
};

TEST_F(Release, FolderIsADownloadAreaWithVerifiedChecksums) {
  const std::string linux_asset = selfupdate::AssetFor("linux", "amd64");
  const std::string windows_asset = selfupdate::AssetFor("windows", "amd64");
  std::vector<std::string> want = {"SHA256SUMS",
                                   "version.txt",
                                   "release.json",
                                   "release.json.sig",
                                   kDeb,
                                   kZip,
                                   linux_asset,
                                   windows_asset};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(test::Names(dist_), want);
  EXPECT_EQ(test::ReadFile(Dist("version.txt")), std::string(kVersion) + "\n");

  // sha256sum's own format, which the updater reads; every published file
  // is listed with its digest.
  const std::string sums = test::ReadFile(Dist("SHA256SUMS"));
  const std::regex line_form("[0-9a-f]{64}  [^ ]+");
  for (const auto& line : SplitLines(sums)) {
    EXPECT_TRUE(std::regex_match(line, line_form)) << line;
  }
  auto table = selfupdate::ParseSums(sums);
  ASSERT_TRUE(table) << table.error().Message();
  EXPECT_EQ(table->size(), 4U) << sums;
  for (const std::string& name : {kDeb, kZip, linux_asset, windows_asset}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(table->count(name), 1U);
    EXPECT_EQ(table->at(name), test::Sha256Hex(test::ReadFile(Dist(name))));
  }

  // Each program is this version.
  const Ran version = RunTool({Dist(linux_asset), "version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, std::string("pm-client ") + kVersion + "\n");
  const std::string exe = test::ReadFile(Dist(windows_asset));
  EXPECT_EQ(exe.substr(0, 2), "MZ");
  EXPECT_NE(exe.find(kVersion), std::string::npos);
}

// release.json holds what a worker checks, signed with the key
// scripts/test-release made, which the programs pin with its spare.
TEST_F(Release, ManifestIsSignedAndListsEveryFileWithItsSizeAndDigest) {
  const char* keys_dir = std::getenv("PM_RELEASE_KEYS_DIR");
  ASSERT_TRUE(keys_dir != nullptr && *keys_dir != '\0')
      << "scripts/test-release sets PM_RELEASE_KEYS_DIR";
  selfupdate::KeySet keys;
  for (const auto& line :
       SplitLines(test::ReadFile(fs::path(keys_dir) / "release-keys.txt"))) {
    const auto blank = line.find(' ');
    auto key = selfupdate::KeyFromBase64(line.substr(0, blank),
                                         line.substr(blank + 1));
    ASSERT_TRUE(key) << key.error().Message();
    keys.push_back(*key);
  }
  ASSERT_EQ(keys.size(), 2U);
  auto m = selfupdate::VerifyManifest(keys,
                                      test::ReadFile(Dist("release.json")),
                                      test::ReadFile(Dist("release.json.sig")));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Product, "pm-client");
  EXPECT_EQ(m->Version, kVersion);
  EXPECT_EQ(m->RolloutPercent, 100);
  EXPECT_EQ(m->MinVersion, "0.0.0");
  const auto now = std::chrono::system_clock::now();
  EXPECT_LE(m->IssuedAt.utc, now);
  EXPECT_GT(m->ExpiresAt.utc, now + std::chrono::hours(24 * 89));
  std::vector<std::string> names;
  for (const auto& f : m->Files) {
    SCOPED_TRACE(f.Name);
    names.push_back(f.Name);
    const std::string bytes = test::ReadFile(Dist(f.Name));
    EXPECT_EQ(f.Size, bytes.size());
    EXPECT_EQ(f.Sha256, test::Sha256Hex(bytes));
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{selfupdate::AssetFor("linux", "amd64"),
                                      selfupdate::AssetFor("windows", "amd64"),
                                      kDeb,
                                      kZip}));
  // Signed with the first key; the spare did not sign it.
  EXPECT_NE(test::ReadFile(Dist("release.json.sig")).find("key-id test-a\n"),
            std::string::npos);
  keys.erase(keys.begin());
  EXPECT_FALSE(
      selfupdate::VerifyManifest(keys,
                                 test::ReadFile(Dist("release.json")),
                                 test::ReadFile(Dist("release.json.sig"))));
}

TEST_F(Release, RunningWorkerUpdatesItselfToTheRelease) {
  Rig rig;
  // This build (0.13.0-prod) installed where it may replace itself.
  const std::string installed = rig.dir().File("installed/pm-client");
  fs::create_directories(fs::path(installed).parent_path());
  fs::copy_file(PM_CLIENT_BIN, installed);
  rig.UseClient(installed);
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({}), dist_.string()));
  rig.UseFakeHarness("exit 0\n");
  rig.WriteConfig(1, 5, {{"auto_update", true}});

  Child* client = rig.StartClient({"run"});
  ASSERT_NE(client, nullptr);
  // The first worker installs the release and hands over to it; the release
  // starts its own loop and finds nothing newer than itself.
  WaitForRestartAfterUpdate(*client, 120s);
  const std::string log = client->Output();
  ASSERT_EQ(Count(log, "msg=\"no newer release\""), 1U) << log;
  EXPECT_EQ(Count(log,
                  std::string("msg=\"updated pm-client — restarting\" "
                              "version=") +
                      kVersion),
            1U)
      << log;
  EXPECT_TRUE(test::ReadFile(installed) ==
              test::ReadFile(Dist(selfupdate::AssetName())));
  const Ran version = RunTool({installed, "version"});
  EXPECT_EQ(version.output, std::string("pm-client ") + kVersion + "\n");

  // Ctrl+C reaches both: the release stops its loop, the first worker waits
  // for it and ends with its status.
  client->SendGroup(platform::Signal::kInterrupt);
  const auto status = client->Wait(60s);
  ASSERT_TRUE(status.has_value()) << client->Output();
  EXPECT_EQ(status->code, 0) << client->Output();
  EXPECT_EQ(client->Output().find("pm-client:"), std::string::npos)
      << client->Output();
  EXPECT_FALSE(fs::exists(rig.LockPath()));
  EXPECT_EQ(test::Names(fs::path(installed).parent_path()),
            std::vector<std::string>{"pm-client"});
}

TEST_F(Release, DebianPackageDeclaresWhatTheProgramLinks) {
  const Ran fields = RunTool({"dpkg-deb",
                              "--field",
                              Dist(kDeb),
                              "Package",
                              "Version",
                              "Architecture",
                              "Maintainer",
                              "Section",
                              "Depends"});
  ASSERT_EQ(fields.status, 0) << fields.output;
  std::map<std::string, std::string> control;
  for (const auto& line : SplitLines(fields.output)) {
    const auto colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos) << line;
    control[line.substr(0, colon)] = line.substr(colon + 2);
  }
  EXPECT_EQ(control["Package"], "pm-client");
  EXPECT_EQ(control["Version"], kVersion);
  EXPECT_EQ(control["Architecture"], "amd64");
  EXPECT_FALSE(control["Maintainer"].empty());
  EXPECT_FALSE(control["Section"].empty());

  // Every library the program needs comes from a package it depends on:
  // NEEDED entry -> file the loader finds -> the package owning that file.
  // The HTTP and TLS libraries are opened at their first use, so no NEEDED
  // entry names them.
  const Ran dynamic =
      RunTool({"objdump", "--private-headers", Dist(selfupdate::AssetName())});
  ASSERT_EQ(dynamic.status, 0) << dynamic.output;
  std::vector<std::string> sonames{"libcurl.so.4", "libcrypto.so.3"};
  int needed = 0;
  for (const auto& line : SplitLines(dynamic.output)) {
    std::istringstream words(line);
    std::string key;
    std::string soname;
    if ((words >> key >> soname) && key == "NEEDED") {
      EXPECT_NE(soname.rfind("libcurl", 0), 0U);
      EXPECT_NE(soname.rfind("libcrypto", 0), 0U);
      sonames.push_back(soname);
      ++needed;
    }
  }
  const std::string cache = RunTool({"ldconfig", "--print-cache"}).output;
  for (const std::string& soname : sonames) {
    SCOPED_TRACE(soname);
    const std::regex entry(
        "\\s" + std::regex_replace(soname, std::regex("[.+]"), "\\$&") +
        " \\(libc6,x86-64[^)]*\\) => (\\S+)");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(cache, found, entry)) << cache;
    // With /lib a link to /usr/lib, dpkg knows each file under one of them.
    const std::string file = found[1].str();
    Ran owner;
    for (const std::string& candidate :
         {file,
          "/usr" + file,
          file.substr(file.rfind("/usr/", 0) == 0 ? 4 : 0)}) {
      owner = RunTool({"dpkg-query", "--search", candidate});
      if (owner.status == 0) {
        break;
      }
    }
    ASSERT_EQ(owner.status, 0) << owner.output;
    const std::string package = owner.output.substr(0, owner.output.find(':'));
    EXPECT_TRUE(std::regex_search(
        control["Depends"],
        std::regex("(^|, )" +
                   std::regex_replace(package, std::regex("[.+]"), "\\$&") +
                   "( |,|$)")))
        << package << " missing from Depends: " << control["Depends"];
  }
  EXPECT_GE(needed, 3);
}

// The Linux program starts wherever glibc is as new as the README says:
// libstdc++ is inside it, and of the libraries it needs (NEEDED) it asks no
// symbol version newer than the floor. A change that raises either fails
// here rather than on a user's machine.
TEST_F(Release, LinuxProgramNeedsNothingNewerThanTheStatedFloor) {
  constexpr const char* kGlibcFloor = "2.34";
  // libgcc_s.so.1 stays shared: glibc itself needs it, so every such system
  // has it, and its interface has not changed since GCC 4.2.
  constexpr const char* kLibgccFloor = "4.2.0";
  const std::string program = Dist(selfupdate::AssetName());

  const Ran dynamic = RunTool({"readelf", "--dynamic", "--wide", program});
  ASSERT_EQ(dynamic.status, 0) << dynamic.output;
  std::set<std::string> needed;
  const std::regex needed_line(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  for (const auto& line : SplitLines(dynamic.output)) {
    std::smatch m;
    if (std::regex_search(line, m, needed_line)) {
      needed.insert(m[1].str());
    }
  }
  const std::set<std::string> allowed = {
      "libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2", "libgcc_s.so.1"};
  EXPECT_EQ(needed.count("libc.so.6"), 1U) << dynamic.output;
  for (const std::string& lib : needed) {
    EXPECT_EQ(allowed.count(lib), 1U)
        << "the program needs " << lib << ", which not every system has";
  }

  // Every symbol version it asks of each library.
  const Ran versions =
      RunTool({"readelf", "--version-info", "--wide", program});
  ASSERT_EQ(versions.status, 0) << versions.output;
  const std::regex file_line(R"(File: (\S+)\s+Cnt:)");
  const std::regex name_line(R"(Name: (\S+)\s+Flags:)");
  std::string file;
  int glibc_versions = 0;
  for (const auto& line : SplitLines(versions.output)) {
    std::smatch m;
    if (std::regex_search(line, m, file_line)) {
      file = m[1].str();
      continue;
    }
    if (!std::regex_search(line, m, name_line)) {
      continue;
    }
    const std::string version = m[1].str();
    SCOPED_TRACE(file + " " + version);
    if (version.rfind("GLIBCXX_", 0) == 0 || version.rfind("CXXABI_", 0) == 0) {
      ADD_FAILURE() << "the program needs the shared C++ runtime";
    } else if (version.rfind("GLIBC_", 0) == 0) {
      ++glibc_versions;
      EXPECT_LE(selfupdate::Compare(version.substr(6), kGlibcFloor), 0)
          << "the program needs a glibc newer than " << kGlibcFloor;
    } else if (version.rfind("GCC_", 0) == 0) {
      EXPECT_EQ(file, "libgcc_s.so.1");
      EXPECT_LE(selfupdate::Compare(version.substr(4), kLibgccFloor), 0)
          << "the program needs a libgcc_s newer than GCC " << kLibgccFloor;
    } else {
      ADD_FAILURE() << "unexpected symbol version";
    }
  }
  EXPECT_GT(glibc_versions, 0) << versions.output;

  // The README states that floor.
  const std::string readme =
      test::ReadFile(std::string(PM_SOURCE_DIR) + "/README.md");
  EXPECT_NE(readme.find(std::string("glibc ") + kGlibcFloor),
            std::string::npos);
}

TEST_F(Release, DebianPackageHoldsTheProgramTheUnitTheReadmeAndTheMarker) {
  const Ran list = RunTool({"dpkg-deb", "--contents", Dist(kDeb)});
  ASSERT_EQ(list.status, 0) << list.output;
  // mode, owner, size, date, time, path; directories left out.
  std::map<std::string, std::string> files;
  std::set<std::string> stamps;
  for (const auto& line : SplitLines(list.output)) {
    std::istringstream words(line);
    std::string mode, owner, size, date, time, path;
    ASSERT_TRUE(words >> mode >> owner >> size >> date >> time >> path) << line;
    EXPECT_EQ(owner, "root/root") << line;
    stamps.insert(date + " " + time);
    if (mode[0] != 'd') {
      files[path] = mode;
    }
  }
  const std::map<std::string, std::string> want = {
      {"./usr/bin/pm-client", "-rwxr-xr-x"},
      {"./usr/lib/systemd/user/pm-client.service", "-rw-r--r--"},
      {"./usr/share/doc/pm-client/README.md", "-rw-r--r--"},
      {"./usr/share/pm-client/package-managed", "-rw-r--r--"},
  };
  EXPECT_EQ(files, want) << list.output;
  // One time for every entry: SOURCE_DATE_EPOCH, not the build's clock.
  EXPECT_EQ(stamps.size(), 1U) << list.output;

  test::TempDir tmp;
  ASSERT_NO_FATAL_FAILURE(Unpack(tmp.File("root")));
  const std::string program = tmp.File("root/usr/bin/pm-client");
  EXPECT_TRUE(test::ReadFile(program) ==
              test::ReadFile(Dist(selfupdate::AssetName())));
  EXPECT_TRUE(
      test::ReadFile(tmp.File("root/usr/share/doc/pm-client/README.md")) ==
      test::ReadFile(std::string(PM_SOURCE_DIR) + "/README.md"));
  // Stripped: no symbol table left.
  const Ran sections =
      RunTool({"readelf", "--section-headers", "--wide", program});
  ASSERT_EQ(sections.status, 0) << sections.output;
  EXPECT_EQ(sections.output.find(".symtab"), std::string::npos);
}

TEST_F(Release, PackageInstalledInAThrowawayRootLeavesUpdatesToDpkg) {
  test::TempDir tmp;
  const std::string root = tmp.File("root");
  for (const char* dir :
       {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/log"}) {
    fs::create_directories(fs::path(root) / dir);
  }
  tmp.Write("root/var/lib/dpkg/status", "");
  // The root's own package database lists none of the libraries; its log
  // stays inside it too.
  const std::vector<std::string> dpkg = {"dpkg",
                                         "--root=" + root,
                                         "--log=" + root + "/var/log/dpkg.log",
                                         "--force-not-root",
                                         "--force-depends"};
  auto with = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = dpkg;
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv);
  };
  const Ran install = with({"--install", Dist(kDeb)});
  ASSERT_EQ(install.status, 0) << install.output;

  const std::string program = root + "/usr/bin/pm-client";
  const Ran version = RunTool({program, "version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, std::string("pm-client ") + kVersion + "\n");
  // The site is never asked: a closed port would fail differently.
  const Ran update =
      RunTool({program, "update", "--server", "http://127.0.0.1:9"});
  EXPECT_EQ(update.status, 1);
  EXPECT_EQ(update.output,
            "pm-client: pm-client is managed by the package manager — update "
            "the package instead\n");

  const Ran remove = with({"--remove", "pm-client"});
  ASSERT_EQ(remove.status, 0) << remove.output;
  EXPECT_FALSE(fs::exists(program));
  EXPECT_FALSE(fs::exists(root + "/usr/share/pm-client/package-managed"));
}

TEST_F(Release, UserUnitRunsTheWorkerAndVerifies) {
  test::TempDir tmp;
  ASSERT_NO_FATAL_FAILURE(Unpack(tmp.File("root")));
  const std::string unit =
      test::ReadFile(tmp.File("root/usr/lib/systemd/user/pm-client.service"));
  std::map<std::string, std::string> keys;
  for (const auto& line : SplitLines(unit)) {
    const auto eq = line.find('=');
    if (!line.empty() && line[0] != '#' && line[0] != '[' &&
        eq != std::string::npos) {
      keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  EXPECT_EQ(keys["ExecStart"], "/usr/bin/pm-client run");
  EXPECT_EQ(keys["Restart"], "on-failure");
  EXPECT_FALSE(keys["RestartSec"].empty());
  EXPECT_EQ(keys["KillSignal"], "SIGTERM");
  // The signal is for the worker alone, which stops its harnesses itself
  // and closes their runs.
  EXPECT_EQ(keys["KillMode"], "mixed");
  // The default drain of 30 minutes, a harness's grace of 10 s and the 15 s
  // of closing its run fit in the stop time.
  const std::string stop = keys["TimeoutStopSec"];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(stop, m, std::regex("([0-9]+)(s|min)"))) << stop;
  const int seconds = std::stoi(m[1]) * (m[2] == "min" ? 60 : 1);
  EXPECT_GE(seconds, 30 * 60 + 10 + 15) << stop;
  EXPECT_EQ(keys["WantedBy"], "default.target");

  // systemd's own check, for a user manager. It also wants the program to
  // exist, so the copy it reads names the unpacked one.
  std::string checked = unit;
  const std::string exec = "ExecStart=/usr/bin/pm-client";
  checked.replace(checked.find(exec),
                  exec.size(),
                  "ExecStart=" + tmp.File("root/usr/bin/pm-client"));
  const std::string path = tmp.Write("units/pm-client.service", checked);
  // A short runtime folder: systemd reads the user's socket units too, whose
  // socket paths under it must fit a socket address (108 bytes).
  struct RuntimeDir {
    std::string path =
        (fs::temp_directory_path() / ("pm-run-" + std::to_string(::getpid())))
            .string();
    RuntimeDir() {
      fs::create_directories(path);
      fs::permissions(path, fs::perms::owner_all);
    }
    ~RuntimeDir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
    RuntimeDir(const RuntimeDir&) = delete;
    RuntimeDir& operator=(const RuntimeDir&) = delete;
  } run;
  const Ran verify = RunTool({"systemd-analyze", "--user", "verify", path},
                             {{"XDG_RUNTIME_DIR", run.path}});
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_EQ(verify.output, "");  // warnings leave the status at 0
}

TEST_F(Release, WindowsZipHoldsTheProgramAndTheTaskTheReadmeNames) {
  const Ran list = RunTool({"unzip", "-Z1", Dist(kZip)});
  ASSERT_EQ(list.status, 0) << list.output;
  std::vector<std::string> names = SplitLines(list.output);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "README.md", "pm-client-task.xml", "pm-client.exe"}));
  test::TempDir tmp;
  const Ran unzip = RunTool({"unzip", "-q", Dist(kZip), "-d", tmp.File("zip")});
  ASSERT_EQ(unzip.status, 0) << unzip.output;
  EXPECT_TRUE(test::ReadFile(tmp.File("zip/pm-client.exe")) ==
              test::ReadFile(Dist(selfupdate::AssetFor("windows", "amd64"))));
  const std::string readme = test::ReadFile(tmp.File("zip/README.md"));
  EXPECT_TRUE(readme ==
              test::ReadFile(std::string(PM_SOURCE_DIR) + "/README.md"));

  const std::string task = tmp.File("zip/pm-client-task.xml");
  const Ran wellformed = RunTool({"xmllint", "--noout", task});
  EXPECT_EQ(wellformed.status, 0) << wellformed.output;
  EXPECT_EQ(wellformed.output, "");

  // What the README says the task runs, and how it says to register it.
  std::smatch runs;
  ASSERT_TRUE(
      std::regex_search(readme, runs, std::regex("The task runs `([^`]+)`")));
  EXPECT_EQ(XmlText(task, "Task/Actions/Exec/Command") + " " +
                XmlText(task, "Task/Actions/Exec/Arguments"),
            runs[1].str());
  const std::string user = XmlText(task, "Task/Triggers/LogonTrigger/UserId");
  EXPECT_NE(readme.find("(Get-Content -Raw \"$dir\\pm-client-task.xml\")"
                        ".Replace('" +
                        user + "', "),
            std::string::npos)
      << user;
  EXPECT_NE(readme.find("schtasks /Create /TN pm-client /XML "),
            std::string::npos);
  EXPECT_NE(readme.find("schtasks /Delete /TN pm-client /F"),
            std::string::npos);
  // Never stopped for running long; the repetition that restarts it never
  // starts a second worker beside a running one.
  EXPECT_EQ(XmlText(task, "Task/Settings/ExecutionTimeLimit"), "PT0S");
  EXPECT_EQ(XmlText(task, "Task/Settings/MultipleInstancesPolicy"),
            "IgnoreNew");
  EXPECT_FALSE(
      XmlText(task, "Task/Triggers/LogonTrigger/Repetition/Interval").empty());
  EXPECT_EQ(XmlText(task, "Task/Principals/Principal/LogonType"),
            "InteractiveToken");
}

}  // namespace
}  // namespace pm::integration
