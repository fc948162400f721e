#include "selfupdate/release.hpp"

#include "platform/sha256.hpp"
#include "util/error.hpp"
#include "util/strings.hpp"

#include <algorithm>

namespace pm::selfupdate {

Client New(std::string_view base_url) {
  std::string_view base = util::TrimSpace(base_url);
  while (!base.empty() && base.back() == '/') {
    base.remove_suffix(1);
  }
  Client c;
  c.BaseURL = std::string(base);
  c.HTTP = std::make_shared<const platform::HttpClient>(kReleaseTimeout);
  return c;
}

std::string Client::URL(std::string_view name) const {
  std::string url = BaseURL;
  url += "/downloads/";
  url += name;
  return url;
}

util::Status Client::get(const util::Context& ctx,
                         const std::string& url,
                         const BodyFn& on_body) const {
  platform::HttpRequest req;
  req.method = "GET";
  req.url = url;
  // The error page is read only as far as the message quotes it.
  std::string error_body;
  auto status = HTTP->Do(
      ctx, req, [&](int code, std::string_view piece) -> util::Result<bool> {
        if (code < 300) {
          return on_body(piece);
        }
        const std::size_t room = kMaxErrorBodyBytes - error_body.size();
        error_body.append(piece.substr(0, room));
        return error_body.size() < kMaxErrorBodyBytes;
      });
  if (!status) {
    return status.error();
  }
  if (*status >= 300) {
    return util::Errorf(
        "GET %s: HTTP %d: %s", url, *status, util::TrimSpace(error_body));
  }
  return util::Ok();
}

util::Result<Release> Client::Latest(const util::Context& ctx) const {
  const std::string version_url = URL("version.txt");
  std::string version;
  auto st = get(ctx, version_url, [&](std::string_view piece) {
    const std::size_t room = kMaxVersionBytes - version.size();
    version.append(piece.substr(0, room));
    return version.size() < kMaxVersionBytes;
  });
  if (!st) {
    return st.error();
  }
  Release rel;
  rel.Version = std::string(util::TrimSpace(version));
  if (rel.Version.empty()) {
    return util::Errorf("GET %s: empty version", version_url);
  }

  const std::string sums_url = URL("SHA256SUMS");
  SumsParser parser;
  st = get(ctx, sums_url, [&](std::string_view piece) -> util::Result<bool> {
    if (auto fed = parser.Feed(piece); !fed) {
      return util::Errorf("parse %s: %w", sums_url, fed.error());
    }
    return true;
  });
  if (!st) {
    return st.error();
  }
  auto sums = parser.Finish();
  if (!sums) {
    return util::Errorf("parse %s: %w", sums_url, sums.error());
  }
  if (sums->empty()) {
    return util::Errorf("GET %s: no checksums published", sums_url);
  }
  rel.Sums = std::move(*sums);
  return rel;
}

util::Status Client::Download(const util::Context& ctx,
                              std::string_view name,
                              std::string_view expected,
                              const Writer& dest) const {
  platform::Sha256 digest;
  auto st =
      get(ctx, URL(name), [&](std::string_view piece) -> util::Result<bool> {
        if (auto wrote = dest(piece); !wrote) {
          return wrote.error();
        }
        digest.Update(piece);
        return true;
      });
  if (!st) {
    return st;
  }
  const std::string got = digest.Final();
  if (util::ToLower(expected) != got) {
    return util::Errorf(
        "%s: checksum mismatch: expected %s, got %s", name, expected, got);
  }
  return util::Ok();
}

}  // namespace pm::selfupdate
