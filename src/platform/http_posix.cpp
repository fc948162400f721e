#include "platform/curl_api_posix.hpp"
#include "platform/http.hpp"
#include "platform/http_transport.hpp"
#include "platform/proxy_env.hpp"
#include "util/strings.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pm::platform {
namespace {

// The longest a wait inside one transfer lasts before the context is looked
// at again. The context also wakes the wait directly (OnDone), so this is
// only a safety net.
constexpr int kPollMillis = 50;
// Idle connections kept per client beyond which handles are freed.
constexpr std::size_t kMaxIdle = 16;

// One easy handle with its own multi handle. The multi handle owns the
// connection cache, so reusing the pair reuses its open connections.
struct Conn {
  const posix::CurlApi* api;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  explicit Conn(const posix::CurlApi& curl)
      : api(&curl), multi(curl.multi_init()), easy(curl.easy_init()) {}
  ~Conn() {
    if (easy != nullptr) {
      api->easy_cleanup(easy);
    }
    if (multi != nullptr) {
      api->multi_cleanup(multi);
    }
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
};

// One transfer's state, seen by libcurl's callbacks.
struct Transfer {
  const posix::CurlApi* api = nullptr;
  detail::ReplyReceiver* receiver = nullptr;
  const util::Context* ctx = nullptr;
  CURL* easy = nullptr;
  HttpHeaders headers;  // of the reply being received
  bool head_sent = false;
  bool stopped = false;  // the receiver stopped reading

  // Hands the final reply's head over once; false when the receiver wants
  // no body.
  bool SendHead() {
    if (head_sent) {
      return !stopped;
    }
    head_sent = true;
    long status = 0;
    api->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    stopped = !receiver->Head(static_cast<int>(status), std::move(headers));
    return !stopped;
  }
};

// Header lines arrive for every reply on the way, redirects included; a
// status line starts the list afresh, so what is kept at the first body
// byte belongs to the final reply.
size_t HeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  detail::AddHeaderLine(t->headers, std::string_view(data, len));
  return len;
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (len == 0) {
    return 0;
  }
  if (!t->SendHead() || !t->receiver->Body(std::string_view(data, len))) {
    t->stopped = true;
    return 0;  // aborts with CURLE_WRITE_ERROR
  }
  return len;
}

int Progress(void* user,
             curl_off_t /*dltotal*/,
             curl_off_t /*dlnow*/,
             curl_off_t /*ultotal*/,
             curl_off_t /*ulnow*/) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  return v != nullptr ? std::string(v) : std::string();
}

void AddHeader(const posix::CurlApi& api,
               curl_slist*& list,
               const std::string& line) {
  list = api.slist_append(list, line.c_str());
}

bool Named(const HttpRequest& req, std::string_view name) {
  return std::any_of(req.headers.begin(), req.headers.end(), [&](auto& h) {
    return util::ToLower(h.first) == util::ToLower(name);
  });
}

}  // namespace

struct HttpClient::Impl {
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;

  std::unique_ptr<Conn> Acquire(const posix::CurlApi& api) {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
    }
    auto c = std::make_unique<Conn>(api);
    if (c->easy == nullptr || c->multi == nullptr) {
      return nullptr;
    }
    return c;
  }

  void Release(std::unique_ptr<Conn> c) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdle) {
      idle.push_back(std::move(c));
    }
  }
};

HttpClient::HttpClient(std::chrono::nanoseconds timeout)
    : overallTimeout(timeout), impl(std::make_unique<Impl>()) {}

HttpClient::~HttpClient() = default;

