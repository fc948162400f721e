/*
 * Splits a URL into scheme, host and port by plain text search, and uses the parts to pick proxy
 * settings from environment variables read through the caller's lookup. ProxyFromEnvironment runs
 * SplitUrl first, because the host decides whether a proxy is looked up at all and the scheme
 * decides which variable is read. Nothing is kept between calls.
 */
#include "platform/proxy_env.hpp"

#include "util/strings.hpp"

#include <charconv>

namespace pm::platform {
namespace {

std::string FirstEnv(const EnvLookup& getenv,
                     const char* lower,
                     const char* upper) {
  std::string v = getenv(lower);
  // A variable set to an empty string counts as unset, so the upper-case one is still consulted.
  if (v.empty()) {
    v = getenv(upper);
  }
  return v;
}

}  // namespace

UrlParts SplitUrl(std::string_view url) {
  UrlParts p;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) {
    return p;
  }
  p.scheme = util::ToLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user info, so "u:p@ss@host:81" leaves "host:81".
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    // For "[::1]:8080" close is 4, so three characters give "::1" and the port starts at close +
    // 2.
    p.host = util::ToLower(rest.substr(
        1,
        close == std::string_view::npos ? std::string_view::npos : close - 1));
    if (close != std::string_view::npos && close + 1 < rest.size() &&
        rest[close + 1] == ':') {
      port = rest.substr(close + 2);
    }
  } else {
    const auto colon = rest.find(':');
    p.host = util::ToLower(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
    }
  }
  if (port.empty()) {
    p.port = p.scheme == "https" ? 443 : p.scheme == "http" ? 80 : 0;
    return p;
  }
  int n = 0;
  const auto [end, ec] =
      std::from_chars(port.data(), port.data() + port.size(), n);
  // The whole text must be a number from 1 to 65535: "80a" or "70000" leaves 0, not the scheme's
  // default.
  if (ec == std::errc() && end == port.data() + port.size() && n > 0 &&
      n <= 65535) {
    p.port = n;
  }
  return p;
}

bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

EnvProxy ProxyFromEnvironment(std::string_view url, const EnvLookup& getenv) {
  const UrlParts parts = SplitUrl(url);
  EnvProxy out;
  if (!IsLoopbackHost(parts.host)) {
    out.proxy = parts.scheme == "https"
                    ? FirstEnv(getenv, "https_proxy", "HTTPS_PROXY")
                    : FirstEnv(getenv, "http_proxy", "HTTP_PROXY");
  }
  out.no_proxy = FirstEnv(getenv, "no_proxy", "NO_PROXY");
  return out;
}

}  // namespace pm::platform
