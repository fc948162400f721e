/*
 * Fetches what a release site publishes under "/downloads/" and checks it before handing it on.
 * Each request goes through get, which turns a refusing status into an error, so the callers
 * handle only bodies. Latest gathers the signed manifest (when keys are set), the version and the
 * checksums in that order, and returns a Release only if they agree. Download passes a file on
 * piece by piece and judges it at the end. Parser and digest are local to a call, so calls share
 * only the client's own fields.
 */
#include "selfupdate/release.hpp"

#include "platform/sha256.hpp"
#include "platform/signature.hpp"
#include "util/error.hpp"
#include "util/strings.hpp"

#include <algorithm>

namespace pm::selfupdate {
namespace {

// The one limit that sets cut_body: an overlong version.txt is shortened and still used, while the
// replies limited below fail when they are too long.
constexpr platform::ReplyLimits kVersionLimits{
    .body = kMaxVersionBytes, .cut_body = true, .refusal = kMaxErrorBodyBytes};
constexpr platform::ReplyLimits kSumsLimits{.body = kMaxSumsBytes,
                                            .refusal = kMaxErrorBodyBytes};
constexpr platform::ReplyLimits kBinaryLimits{.body = kMaxBinaryBytes,
                                              .refusal = kMaxErrorBodyBytes};
constexpr platform::ReplyLimits kManifestLimits{.body = kMaxManifestBytes,
                                                .refusal = kMaxErrorBodyBytes};
constexpr platform::ReplyLimits kSignatureLimits{.body = kMaxSignatureBytes,
                                                 .refusal = kMaxErrorBodyBytes};

}  // namespace

Client New(std::string_view base_url) {
  std::string_view base = util::TrimSpace(base_url);
  while (!base.empty() && base.back() == '/') {
    base.remove_suffix(1);
  }
  Client c;
  c.BaseURL = std::string(base);
  // Copies of the Client share this one HTTP client through the pointer.
  c.HTTP = std::make_shared<const platform::HttpClient>(kReleaseTimeout);
  return c;
}

std::string Client::URL(std::string_view name) const {
  std::string url = BaseURL;
  url += "/downloads/";
  url += name;
  return url;
}

util::Result<std::string> Client::get(const util::Context& ctx,
                                      const std::string& url,
                                      const platform::ReplyLimits& limits,
                                      const platform::HttpSink* sink) const {
  platform::HttpRequest req;
  req.method = "GET";
  req.url = url;
  auto reply = sink != nullptr ? HTTP->Stream(ctx, req, limits, *sink)
                               : HTTP->Fetch(ctx, req, limits);
  if (!reply) {
    return reply.error();
  }
  // A redirect status that gets this far, such as 304, counts as a failure too. The body is the
  // server's text, hence the escaping before it enters a message.
  if (reply->status >= 300) {
    return util::Errorf("GET %s: HTTP %d: %s",
                        url,
                        reply->status,
                        util::EscapeUnprintable(util::TrimSpace(reply->body)));
  }
  // The body is a member of the reply, not a local, so without the move it would be copied.
  return std::move(reply->body);
}

util::Result<Release> Client::Latest(const util::Context& ctx) const {
  std::optional<Manifest> signed_manifest;
  if (!Keys.empty()) {
    // Nothing is fetched that could not be verified.
    if (auto st = platform::VerifierAvailable(); !st) {
      return st.error();
    }
    // The signature first: nothing of the manifest is read before it holds.
    auto sig = get(ctx, URL(kSignatureName), kSignatureLimits, nullptr);
    if (!sig) {
      return sig.error();
    }
    auto manifest = get(ctx, URL(kManifestName), kManifestLimits, nullptr);
    if (!manifest) {
      return manifest.error();
    }
    auto verified = VerifyManifest(Keys, *manifest, *sig);
    if (!verified) {
      return verified.error();
    }
    // Checked only after the signature holds, since until then the expiry is just the server's
    // claim. A manifest is already expired at the exact instant it names.
    if (Now() >= verified->ExpiresAt.utc) {
      return util::Errorf("%w: %s of %s expired at %s",
                          util::Err(kErrManifestExpired),
                          kManifestName,
                          verified->Version,
                          util::FormatRFC3339Nano(verified->ExpiresAt));
    }
    // Held back until version.txt has been read, because the two versions are compared at the end.
    signed_manifest = std::move(*verified);
  }
  const std::string version_url = URL("version.txt");
  auto version = get(ctx, version_url, kVersionLimits, nullptr);
  if (!version) {
    return version.error();
  }
  Release rel;
  // Shown in messages and logs: a control character of the server's is
  // escaped here (a real version has none).
  rel.Version = util::EscapeUnprintable(util::TrimSpace(*version));
  // A reply of white space alone ends up here as well, since the text was trimmed first.
  if (rel.Version.empty()) {
    return util::Errorf("GET %s: empty version", version_url);
  }

  const std::string sums_url = URL("SHA256SUMS");
  SumsParser parser;
  // get returns a sink's error unchanged, so the address is added here; %w keeps the cause
  // recognisable to callers.
  const platform::HttpSink feed = [&](std::string_view piece) -> util::Status {
    if (auto fed = parser.Feed(piece); !fed) {
      return util::Errorf("parse %s: %w", sums_url, fed.error());
    }
    return util::Ok();
  };
  if (auto st = get(ctx, sums_url, kSumsLimits, &feed); !st) {
    return st.error();
  }
  // Only after the whole body has arrived: Finish also takes in a last line that has no line feed.
  auto sums = parser.Finish();
  if (!sums) {
    return util::Errorf("parse %s: %w", sums_url, sums.error());
  }
  // A blank file parses without error, so this check is what keeps Release's table from being
  // empty.
  if (sums->empty()) {
    return util::Errorf("GET %s: no checksums published", sums_url);
  }
  rel.Sums = std::move(*sums);
  if (signed_manifest) {
    // version.txt is what a worker compares; the manifest is what is signed.
    if (signed_manifest->Version != rel.Version) {
      return util::Errorf("%s announces version %s but %s version %s",
                          version_url,
                          rel.Version,
                          kManifestName,
                          signed_manifest->Version);
    }
    rel.Signed = std::move(signed_manifest);
  }
  return rel;
}

util::Status Client::Download(const util::Context& ctx,
                              std::string_view name,
                              std::string_view expected,
                              const Writer& dest) const {
  platform::Sha256 digest;
  // A piece is hashed only once dest has accepted it, and an error from dest ends the transfer
  // before any digest is compared.
  const platform::HttpSink copy = [&](std::string_view piece) -> util::Status {
    if (auto wrote = dest(piece); !wrote) {
      return wrote.error();
    }
    digest.Update(piece);
    return util::Ok();
  };
  if (auto st = get(ctx, URL(name), kBinaryLimits, &copy); !st) {
    return st.error();
  }
  const std::string got = digest.Final();
  // Only the expected value is lowered; the comparison relies on Final giving lower-case hex.
  if (util::ToLower(expected) != got) {
    return util::Errorf(
        "%s: checksum mismatch: expected %s, got %s", name, expected, got);
  }
  return util::Ok();
}

}  // namespace pm::selfupdate
