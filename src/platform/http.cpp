/*
 * Carries out one HTTP request within a time limit and size limits, leaving the network to
 * transfer. Fetch and Stream both go through exchange, which works out the time budget, lets
 * transfer feed the reply's head and body pieces to a Receiver, and has Finish turn the outcome
 * into a reply or an error. The Receiver holds what has arrived and why reading stopped, so each
 * request gets its own. The detail functions keep no state: they resolve redirects and collect
 * header lines.
 */
#include "platform/http.hpp"

#include "platform/http_transport.hpp"
#include "platform/proxy_env.hpp"
#include "util/strings.hpp"
#include "util/time.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pm::platform {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// The overall limit of one request.
struct Budget {
  milliseconds limit{0};
  bool ctx_limits = false;  // the context's deadline ends it first
};

// The client's time-out or what is left of the context's deadline, whichever
// ends first; nothing when that deadline has already passed.
std::optional<Budget> BudgetFor(const util::Context& ctx,
                                std::chrono::nanoseconds timeout) {
  Budget b{duration_cast<milliseconds>(timeout), false};
  if (auto deadline = ctx.Deadline()) {
    // The cast cuts off fractions, so less than 1 ms left counts as passed. With a time-out of 30
    // s and 5 s left, the limit becomes 5000 ms and ctx_limits is set, which EndError later uses
    // to word the error.
    const auto left =
        duration_cast<milliseconds>(*deadline - util::Context::Clock::now());
    if (left <= milliseconds(0)) {
      return std::nullopt;
    }
    if (timeout <= std::chrono::nanoseconds(0) || left < b.limit) {
      b.limit = left;
      b.ctx_limits = true;
    }
  }
  // A time-out of half a millisecond was cut to 0 above; the limit handed on is at least 1 ms.
  if (b.limit <= milliseconds(0)) {
    b.limit = milliseconds(1);
  }
  return b;
}

util::Error Transport(const HttpRequest& req, std::string_view cause) {
  return util::Errorf("%s %s: %s", req.method, req.url, cause);
}

// Unlike Transport, which puts the cause in as plain text, this wraps the error with %w, so
// callers can still recognise a cancellation or an expired deadline.
util::Error Ended(const HttpRequest& req, const util::Error& why) {
  return util::Errorf("%s %s: %w", req.method, req.url, why);
}

// The failure of a transfer that did not end as done.
util::Error EndError(const util::Context& ctx,
                     const HttpRequest& req,
                     const detail::TransferEnd& end,
                     const Budget& budget,
                     std::chrono::nanoseconds timeout) {
  using Kind = detail::TransferEnd::Kind;
  switch (end.kind) {
    case Kind::kEnded:
      return Ended(req, ctx.Err().value_or(util::Err(util::kErrCanceled)));
    case Kind::kTimedOut:
      // Both limits end in kErrDeadlineExceeded, but the message names a length only for the
      // client's own time-out.
      if (budget.ctx_limits) {
        return Ended(req, util::Err(util::kErrDeadlineExceeded));
      }
      return util::Errorf("%s %s: %w (client time-out %s)",
                          req.method,
                          req.url,
                          util::Err(util::kErrDeadlineExceeded),
                          util::FormatDuration(timeout));
    case Kind::kDone:
    case Kind::kFailed:
      break;
  }
  return Transport(req, end.cause);
}

// `err` with the detail that it broke off a successful reply of `status`.
util::Error BrokeOffBody(const util::Error& err, int status) {
  // The detail goes on a copy, so that others holding the same node do not see it change.
  auto node = std::make_shared<util::Error::Node>(err.node());
  node->detail = HttpBodyError{status};
  return util::Error::FromNode(std::move(node));
}

// Gives nothing unless the whole trimmed value is a decimal number that fits: "12x", "-1", an
// empty value and an overflowing one all count as no announced length.
std::optional<std::size_t> ContentLength(const HttpReply& reply) {
  const auto value = reply.Header("Content-Length");
  if (!value) {
    return std::nullopt;
  }
  const std::string_view digits = util::TrimSpace(*value);
  std::size_t n = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return n;
}

