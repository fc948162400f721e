/*
 * Turns a release's signature file and manifest text into a Manifest, but only once the signature
 * fits. VerifyManifest drives the path: it splits the signature file into a key id and DER bytes,
 * picks the key with that id, checks the signature over the raw manifest text, and hands that same
 * text to the JSON parser last. Refusals come back as errors naming the file concerned. The expiry
 * time is read but not compared with the clock here. RolloutBucket stands apart and hashes a
 * machine and version into a number to set against the rollout percentage.
 */
#include "selfupdate/manifest.hpp"

#include "platform/sha256.hpp"
#include "platform/signature.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace pm::selfupdate {
namespace {

// Default and upper limit of the rollout as well as the modulus of RolloutBucket, so percentages
// and buckets share one scale.
constexpr std::int64_t kAllPercent = 100;

// Gives -1 for everything outside the standard alphabet, '=' included; DecodeBase64 relies on that
// to refuse misplaced padding.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

// Upper-case hex is refused, so a digest has just one accepted spelling.
bool isDigest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

util::Error badManifest(const util::Error& cause) {
  return util::Errorf("%s: %w", kManifestName, cause);
}

// release.json.sig: "key-id ID" and "signature BASE64", in that order.
struct SignatureFile {
  std::string keyID;
  std::string der;
};

// Blank lines are skipped, but exactly two others must remain, in fixed order; extra lines fail
// too.
util::Result<SignatureFile> parseSignatureFile(std::string_view text) {
  SignatureFile out;
  std::vector<std::string_view> lines;
  for (std::string_view rest = text; !rest.empty();) {
    const auto nl = rest.find('\n');
    const std::string_view line = util::TrimSpace(rest.substr(0, nl));
    if (!line.empty()) {
      lines.push_back(line);
    }
    if (nl == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(nl + 1);
  }
  // Returns an empty view for a missing line, a wrong name or a wrong number of words, so that one
  // check below covers them all.
  auto field = [&](std::size_t i, std::string_view name) -> std::string_view {
    if (i >= lines.size()) {
      return {};
    }
    const auto fields = util::Fields(lines[i]);
    if (fields.size() != 2 || fields[0] != name) {
      return {};
    }
    return fields[1];
  };
  const std::string_view id = field(0, "key-id");
  const std::string_view sig = field(1, "signature");
  if (lines.size() != 2 || id.empty() || sig.empty()) {
    return util::Errorf(
        "%s: not a signature file (want the lines \"key-id ID\" and "
        "\"signature BASE64\") — %w",
        kSignatureName,
        util::Err(kErrBadSignature));
  }
  auto der = DecodeBase64(sig);
  if (!der) {
    return util::Errorf("%s: %v — %w",
                        kSignatureName,
                        der.error(),
                        util::Err(kErrBadSignature));
  }
  out.keyID = std::string(id);
  out.der = std::move(*der);
  return out;
}

util::Status decodeFile(const json::Value& v, ManifestFile& out) {
  // Starting at -1 makes a size the reader never set fail the check below like a negative one; 0
  // passes.
  std::int64_t size = -1;
  json::ObjectReader(v, "file")
      .String("name", out.Name)
      .Int("size", size)
      .String("sha256", out.Sha256);
  if (out.Name.empty() || size < 0 || !isDigest(out.Sha256)) {
    return util::Errorf(
        "file %q needs a name, a size and a 64-digit lower-case sha256",
        out.Name);
  }
  out.Size = static_cast<std::uint64_t>(size);
  return util::Ok();
}

util::Result<Manifest> parseManifest(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) {
    return badManifest(doc.error());
  }
  if (!doc->is_object()) {
    return badManifest(util::Error::New("not a JSON object"));
  }
  Manifest m;
  std::int64_t rollout = kAllPercent;
  json::ObjectReader r(*doc, "release");
  r.String("product", m.Product)
      .String("version", m.Version)
      .Time("issued_at", m.IssuedAt)
      .Time("expires_at", m.ExpiresAt)
      .String("min_version", m.MinVersion)
      .Int("rollout_percent", rollout)
      .List("files", m.Files, "file", decodeFile);
  // Problems met while reading the members surface here, before any value is judged.
  if (auto st = r.Finish(); !st) {
    return badManifest(st.error());
  }
  // A signature tells who signed, not for which program: a manifest for another product under the
  // same key stops here.
  if (m.Product != kProduct) {
    return badManifest(
        util::Errorf("names product %q, not %s", m.Product, kProduct));
  }
  // Asks for the member itself, since the time field alone would not show whether an expiry was
  // given.
  if (m.Version.empty() || r.Member("expires_at") == nullptr) {
    return badManifest(util::Error::New("needs a version and an expiry time"));
  }
  if (rollout < 0 || rollout > kAllPercent) {
    return badManifest(
        util::Errorf("rollout_percent %d is not between 0 and 100", rollout));
  }
  m.RolloutPercent = rollout;
  // Shown in messages as it is: a control character is escaped here.
  m.Version = util::EscapeUnprintable(m.Version);
  m.MinVersion = util::EscapeUnprintable(m.MinVersion);
  return m;
}

}  // namespace

