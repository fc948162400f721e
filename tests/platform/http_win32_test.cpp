// How the WinHTTP transport takes its proxy from the environment; the rest
// of its contract is in http_test.cpp.
#include "platform/http.hpp"
#include "support/http_test_server.hpp"
#include "util/context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "scoped_env_win32.hpp"
#include "win32_child_win32.hpp"

namespace pm::platform {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::Reply;

constexpr ReplyLimits kLimits{.body = 1 << 20, .refusal = 4096};

std::wstring Wide(const std::string& ascii) {
  return std::wstring(ascii.begin(), ascii.end());
}

TEST(HttpWin32Test, ProxyFromTheEnvironment) {
  if (testchild::UnderWine()) {
    // Wine 8's WinHTTP takes WINHTTP_OPTION_PROXY on a request handle as a
    // no-op (its request_set_option logs a FIXME), so the request would go
    // straight to the unresolvable host. Windows applies it as documented.
    GTEST_SKIP() << "Wine ignores a request's own proxy setting";
  }
  // Windows knows one variable by both spellings; the upper-case one is set.
  HttpTestServer proxy;
  proxy.SetHandler([](const test::RecordedRequest&) {
    return Reply{200, "via proxy", "text/plain"};
  });
  HttpTestServer direct;
  direct.SetHandler([](const test::RecordedRequest&) {
    return Reply{200, "direct", "text/plain"};
  });
  testchild::ScopedEnv http_proxy(L"HTTP_PROXY", Wide(proxy.URL()));
  HttpClient client(10s);

  // The target's name resolves nowhere; only the proxy answers for it.
  const std::string remote = "http://pallmark.invalid:8080/api/p?q=1";
  const HttpRequest get_remote{"GET", remote, {}, {}};
  auto via = client.Fetch(util::Context(), get_remote, kLimits);
  ASSERT_TRUE(via) << via.error().Message();
  EXPECT_EQ(via->body, "via proxy");
  ASSERT_EQ(proxy.RequestCount(), 1U);
  EXPECT_EQ(proxy.Requests()[0].target, remote);

  // This machine itself is never reached through a proxy.
  auto local = client.Fetch(util::Context(),
                            HttpRequest{"GET", direct.URL() + "/x", {}, {}},
                            kLimits);
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_EQ(local->body, "direct");

  // A host on NO_PROXY is asked directly, and so cannot be found.
  {
    testchild::ScopedEnv no_proxy(L"NO_PROXY", L"example.org,pallmark.invalid");
    EXPECT_FALSE(client.Fetch(util::Context(), get_remote, kLimits));
  }
  EXPECT_EQ(proxy.RequestCount(), 1U);
}

}  // namespace
}  // namespace pm::platform
