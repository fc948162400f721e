#pragma once

#include "util/context.hpp"
#include "util/result.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pm::platform {

struct HttpRequest {
  std::string method;  // "GET", "POST", "PATCH", ...
  std::string url;     // absolute
  std::vector<std::pair<std::string, std::string>>
      headers;                      // exactly these are sent
  std::optional<std::string> body;  // sent when present
};

// Receives the final reply's status and its body in pieces, in order. Return
// true to keep reading, false to stop reading early (the request still
// succeeds), or an error to abort the transfer with that error.
using HttpBodyFn =
    std::function<util::Result<bool>(int status, std::string_view piece)>;

// An HTTP client with an overall time-out per request (connecting, sending,
// redirects and the whole reply). Redirects are followed, TLS is verified,
// proxies come from the environment (http_proxy, https_proxy, no_proxy and
// their upper-case forms). Safe for concurrent use; connections are reused.
class HttpClient {
 public:
  explicit HttpClient(std::chrono::nanoseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `req` and streams the final reply into `on_body` (not called for an
  // empty body). Returns the final status. Transport failures name the method
  // and URL ("POST http://host/path: <cause>"); a cancelled ctx or an expired
  // deadline (ctx's or the client's time-out) wraps kErrCanceled or
  // kErrDeadlineExceeded. Aborts within 100 ms of ctx ending.
  util::Result<int> Do(const util::Context& ctx,
                       const HttpRequest& req,
                       const HttpBodyFn& on_body) const;

  [[nodiscard]] std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  std::chrono::nanoseconds timeout_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pm::platform
