#include "platform/http.hpp"
#include "util/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "scoped_env_win32.hpp"
#include "win32_child_win32.hpp"

namespace pm::platform {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP/1.1 server for the WinHTTP transport: each connection's
// request is read whole (headers and Content-Length body), kept, and
// answered by `reply`, which returns the raw response bytes or blocks.
class LoopbackServer {
 public:
  using Reply = std::function<std::string(const std::string& request)>;

  explicit LoopbackServer(Reply reply) : reply_(std::move(reply)) {
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    int len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    stopping_ = true;
    ::closesocket(listener_);
    thread_.join();
    for (auto& t : workers_) {
      t.join();
    }
    ::WSACleanup();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  [[nodiscard]] std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stopping_) {
      SOCKET s = ::accept(listener_, nullptr, nullptr);
      if (s == INVALID_SOCKET) {
        return;
      }
      workers_.emplace_back([this, s] { Handle(s); });
    }
  }

  void Handle(SOCKET s) {
    // One request per connection.
    std::string buf;
    char chunk[4096];
    for (;;) {
      const auto head_end = buf.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t body_len = 0;
        const auto cl =
            ToLower(buf.substr(0, head_end)).find("content-length:");
        if (cl != std::string::npos) {
          body_len = std::stoul(buf.substr(cl + 15));
        }
        if (buf.size() >= head_end + 4 + body_len) {
          const std::string request = buf.substr(0, head_end + 4 + body_len);
          buf.erase(0, request.size());
          {
            std::lock_guard lock(mu_);
            requests_.push_back(request);
          }
          const std::string response = reply_(request);
          ::send(s, response.data(), static_cast<int>(response.size()), 0);
          break;  // every reply says Connection: close
        }
      }
      const int n = ::recv(s, chunk, sizeof chunk, 0);
      if (n <= 0) {
        break;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    ::shutdown(s, SD_BOTH);
    ::closesocket(s);
  }

  static std::string ToLower(std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return s;
  }

  Reply reply_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

std::string Response(int status,
                     const std::string& body,
                     const std::string& extra = "") {
  // The server answers one request per connection, and says so: a client
  // that reused the connection would race the server's close.
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

struct Reply {
  int status = 0;
  std::string body;
};

util::Result<Reply> Do(const HttpClient& client,
                       const util::Context& ctx,
                       const HttpRequest& req) {
  Reply r;
  auto status = client.Do(ctx, req, [&](int, std::string_view piece) {
    r.body.append(piece);
    return util::Result<bool>(true);
  });
  if (!status) {
    return status.error();
  }
  r.status = *status;
  return r;
}

TEST(HttpWin32Test, SendsExactlyTheNamedHeadersAndTheBody) {
  LoopbackServer server(
      [](const std::string&) { return Response(201, "{\"id\":7}"); });
  HttpClient client(30s);
  HttpRequest req{
      "POST",
      server.URL("/api/client/runs?x=a%2Fb"),
      {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}},
      std::string("{\"a\":1}")};
  auto reply = Do(client, util::Context(), req);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, "{\"id\":7}");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1U);
  const std::string& r = requests[0];
  EXPECT_EQ(r.rfind("POST /api/client/runs?x=a%2Fb HTTP/1.1\r\n", 0), 0U) << r;
  EXPECT_NE(r.find("\r\nAuthorization: Bearer tok\r\n"), std::string::npos)
      << r;
  EXPECT_NE(r.find("\r\nContent-Type: application/json\r\n"), std::string::npos)
      << r;
  EXPECT_NE(r.find("\r\nContent-Length: 7\r\n"), std::string::npos) << r;
  EXPECT_TRUE(r.ends_with("\r\n\r\n{\"a\":1}")) << r;
  for (const char* absent : {"User-Agent:", "Accept:", "Accept-Encoding:"}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(r.find(absent), std::string::npos) << r;
  }
}