// Applies the limits and the refusal rule to what the transport delivers.
class Receiver final : public detail::ReplyReceiver {
 public:
  // Without a sink, a successful body is kept in the reply.
  Receiver(const ReplyLimits& reply_limits, const HttpSink* body_sink)
      : limits(reply_limits), sink(body_sink) {}

  // Returning false asks the transport to stop. Such a stop has to be reported as kDone for a body
  // cut on purpose to be returned, since Finish treats other kinds as failures.
  bool Head(int status, HttpHeaders headers) override {
    reply.status = status;
    reply.headers = std::move(headers);
    head = true;
    stopped = !wantsBody();
    return !stopped;
  }

  bool Body(std::string_view piece) override {
    stopped = !take(piece);
    return !stopped;
  }

  // The order of the tests matters: a sink error or an oversized body made this side stop, so they
  // are reported first, whatever kind the transport gives. The reply is moved out, so Finish can
  // be used once.
  util::Result<HttpReply> Finish(const util::Context& ctx,
                                 const HttpRequest& req,
                                 detail::TransferEnd end,
                                 const Budget& budget,
                                 std::chrono::nanoseconds timeout) {
    if (sinkError) {
      return *sinkError;
    }
    if (tooLarge) {
      return util::Error::WithDetail(
          util::Errorf("%s %s: reply larger than %d bytes",
                       req.method,
                       req.url,
                       limits.body)
              .Message(),
          ReplyTooLarge{limits.body});
    }
    // Once a refusal's status has arrived, its body can only come short.
    if (head && refusal()) {
      return std::move(reply);
    }
    // A transport may take a connection closed early for the end of the
    // body; the announced length tells.
    const auto declared = ContentLength(reply);
    // A HEAD reply may announce a length without having a body, and a body stopped on purpose is
    // short too, so both are exempt. With 1000 bytes declared and 600 received, kDone turns into
    // kFailed.
    if (end.kind == detail::TransferEnd::Kind::kDone && head && !stopped &&
        req.method != "HEAD" && declared && received < *declared) {
      end.kind = detail::TransferEnd::Kind::kFailed;
      end.cause =
          util::Errorf(
              "the reply ended after %d of its %d bytes", received, *declared)
              .Message();
    }
    if (end.kind != detail::TransferEnd::Kind::kDone) {
      util::Error err = EndError(ctx, req, end, budget, timeout);
      // With the head in, the error carries the status, so callers can tell a broken body from a
      // request that got no answer.
      return head ? BrokeOffBody(err, reply.status) : err;
    }
    if (!head) {
      return Transport(req, "the transfer ended without a reply");
    }
    return std::move(reply);
  }

 private:
  // Redirects count as refusals too. A status of 300 or above comes back as a reply, not an error,
  // and its body is held to limits.refusal.
  [[nodiscard]] bool refusal() const { return reply.status >= 300; }

  // Whether the body of the reply just begun is to be read.
  bool wantsBody() {
    if (refusal()) {
      return limits.refusal > 0;
    }
    if (limits.cut_body) {
      return limits.body > 0;
    }
    // A declared length over the limit fails before any byte is read; one
    // within it is room to keep the body in one piece.
    if (auto declared = ContentLength(reply)) {
      if (*declared > limits.body) {
        tooLarge = true;
        return false;
      }
      // The length was checked above, so a server cannot make this reserve more than limits.body.
      // With a sink, nothing is stored.
      if (sink == nullptr) {
        reply.body.reserve(*declared);
      }
    }
    return true;
  }

  // Keeps or passes on one piece; false to stop reading.
  bool take(std::string_view piece) {
    // A refusal's body stays in the reply even when there is a sink, and is cut without an error.
    // With a limit of 4096 and 4000 bytes held, a piece of 500 adds 96 and ends the reading.
    if (refusal()) {
      const std::size_t room = limits.refusal - reply.body.size();
      reply.body.append(piece.substr(0, room));
      return reply.body.size() < limits.refusal;
    }
    // received never exceeds limits.body, so this cannot wrap around. With a limit of 100 and 80
    // received, a piece of 30 is too large; with cut_body its first 20 bytes are taken and reading
    // stops.
    const std::size_t room = limits.body - received;
    if (piece.size() > room) {
      if (!limits.cut_body) {
        tooLarge = true;
        return false;
      }
      piece = piece.substr(0, room);
    }
    received += piece.size();
    if (sink == nullptr) {
      reply.body.append(piece);
    } else if (auto st = (*sink)(piece); !st) {
      sinkError = st.error();
      return false;
    }
    // Without cut_body a body exactly as long as the limit is accepted: reading goes on, and only
    // a further byte makes it too large.
    return !limits.cut_body || received != limits.body;
  }

