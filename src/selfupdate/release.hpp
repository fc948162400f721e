#pragma once

#include "platform/files.hpp"
#include "platform/http.hpp"
#include "selfupdate/manifest.hpp"
#include "selfupdate/sums.hpp"
#include "selfupdate/trial_run.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pm::selfupdate {

// The overall limit of one request to the download area, body included: a
// release must arrive within it.
inline constexpr std::chrono::seconds kReleaseTimeout{300};

// The most of version.txt that is read (the rest is left unread), and of an
// error page that is quoted.
inline constexpr std::size_t kMaxVersionBytes = 256;
inline constexpr std::size_t kMaxErrorBodyBytes = 512;
// The longest SHA256SUMS and executable that are read: far above what a
// release publishes, and a bound on what a hostile site can make the client
// hold or write. A longer file fails with platform::ReplyTooLarge ("GET
// <url>: reply larger than <N> bytes").
inline constexpr std::size_t kMaxSumsBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxBinaryBytes = std::size_t{256} << 20;
// What an installation leaves free on the disk of the executable it
// replaces, so that an update never fills that disk.
inline constexpr std::uint64_t kKeepFreeBytes = std::uint64_t{64} << 20;

// Where a download goes: receives the body in pieces, in order.
using Writer = std::function<util::Status(std::string_view piece)>;

// What the download area currently publishes.
struct Release {
  std::string Version;  // version.txt, trimmed
  ChecksumTable Sums;   // SHA256SUMS; never empty
  // release.json, verified, when the client pins keys; its program entry is
  // then what the download must match, and SHA256SUMS is only for people.
  // The braces keep -Wmissing-field-initializers quiet where a release is
  // written as {version, sums}.
  std::optional<Manifest>
      Signed{};  // NOLINT(readability-redundant-member-init)
};

// Reads a Pallmark site's public download area (`/downloads/`): the current
// version, the checksums and the executables. Sends no credentials. Holds no
// mutable state; operations may run concurrently. Never prints or logs.
class Client {
 public:
  // The site's base address, trimmed and without trailing slashes.
  std::string BaseURL;
  // Used for every request; set by New.
  std::shared_ptr<const platform::HttpClient> HTTP;
  // The keys a release must be signed with: PinnedKeys() unless a test sets
  // others. Empty: releases are not signed, and the checksums (over TLS)
  // are all there is.
  KeySet Keys = PinnedKeys();
  // The time a manifest's expiry is compared with.
  std::function<util::SysNanos()> Now = [] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now());
  };
  // The bytes free in a folder, as Install asks before it writes:
  // platform::FreeSpace unless a test sets another.
  std::function<util::Result<std::uint64_t>(const std::string& dir)> FreeSpace =
      platform::FreeSpace;
  // Runs the downloaded program at `path` before Install lets it replace
  // anything, and returns the version it names: TrialRun within
  // kTrialRunTimeout unless a test sets another.
  std::function<util::Result<std::string>(const util::Context& ctx,
                                          const std::string& path)>
      Trial = [](const util::Context& ctx, const std::string& path) {
        return TrialRun(ctx, path, kTrialRunTimeout);
      };

  // BaseURL + "/downloads/" + name; the area's own address for "".
  [[nodiscard]] std::string URL(std::string_view name) const;

  // With Keys: first release.json.sig and release.json, whose signature is
  // checked over the bytes as served before they are read (VerifyManifest),
  // and whose expiry must lie ahead ("release manifest expired: …",
  // kErrManifestExpired). Then version.txt (at most kMaxVersionBytes,
  // trimmed) and SHA256SUMS (at most kMaxSumsBytes). Fails with "GET %s:
  // empty version" (SHA256SUMS then not fetched), "parse %s: %w", "GET %s:
  // no checksums published", "%s announces version %s but release.json
  // version %s", or a request error unwrapped.
  [[nodiscard]] util::Result<Release> Latest(const util::Context& ctx) const;

  // Streams the file `name` into `dest` while digesting it, then compares the
  // digest with `expected` (any case): "%s: checksum mismatch: expected %s,
  // got %s". `dest` has then received every byte all the same; discarding
  // them is the caller's business. Never holds the file whole in memory, and
  // passes at most kMaxBinaryBytes to `dest`.
  [[nodiscard]] util::Status Download(const util::Context& ctx,
                                      std::string_view name,
                                      std::string_view expected,
                                      const Writer& dest) const;

  // Downloads this build's asset listed in the release's checksums (in its
  // manifest, with its size, for a signed release; a client with Keys
  // installs nothing else) and puts it in place of the executable at `exe`
  // (see Replace). Fails with "%s serves no pm-client binary for %s/%s" when
  // the list lacks the asset, with "%s: size mismatch: release.json says %d
  // bytes, got %d" (the download stops once it is longer),
  // and refuses a BaseURL of plain http:// unless its host is a loopback
  // address; in both cases nothing is downloaded or touched. The download
  // stops with "not enough free space in %s for the update …" before it
  // would leave less than kKeepFreeBytes free beside `exe`. Before the swap
  // the new program runs once (Trial) beside `exe`: when it does not start,
  // or names a version other than the release's ("%s announces version %s
  // but its binary is version %s"), the error carries BrokenRelease. After
  // every failure `exe` is as it was.
  // With `keep_previous` the replaced program stays beside `exe` (see
  // Replace) so that an update that does not come up can be rolled back.
  [[nodiscard]] util::Status Install(const util::Context& ctx,
                                     const Release& release,
                                     const std::string& exe,
                                     bool keep_previous = false) const;

 private:
  // One GET of `url` with no header of ours. A status below 300 returns the
  // body read under `limits`, or with `sink` streams it there and returns
  // "" (the sink's error comes back unchanged); 300 or above fails with "GET
  // %s: HTTP %d: %s" quoting the start of the body (at most
  // kMaxErrorBodyBytes, trimmed). Transport errors are returned unwrapped.
  util::Result<std::string> get(const util::Context& ctx,
                                const std::string& url,
                                const platform::ReplyLimits& limits,
                                const platform::HttpSink* sink) const;
};

// A client for the site at `base_url` (white space around it and every
// trailing "/" removed) with its own HTTP client of kReleaseTimeout.
Client New(std::string_view base_url);

}  // namespace pm::selfupdate
