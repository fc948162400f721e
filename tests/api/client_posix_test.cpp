// A redirect the HTTP library does not follow. Wine's WinHTTP fails one
// without Location (ERROR_WINHTTP_HEADER_NOT_FOUND) instead of returning it.
#include "api/client.hpp"
#include "support/http_test_server.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

namespace pm::api {
namespace {

TEST(ClientPosixTest, ARedirectThatIsNotFollowedIsAnHttpError) {
  test::HttpTestServer server;
  const Client client(server.URL(), "tok");
  server.Enqueue(test::Reply{302, "", ""});
  auto s = client.Settings(util::Context());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "GET /api/client/settings: HTTP 302");
  ASSERT_NE(util::As<HttpError>(s.error()), nullptr);
  EXPECT_EQ(util::As<HttpError>(s.error())->Status, 302);

  server.Enqueue(test::Reply{302, "", ""});
  auto f =
      client.FinishRun(util::Context(), "r", "failed", "", "", std::nullopt);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "PATCH /api/client/runs/r: HTTP 302");
  ASSERT_NE(util::As<HttpError>(f.error()), nullptr);
  EXPECT_EQ(util::As<HttpError>(f.error())->Status, 302);
}

}  // namespace
}  // namespace pm::api
