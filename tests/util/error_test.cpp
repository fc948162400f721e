#include "util/error.hpp"

#include "util/result.hpp"

#include <gtest/gtest.h>

namespace pm::util {
namespace {

constexpr ErrorKind kErrSample{"sample failure"};

struct HttpDetail {
  int status;
};

TEST(ErrorTest, WrapKeepsIdentityAndDetailThroughTheChain) {
  const Error base = Error::WithDetail("GET /x: HTTP 503", HttpDetail{503});
  const Error wrapped =
      Errorf("resume %s: %w: %v", "abc", Err(kErrSample), base).Wrap("launch");

  EXPECT_EQ(wrapped.Message(),
            "launch: resume abc: sample failure: GET /x: HTTP 503");
  EXPECT_TRUE(Is(wrapped, kErrSample));
  // %v keeps the text only: the detail is not reachable through it.
  EXPECT_EQ(As<HttpDetail>(wrapped), nullptr);
  ASSERT_NE(As<HttpDetail>(base.Wrap("a").Wrap("b")), nullptr);
  EXPECT_EQ(As<HttpDetail>(base.Wrap("a").Wrap("b"))->status, 503);
}

TEST(ErrorTest, JoinKeepsEveryMemberRecognisable) {
  const Error joined =
      Error::Join({Error::New("first"), Err(kErrSample).Wrap("second")});
  EXPECT_EQ(joined.Message(), "first\nsecond: sample failure");
  EXPECT_TRUE(Is(joined, kErrSample));
  EXPECT_FALSE(Is(joined, kErrCanceled));
}

TEST(ErrorTest, ErrorfVerbs) {
  EXPECT_EQ(
      Errorf("take lock %s: %w", "/w/.lock", Error::New("denied")).Message(),
      "take lock /w/.lock: denied");
  EXPECT_EQ(
      Errorf("unknown harness %q (supported: %s)", "Claude\"x", "claude-code")
          .Message(),
      "unknown harness \"Claude\\\"x\" (supported: claude-code)");
  EXPECT_EQ(Errorf("usage endpoint: HTTP %d, 100%%", 401).Message(),
            "usage endpoint: HTTP 401, 100%");
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Error::New("no");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "no");
  EXPECT_EQ(bad.value_or(7), 7);
  Status s = Ok();
  EXPECT_TRUE(s.has_value());
}

}  // namespace
}  // namespace pm::util
