/*
 * Checks the site for a newer release and installs it over the running executable unless a reason
 * to hold back applies. Update goes from the cheap local checks to the request, then through the
 * refusals, and downloads last. What it learns from a failed trial is kept in refused, and
 * RolledBack feeds the list of versions it turns down. Both live only in this object, so a new one
 * must be told of rollbacks again.
 */
#include "selfupdate/auto.hpp"

#include "selfupdate/asset.hpp"
#include "selfupdate/default_site.hpp"
#include "selfupdate/install.hpp"
#include "selfupdate/manifest.hpp"
#include "selfupdate/trial_run.hpp"
#include "selfupdate/version.hpp"
#include "util/error.hpp"

namespace pm::selfupdate {

util::Result<std::string> Auto::Update(const util::Context& ctx) {
  if (Version == "dev") {
    return std::string();
  }
  // The member Client hides the type of that name here, hence the qualified spelling. A client
  // built below serves this call only and is not stored in the member.
  std::shared_ptr<const selfupdate::Client> client = Client;
  if (!client) {
    client = std::make_shared<const selfupdate::Client>(
        New(BaseURL.empty() ? DefaultBaseURL : std::string_view(BaseURL)));
  }
  // Refused before any request, not only at the install.
  if (auto st = CheckSource(client->BaseURL); !st) {
    return st.error();
  }
  auto latest = client->Latest(ctx);
  if (!latest) {
    return latest.error();
  }
  if (Compare(latest->Version, Version) <= 0) {
    return std::string();
  }
  for (const auto& [version, reason] : rolledBack) {
    if (Compare(version, latest->Version) == 0) {
      return util::Errorf("release %s was installed and rolled back (%s) — %w",
                          latest->Version,
                          reason,
                          util::Err(kErrReleaseMismatch));
    }
  }
  // At 25 percent, bucket 24 goes on and bucket 25 waits. A build older than a stated MinVersion
  // skips the wait and updates at once.
  if (const auto& m = latest->Signed;
      m && m->RolloutPercent < 100 &&
      (m->MinVersion.empty() || Compare(Version, m->MinVersion) >= 0) &&
      RolloutBucket(MachineID, latest->Version) >= m->RolloutPercent) {
    return util::Errorf(
        "release %s is rolled out to %d%% of workers so far — %w",
        latest->Version,
        m->RolloutPercent,
        util::Err(kErrNotRolledOut));
  }
  // Reached only when the announced version is newer than this build: restarted for 1.5 but still
  // running as 1.4, it refuses 1.5. Once the site announces 1.6, this no longer applies.
  if (!RestartedFor.empty() && Compare(latest->Version, RestartedFor) == 0) {
    return util::Errorf(
        "%s announces version %s but its binary is version %s — %w",
        client->URL("version.txt"),
        latest->Version,
        Version,
        util::Err(kErrReleaseMismatch));
  }
  const auto listed = latest->Sums.find(AssetName());
  const std::string digest =
      listed == latest->Sums.end() ? std::string() : listed->second;
  // Both must match, so a binary replaced under the same version is tried again.
  if (refused && Compare(refused->version, latest->Version) == 0 &&
      refused->digest == digest) {
    return refused->error;
  }
  // The previous program stays until the new one has come up.
  if (auto st = client->Install(ctx, *latest, Exe, /*keep_previous=*/true);
      !st) {
    // Other failures, such as a full disk, are not remembered, so the next call tries the install
    // again.
    if (util::As<BrokenRelease>(st.error()) == nullptr) {
      return util::Errorf("install %s: %w", latest->Version, st.error());
    }
    // Downloading it again an hour later would only fail the same way.
    util::Error err = util::Errorf("install %s: %w — %w",
                                   latest->Version,
                                   st.error(),
                                   util::Err(kErrReleaseMismatch));
    refused = Refused{latest->Version, digest, err};
    return err;
  }
  return latest->Version;
}

void Auto::RolledBack(const std::string& version, const std::string& reason) {
  for (const auto& known : rolledBack) {
    // Compared the way Update looks versions up, so a spelling that counts as equal adds no second
    // entry.
    if (Compare(known.first, version) == 0) {
      return;
    }
  }
  rolledBack.emplace_back(version, reason);
}

}  // namespace pm::selfupdate
