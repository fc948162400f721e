#pragma once

#include "api/records.hpp"
#include "platform/http.hpp"
#include "util/context.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The client for the Pallmark server's client REST endpoints under
// /api/client/. Nothing here logs; every outcome is returned.
namespace pm::api {

// The detail of an error made from a reply with status 300 or above; find it
// with util::As<api::HttpError>(err). The error's message is
// "<METHOD> <path>: HTTP <status>" or "<METHOD> <path>: <error text> (HTTP
// <status>)" when the reply carried a JSON object with a non-empty text
// member `error`.
struct HttpError {
  std::int64_t Status = 0;
};

// The longest successful reply that is read; a longer one fails with
// platform::ReplyTooLarge ("<METHOD> <url>: reply larger than 16777216
// bytes").
inline constexpr std::size_t kMaxReplyBytes = std::size_t{16} << 20;
// The most of an error reply's body that is read; the rest is left unread.
inline constexpr std::size_t kMaxErrorBodyBytes = 4096;

// Writes the one JSON value sent as a request body.
using BodyFn = std::function<void(json::Writer&)>;
// Fills the caller's result from the decoded reply value.
using ResultFn = std::function<util::Status(const json::Value&)>;

// Whether a failed request is worth another attempt: an HttpError with status
// 408, 429 or 500 and above, or any other failure except a cancelled context
// or an expired deadline.
bool retryable(const util::Error& err);

// Whether the server refused a request for good: an HttpError with a status
// below 500 other than 408 and 429. Sending the same request again cannot
// succeed; network failures, time-outs, 5xx, 408 and 429 can pass later.
bool refusedForGood(const util::Error& err);

// How far AppendActivity got with a text.
struct ActivityProgress {
  // Bytes at the start of the text that the server took (all on success).
  std::size_t Appended = 0;
  // On failure, the length of the chunk that failed, which starts right after
  // the appended bytes; 0 on success.
  std::size_t Failed = 0;
};

// Told of each request's outcome: its endpoint (EndpointOf) and the reply's
// status, or 0 when no reply came. Runs on the requesting thread, so it must
// be quick and thread-safe.
using RequestObserver =
    std::function<void(const std::string& endpoint, int status)>;

// A request's endpoint with its ids and query left out, for counting:
// "PATCH /runs/{id}", "GET /settings".
std::string EndpointOf(std::string_view method, std::string_view path);

// The REST client. Not changed after construction; every method is const and
// safe to call from many threads at once.
class Client {
 public:
  // BaseURL is `server_url` without its trailing '/' characters; HTTP is a
  // client of its own with a 30-second overall time-out per request.
  Client(const std::string& server_url, std::string token);
  // The same with a given transport (shared, or with another time-out).
  Client(const std::string& server_url,
         std::string token,
         std::shared_ptr<platform::HttpClient> http);

  std::string BaseURL;
  std::string Token;
  std::shared_ptr<platform::HttpClient> HTTP;
  // The pause before attempt n (n = 1, 2) of DoRetry is n × RetryPause.
  std::chrono::nanoseconds RetryPause = std::chrono::milliseconds(500);
  // Told of every request when set.
  RequestObserver Observer;

  // One request to BaseURL + `path` (path begins with '/', may carry a query).
  // `body`, when set, is encoded and sent with Content-Type application/json;
  // Authorization is always "Bearer <Token>". A reply below 300 is decoded
  // into `result` when set (one JSON value; an empty body fails with
  // "unexpected end of JSON input") and discarded otherwise; either way it is
  // read only up to kMaxReplyBytes. A reply of 300 or above gives an
  // HttpError (at most kMaxErrorBodyBytes of its body are read).
  // Transport failures come back as the transport forms them and wrap
  // kErrCanceled / kErrDeadlineExceeded where those were the cause.
  [[nodiscard]] util::Status Do(const util::Context& ctx,
                                std::string_view method,
                                std::string_view path,
                                const BodyFn& body,
                                const ResultFn& result) const;
  // Do with up to three attempts while retryable() says so, pausing
  // RetryPause and 2 × RetryPause between them. A context that ends during a
  // pause returns the previous attempt's error at once.
  [[nodiscard]] util::Status DoRetry(const util::Context& ctx,
                                     std::string_view method,
                                     std::string_view path,
                                     const BodyFn& body,
                                     const ResultFn& result) const;

  // GET /api/client/settings (one attempt). Any success proves the URL and
  // the token work.
  [[nodiscard]] util::Result<api::Settings> Settings(
      const util::Context& ctx) const;
  // POST /api/client/runs (one attempt); the reply's ID names the new run.
  [[nodiscard]] util::Result<Run> CreateRun(const util::Context& ctx,
                                            const RunSpec& spec) const;
  // PATCH /api/client/runs/{run_id} with `status` ("finished" or "failed"),
  // and session_id, todo_id and usage when given (one attempt).
  [[nodiscard]] util::Status FinishRun(
      const util::Context& ctx,
      std::string_view run_id,
      std::string_view status,
      std::string_view session_id,
      std::string_view todo_id,
      const std::optional<RunUsage>& usage) const;
  // GET /api/client/runs with limit (when above 0), repo and todo_id (when
  // non-empty) as query (one attempt). Runs come in the server's order, most
  // recent first.
  [[nodiscard]] util::Result<std::vector<Run>> ListRuns(
      const util::Context& ctx,
      std::string_view todo_id,
      std::string_view repo,
      std::int64_t limit) const;
  // POST /api/client/harnesses with {"harnesses": reports} (up to three
  // attempts); an empty list is sent as [].
  [[nodiscard]] util::Status ReportHarnesses(
      const util::Context& ctx,
      const std::vector<HarnessReport>& reports) const;
  // Appends `text` to the run's activity: cut into chunks of at most
  // kChunkLimit escaped bytes, each POSTed in order to
  // /api/client/runs/{run_id}/activity with up to three attempts. Stops at the
  // first chunk that still fails and returns its error; an empty text sends
  // nothing. When `progress` is given it tells what the server took and
  // which chunk failed, so that a caller can send the rest again without
  // repeating any of it, or leave out a chunk the server refused for good.
  [[nodiscard]] util::Status AppendActivity(
      const util::Context& ctx,
      std::string_view run_id,
      std::string_view text,
      ActivityProgress* progress = nullptr) const;

 private:
  // The request core behind Do, for a body already encoded (or none).
  [[nodiscard]] util::Status send(const util::Context& ctx,
                                  std::string_view method,
                                  std::string_view path,
                                  const std::optional<std::string>& body,
                                  const ResultFn& result) const;
  // Runs `attempt` up to three times as DoRetry describes.
  [[nodiscard]] util::Status retry(
      const util::Context& ctx,
      const std::function<util::Status()>& attempt) const;
};

}  // namespace pm::api
