// Signed releases against a download area on loopback, with throwaway keys
// the openssl tool makes for each test.
#include "platform/process.hpp"
#include "selfupdate/asset.hpp"
#include "selfupdate/auto.hpp"
#include "selfupdate/download_area.hpp"
#include "selfupdate/manifest.hpp"
#include "selfupdate/release.hpp"
#include "support/temp_dir.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/strings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pm::selfupdate {
namespace {

using namespace std::chrono_literals;
using test::DownloadArea;
using test::Sha256Hex;

// Runs the openssl tool; fails the test when it fails.
void Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto ran = platform::RunCombined(
      util::Context(), argv, std::chrono::seconds(30), 4096);
  // ASSERT_TRUE returns from this function only, which must therefore return void. The caller
  // carries on, but the test is already marked as failed, with the command and its output.
  ASSERT_TRUE(ran.exit.has_value() && ran.exit->Success())
      << util::Join(argv, " ") << ": " << ran.output;
}

// A key pair made for the test, and what it signs.
struct Signer {
  // The private key stays in PEM form for signing, while the public half is exported as DER, the
  // form Key() hands to the client. Both live in `dir`, which is constructed before this body
  // runs.
  explicit Signer(std::string key_id) : id(std::move(key_id)) {
    Openssl({"ecparam",
             "-name",
             "prime256v1",
             "-genkey",
             "-noout",
             "-out",
             dir.File("key.pem")});
    Openssl({"pkey",
             "-in",
             dir.File("key.pem"),
             "-pubout",
             "-outform",
             "DER",
             "-out",
             dir.File("pub.der")});
  }
  [[nodiscard]] ReleaseKey Key() const { return {id, dir.Read("pub.der")}; }
  // release.json.sig for `bytes`, naming `as_id` (this key's id unless
  // given).
  [[nodiscard]] std::string Sign(const std::string& bytes,
                                 const std::string& as_id = "") const {
    // Each call overwrites message, sig.der and sig.b64 in `dir`, so one Signer can sign many
    // texts, one after another.
    dir.Write("message", bytes);
    Openssl({"dgst",
             "-sha256",
             "-sign",
             dir.File("key.pem"),
             "-out",
             dir.File("sig.der"),
             dir.File("message")});
    // The -A option keeps the base64 on one line, as the signature has to fit on the second line
    // of the two-line text built below.
    Openssl({"base64",
             "-A",
             "-in",
             dir.File("sig.der"),
             "-out",
             dir.File("sig.b64")});
    // Only the id line changes with `as_id`; the signature is still made with this key. That lets
    // a test claim an id that does not belong to the signing key.
    return "key-id " + (as_id.empty() ? id : as_id) + "\nsignature " +
           std::string(util::TrimSpace(dir.Read("sig.b64"))) + "\n";
  }
  pm::test::TempDir dir;
  std::string id;
};

// A manifest as scripts/release writes it.
struct ManifestText {
  // The defaults describe a release that is current, open to every machine and named for this
  // platform. Size and digest have to be filled in from the program. Designated initialisers, as
  // used in a case below, must follow this member order.
  std::string version = "0.14.0";
  std::string expires = "2099-01-01T00:00:00Z";
  std::string min_version = "0.0.0";
  int rollout = 100;
  std::string name = AssetName();
  std::size_t size = 0;
  std::string sha256;

  // Values are pasted in without JSON escaping, so a test must not put quotes or backslashes in
  // them. The signature covers these exact bytes, spaces and line breaks included.
  [[nodiscard]] std::string Text() const {
    return "{\n  \"product\": \"pm-client\",\n  \"version\": \"" + version +
           "\",\n  \"issued_at\": \"2027-01-01T00:00:00Z\",\n"
           "  \"expires_at\": \"" +
           expires + "\",\n  \"min_version\": \"" + min_version +
           "\",\n  \"rollout_percent\": " + std::to_string(rollout) +
           ",\n  \"files\": [\n    {\"name\": \"" + name +
           "\", \"size\": " + std::to_string(size) + ", \"sha256\": \"" +
           sha256 + "\"}\n  ]\n}\n";
  }
};