  const ReplyLimits limits;
  const HttpSink* const sink;
  HttpReply reply;
  bool head = false;
  std::size_t received = 0;  // successful body bytes taken
  bool tooLarge = false;
  bool stopped = false;  // this side stopped reading
  std::optional<util::Error> sinkError;
};

}  // namespace

// Names are compared without regard to case. When a name occurs more than once, the first value is
// returned.
std::optional<std::string> HttpReply::Header(std::string_view name) const {
  const std::string want = util::ToLower(name);
  for (const auto& [key, value] : headers) {
    if (util::ToLower(key) == want) {
      return value;
    }
  }
  return std::nullopt;
}

util::Result<HttpReply> HttpClient::Fetch(const util::Context& ctx,
                                          const HttpRequest& req,
                                          const ReplyLimits& limits) const {
  return exchange(ctx, req, limits, nullptr);
}

// The sink gets pieces as they arrive, so a call that fails may already have delivered part of the
// body. Refusals never reach it.
util::Result<HttpReply> HttpClient::Stream(const util::Context& ctx,
                                           const HttpRequest& req,
                                           const ReplyLimits& limits,
                                           const HttpSink& sink) const {
  return exchange(ctx, req, limits, &sink);
}

util::Result<HttpReply> HttpClient::exchange(const util::Context& ctx,
                                             const HttpRequest& req,
                                             const ReplyLimits& limits,
                                             const HttpSink* sink) const {
  // Tested before the deadline, so that a cancelled context yields its own error and no transfer
  // starts.
  if (auto err = ctx.Err()) {
    return Ended(req, *err);
  }
  const auto budget = BudgetFor(ctx, overallTimeout);
  if (!budget) {
    return Ended(req, util::Err(util::kErrDeadlineExceeded));
  }
  Receiver receiver(limits, sink);
  const detail::TransferEnd end = transfer(ctx, req, budget->limit, receiver);
  return receiver.Finish(ctx, req, end, *budget, overallTimeout);
}

namespace detail {

namespace {

// RFC 3986's remove_dot_segments on an absolute path.
std::string RemoveDotSegments(std::string_view path) {
  // Segments are kept as views into the path and joined at the end. "/a/b/../c" drops b at the
  // ".." and gives "/a/c", "/a/b/.." gives "/a/", and a ".." at the root is ignored.
  std::vector<std::string_view> out;
  bool trailing_slash = false;
  std::string_view rest = path;
  while (!rest.empty()) {
    if (rest.front() == '/') {
      rest.remove_prefix(1);
    }
    // After a final "/" nothing is left here, which adds an empty last segment and so keeps that
    // slash.
    const auto end = rest.find('/');
    const std::string_view seg = rest.substr(0, end);
    const bool last = end == std::string_view::npos;
    rest = last ? std::string_view() : rest.substr(end);
    if (seg == ".") {
      trailing_slash = last;
    } else if (seg == "..") {
      if (!out.empty()) {
        out.pop_back();
      }
      trailing_slash = last;
    } else {
      out.push_back(seg);
      trailing_slash = false;
    }
  }
  std::string joined;
  for (const auto seg : out) {
    joined += '/';
    joined += seg;
  }
  if (joined.empty() || trailing_slash) {
    joined += '/';
  }
  return joined;
}

// A colon further on in a path does not count: "a/b:c" fails on the slash before it, "/a:b" on its
// first character.
bool HasScheme(std::string_view ref) {
  const auto colon = ref.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      std::isalpha(static_cast<unsigned char>(ref.front())) == 0) {
    return false;
  }
  return std::ranges::all_of(ref.substr(0, colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' ||
           c == '-' || c == '.';
  });
}

bool IsAuthorization(std::string_view name) {
  return util::EqualFold(name, "Authorization");
}

}  // namespace

