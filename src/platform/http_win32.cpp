#include "platform/http.hpp"
#include "platform/http_transport.hpp"
#include "platform/proxy_env.hpp"
#include "platform/windows_support.hpp"
#include "util/strings.hpp"

#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pm::platform {
namespace {

using win::Narrow;
using win::Widen;

// WinHTTP's error texts live in winhttp.dll, not in the system table.
std::string WinHttpErrorText(DWORD code) {
  std::string text = win::MessageText(code, ::GetModuleHandleW(L"winhttp.dll"));
  if (text.empty()) {
    // Wine's winhttp.dll carries no message table; name the usual ones.
    switch (code) {
      case ERROR_WINHTTP_TIMEOUT:
        return "the operation timed out";
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return "the server name could not be resolved";
      case ERROR_WINHTTP_CANNOT_CONNECT:
        return "a connection with the server could not be established";
      case ERROR_WINHTTP_CONNECTION_ERROR:
        return "the connection with the server was reset or terminated";
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        return "the server response could not be parsed";
      case ERROR_WINHTTP_SECURE_FAILURE:
        return "the server's TLS certificate could not be verified";
      case ERROR_WINHTTP_REDIRECT_FAILED:
        return "the redirect failed";
      default:
        return "winhttp error " + std::to_string(code);
    }
  }
  return text;
}

// NO_PROXY as curl reads it: "*" for every host, else comma- or
// blank-separated names, each matching the host itself and its subdomains (a
// leading dot is optional); a port after a name is ignored.
bool Bypassed(std::string_view host, std::string_view no_proxy) {
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    const auto end = rest.find_first_of(", ");
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view()
                                         : rest.substr(end + 1);
    if (entry.empty()) {
      continue;
    }
    if (entry == "*") {
      return true;
    }
    if (entry.front() != '[') {
      entry = entry.substr(0, entry.find(':'));
    } else {
      entry = entry.substr(1, entry.find(']') - 1);
    }
    while (!entry.empty() && entry.front() == '.') {
      entry.remove_prefix(1);
    }
    const std::string name = util::ToLower(entry);
    if (name.empty()) {
      continue;
    }
    if (host == name || (host.size() > name.size() && host.ends_with(name) &&
                         host[host.size() - name.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

struct Proxy {
  std::wstring server;  // "http://host:port" as WinHTTP takes it
  std::wstring user;
  std::wstring password;
};

// The proxy for `url` from the environment, or nothing.
std::optional<Proxy> ProxyFor(const std::string& url) {
  // Windows compares variable names without case, so both spellings are one
  // variable there; the shared rule asks for both all the same.
  const EnvProxy env = ProxyFromEnvironment(
      url, [](const char* name) { return win::Getenv(Widen(name).c_str()); });
  const std::string& proxy = env.proxy;
  if (proxy.empty() || Bypassed(SplitUrl(url).host, env.no_proxy)) {
    return std::nullopt;
  }
  Proxy p;
  std::string_view rest = proxy;
  std::string scheme = "http";
  if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
    scheme = util::ToLower(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = rest.substr(0, at);
    const auto colon = info.find(':');
    p.user = Widen(info.substr(0, colon));
    if (colon != std::string_view::npos) {
      p.password = Widen(info.substr(colon + 1));
    }
    rest.remove_prefix(at + 1);
  }
  p.server = Widen(scheme) + L"://" + Widen(rest);
  return p;
}

class InternetHandle {
 public:
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET h) : handle(h) {}
  ~InternetHandle() {
    if (handle != nullptr) {
      ::WinHttpCloseHandle(handle);
    }
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  [[nodiscard]] HINTERNET get() const { return handle; }

 private:
  HINTERNET handle = nullptr;
};

// One request's state, shared by the caller and the thread that runs the
// blocking WinHTTP calls. The caller can leave as soon as its context ends
// (closing the request handle does not reliably wake a synchronous call in
// flight); the thread then finishes on its own, bounded by WinHTTP's step
// time-outs, and never touches the caller's callback again.
struct Transfer {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;  // the caller is leaving; drop everything
  HINTERNET request = nullptr;
  DWORD error = 0;          // WinHTTP's failure, when done
  std::string setup_error;  // a failure before the request went out

  // Held while the receiver runs, apart from `mu`: what the receiver hands
  // the reply to may end the context, whose wake-up takes `mu`.
  std::mutex receiver_mu;
  detail::ReplyReceiver* receiver = nullptr;  // null once the caller left

  // Calls the receiver unless the caller has left; false then.
  template <class Fn>
  bool Receive(const Fn& fn) {
    std::lock_guard lock(receiver_mu);
    return receiver != nullptr && fn(*receiver);
  }

  // Closes the request handle once; WinHTTP then fails what it can.
  void CloseRequestLocked() {
    if (request != nullptr) {
      ::WinHttpCloseHandle(request);
      request = nullptr;
    }
  }
};

// The status of the reply received on `h`; 0 when there is none.
DWORD ReplyStatus(HINTERNET h) {
  DWORD status = 0;
  DWORD size = sizeof status;
  ::WinHttpQueryHeaders(h,
                        WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX,
                        &status,
                        &size,
                        WINHTTP_NO_HEADER_INDEX);
  return status;
}

// The final reply's headers from WinHTTP's raw block (status line first).
HttpHeaders ReplyHeaders(HINTERNET h) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(h,
                        WINHTTP_QUERY_RAW_HEADERS_CRLF,
                        WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER,
                        &size,
                        WINHTTP_NO_HEADER_INDEX);
  HttpHeaders headers;
  if (size == 0) {
    return headers;
  }
  std::wstring raw(size / sizeof(wchar_t), L'\0');
  if (!::WinHttpQueryHeaders(h,
                             WINHTTP_QUERY_RAW_HEADERS_CRLF,
                             WINHTTP_HEADER_NAME_BY_INDEX,
                             raw.data(),
                             &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return headers;
  }
  raw.resize(size / sizeof(wchar_t));
  const std::string text = Narrow(raw);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    detail::AddHeaderLine(headers, rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view()
                                         : rest.substr(end + 1);
  }
  return headers;
}

struct Session {
  HINTERNET h = nullptr;
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (h != nullptr) {
      ::WinHttpCloseHandle(h);
    }
  }
};

// One request sent and its reply's head received, on the transfer's worker.
struct OpenedRequest {
  bool ok = false;
  bool abandoned = false;  // the caller left before the request was made
  DWORD error = 0;
  std::string setup_error;
  std::unique_ptr<InternetHandle> connect;
  HINTERNET request = nullptr;  // owned by the Transfer (t->request)
};

OpenedRequest Failed(DWORD error, std::string setup_error = {}) {
  OpenedRequest out;
  out.error = error;
  out.setup_error = std::move(setup_error);
  return out;
}

// The value of the reply header `query` (a WINHTTP_QUERY_* code), if any.
std::optional<std::string> ReplyHeader(HINTERNET h, DWORD query) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(h,
                        query,
                        WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER,
                        &size,
                        WINHTTP_NO_HEADER_INDEX);
  if (size == 0) {
    return std::nullopt;
  }
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (!::WinHttpQueryHeaders(h,
                             query,
                             WINHTTP_HEADER_NAME_BY_INDEX,
                             value.data(),
                             &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return Narrow(value);
}

// Opens `req` on the session, registers it with `t` (so that the caller can
// close it) and sends it; the reply's head has arrived when this succeeds.
OpenedRequest OpenAndSend(const std::shared_ptr<Session>& session,
                          const std::shared_ptr<Transfer>& t,
                          const HttpRequest& req,
                          int step_ms) {
  const std::wstring wurl = Widen(req.url);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  uc.dwSchemeLength = static_cast<DWORD>(-1);
  uc.dwHostNameLength = static_cast<DWORD>(-1);
  uc.dwUrlPathLength = static_cast<DWORD>(-1);
  uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(
          wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &uc)) {
    return Failed(0, "invalid URL: " + WinHttpErrorText(::GetLastError()));
  }
  const bool secure = uc.nScheme == INTERNET_SCHEME_HTTPS;
  const std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
  std::wstring object(uc.lpszUrlPath, uc.dwUrlPathLength);
  object.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
  if (object.empty()) {
    object = L"/";
  }

  OpenedRequest out;
  out.connect = std::make_unique<InternetHandle>(
      ::WinHttpConnect(session->h, host.c_str(), uc.nPort, 0));
  if (out.connect->get() == nullptr) {
    return Failed(::GetLastError());
  }
  // Paths go out as given: WinHTTP neither escapes nor folds them.
  HINTERNET h = ::WinHttpOpenRequest(out.connect->get(),
                                     Widen(req.method).c_str(),
                                     object.c_str(),
                                     nullptr,
                                     WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES,
                                     (secure ? WINHTTP_FLAG_SECURE : 0) |
                                         WINHTTP_FLAG_ESCAPE_DISABLE |
                                         WINHTTP_FLAG_ESCAPE_DISABLE_QUERY);
  if (h == nullptr) {
    return Failed(::GetLastError());
  }
  {
    std::lock_guard lock(t->mu);
    if (t->abandoned) {
      ::WinHttpCloseHandle(h);
      out.abandoned = true;
      return out;
    }
    t->request = h;
  }

  ::WinHttpSetTimeouts(h, step_ms, step_ms, step_ms, step_ms);
  if (auto proxy = ProxyFor(req.url)) {
    WINHTTP_PROXY_INFO info{};
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = proxy->server.data();
    ::WinHttpSetOption(h, WINHTTP_OPTION_PROXY, &info, sizeof info);
    if (!proxy->user.empty()) {
      ::WinHttpSetOption(h,
                         WINHTTP_OPTION_PROXY_USERNAME,
                         proxy->user.data(),
                         static_cast<DWORD>(proxy->user.size()));
      ::WinHttpSetOption(h,
                         WINHTTP_OPTION_PROXY_PASSWORD,
                         proxy->password.data(),
                         static_cast<DWORD>(proxy->password.size()));
    }
  }

  // Exactly the headers the request names. WinHTTP itself adds only Host,
  // Content-Length for a body and Connection; no Accept, no User-Agent (the
  // session has none) and no content type.
  std::wstring headers;
  bool names_length = false;
  for (const auto& [name, value] : req.headers) {
    headers += Widen(name) + L": " + Widen(value) + L"\r\n";
    names_length = names_length || util::ToLower(name) == "content-length";
  }
  // An empty body still announces its length for the methods that carry
  // one, as servers expect; WinHTTP leaves the header out for length 0.
  const bool has_body = req.body.has_value() || req.method == "POST" ||
                        req.method == "PUT" || req.method == "PATCH";
  const DWORD body_len =
      req.body ? static_cast<DWORD>(req.body->size()) : DWORD{0};
  if (has_body && body_len == 0 && !names_length) {
    headers += L"Content-Length: 0\r\n";
  }
  if (!headers.empty() &&
      !::WinHttpAddRequestHeaders(
          h,
          headers.c_str(),
          static_cast<DWORD>(-1),
          WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return Failed(0, "headers: " + WinHttpErrorText(::GetLastError()));
  }

  BOOL ok = ::WinHttpSendRequest(h,
                                 WINHTTP_NO_ADDITIONAL_HEADERS,
                                 0,
                                 req.body && !req.body->empty()
                                     ? const_cast<char*>(req.body->data())
                                     : WINHTTP_NO_REQUEST_DATA,
                                 body_len,
                                 has_body ? body_len : 0,
                                 0);
  if (ok) {
    ok = ::WinHttpReceiveResponse(h, nullptr);
  }
  if (!ok) {
    return Failed(::GetLastError());
  }
  out.ok = true;
  out.request = h;
  return out;
}

// Runs the request on the calling thread of `Transfer` (a worker). `req` is
// the worker's own copy.
void RunTransfer(const std::shared_ptr<Session>& session,
                 const std::shared_ptr<Transfer>& t,
                 const HttpRequest& req,
                 int step_ms) {
  auto finish = [&](DWORD error, std::string setup_error = {}) {
    std::lock_guard lock(t->mu);
    t->error = error;
    t->setup_error = std::move(setup_error);
    t->done = true;
    t->CloseRequestLocked();
    t->cv.notify_all();
  };

  // Redirects are followed here, not by WinHTTP, which would send every
  // header along to whatever host a redirect names (see RedirectRequest).
  HttpRequest hop = req;
  std::unique_ptr<InternetHandle> connect;
  HINTERNET h = nullptr;
  for (int redirects = 0;; ++redirects) {
    OpenedRequest opened = OpenAndSend(session, t, hop, step_ms);
    if (opened.abandoned) {
      return;
    }
    if (!opened.ok) {
      finish(opened.error, opened.setup_error);
      return;
    }
    connect = std::move(opened.connect);
    h = opened.request;
    const auto location = ReplyHeader(h, WINHTTP_QUERY_LOCATION);
    auto next = location ? detail::RedirectRequest(
                               hop, static_cast<int>(ReplyStatus(h)), *location)
                         : std::nullopt;
    if (!next) {
      break;
    }
    if (redirects == detail::kMaxRedirects) {
      finish(0,
             "stopped after " + std::to_string(detail::kMaxRedirects) +
                 " redirects");
      return;
    }
    {
      std::lock_guard lock(t->mu);
      t->CloseRequestLocked();
    }
    hop = std::move(*next);
  }

  const DWORD status = ReplyStatus(h);
  HttpHeaders reply_headers = ReplyHeaders(h);
  bool reading = t->Receive([&](detail::ReplyReceiver& r) {
    return r.Head(static_cast<int>(status), std::move(reply_headers));
  });

  std::vector<char> buf(64 * 1024);
  while (reading) {
    // Asked first, so that a read takes what has arrived instead of waiting
    // to fill the buffer (Wine's WinHTTP would).
    DWORD available = 0;
    if (!::WinHttpQueryDataAvailable(h, &available)) {
      finish(::GetLastError());
      return;
    }
    if (available == 0) {
      break;
    }
    DWORD got = 0;
    if (!::WinHttpReadData(h,
                           buf.data(),
                           std::min(available, static_cast<DWORD>(buf.size())),
                           &got)) {
      finish(::GetLastError());
      return;
    }
    if (got == 0) {
      break;
    }
    reading = t->Receive([&](detail::ReplyReceiver& r) {
      return r.Body(std::string_view(buf.data(), got));
    });
  }
  finish(0);
}

}  // namespace

struct HttpClient::Impl {
  std::shared_ptr<Session> session = std::make_shared<Session>();
};

HttpClient::HttpClient(std::chrono::nanoseconds timeout)
    : overallTimeout(timeout), impl(std::make_unique<Impl>()) {
  // No agent string: no User-Agent header unless a request names one. The
  // proxy is chosen per request from the environment, as on POSIX, rather
  // than from the system's settings.
  impl->session->h = ::WinHttpOpen(nullptr,
                                   WINHTTP_ACCESS_TYPE_NO_PROXY,
                                   WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS,
                                   0);
  // Redirects are followed by RunTransfer, which decides where the request's
  // credentials may go.
  if (impl->session->h != nullptr) {
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(impl->session->h,
                       WINHTTP_OPTION_REDIRECT_POLICY,
                       &policy,
                       sizeof policy);
  }
}

HttpClient::~HttpClient() = default;

detail::TransferEnd HttpClient::transfer(
    const util::Context& ctx,
    const HttpRequest& req,
    std::chrono::milliseconds limit,
    detail::ReplyReceiver& receiver) const {
  using Kind = detail::TransferEnd::Kind;
  if (impl->session->h == nullptr) {
    return {Kind::kFailed, "cannot open an HTTP session"};
  }
  // WinHTTP's own time-outs are per step; the whole request is bounded by
  // this context, whose end abandons it like a cancellation.
  auto op = util::WithTimeout(ctx, limit);
  const int step_ms =
      static_cast<int>(std::min<long long>(limit.count(), 0x7fffffff));

  auto t = std::make_shared<Transfer>();
  t->receiver = &receiver;
  std::thread worker([session = impl->session, t, copy = req, step_ms] {
    RunTransfer(session, t, copy, step_ms);
  });
  {
    auto reg = op.ctx.OnDone([t] {
      std::lock_guard lock(t->mu);
      t->cv.notify_all();
    });
    std::unique_lock lock(t->mu);
    t->cv.wait(lock, [&] { return t->done || op.ctx.Done(); });
    if (!t->done) {
      t->abandoned = true;
      t->CloseRequestLocked();
    }
  }
  if (t->abandoned) {
    // Waits out a receiver call in flight; none follows.
    {
      std::lock_guard lock(t->receiver_mu);
      t->receiver = nullptr;
    }
    worker.detach();
    return {ctx.Done() ? Kind::kEnded : Kind::kTimedOut, {}};
  }
  worker.join();
  if (!t->setup_error.empty()) {
    return {Kind::kFailed, t->setup_error};
  }
  if (t->error == ERROR_WINHTTP_TIMEOUT) {
    return {Kind::kTimedOut, {}};
  }
  if (t->error != 0) {
    return {Kind::kFailed, WinHttpErrorText(t->error)};
  }
  return {Kind::kDone, {}};
}

}  // namespace pm::platform