// One complete setting for an update: an installed program in `tmp`, a download area, and the key
// that signs what the area serves. A test calls Publish first and then runs an update through
// Updater or SignedClient.
struct SignedSite {
  SignedSite() : signer("test-1") {
    exe = tmp.Write("pm-client", "running build");
    std::filesystem::permissions(exe, std::filesystem::perms(0755));
  }
  // Publishes `program` as 0.14.0 with a manifest made by `edit` from the
  // true one, signed by `by` (the site's signer when null) under `as_id`.
  void Publish(const std::string& program,
               const std::function<void(ManifestText&)>& edit = nullptr,
               const Signer* by = nullptr,
               const std::string& as_id = "") {
    ManifestText m;
    m.size = program.size();
    m.sha256 = Sha256Hex(program);
    if (edit) {
      // The edit comes after the true size and digest are set and before the text is built and
      // signed. A fault it plants thus carries a valid signature, and the update has to be refused
      // for the fault itself.
      edit(m);
    }
    // The area announces 0.14.0 whatever the edit did to the manifest's version, which is how a
    // test gets the two to disagree.
    area.PublishRelease("0.14.0", AssetName(), program);
    // The text is built once, so the bytes served and the bytes signed are the same.
    const std::string text = m.Text();
    area.Publish(std::string(kManifestName), text);
    area.Publish(std::string(kSignatureName),
                 (by != nullptr ? by : &signer)->Sign(text, as_id));
  }
  [[nodiscard]] Client SignedClient() {
    Client c = area.StandInClient();
    // The signing key comes second, behind an unrelated one, so a release passes only if the
    // client picks the key by its id instead of taking the first.
    c.Keys = {Signer("old").Key(), signer.Key()};
    return c;
  }
  // `version` is only what the updater believes it is running; the file at `exe` holds the same
  // text in every test. The machine id is fixed, so all sites share one rollout bucket for a given
  // version.
  [[nodiscard]] Auto Updater(const std::string& version) {
    Auto a;
    a.Version = version;
    a.Exe = exe;
    a.BaseURL = area.URL();
    a.MachineID = "0123456789abcdef0123456789abcdef";
    a.Client = std::make_shared<const Client>(SignedClient());
    return a;
  }
  pm::test::TempDir tmp;
  std::string exe;
  Signer signer;
  DownloadArea area;
};

TEST(SignedReleaseTest, GoodSignedReleaseInstalls) {
  SignedSite site;
  site.Publish("new build");
  Auto a = site.Updater("0.13.0");
  auto got = a.Update(util::Context());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "0.14.0");
  EXPECT_EQ(pm::test::ReadFile(site.exe), "new build");
  // The signature and the manifest come first, before anything is read.
  const auto targets = site.area.Targets();
  // At least two, since the fetches that follow these are not pinned here.
  ASSERT_GE(targets.size(), 2U);
  EXPECT_EQ(targets[0], "/downloads/release.json.sig");
  EXPECT_EQ(targets[1], "/downloads/release.json");
}

