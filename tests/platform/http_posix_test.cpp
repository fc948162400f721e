// How the libcurl transport takes its proxy from the environment, and two
// replies Wine's WinHTTP reads otherwise; the rest of the transport's
// contract is in http_test.cpp.
#include "platform/http.hpp"
#include "support/http_test_server.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace pm::platform {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::Reply;

constexpr ReplyLimits kLimits{.body = 1 << 20, .refusal = 4096};

// Sets (or with nullopt removes) an environment variable for one scope.
class ScopedVar {
 public:
  ScopedVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    Set(value);
  }
  ~ScopedVar() { Set(old_); }
  ScopedVar(const ScopedVar&) = delete;
  ScopedVar& operator=(const ScopedVar&) = delete;

 private:
  void Set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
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
  ScopedVar a_, b_, c_, d_, e_, f_, g_, h_;
};

HttpRequest AuthorizedGet(const std::string& url) {
  return HttpRequest{"GET", url, {{"Authorization", "Bearer t"}}, std::nullopt};
}

class HttpPosixTest : public ::testing::Test {
 protected:
  NoProxyEnv no_proxy_;
  HttpTestServer server_;
  HttpClient http_{30s};
  util::Context bg_;
};

TEST_F(HttpPosixTest, ProxyFromEitherSpellingOfTheEnvironment) {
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
  proxy.SetHandler([&](const test::RecordedRequest& r) {
    return HttpTestServer::Forward(r, server_.Port());
  });
  server_.SetHandler([](const test::RecordedRequest&) {
    return Reply{200, R"({"via":"server"})"};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedVar p(c.proxy_var, proxy.URL());
    std::optional<ScopedVar> np;
    if (c.no_proxy_var != nullptr) {
      np.emplace(c.no_proxy_var, target_host);
    }
    const std::size_t proxied_before = proxy.RequestCount();
    const std::size_t served_before = server_.RequestCount();
    const std::string url = "http://" + target_host + ":" +
                            std::to_string(server_.Port()) + "/api/p?q=1";
    HttpClient http(5s);
    auto got = http.Fetch(bg_, AuthorizedGet(url), kLimits);
    if (c.via_proxy) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->body, R"({"via":"server"})");
      EXPECT_EQ(got->Header("Via"), "1.1 test-proxy");
      ASSERT_EQ(proxy.RequestCount(), proxied_before + 1);
      EXPECT_EQ(proxy.Requests().back().target, url);
      ASSERT_EQ(server_.RequestCount(), served_before + 1);
      EXPECT_EQ(server_.Requests().back().target, "/api/p?q=1");
      EXPECT_EQ(server_.Requests().back().Header("Authorization"), "Bearer t");
    } else {
      EXPECT_FALSE(got);
      EXPECT_EQ(proxy.RequestCount(), proxied_before);
    }
  }
}

TEST_F(HttpPosixTest, LoopbackIsNeverProxied) {
  HttpTestServer proxy;
  ScopedVar p("http_proxy", proxy.URL());
  auto got =
      http_.Fetch(bg_, AuthorizedGet(server_.URL() + "/direct"), kLimits);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(proxy.RequestCount(), 0U);
  EXPECT_EQ(server_.RequestCount(), 1U);
}

TEST_F(HttpPosixTest, ARedirectWithoutLocationIsTheReply) {
  server_.Enqueue(Reply{302, "", "", {}});
  auto got = http_.Fetch(bg_, AuthorizedGet(server_.URL() + "/start"), kLimits);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(server_.RequestCount(), 1U);
}

// Wine's WinHTTP takes a chunked body that breaks off for a whole one; the
// announced length, checked on both systems, is in http_test.cpp.
TEST_F(HttpPosixTest, AChunkedBodyThatBreaksOffFails) {
  Reply dying{200, R"({"id":"never whole"})"};
  dying.piece_size = 5;
  dying.abort_after = 10;
  server_.Enqueue(dying);
  auto got = http_.Fetch(bg_, AuthorizedGet(server_.URL() + "/x"), kLimits);
  ASSERT_FALSE(got);
  const auto* cut = util::As<HttpBodyError>(got.error());
  ASSERT_NE(cut, nullptr) << got.error().Message();
  EXPECT_EQ(cut->status, 200);
}

}  // namespace
}  // namespace pm::platform
