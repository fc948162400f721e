#pragma once

#include "util/context.hpp"
#include "util/error.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pm::platform {

// Header fields in the order they were sent or received, names as written.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;               // "GET", "POST", "PATCH", ...
  std::string url;                  // absolute
  HttpHeaders headers;              // exactly these are sent
  std::optional<std::string> body;  // sent when present
};

// How much of a reply's body is read. A reply with status 300 or above is a
// refusal; every other final reply is a success.
struct ReplyLimits {
  // The most bytes of a successful reply's body. A longer body fails the
  // request with ReplyTooLarge, unless `cut_body` is set.
  std::size_t body = 0;
  // Read only the first `body` bytes of a successful reply and leave the
  // rest unread, instead of failing.
  bool cut_body = false;
  // The most bytes of a refusal's body that are read; the rest is left
  // unread (a longer body is cut, never an error).
  std::size_t refusal = 0;
};

// The detail of the failure of a successful reply whose body is longer than
// its limit; find it with util::As<platform::ReplyTooLarge>(err). The error
// reads "<METHOD> <url>: reply larger than <limit> bytes".
struct ReplyTooLarge {
  std::size_t limit = 0;
};

// The detail of a failure that broke off a successful reply after its status
// had arrived, while its body was read; find it with
// util::As<platform::HttpBodyError>(err).
struct HttpBodyError {
  int status = 0;
};

// The final reply (after redirects).
struct HttpReply {
  int status = 0;
  HttpHeaders headers;
  std::string body;  // as ReplyLimits allow; empty for HttpClient::Stream

  // The value of the first header named `name` (any letter case).
  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const;
};

// Receives a successful reply's body in pieces, in order. An error stops the
// transfer and becomes the request's error, unchanged.
using HttpSink = std::function<util::Status(std::string_view piece)>;

namespace detail {
class ReplyReceiver;
struct TransferEnd;
}  // namespace detail

// An HTTP client with an overall time-out per request (connecting, sending,
// redirects and the whole reply). Redirects are followed, TLS is verified,
// proxies come from the environment (http_proxy, https_proxy, no_proxy and
// their upper-case forms). Safe for concurrent use; connections are reused.
//
// Every request fails the same ways: transport failures name the method and
// URL ("POST http://host/path: <cause>"); a cancelled ctx or an expired
// deadline (ctx's or the client's time-out) wraps kErrCanceled or
// kErrDeadlineExceeded; a done ctx sends nothing. Both calls block until the
// reply is read and abort within 100 ms of ctx ending.
//
// Refusals: a reply with status 300 or above is returned as a reply, with at
// most `limits.refusal` bytes of its body. Once its status has arrived, a
// failure while reading its body (a dropped connection, the time-out, ctx
// ending) only shortens that body.
class HttpClient {
 public:
  explicit HttpClient(std::chrono::nanoseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `req` and returns the final reply with its body read whole under
  // `limits`. A successful body longer than `limits.body` fails with
  // ReplyTooLarge once the reply's Content-Length or its bytes pass the
  // limit, so no more than the limit is ever held. A failure that breaks off
  // a successful body carries HttpBodyError.
  [[nodiscard]] util::Result<HttpReply> Fetch(const util::Context& ctx,
                                              const HttpRequest& req,
                                              const ReplyLimits& limits) const;

  // For downloads: as Fetch, but a successful body goes to `sink` in pieces
  // as it arrives, and the returned reply's body stays empty. At most
  // `limits.body` bytes reach the sink. A refusal's body is returned in the
  // reply as Fetch does; the sink never sees it.
  [[nodiscard]] util::Result<HttpReply> Stream(const util::Context& ctx,
                                               const HttpRequest& req,
                                               const ReplyLimits& limits,
                                               const HttpSink& sink) const;

  [[nodiscard]] std::chrono::nanoseconds timeout() const {
    return overallTimeout;
  }

 private:
  // Fetch (without `sink`) and Stream: the request within its time limits,
  // read under `limits`.
  [[nodiscard]] util::Result<HttpReply> exchange(const util::Context& ctx,
                                                 const HttpRequest& req,
                                                 const ReplyLimits& limits,
                                                 const HttpSink* sink) const;
  // The system's transport (http_posix.cpp, http_win32.cpp): sends `req`
  // within `limit`, hands the final reply to `receiver` and says how the
  // transfer ended.
  detail::TransferEnd transfer(const util::Context& ctx,
                               const HttpRequest& req,
                               std::chrono::milliseconds limit,
                               detail::ReplyReceiver& receiver) const;

  std::chrono::nanoseconds overallTimeout;
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace pm::platform