TEST(SignedReleaseTest, EachFaultIsRefusedWithItsOwnMessageAndNothingReplaced) {
  // Has the same id as the site's signer but a different key, so the lookup by id succeeds and the
  // signature check itself must refuse.
  Signer stranger("test-1");
  struct Case {
    std::string name;
    std::function<void(SignedSite&)> publish;
    std::string running = "0.13.0";
    std::string want;  // part of the error; empty: no error and nothing done
  };
  // Each entry plants one fault and expects the part of the message that belongs to it. The
  // program "new build" is 9 bytes long, which is where the sizes in the messages come from.
  const std::vector<Case> cases = {
      {"wrong signature",
       [&](SignedSite& s) { s.Publish("new build", nullptr, &stranger); },
       "0.13.0",
       "release.json: the signature does not match it under key \"test-1\" "
       "— not signed by a trusted key"},
      {"unknown key",
       [&](SignedSite& s) {
         // Here the claimed id is in neither of the client's keys, so the refusal names the id and
         // not a mismatch.
         s.Publish("new build", nullptr, &stranger, "someone-else");
       },
       "0.13.0",
       "release.json is signed with key \"someone-else\", which this build "
       "does not trust"},
      {"manifest changed after signing",
       [](SignedSite& s) {
         s.Publish("new build");
         // Replaces the signed manifest with the same text plus one trailing space. It still
         // parses to the same values, so only a check over the raw bytes notices.
         s.area.Publish(
             "release.json",
             ManifestText{.size = 9, .sha256 = Sha256Hex("new build")}.Text() +
                 " ");
       },
       "0.13.0",
       "the signature does not match it"},
      {"digest differs",
       [](SignedSite& s) {
         // "new bui1d", with a digit one, is as long as the real program, but the size in the
         // manifest is right anyway, so the digest alone is at fault.
         s.Publish("new build",
                   [](ManifestText& m) { m.sha256 = Sha256Hex("new bui1d"); });
       },
       "0.13.0",
       AssetName() + ": checksum mismatch: expected " + Sha256Hex("new bui1d")},
      {"program longer than signed",
       [](SignedSite& s) {
         // Sizes 5 and 10 lie on either side of the real 9, so both a program that runs over and
         // one that ends early are covered. The digest stays true in both.
         s.Publish("new build", [](ManifestText& m) { m.size = 5; });
       },
       "0.13.0",
       AssetName() + ": size mismatch: release.json says 5 bytes, got 9"},
      {"program shorter than signed",
       [](SignedSite& s) {
         s.Publish("new build", [](ManifestText& m) { m.size = 10; });
       },
       "0.13.0",
       AssetName() + ": size mismatch: release.json says 10 bytes, got 9"},
      {"manifest of another version than version.txt",
       [](SignedSite& s) {
         s.Publish("new build", [](ManifestText& m) { m.version = "0.12.0"; });
       },
       "0.13.0",
       "version.txt announces version 0.14.0 but release.json version 0.12.0"},
      {"older signed release",
       [](SignedSite& s) { s.Publish("new build"); },
       "0.15.0",
       ""},
      {"expired",
       [](SignedSite& s) {
         s.Publish("new build",
                   [](ManifestText& m) { m.expires = "2026-12-31T00:00:00Z"; });
       },
       "0.13.0",
       "release manifest expired: release.json of 0.14.0 expired at "
       "2026-12-31T00:00:00Z"},
      {"program not listed",
       [](SignedSite& s) {
         s.Publish("new build", [](ManifestText& m) { m.name = "other"; });
       },
       "0.13.0",
       "serves no pm-client binary"},
      {"unsigned",
       [](SignedSite& s) {
         // Publishes everything first and then takes the signature away, so the manifest is still
         // there and must not be accepted on its own.
         s.Publish("new build");
         s.area.Withdraw("release.json.sig");
       },
       "0.13.0",
       "release.json.sig: HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new site for each case keeps the files and publications of one fault out of the next.
    SignedSite site;
    c.publish(site);
    Auto a = site.Updater(c.running);
    auto got = a.Update(util::Context());
    // Having nothing newer to install is a success with an empty version, not an error.
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, "");
    } else {
      ASSERT_FALSE(got) << "installed " << *got;
      EXPECT_NE(got.error().Message().find(c.want), std::string::npos)
          << got.error().Message();
    }
    // Checked for every case, including faults found only after the program was downloaded: the
    // old program is intact and no partial download lies beside it.
    EXPECT_EQ(pm::test::ReadFile(site.exe), "running build");
    EXPECT_EQ(pm::test::Names(site.tmp.path()),
              std::vector<std::string>{"pm-client"});
  }
}

TEST(SignedReleaseTest, ExpiredManifestIsRecognisable) {
  SignedSite site;
  site.Publish("new build",
               [](ManifestText& m) { m.expires = "2026-12-31T00:00:00Z"; });
  auto got = site.Updater("0.13.0").Update(util::Context());
  ASSERT_FALSE(got);
  // Callers can tell expiry from other failures by this error kind, without matching the message
  // text.
  EXPECT_TRUE(util::Is(got.error(), kErrManifestExpired));
}

