#pragma once

#include "util/result.hpp"
#include "util/time.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pm::selfupdate {

// The signed description of a release, published beside its files as
// release.json, and its signature, release.json.sig.
inline constexpr std::string_view kManifestName = "release.json";
inline constexpr std::string_view kSignatureName = "release.json.sig";
inline constexpr std::size_t kMaxManifestBytes = std::size_t{64} << 10;
inline constexpr std::size_t kMaxSignatureBytes = 4096;
// The product every manifest of this program names.
inline constexpr std::string_view kProduct = "pm-client";

// A public key a build trusts to sign its releases.
struct ReleaseKey {
  std::string ID;    // as release.json.sig names it
  std::string SPKI;  // DER SubjectPublicKeyInfo of an ECDSA P-256 key
};
using KeySet = std::vector<ReleaseKey>;

// The keys compiled into this build from the key-set file it was configured
// with (PM_RELEASE_KEYS); empty for a build that pins none, whose updates
// trust the download area's checksums alone.
const KeySet& PinnedKeys();

// One key-set line's key: the base64 text of its DER SubjectPublicKeyInfo.
// Fails when it is not base64 or not an ECDSA P-256 key.
util::Result<ReleaseKey> KeyFromBase64(std::string_view id,
                                       std::string_view base64);

// The bytes of standard base64 text (padding required, no blanks).
util::Result<std::string> DecodeBase64(std::string_view text);

struct ManifestFile {
  std::string Name;
  std::uint64_t Size = 0;
  std::string Sha256;  // 64 lower-case hex digits
};

struct Manifest {
  std::string Product;
  std::string Version;
  util::Time IssuedAt;
  util::Time ExpiresAt;
  // Workers running an older version install this release whatever its
  // rollout holds back.
  std::string MinVersion;
  std::int64_t RolloutPercent = 100;  // 0 to 100
  std::vector<ManifestFile> Files;

  // The entry for `name`, or nullptr.
  [[nodiscard]] const ManifestFile* File(std::string_view name) const;
};

// Found through wrapping: the manifest's expiry time has passed.
inline constexpr util::ErrorKind kErrManifestExpired{
    "release manifest expired"};
// Found through wrapping: the release's staged rollout leaves this worker
// out for now.
inline constexpr util::ErrorKind kErrNotRolledOut{
    "not rolled out to this worker yet"};
// Found through wrapping: the signature is not one of a pinned key over
// exactly these bytes.
inline constexpr util::ErrorKind kErrBadSignature{
    "not signed by a trusted key"};

// Checks `signature_file` (release.json.sig: the lines "key-id ID" and
// "signature BASE64-DER") against `keys` over the exact bytes of `manifest`,
// and only then parses them. Refusals name what failed: "release.json is
// signed with key %q, which this build does not trust", "release.json: the
// signature does not match it under key %q", "release.json.sig: …"; all wrap
// kErrBadSignature. A manifest that does not parse, names another product, a
// rollout outside 0 to 100, or a file without size or a 64-digit digest
// fails with "release.json: …".
util::Result<Manifest> VerifyManifest(const KeySet& keys,
                                      std::string_view manifest,
                                      std::string_view signature_file);

// This machine's place in a release's staged rollout, 0 to 99: a stable
// hash of the machine id and the release version. The release reaches the
// machine when it is below the manifest's rollout_percent.
int RolloutBucket(std::string_view machine_id, std::string_view version);

}  // namespace pm::selfupdate