// Against a base with path "/a/b" and query "?x", "c" leads to "/a/c", "?y" to "/a/b?y", and an
// empty reference to the base itself. Fragments are dropped from both sides first.
std::string ResolveLocation(std::string_view base, std::string_view location) {
  std::string_view ref = util::TrimSpace(location);
  ref = ref.substr(0, ref.find('#'));
  base = base.substr(0, base.find('#'));
  if (HasScheme(ref)) {
    return std::string(ref);
  }
  const auto scheme_end = base.find("://");
  const std::string_view scheme = scheme_end == std::string_view::npos
                                      ? base.substr(0, 0)
                                      : base.substr(0, scheme_end);
  if (ref.starts_with("//")) {
    return std::string(scheme) + ":" + std::string(ref);
  }
  const std::size_t auth_start =
      scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // Without a path or query the search gives npos, which min brings down to the end of the base.
  const std::size_t auth_end =
      std::min(base.find_first_of("/?", auth_start), base.size());
  const std::string_view origin = base.substr(0, auth_end);
  const std::string_view rest = base.substr(auth_end);
  const std::string_view base_path = rest.substr(0, rest.find('?'));
  if (ref.empty()) {
    return std::string(base);
  }
  if (ref.front() == '?') {
    return std::string(origin) +
           (base_path.empty() ? std::string("/") : std::string(base_path)) +
           std::string(ref);
  }
  // The query is split off first, so that dots and slashes inside it are not taken for path
  // segments.
  const auto query = ref.find('?');
  const std::string_view ref_path = ref.substr(0, query);
  const std::string_view ref_query =
      query == std::string_view::npos ? std::string_view() : ref.substr(query);
  std::string merged;
  if (ref.front() == '/') {
    merged = std::string(ref_path);
  } else {
    const auto dir = base_path.rfind('/');
    merged = (dir == std::string_view::npos
                  ? std::string("/")
                  : std::string(base_path.substr(0, dir + 1))) +
             std::string(ref_path);
  }
  return std::string(origin) + RemoveDotSegments(merged) +
         std::string(ref_query);
}

// Gives nothing when there is no redirect to follow: another status, an empty location, a target
// without a host or outside http and https, or a step from https down to http. Otherwise the
// result is a changed copy.
std::optional<HttpRequest> RedirectRequest(const HttpRequest& req,
                                           int status,
                                           std::string_view location) {
  if (status != 301 && status != 302 && status != 303 && status != 307 &&
      status != 308) {
    return std::nullopt;
  }
  if (util::TrimSpace(location).empty()) {
    return std::nullopt;
  }
  HttpRequest next = req;
  next.url = ResolveLocation(req.url, location);
  const UrlParts from = SplitUrl(req.url);
  const UrlParts to = SplitUrl(next.url);
  if ((to.scheme != "http" && to.scheme != "https") || to.host.empty()) {
    return std::nullopt;
  }
  // The reply would lose its authentication on the way.
  if (from.scheme == "https" && to.scheme != "https") {
    return std::nullopt;
  }
  // A different port on the same host, or a move from http to https, already counts as another
  // origin and costs the request its credentials.
  if (from.scheme != to.scheme || from.host != to.host ||
      from.port != to.port) {
    std::erase_if(next.headers,
                  [](const auto& h) { return IsAuthorization(h.first); });
  }
  // 303 turns every method but HEAD into GET; 301 and 302 do so for POST only, so a PUT stays a
  // PUT. 307 and 308 repeat method and body.
  const bool to_get =
      (status == 303 && req.method != "HEAD") ||
      ((status == 301 || status == 302) && req.method == "POST");
  if (to_get) {
    next.method = "GET";
    next.body.reset();
    std::erase_if(next.headers, [](const auto& h) {
      return util::EqualFold(h.first, "Content-Type") ||
             util::EqualFold(h.first, "Content-Length");
    });
  }
  return next;
}

// A status line starts a new reply and clears what was collected, so after an interim "100
// Continue" only the final reply's headers remain. The blank line that ends a head has no colon
// and is ignored.
void AddHeaderLine(HttpHeaders& headers, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.starts_with("HTTP/")) {
    headers.clear();
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return;
  }
  headers.emplace_back(std::string(line.substr(0, colon)),
                       std::string(util::TrimSpace(line.substr(colon + 1))));
}

}  // namespace detail

}  // namespace pm::platform