TEST(SignedReleaseTest, RolloutHoldsBackTheMachinesAboveItsShare) {
  SignedSite site;
  Auto probe = site.Updater("0.13.0");
  // The cases below are built around this number. They hold for the sites made in the loop because
  // Updater gives each the same machine id.
  const int bucket = RolloutBucket(probe.MachineID, "0.14.0");
  // Stable: the same machine and version always land in the same place.
  EXPECT_EQ(bucket, RolloutBucket(probe.MachineID, "0.14.0"));
  struct Case {
    int percent;
    std::string min_version;
    bool installs;
  };
  // A machine is in the share when its bucket is below the percentage. With bucket 42, a rollout
  // of 42 is refused and 43 installs. A running version below min_version skips that test, so
  // 0.13.0 updates even at 0 percent when the minimum is 0.13.1.
  const Case cases[] = {
      {bucket, "0.0.0", false},     // just outside the share
      {bucket + 1, "0.0.0", true},  // just inside
      {0, "0.0.0", false},          // nobody yet
      {0, "0.13.1", true},          // this version is below the minimum
      {100, "0.0.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.percent) + " " + c.min_version);
    SignedSite s;
    s.Publish("new build", [&](ManifestText& m) {
      m.rollout = c.percent;
      m.min_version = c.min_version;
    });
    auto got = s.Updater("0.13.0").Update(util::Context());
    if (c.installs) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(pm::test::ReadFile(s.exe), "new build");
    } else {
      ASSERT_FALSE(got);
      // Being held back has its own error kind, so it can be told apart from a faulty release.
      EXPECT_TRUE(util::Is(got.error(), kErrNotRolledOut))
          << got.error().Message();
      EXPECT_EQ(got.error().Message(),
                "release 0.14.0 is rolled out to " + std::to_string(c.percent) +
                    "% of workers so far — not rolled out to this worker yet");
      EXPECT_EQ(pm::test::ReadFile(s.exe), "running build");
    }
  }
  // Buckets spread over the machines.
  int below_half = 0;
  for (int i = 0; i < 1000; ++i) {
    // The comparison adds 1 or 0. An even spread puts about 500 of the 1000 machines below 50; the
    // ids are fixed, so the count is the same on each run and the wide limits do not make the test
    // flaky.
    below_half += RolloutBucket("machine-" + std::to_string(i), "0.14.0") < 50;
  }
  EXPECT_GT(below_half, 400);
  EXPECT_LT(below_half, 600);
}

TEST(SignedReleaseTest, HandInstallIgnoresTheRolloutButNotTheSignature) {
  // The update command installs through Client directly: the rollout is the
  // automatic updater's business, the signature everybody's.
  SignedSite site;
  // With a share of 0, the automatic updater would refuse this release, as the rollout cases above
  // show.
  site.Publish("new build", [](ManifestText& m) { m.rollout = 0; });
  const Client client = site.SignedClient();
  auto latest = client.Latest(util::Context());
  ASSERT_TRUE(latest) << latest.error().Message();
  // Latest attaches the signed manifest to the release, and Install relies on finding it there.
  ASSERT_TRUE(latest->Signed.has_value());
  auto st = client.Install(util::Context(), *latest, site.exe);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(pm::test::ReadFile(site.exe), "new build");

  // A release without its manifest is not installed by a build with keys.
  Release bare = *latest;
  // Only the manifest is removed from the copy. The same release installed a moment ago, so its
  // absence alone causes the refusal.
  bare.Signed.reset();
  st = client.Install(util::Context(), bare, site.exe);
  ASSERT_FALSE(st);
  EXPECT_TRUE(util::Is(st.error(), kErrBadSignature)) << st.error().Message();
}

TEST(SignedReleaseTest, RolledBackVersionIsNotTriedAgain) {
  SignedSite site;
  site.Publish("new build");
  Auto a = site.Updater("0.13.0");
  // Must come before Update on the same updater. The reason given here is repeated word for word
  // in the refusal.
  a.RolledBack("0.14.0", "it exited with status 3 before its first poll");
  auto got = a.Update(util::Context());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "release 0.14.0 was installed and rolled back (it exited with "
            "status 3 before its first poll) — not installing it again");
  EXPECT_EQ(pm::test::ReadFile(site.exe), "running build");
}

TEST(ManifestTest, Base64DecodesOnlyWellFormedText) {
  // Four characters carry three bytes, and each padding sign takes one away: 8 characters with one
  // sign give 5 bytes, with two signs 4, and 4 characters without padding give 3.
  EXPECT_EQ(DecodeBase64("aGVsbG8=").value(), "hello");
  EXPECT_EQ(DecodeBase64("aGVsbA==").value(), "hell");
  EXPECT_EQ(DecodeBase64("aGVs").value(), "hel");
  // Among these are missing padding (7 characters), padding in the middle, a lone character whose
  // 6 bits cannot fill a byte, an inner space and a character outside the alphabet. Each is
  // refused whole, with no partial result.
  for (const char* bad :
       {"", "aGVsbG8", "aGV=bG8=", "a===", "aGVs bG8=", "aGVsbG8*"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeBase64(bad).has_value());
  }
}

}  // namespace
}  // namespace pm::selfupdate