// The first entry wins when names repeat. The pointer leads into Files, so it holds only while the
// manifest lives and Files is not changed.
const ManifestFile* Manifest::File(std::string_view name) const {
  const auto it =
      std::find_if(Files.begin(), Files.end(), [&](const ManifestFile& f) {
        return f.Name == name;
      });
  return it == Files.end() ? nullptr : &*it;
}

util::Result<std::string> DecodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) {
    return util::Error::New("not base64 text");
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::array<int, 4> v{};
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      const bool last = i + 4 == text.size();
      // Padding counts only in the last group, as its fourth character or its last two; any other
      // '=' falls through to base64Value and fails.
      if (c == '=' && last && j >= 2 && (j == 3 || text[i + 3] == '=')) {
        ++pad;
        v[j] = 0;
        continue;
      }
      v[j] = base64Value(c);
      if (v[j] < 0 || pad > 0) {
        return util::Error::New("not base64 text");
      }
    }
    // Four 6-bit values make 24 bits, cut into three bytes less one per '='. "QQ==" gives 16, 16,
    // 0, 0, and the top byte is 16 * 4 + 1 = 65, a single "A".
    const unsigned n =
        static_cast<unsigned>(v[0]) << 18 | static_cast<unsigned>(v[1]) << 12 |
        static_cast<unsigned>(v[2]) << 6 | static_cast<unsigned>(v[3]);
    out += static_cast<char>(n >> 16);
    if (pad < 2) {
      out += static_cast<char>((n >> 8) & 0xff);
    }
    if (pad < 1) {
      out += static_cast<char>(n & 0xff);
    }
  }
  return out;
}

util::Result<ReleaseKey> KeyFromBase64(std::string_view id,
                                       std::string_view base64) {
  auto der = DecodeBase64(base64);
  if (!der) {
    return util::Errorf("release key %q: %w", id, der.error());
  }
  // The point itself is dropped; extracting it proves the key usable now instead of at the first
  // verification.
  if (auto point = platform::P256PointOfKey(*der); !point) {
    return util::Errorf("release key %q: %w", id, point.error());
  }
  return ReleaseKey{std::string(id), std::move(*der)};
}

util::Result<Manifest> VerifyManifest(const KeySet& keys,
                                      std::string_view manifest,
                                      std::string_view signature_file) {
  auto sig = parseSignatureFile(signature_file);
  if (!sig) {
    return sig.error();
  }
  // The id only selects a key and is not itself covered by the signature; a wrong one finds no key
  // or one that does not match.
  const auto key =
      std::find_if(keys.begin(), keys.end(), [&](const ReleaseKey& k) {
        return k.ID == sig->keyID;
      });
  if (key == keys.end()) {
    return util::Errorf(
        "%s is signed with key %q, which this build does not trust — %w",
        kManifestName,
        util::EscapeUnprintable(sig->keyID),
        util::Err(kErrBadSignature));
  }
  auto valid = platform::VerifyP256(key->SPKI, manifest, sig->der);
  if (!valid) {
    // Passed on without kErrBadSignature, because the signature was never judged; callers can tell
    // the two cases apart.
    if (util::Is(valid.error(), platform::kErrNoVerifier)) {
      return valid.error();
    }
    return util::Errorf("%s: %v — %w",
                        kSignatureName,
                        valid.error(),
                        util::Err(kErrBadSignature));
  }
  if (!*valid) {
    return util::Errorf("%s: the signature does not match it under key %q — %w",
                        kManifestName,
                        key->ID,
                        util::Err(kErrBadSignature));
  }
  return parseManifest(manifest);
}

int RolloutBucket(std::string_view machine_id, std::string_view version) {
  platform::Sha256 digest;
  digest.Update(machine_id);
  // The separator keeps "ab" with "c" from hashing like "a" with "bc".
  digest.Update(std::string_view("\n", 1));
  digest.Update(util::TrimSpace(version));
  const std::string hex = digest.Final();
  // The first 16 hex digits fill the 64 bits exactly. A rollout of 25 takes buckets 0 to 24, and
  // raising it for the same version only adds machines; changing the hash input would reshuffle
  // them.
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    n = n << 4 | static_cast<std::uint64_t>(util::HexValue(hex[i]));
  }
  return static_cast<int>(n % kAllPercent);
}

}  // namespace pm::selfupdate
