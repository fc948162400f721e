/*
 * Runs an HttpClient against HTTP servers living in the test process and checks what goes over the
 * wire, what comes back, and how time-outs, cancellation, connection reuse and proxy variables
 * behave. Most requests go through Fetch, which folds the streamed body, the status and a possible
 * error into one Got; the tests compare that with what the server recorded. Each test gets a fresh
 * fixture, so its request count starts at zero, and replies put in the queue are used up before
 * the server's default answer of 200 with "{}". Tests needing a hanging server or a proxy start a
 * second one.
 */
#include "platform/http.hpp"
#include "support/http_test_server.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pm::platform {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::Reply;

using Clock = std::chrono::steady_clock;

// Sets (or with nullopt removes) an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into old_ before Set runs, because setenv may invalidate the pointer
  // that getenv returned.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    Set(value);
  }
  // Puts back the old state, so scopes on the same variable must end in the reverse order of their
  // start, as locals do.
  ~ScopedEnv() { Set(old_); }
  // A copy would restore the variable a second time, perhaps over a newer setting.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& v) {
    // The last argument 1 makes setenv replace a value that is already there.
    if (v) {
      ::setenv(name_.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  // Empty when the variable was not set at all, which differs from being set to "": the destructor
  // then removes it again.
  std::optional<std::string> old_;
};

// No proxy setting of the machine running the tests leaks into them.
class NoProxyEnv {
 public:
  NoProxyEnv()
      : a_("http_proxy", std::nullopt),
        b_("HTTP_PROXY", std::nullopt),
        c_("https_proxy", std::nullopt),
        d_("HTTPS_PROXY", std::nullopt),
        e_("no_proxy", std::nullopt),
        f_("NO_PROXY", std::nullopt),
        g_("all_proxy", std::nullopt),
        h_("ALL_PROXY", std::nullopt) {}

 private:
  ScopedEnv a_, b_, c_, d_, e_, f_, g_, h_;
};

// On an error status stays 0, while body keeps the pieces that arrived before it.
struct Got {
  int status = 0;
  std::string body;
  std::optional<util::Error> err;
};

// Collects the body through the callback of Do. With stop_after 0 it reads to the end; otherwise
// the callback returns false, meaning stop, once the body has at least that many bytes.
Got Fetch(const HttpClient& http,
          const util::Context& ctx,
          HttpRequest req,
          std::size_t stop_after = 0) {
  Got got;
  auto r = http.Do(ctx, req, [&](int, std::string_view piece) {
    got.body.append(piece);
    // The piece is appended before the check, so the body can exceed the limit: with stop_after
    // 4096 and pieces of 3000 bytes, it stops at 6000.
    return util::Result<bool>(stop_after == 0 || got.body.size() < stop_after);
  });
  if (r) {
    got.status = *r;
  } else {
    got.err = r.error();
  }
  return got;
}

// The fixed Authorization header lets tests check that it survives redirects and proxies.
HttpRequest Get(const std::string& url) {
  return HttpRequest{"GET", url, {{"Authorization", "Bearer t"}}, std::nullopt};
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Declared first, so the proxy variables are gone before the server and client are built and
  // come back only after both are destroyed.
  NoProxyEnv no_proxy_;
  HttpTestServer server_;
  HttpClient http_{30s};
  util::Context bg_;
};

TEST_F(HttpClientTest, SendsExactlyTheNamedHeaders) {
  struct Case {
    const char* name;
    HttpRequest req;
    std::vector<const char*> present;
    std::vector<const char*> absent;
  };
  // A body above 1 MiB is where libcurl would otherwise ask the server
  // to "Expect: 100-continue".
  const std::string big(2 << 20, 'x');
  // The absent lists name headers that a client library may add unasked. The last case passes no
  // Content-Type, where libcurl by default labels a POST body as
  // application/x-www-form-urlencoded.
  const std::vector<Case> cases = {
      {"get",
       Get(server_.URL() + "/a"),
       {"Authorization", "Host"},
       {"Accept", "Expect", "User-Agent", "Content-Type", "Accept-Encoding"}},
      {"post with json",
       HttpRequest{"POST",
                   server_.URL() + "/b",
                   {{"Authorization", "Bearer t"},
                    {"Content-Type", "application/json"}},
                   std::string("{}")},
       {"Authorization", "Content-Type", "Content-Length"},
       {"Accept", "Expect", "User-Agent"}},
      {"large patch",
       HttpRequest{"PATCH",
                   server_.URL() + "/c",
                   {{"Authorization", "Bearer t"},
                    {"Content-Type", "application/json"}},
                   big},
       {"Authorization", "Content-Type"},
       {"Accept", "Expect", "User-Agent"}},
      {"post without content type",
       HttpRequest{"POST", server_.URL() + "/d", {}, std::string("raw")},
       {"Content-Length"},
       {"Content-Type", "Authorization", "Accept", "Expect"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Got got = Fetch(http_, bg_, c.req);
    ASSERT_FALSE(got.err) << got.err->Message();
    EXPECT_EQ(got.status, 200);
    auto reqs = server_.Requests();
    // One server takes all cases in turn, so after case i it has seen i + 1 requests. This also
    // makes sure that back() belongs to the current case.
    ASSERT_EQ(reqs.size(), i + 1);
    const auto& rec = reqs.back();
    EXPECT_EQ(rec.method, c.req.method);
    EXPECT_EQ(rec.body, c.req.body.value_or(""));
    for (const char* h : c.present) {
      EXPECT_TRUE(rec.HasHeader(h)) << h;
    }
    for (const char* h : c.absent) {
      EXPECT_FALSE(rec.HasHeader(h)) << h << ": " << rec.Header(h).value_or("");
    }
    for (const auto& [name, value] : c.req.headers) {
      // The "<missing>" fallback keeps an absent header from passing as one with an empty value.
      EXPECT_EQ(rec.Header(name).value_or("<missing>"), value) << name;
    }
  }
}

TEST_F(HttpClientTest, ReturnsFinalStatusAndBodyAfterRedirects) {
  struct Case {
    const char* name;
    Reply first;
    int want_status;
    std::string want_body;
    std::size_t want_requests;
  };
  // Only this reply is queued, so the request to /final gets the default 200 and "{}". The exact
  // body comparison also shows that "moved" from the first reply is not passed on.
  Reply redirect{302, "moved", "text/plain", {{"Location", "/final"}}};
  // Without a Location there is nowhere to go, so the 302 itself is the final answer.
  Reply no_location{302, "", "", {}};
  Reply not_modified{304, "", "", {}};
  const std::vector<Case> cases = {
      {"redirect followed", redirect, 200, "{}", 2},
      {"302 without location", no_location, 302, "", 1},
      {"304", not_modified, 304, "", 1},
      {"404 with body",
       Reply{404, R"({"error":"nope"})"},
       404,
       R"({"error":"nope"})",
       1},
      {"503", Reply{503, "busy", "text/plain"}, 503, "busy", 1},
      {"204", Reply{204, ""}, 204, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests add up over the cases, so each case counts from here.
    const std::size_t before = server_.RequestCount();
    server_.Enqueue(c.first);
    Got got = Fetch(http_, bg_, Get(server_.URL() + "/start"));
    ASSERT_FALSE(got.err) << got.err->Message();
    EXPECT_EQ(got.status, c.want_status);
    EXPECT_EQ(got.body, c.want_body);
    EXPECT_EQ(server_.RequestCount() - before, c.want_requests);
  }
  // Index 1 is the second request of the first case, so the redirect must stay at the top of the
  // table.
  EXPECT_EQ(server_.Requests()[1].target, "/final");
  // The Authorization header goes along to the same host.
  EXPECT_EQ(server_.Requests()[1].Header("Authorization"), "Bearer t");
}

TEST_F(HttpClientTest, ReadsASlowBodyWhole) {
  // Ten pieces of 1000 bytes with 20 ms pauses take roughly 200 ms, so the body reaches the client
  // in several parts.
  Reply slow{200, std::string(10000, 'z')};
  slow.piece_size = 1000;
  slow.piece_delay = 20ms;
  server_.Enqueue(slow);
  Got got = Fetch(http_, bg_, Get(server_.URL() + "/slow"));
  ASSERT_FALSE(got.err) << got.err->Message();
  EXPECT_EQ(got.body, std::string(10000, 'z'));
}

TEST_F(HttpClientTest, BodyCallbackCanStopReadingOrAbort) {
  // Stopping early is a success with the status of the reply.
  Reply long_reply{500, std::string(1 << 20, 'e'), "text/plain"};
  long_reply.piece_size = 4096;
  server_.Enqueue(long_reply);
  Got got = Fetch(http_, bg_, Get(server_.URL() + "/x"), 4096);
  ASSERT_FALSE(got.err) << got.err->Message();
  EXPECT_EQ(got.status, 500);
  // Only bounds are checked, as the client need not see the same pieces the server wrote: at least
  // the 4096 bytes asked for, but less than the full 1 MiB.
  EXPECT_GE(got.body.size(), 4096U);
  EXPECT_LT(got.body.size(), std::size_t{1} << 20);

  // An error from the callback is the request's error, unchanged.
  server_.Enqueue(Reply{200, "abc"});
  auto r = http_.Do(bg_, Get(server_.URL() + "/y"), [](int, std::string_view) {
    return util::Result<bool>(util::Error::New("sink full"));
  });
  ASSERT_FALSE(r);
  // The whole message is compared, so a "GET <url>: " prefix, as transport errors carry, would
  // fail here.
  EXPECT_EQ(r.error().Message(), "sink full");
}

TEST_F(HttpClientTest, RefusedConnectionNamesMethodAndUrl) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/api/x";
  Got got = Fetch(http_, bg_, HttpRequest{"POST", url, {}, std::string("{}")});
  ASSERT_TRUE(got.err);
  // rfind with position 0 can match only at the start, so this is a prefix test; the text after
  // the prefix is left open.
  EXPECT_EQ(got.err->Message().rfind("POST " + url + ": ", 0), 0U)
      << got.err->Message();
  EXPECT_FALSE(util::Is(*got.err, util::kErrCanceled));
  EXPECT_FALSE(util::Is(*got.err, util::kErrDeadlineExceeded));
}

TEST_F(HttpClientTest, TimeOutsCountAsDeadlineExceeded) {
  struct Case {
    const char* name;
    std::chrono::milliseconds client_timeout;
    std::optional<std::chrono::milliseconds> ctx_timeout;
  };
  // In the second case the client allows 30 s, so only the context's 300 ms can end the request in
  // time.
  const Case cases[] = {
      {"client time-out", 300ms, std::nullopt},
      {"context deadline", 30000ms, 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer hanging;
    Reply hang;
    hang.hang = true;
    // The reply is captured by value: hang is destroyed before the server that owns the handler.
    hanging.SetHandler([hang](const test::RecordedRequest&) { return hang; });
    HttpClient http(c.client_timeout);
    // WithCancel without a cancel call stands for "no deadline" and gives both branches the same
    // type.
    auto ctx = c.ctx_timeout ? util::WithTimeout(bg_, *c.ctx_timeout)
                             : util::WithCancel(bg_);
    const auto start = Clock::now();
    Got got = Fetch(http, ctx.ctx, Get(hanging.URL() + "/never"));
    const auto took = Clock::now() - start;
    ASSERT_TRUE(got.err);
    EXPECT_TRUE(util::Is(*got.err, util::kErrDeadlineExceeded))
        << got.err->Message();
    EXPECT_FALSE(util::Is(*got.err, util::kErrCanceled));
    EXPECT_EQ(got.err->Message().rfind("GET " + hanging.URL() + "/never: ", 0),
              0U)
        << got.err->Message();
    // Far above 300 ms to allow for slow machines, yet below 30 s, so the wrong time-out cannot
    // pass.
    EXPECT_LT(took, 10s);
  }
}

TEST_F(HttpClientTest, CancellingAbortsATransferInFlight) {
  HttpTestServer hanging;
  Reply hang;
  hang.hang = true;
  hanging.SetHandler([hang](const test::RecordedRequest&) { return hang; });
  auto ctx = util::WithCancel(bg_);
  std::atomic<Clock::time_point> cancelled_at{};
  std::thread canceller([&] {
    // Waiting until the server has the request makes sure that the cancel hits a running transfer,
    // not one that has yet to start.
    ASSERT_TRUE(hanging.WaitForRequests(1, 10s));
    // Stored before the cancel, so the measured time covers the whole wake-up.
    cancelled_at = Clock::now();
    ctx.cancel();
  });
  Got got = Fetch(http_, ctx.ctx, Get(hanging.URL() + "/never"));
  const auto returned_at = Clock::now();
  // Must come before the first ASSERT, which may return: destroying a thread that is still
  // joinable ends the program.
  canceller.join();
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(util::Is(*got.err, util::kErrCanceled)) << got.err->Message();
  EXPECT_EQ(got.err->Message(),
            "GET " + hanging.URL() + "/never: context canceled");
  // Generous: the transfer is woken at once, not at the next time-out.
  EXPECT_LT(returned_at - cancelled_at.load(), 2s);
}

// The context is cancelled before Fetch is called, so a request count of zero shows that it is
// checked before anything is sent.
TEST_F(HttpClientTest, DoneContextSendsNothing) {
  auto ctx = util::WithCancel(bg_);
  ctx.cancel();
  Got got = Fetch(http_, ctx.ctx, Get(server_.URL() + "/x"));
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(util::Is(*got.err, util::kErrCanceled));
  EXPECT_EQ(server_.RequestCount(), 0U);
}

TEST_F(HttpClientTest, ReusesConnections) {
  for (int i = 0; i < 3; ++i) {
    Got got = Fetch(http_, bg_, Get(server_.URL() + "/r"));
    ASSERT_FALSE(got.err) << got.err->Message();
  }
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 3U);
  // The server sees the client's port, which stays the same only while the same TCP connection is
  // used.
  EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port);
  EXPECT_EQ(reqs[1].remote_port, reqs[2].remote_port);
}

TEST_F(HttpClientTest, ConcurrentRequestsFromManyThreads) {
  // Echoes the body, so each thread can tell its own reply from those of the others.
  server_.SetHandler([](const test::RecordedRequest& r) {
    return Reply{200, r.body};
  });
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it; the rest may be references, since all
    // threads are joined before the locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each body is unique, such as "3-7" for thread 3 and round 7, so a reply handed to the
        // wrong request is noticed.
        const std::string body = std::to_string(t) + "-" + std::to_string(i);
        Got got = Fetch(
            http_, bg_, HttpRequest{"POST", server_.URL() + "/echo", {}, body});
        if (!got.err && got.status == 200 && got.body == body) {
          ++ok;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_EQ(server_.RequestCount(), std::size_t{kThreads * kEach});
}

TEST_F(HttpClientTest, ProxyFromEitherSpellingOfTheEnvironment) {
  struct Case {
    const char* name;
    const char* proxy_var;
    const char* no_proxy_var;  // set to the target host when not null
    bool via_proxy;
  };
  const Case cases[] = {
      {"http_proxy", "http_proxy", nullptr, true},
      {"HTTP_PROXY", "HTTP_PROXY", nullptr, true},
      {"no_proxy skips", "http_proxy", "no_proxy", false},
      {"NO_PROXY skips", "HTTP_PROXY", "NO_PROXY", false},
  };
  // The target's name resolves nowhere; only the proxy knows where it is.
  const std::string target_host = "pallmark.invalid";
  HttpTestServer proxy;
  // Passes every request on to server_'s port, whatever host it names.
  proxy.SetHandler([&](const test::RecordedRequest& r) {
    return HttpTestServer::Forward(r, server_.Port());
  });
  server_.SetHandler([](const test::RecordedRequest&) {
    return Reply{200, R"({"via":"server"})"};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv p(c.proxy_var, proxy.URL());
    // Optional because only some cases set it; it ends with the loop body, so the next case starts
    // without it.
    std::optional<ScopedEnv> np;
    if (c.no_proxy_var != nullptr) {
      np.emplace(c.no_proxy_var, target_host);
    }
    const std::size_t proxied_before = proxy.RequestCount();
    const std::size_t served_before = server_.RequestCount();
    const std::string url = "http://" + target_host + ":" +
                            std::to_string(server_.Port()) + "/api/p?q=1";
    // Built after the variables are set and anew for each case, so no earlier proxy choice or
    // connection carries over.
    HttpClient http(5s);
    Got got = Fetch(http, bg_, Get(url));
    if (c.via_proxy) {
      ASSERT_FALSE(got.err) << got.err->Message();
      EXPECT_EQ(got.body, R"({"via":"server"})");
      ASSERT_EQ(proxy.RequestCount(), proxied_before + 1);
      // A proxy gets the full URL in the request line, while the server behind it gets only the
      // path and query.
      EXPECT_EQ(proxy.Requests().back().target, url);
      ASSERT_EQ(server_.RequestCount(), served_before + 1);
      EXPECT_EQ(server_.Requests().back().target, "/api/p?q=1");
      EXPECT_EQ(server_.Requests().back().Header("Authorization"), "Bearer t");
    } else {
      // Going direct means looking up a name that does not exist, so here the error is the sign
      // that the proxy was skipped.
      EXPECT_TRUE(got.err);
      EXPECT_EQ(proxy.RequestCount(), proxied_before);
    }
  }
}

TEST_F(HttpClientTest, LoopbackIsNeverProxied) {
  HttpTestServer proxy;
  // No no_proxy is set, so the direct connection comes from the target being loopback alone.
  ScopedEnv p("http_proxy", proxy.URL());
  Got got = Fetch(http_, bg_, Get(server_.URL() + "/direct"));
  ASSERT_FALSE(got.err) << got.err->Message();
  EXPECT_EQ(proxy.RequestCount(), 0U);
  EXPECT_EQ(server_.RequestCount(), 1U);
}

}  // namespace
}  // namespace pm::platform