TEST(HttpWin32Test, ProxyFromTheEnvironment) {
  if (testchild::UnderWine()) {
    // Wine 8's WinHTTP takes WINHTTP_OPTION_PROXY on a request handle as a
    // no-op (its request_set_option logs a FIXME), so the request would go
    // straight to the unresolvable host. Windows applies it as documented.
    GTEST_SKIP() << "Wine ignores a request's own proxy setting";
  }
  // Windows knows one variable by both spellings; the upper-case one is set.
  LoopbackServer proxy(
      [](const std::string&) { return Response(200, "via proxy"); });
  LoopbackServer direct(
      [](const std::string&) { return Response(200, "direct"); });
  const std::string proxy_url = proxy.URL("");
  testchild::ScopedEnv http_proxy(
      L"HTTP_PROXY", std::wstring(proxy_url.begin(), proxy_url.end()));
  HttpClient client(10s);

  // The target's name resolves nowhere; only the proxy answers for it.
  const std::string remote = "http://pallmark.invalid:8080/api/p?q=1";
  auto via = Do(client, util::Context(), HttpRequest{"GET", remote, {}, {}});
  ASSERT_TRUE(via) << via.error().Message();
  EXPECT_EQ(via->body, "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 1U);
  EXPECT_EQ(proxy.Requests()[0].rfind("GET " + remote + " HTTP/1.1\r\n", 0), 0U)
      << proxy.Requests()[0];

  // This machine itself is never reached through a proxy.
  auto local =
      Do(client, util::Context(), HttpRequest{"GET", direct.URL("/x"), {}, {}});
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_EQ(local->body, "direct");

  // A host on NO_PROXY is asked directly, and so cannot be found.
  {
    testchild::ScopedEnv no_proxy(L"NO_PROXY", L"example.org,pallmark.invalid");
    auto skipped =
        Do(client, util::Context(), HttpRequest{"GET", remote, {}, {}});
    EXPECT_FALSE(skipped);
  }
  EXPECT_EQ(proxy.Requests().size(), 1U);
}

TEST(HttpWin32Test, EmptyPatchAnnouncesItsLengthAndRedirectsAreFollowed) {
  LoopbackServer server([](const std::string& request) {
    if (request.starts_with("GET /old ")) {
      return Response(302, "", "Location: /new\r\n");
    }
    if (request.starts_with("GET /new ")) {
      return Response(200, "moved here");
    }
    return Response(204, "");
  });
  HttpClient client(30s);
  auto patched = Do(
      client, util::Context(), HttpRequest{"PATCH", server.URL("/r"), {}, {}});
  ASSERT_TRUE(patched) << patched.error().Message();
  EXPECT_EQ(patched->status, 204);
  auto moved = Do(
      client, util::Context(), HttpRequest{"GET", server.URL("/old"), {}, {}});
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(moved->body, "moved here");
  const auto requests = server.Requests();
  ASSERT_GE(requests.size(), 1U);
  EXPECT_NE(requests[0].find("\r\nContent-Length: 0\r\n"), std::string::npos)
      << requests[0];
}

TEST(HttpWin32Test, CancellationAndTimeOutsEndATransferInFlight) {
  std::atomic<bool> release{false};
  LoopbackServer server([&](const std::string&) {
    while (!release.load()) {
      std::this_thread::sleep_for(10ms);
    }
    return Response(200, "late");
  });

  auto cancel = util::WithCancel(util::Context());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });
  HttpClient client(30s);
  const HttpRequest req{"GET", server.URL("/slow"), {}, {}};
  auto start = std::chrono::steady_clock::now();
  auto canceled = Do(client, cancel.ctx, req);
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(util::Is(canceled.error(), util::kErrCanceled));
  EXPECT_EQ(canceled.error().Message(),
            "GET " + req.url + ": context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // The client's own limit.
  HttpClient quick(300ms);
  start = std::chrono::steady_clock::now();
  auto timed_out = Do(quick, util::Context(), req);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(util::Is(timed_out.error(), util::kErrDeadlineExceeded))
      << timed_out.error().Message();
  EXPECT_NE(timed_out.error().Message().find("client time-out"),
            std::string::npos)
      << timed_out.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // The context's deadline.
  auto deadline = util::WithTimeout(util::Context(), 300ms);
  auto expired = Do(client, deadline.ctx, req);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(),
            "GET " + req.url + ": context deadline exceeded");
  release = true;
}

TEST(HttpWin32Test, ConnectionFailureNamesMethodAndURL) {
  // A port that was just free: nothing listens there.
  WSADATA wsa;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::closesocket(s);
  ::WSACleanup();
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  HttpClient client(30s);
  auto failed = Do(client, util::Context(), HttpRequest{"GET", url, {}, {}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message().rfind("GET " + url + ": ", 0), 0U)
      << failed.error().Message();
  EXPECT_FALSE(util::Is(failed.error(), util::kErrCanceled));
}

TEST(HttpWin32Test, BodyCallbackCanStopOrFail) {
  LoopbackServer server([](const std::string&) {
    return Response(200, std::string(100000, 'x'));
  });
  HttpClient client(30s);
  const HttpRequest req{"GET", server.URL("/big"), {}, {}};
  int calls = 0;
  auto stopped =
      client.Do(util::Context(), req, [&](int status, std::string_view) {
        EXPECT_EQ(status, 200);
        ++calls;
        return util::Result<bool>(false);
      });
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(calls, 1);

  auto failed = client.Do(util::Context(), req, [](int, std::string_view) {
    return util::Result<bool>(util::Error::New("disk full"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "disk full");
}

}  // namespace
}  // namespace pm::platform
