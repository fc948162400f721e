#pragma once

#include <functional>
#include <string>
#include <string_view>

// How both HTTP transports read proxy settings from the environment. Pure
// logic: the variables are read through the lookup the caller passes.
namespace pm::platform {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without port, brackets or user info
  // As written, else the scheme's own (80 for http, 443 for https); 0 when
  // neither is known or the written one is not a port number.
  int port = 0;
};

// The scheme, host and port of an absolute URL; all empty (0) when it has no
// "://".
UrlParts SplitUrl(std::string_view url);

// Requests to this machine itself never go through a proxy.
bool IsLoopbackHost(std::string_view host);

struct EnvProxy {
  std::string proxy;     // empty: no proxy for this request
  std::string no_proxy;  // the NO_PROXY list as set
};

// Reads one environment variable; empty when unset.
using EnvLookup = std::function<std::string(const char* name)>;

// The proxy for a request to `url`: https_proxy or http_proxy by the URL's
// scheme (the lower-case spelling first, then the upper-case one), none for
// a loopback host; and no_proxy / NO_PROXY as they stand.
EnvProxy ProxyFromEnvironment(std::string_view url, const EnvLookup& getenv);

}  // namespace pm::platform
