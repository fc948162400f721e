#include "api/client.hpp"

#include "util/error.hpp"
#include "util/strings.hpp"

#include <nlohmann/json.hpp>

namespace pm::api {
namespace {

constexpr std::chrono::seconds kRequestTimeout{30};
// A reply of these endpoints is a few records; a longer one is refused
// rather than held. An error reply is read only as far as its message goes:
// it is a short JSON object at best.
constexpr platform::ReplyLimits kReplyLimits{.body = kMaxReplyBytes,
                                             .refusal = kMaxErrorBodyBytes};

// The `error` text of an error reply, or "" when the bytes are not a JSON
// value whose `error` member is text.
std::string ErrorText(std::string_view body) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) {
    return {};
  }
  const json::Value* e = json::Find(*v, "error");
  if (e == nullptr || !e->is_string()) {
    return {};
  }
  // The server's words go into our message: escaped, so that a line break
  // or a terminal control of theirs never reaches a log or a terminal.
  return util::EscapeUnprintable(e->get<std::string>());
}

}  // namespace

std::string EndpointOf(std::string_view method, std::string_view path) {
  path = path.substr(0, path.find('?'));
  constexpr std::string_view kPrefix = "/api/client";
  if (path.starts_with(kPrefix)) {
    path.remove_prefix(kPrefix.size());
  }
  std::string out(method);
  out += ' ';
  bool after_runs = false;
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t slash = path.find('/', at + 1);
    const std::string_view segment = path.substr(
        at + 1, slash == std::string_view::npos ? slash : slash - at - 1);
    out += '/';
    // Ids are many; the endpoints few: a series per endpoint, not per run.
    out += after_runs ? std::string_view("{id}") : segment;
    after_runs = segment == "runs";
    if (slash == std::string_view::npos) {
      break;
    }
    at = slash;
  }
  return out;
}

bool retryable(const util::Error& err) {
  if (const auto* h = util::As<HttpError>(err)) {
    return h->Status == 408 || h->Status == 429 || h->Status >= 500;
  }
  return !util::Is(err, util::kErrCanceled) &&
         !util::Is(err, util::kErrDeadlineExceeded);
}

bool refusedForGood(const util::Error& err) {
  const auto* h = util::As<HttpError>(err);
  return h != nullptr && h->Status < 500 && h->Status != 408 &&
         h->Status != 429;
}

Client::Client(const std::string& server_url, std::string token)
    : Client(server_url,
             std::move(token),
             std::make_shared<platform::HttpClient>(kRequestTimeout)) {}

Client::Client(const std::string& server_url,
               std::string token,
               std::shared_ptr<platform::HttpClient> http)
    : BaseURL(util::TrimRight(server_url, '/')),
      Token(std::move(token)),
      HTTP(std::move(http)) {}

util::Status Client::Do(const util::Context& ctx,
                        std::string_view method,
                        std::string_view path,
                        const BodyFn& body,
                        const ResultFn& result) const {
  std::optional<std::string> encoded;
  if (body) {
    json::Writer w;
    body(w);
    if (auto st = w.status(); !st) {
      return st.error();
    }
    encoded = w.Take();
  }
  return send(ctx, method, path, encoded, result);
}

util::Status Client::send(const util::Context& ctx,
                          std::string_view method,
                          std::string_view path,
                          const std::optional<std::string>& body,
                          const ResultFn& result) const {
  platform::HttpRequest req;
  req.method = std::string(method);
  req.url = BaseURL + std::string(path);
  req.headers.emplace_back("Authorization", "Bearer " + Token);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }

  auto reply = HTTP->Fetch(ctx, req, kReplyLimits);
  if (Observer) {
    Observer(EndpointOf(method, path), reply ? reply->status : 0);
  }
  if (!reply) {
    return reply.error();
  }
  const int status = reply->status;
  if (status >= 300) {
    const std::string text = ErrorText(reply->body);
    std::string msg = req.method + " " + std::string(path) + ": ";
    if (text.empty()) {
      msg += "HTTP " + std::to_string(status);
    } else {
      msg += text + " (HTTP " + std::to_string(status) + ")";
    }
    return util::Error::WithDetail(std::move(msg), HttpError{status});
  }
  if (!result) {
    return util::Ok();
  }
  auto value = json::ParseFirst(reply->body);
  if (!value) {
    return value.error();
  }
  return result(*value);
}

util::Status Client::DoRetry(const util::Context& ctx,
                             std::string_view method,
                             std::string_view path,
                             const BodyFn& body,
                             const ResultFn& result) const {
  return retry(ctx, [&] { return Do(ctx, method, path, body, result); });
}

util::Status Client::retry(const util::Context& ctx,
                           const std::function<util::Status()>& attempt) const {
  constexpr int kAttempts = 3;
  std::optional<util::Error> last;
  for (int n = 0; n < kAttempts; ++n) {
    if (n > 0 && !ctx.WaitFor(n * RetryPause)) {
      return *last;
    }
    util::Status st = attempt();
    if (st) {
      return util::Ok();
    }
    last = st.error();
    if (!retryable(*last)) {
      return *last;
    }
  }
  return *last;
}

}  // namespace pm::api