detail::TransferEnd HttpClient::transfer(
    const util::Context& ctx,
    const HttpRequest& req,
    std::chrono::milliseconds limit,
    detail::ReplyReceiver& receiver) const {
  using Kind = detail::TransferEnd::Kind;
  const auto curl = posix::Curl();
  if (!curl) {
    return {Kind::kFailed, curl.error().Message()};
  }
  const posix::CurlApi& api = **curl;
  std::unique_ptr<Conn> conn = impl->Acquire(api);
  if (!conn) {
    return {Kind::kFailed, "cannot create a transfer handle"};
  }
  CURL* easy = conn->easy;
  api.easy_reset(easy);

  Transfer t;
  t.api = &api;
  t.receiver = &receiver;
  t.ctx = &ctx;
  t.easy = easy;
  char errbuf[CURL_ERROR_SIZE] = {0};
  api.easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  api.easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  api.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request made over TLS never follows a redirect down to plain http: the
  // reply (a release binary, say) would lose its authentication on the way.
  const bool tls = req.url.starts_with("https://");
  api.easy_setopt(
      easy, CURLOPT_REDIR_PROTOCOLS_STR, tls ? "https" : "http,https");
  // Paths go out as given: an escaped id such as ".." stays one segment
  // instead of being folded away as a dot segment.
  api.easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  api.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  api.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  api.easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  api.easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HeaderLine);
  api.easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  api.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteBody);
  api.easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  api.easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Progress);
  api.easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

  if (req.body) {
    api.easy_setopt(easy,
                    CURLOPT_POSTFIELDSIZE_LARGE,
                    static_cast<curl_off_t>(req.body->size()));
    api.easy_setopt(easy, CURLOPT_POSTFIELDS, req.body->data());
    if (req.method != "POST") {
      api.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
  } else if (req.method == "GET") {
    api.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    api.easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      // An empty body still announces its length, as servers expect.
      api.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      api.easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    }
    if (req.method != "POST") {
      api.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
  }

  // Exactly the headers the request names: libcurl's own "Accept: */*", the
  // "Expect: 100-continue" it adds to large bodies and the form content type
  // it gives to any posted body are switched off unless named. libcurl sends
  // no User-Agent unless asked to.
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : req.headers) {
    // "Name;" is libcurl's spelling for a header with an empty value.
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    AddHeader(api, headers, line);
  }
  for (const char* drop : {"Accept", "Expect", "Content-Type"}) {
    if (!Named(req, drop)) {
      AddHeader(api, headers, std::string(drop) + ":");
    }
  }
  api.easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  // libcurl reads only the lower-case http_proxy (the upper-case form is
  // ignored on purpose because of CGI), so the proxy is chosen here from both
  // spellings and set explicitly; "" switches the environment lookup off.
  const EnvProxy env = ProxyFromEnvironment(req.url, &Getenv);
  api.easy_setopt(easy, CURLOPT_PROXY, env.proxy.c_str());
  if (!env.no_proxy.empty()) {
    api.easy_setopt(easy, CURLOPT_NOPROXY, env.no_proxy.c_str());
  }

  CURLM* multi = conn->multi;
  api.multi_add_handle(multi, easy);

  CURLcode code = CURLE_OK;
  bool aborted = false;
  {
    // Wakes the wait below the moment the context ends, so a transfer in
    // flight is abandoned at once rather than at libcurl's next timer.
    auto reg = ctx.OnDone([&api, multi] { api.multi_wakeup(multi); });
    int running = 1;
    while (true) {
      CURLMcode mc = api.multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        std::snprintf(errbuf, sizeof errbuf, "%s", api.multi_strerror(mc));
        break;
      }
      if (running == 0) {
        int left = 0;
        code = CURLE_OK;
        while (CURLMsg* msg = api.multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
            // libcurl hands a finished transfer's result in a union.
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access)
            code = msg->data.result;
          }
        }
        break;
      }
      if (ctx.Done()) {
        aborted = true;
        break;
      }
      mc = api.multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
      if (mc != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        std::snprintf(errbuf, sizeof errbuf, "%s", api.multi_strerror(mc));
        break;
      }
      if (ctx.Done()) {
        aborted = true;
        break;
      }
    }
  }
  api.multi_remove_handle(multi, easy);
  // Nothing of this call may stay reachable from the pooled handle.
  api.easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  api.easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  api.slist_free_all(headers);

  detail::TransferEnd end;
  if (aborted || (code == CURLE_ABORTED_BY_CALLBACK && ctx.Done())) {
    end.kind = Kind::kEnded;
  } else if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.stopped)) {
    // A reply without a body has not shown its head yet.
    t.SendHead();
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    end.kind = Kind::kTimedOut;
  } else {
    end.kind = Kind::kFailed;
    end.cause = errbuf[0] != '\0' ? errbuf : api.easy_strerror(code);
  }
  impl->Release(std::move(conn));
  return end;
}

}  // namespace pm::platform
