#pragma once

// Private to the http*.cpp files of this folder: what the request logic both
// systems share (http.cpp) and a system's transport (http_posix.cpp,
// http_win32.cpp) tell each other.

#include "platform/http.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pm::platform::detail {

// Takes the final reply as the transport receives it. Called on the thread
// that runs the transfer, one call at a time, and never once the transfer
// has ended.
class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  virtual ~ReplyReceiver() = default;
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;

  // The final reply's status and headers, once, before any piece of its
  // body. Returns false to leave the body unread.
  virtual bool Head(int status, HttpHeaders headers) = 0;
  // The next piece of the body. Returns false to stop reading; the transfer
  // then ends as done.
  virtual bool Body(std::string_view piece) = 0;
};

// How a transfer ended, as the transport saw it.
struct TransferEnd {
  enum class Kind {
    kDone,      // the reply was read, or the receiver stopped reading
    kEnded,     // the caller's context ended
    kTimedOut,  // the overall limit passed
    kFailed,    // anything else; `cause` says what, in the system's words
  };
  Kind kind = Kind::kDone;
  std::string cause;
};

// How many redirects one request follows; the next one fails it.
inline constexpr int kMaxRedirects = 10;

// `location` (a Location header's value) resolved against `base`, the URL it
// answered: absolute, scheme-relative ("//host/p"), absolute-path,
// query-only or relative, with dot segments removed and without a fragment.
std::string ResolveLocation(std::string_view base, std::string_view location);

// The request that follows `req` when it was answered with `status` and the
// Location `location`, or nothing when that reply is the final one: a status
// other than 301, 302, 303, 307 or 308, no Location, a scheme other than
// http or https, or a step from https down to plain http. 303 (but for
// HEAD), and 301 or 302 of a POST, continue as a GET without body and
// without Content-Type and Content-Length. Credentials (Authorization) go
// only to the origin they were meant for: a new scheme, host or port drops
// them.
std::optional<HttpRequest> RedirectRequest(const HttpRequest& req,
                                           int status,
                                           std::string_view location);

// Adds one received header line ("Name: value", with or without its line
// break) to `headers`. A status line ("HTTP/1.1 302 Found") begins another
// reply and clears them; a blank or malformed line adds nothing.
void AddHeaderLine(HttpHeaders& headers, std::string_view line);

}  // namespace pm::platform::detail
