// The HTTP transport's contract, run against the system's own transport
// (libcurl on POSIX, WinHTTP on Windows). Proxy settings, which each system
// reads its own way, are in http_posix_test.cpp and http_win32_test.cpp.
#include "platform/http.hpp"

#include "platform/http_transport.hpp"
#include "support/http_test_server.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// Limits no reply in these tests comes near.
constexpr ReplyLimits kRoomy{.body = 64 << 20, .refusal = 64 << 20};

// The token goes on each GET built here so that the redirect tests can see whether it travels on.
// A GET has no body, which nullopt says apart from an empty string.
HttpRequest Get(const std::string& url) {
  return HttpRequest{"GET", url, {{"Authorization", "Bearer t"}}, std::nullopt};
}

// GoogleTest builds a new fixture for each test, so server_ starts with no recorded requests and
// counts such as RequestCount() == 1 can be exact. Within one test the server is shared by all
// rows of a table, and those tests compare against a count taken before.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpTestServer server_;
  // Declared after server_ and so destroyed before it, while the server is still there. The 30 s
  // time-out is far above what a passing test needs.
  HttpClient http_{30s};
  util::Context bg_;
};

// Looks at each request as the server recorded it, so a header the transport adds by itself shows
// up as well as one it loses.
TEST_F(HttpClientTest, SendsExactlyTheNamedHeadersAndTheBody) {
  struct Case {
    const char* name;
    HttpRequest req;
    std::vector<const char*> present;
    std::vector<const char*> absent;
    std::string want_target;
    std::string want_length;  // Content-Length as sent; "" when absent
  };
  // A body above 1 MiB is where libcurl would otherwise ask the server
  // to "Expect: 100-continue".
  const std::string big(2 << 20, 'x');
  // Content-Length is compared as text: {"a":1} is 7 bytes and so "7". A GET must announce none,
  // while the PATCH without a body must announce "0"; the empty string and "0" are therefore
  // different results here.
  const std::vector<Case> cases = {
      {"get",
       Get(server_.URL() + "/a"),
       {"Authorization", "Host"},
       {"Accept", "Expect", "User-Agent", "Content-Type", "Accept-Encoding"},
       "/a",
       ""},
      {"post with json and an escaped query",
       HttpRequest{"POST",
                   server_.URL() + "/api/client/runs?x=a%2Fb",
                   {{"Authorization", "Bearer t"},
                    {"Content-Type", "application/json"}},
                   std::string("{\"a\":1}")},
       {"Authorization", "Content-Type"},
       {"Accept", "Expect", "User-Agent", "Accept-Encoding"},
       "/api/client/runs?x=a%2Fb",
       "7"},
      {"large patch",
       HttpRequest{"PATCH",
                   server_.URL() + "/c",
                   {{"Authorization", "Bearer t"},
                    {"Content-Type", "application/json"}},
                   big},
       {"Authorization", "Content-Type"},
       {"Accept", "Expect", "User-Agent"},
       "/c",
       std::to_string(big.size())},
      {"post without content type",
       HttpRequest{"POST", server_.URL() + "/d", {}, std::string("raw")},
       {},
       {"Content-Type", "Authorization", "Accept", "Expect"},
       "/d",
       "3"},
      {"empty patch still announces its length",
       HttpRequest{"PATCH", server_.URL() + "/e", {}, std::nullopt},
       {},
       {"Content-Type", "Accept", "Expect"},
       "/e",
       "0"},
  };
  // The index doubles as the request count: each row sends exactly one request, so after row i the
  // server has recorded i + 1. A redirect or a silent retry would break that.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    server_.Enqueue(Reply{201, R"({"id":7})"});
    auto got = http_.Fetch(bg_, c.req, kRoomy);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->status, 201);
    EXPECT_EQ(got->body, R"({"id":7})");
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), i + 1);
    const auto& rec = reqs.back();
    EXPECT_EQ(rec.method, c.req.method);
    EXPECT_EQ(rec.target, c.want_target);
    // A request with no body is recorded as an empty string, so nullopt is compared as "".
    EXPECT_EQ(rec.body, c.req.body.value_or(""));
    EXPECT_EQ(rec.Header("Content-Length").value_or(""), c.want_length);
    for (const char* h : c.present) {
      EXPECT_TRUE(rec.HasHeader(h)) << h;
    }
    for (const char* h : c.absent) {
      EXPECT_FALSE(rec.HasHeader(h)) << h << ": " << rec.Header(h).value_or("");
    }
    // The lists above check presence only; this checks that each header the caller named also
    // arrived with its value unchanged.
    for (const auto& [name, value] : c.req.headers) {
      EXPECT_EQ(rec.Header(name).value_or("<missing>"), value) << name;
    }
  }
}

// Only a reply that sends the client elsewhere is followed. Any other status, refusals included,
// comes back as a successful Fetch with its status and body, so callers must look at the status
// themselves.
TEST_F(HttpClientTest, ReturnsTheFinalReplyAfterRedirects) {
  struct Case {
    const char* name;
    Reply first;
    int want_status;
    std::string want_body;
    std::size_t want_requests;
  };
  // Only this 302 is queued for its row. The request for /final finds the queue empty and gets the
  // server's default reply, which is where the expected 200 and "{}" come from.
  Reply redirect{302, "moved", "text/plain", {{"Location", "/final"}}};
  Reply not_modified{304, "", "", {}};
  // A redirect without Location is in http_posix_test.cpp: Wine's WinHTTP
  // fails it (ERROR_WINHTTP_HEADER_NOT_FOUND) instead of returning it.
  const std::vector<Case> cases = {
      {"redirect followed", redirect, 200, "{}", 2},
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
    // The server is shared by all rows, so each row counts its own requests as a difference: 2 for
    // the followed redirect, 1 for the others.
    const std::size_t before = server_.RequestCount();
    server_.Enqueue(c.first);
    auto got = http_.Fetch(bg_, Get(server_.URL() + "/start"), kRoomy);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->status, c.want_status);
    EXPECT_EQ(got->body, c.want_body);
    EXPECT_EQ(server_.RequestCount() - before, c.want_requests);
  }
  // Index 1 is the second request of the first row: [0] is /start and [1] is /final. The redirect
  // row has to stay first in the table for this to hold.
  EXPECT_EQ(server_.Requests()[1].target, "/final");
  // The Authorization header goes along to the same host.
  EXPECT_EQ(server_.Requests()[1].Header("Authorization"), "Bearer t");
}

// Credentials follow a redirect only to the origin they were sent to.
TEST_F(HttpClientTest, RedirectsCarryCredentialsOnlyToTheSameOrigin) {
  // A second server on its own port, which is enough to make it another origin.
  HttpTestServer other;
  const std::string port = std::to_string(server_.Port());
  struct Case {
    const char* name;
    std::string location;
    const HttpTestServer* lands;  // the server the final request reaches
    bool keeps_token;
  };
  // The localhost row reaches the same server under another host name, and the token is still
  // dropped: origins are compared by the URL's text, not by who answers. The relative row resolves
  // against /api/client/settings and so lands on /api/client/final, which is why the target is
  // only searched for "final" below.
  const Case cases[] = {
      {"same origin", server_.URL() + "/final", &server_, true},
      {"same origin, relative", "final", &server_, true},
      {"other host", "http://localhost:" + port + "/final", &server_, false},
      {"other port", other.URL() + "/final", &other, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(Reply{302, "", "", {{"Location", c.location}}});
    // Counted on the server where the row should land. When that is server_, the first request is
    // counted too, so the number grows by 2 there and by 1 on the other server; the check below
    // only asks for growth and then looks at the last request.
    const std::size_t before = c.lands->RequestCount();
    HttpRequest req = Get(server_.URL() + "/api/client/settings");
    // A header that is no credential has to survive each redirect, which shows that the token is
    // removed by itself and not along with all the headers.
    req.headers.emplace_back("X-Other", "kept");
    auto got = http_.Fetch(bg_, req, kRoomy);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->status, 200);
    const auto reqs = c.lands->Requests();
    ASSERT_GT(reqs.size(), before);
    const auto& last = reqs.back();
    EXPECT_NE(last.target.find("final"), std::string::npos) << last.target;
    EXPECT_EQ(last.Header("Authorization").has_value(), c.keeps_token);
    EXPECT_EQ(last.Header("X-Other"), "kept");
  }
}

// Calls the redirect decision directly, without a network, so it can cover https and hosts that do
// not exist. The result is either the next request to send or nothing, in which case the redirect
// is not followed.
TEST(RedirectRequestTest, FollowsOnlyWhereItMay) {
  struct Case {
    const char* name;
    std::string url;
    std::string method;
    int status;
    std::string location;
    std::optional<std::string> want_url;  // nullopt: not followed
    std::string want_method;
    bool keeps_token;
    bool keeps_body;
  };
  const Case cases[] = {
      {"same origin",
       "http://a.example/x",
       "GET",
       302,
       "/y",
       "http://a.example/y",
       "GET",
       true,
       false},
      {"default port written out",
       "https://a.example/x",
       "GET",
       301,
       "https://A.example:443/y",
       "https://A.example:443/y",
       "GET",
       true,
       false},
      {"other host",
       "https://a.example/x",
       "GET",
       302,
       "https://b.example/y",
       "https://b.example/y",
       "GET",
       false,
       false},
      {"other port",
       "https://a.example/x",
       "GET",
       307,
       "https://a.example:8443/y",
       "https://a.example:8443/y",
       "GET",
       false,
       false},
      {"http up to https",
       "http://a.example/x",
       "GET",
       302,
       "https://a.example/x",
       "https://a.example/x",
       "GET",
       false,
       false},
      {"https down to http",
       "https://a.example/x",
       "GET",
       302,
       "http://a.example/x",
       std::nullopt,
       "",
       false,
       false},
      {"https down to http elsewhere",
       "https://a.example/x",
       "GET",
       308,
       "HTTP://b.example/",
       std::nullopt,
       "",
       false,
       false},
      {"other scheme",
       "https://a.example/x",
       "GET",
       302,
       "file:///etc/passwd",
       std::nullopt,
       "",
       false,
       false},
      {"no Location",
       "https://a.example/x",
       "GET",
       302,
       " ",
       std::nullopt,
       "",
       false,
       false},
      {"not a redirect",
       "https://a.example/x",
       "GET",
       304,
       "/y",
       std::nullopt,
       "",
       false,
       false},
      {"POST 302 becomes GET",
       "https://a.example/x",
       "POST",
       302,
       "/y",
       "https://a.example/y",
       "GET",
       true,
       false},
      {"POST 303 becomes GET",
       "https://a.example/x",
       "POST",
       303,
       "/y",
       "https://a.example/y",
       "GET",
       true,
       false},
      {"POST 307 stays",
       "https://a.example/x",
       "POST",
       307,
       "/y",
       "https://a.example/y",
       "POST",
       true,
       true},
      {"PATCH 308 stays, elsewhere",
       "https://a.example/x",
       "PATCH",
       308,
       "https://b.example/y",
       "https://b.example/y",
       "PATCH",
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name is in lower case on purpose: in the rows that lose the token, it must be recognised
    // whatever its spelling.
    HttpRequest req{c.method, c.url, {{"authorization", "Bearer t"}}, {}};
    // Only the other methods get a body and its type, so keeps_body is false in each GET row
    // simply because there was nothing to keep.
    if (c.method != "GET") {
      req.body = "{}";
      req.headers.emplace_back("Content-Type", "application/json");
    }
    auto next = detail::RedirectRequest(req, c.status, c.location);
    // Asserted, not just expected, because next and want_url are both dereferenced below and must
    // agree on being set.
    ASSERT_EQ(next.has_value(), c.want_url.has_value());
    if (!next) {
      continue;
    }
    EXPECT_EQ(next->url, *c.want_url);
    EXPECT_EQ(next->method, c.want_method);
    // The comparison is exact, so a kept header must also keep the spelling the caller used.
    const bool has_token = std::any_of(
        next->headers.begin(), next->headers.end(), [](const auto& h) {
          return h.first == "authorization";
        });
    EXPECT_EQ(has_token, c.keeps_token);
    EXPECT_EQ(next->body.has_value(), c.keeps_body);
    // Content-Type describes the body, so it must go when the body goes: it is checked against the
    // same flag. A GET made from a POST 302 may not carry a type for a body it lacks.
    const bool has_type = std::any_of(
        next->headers.begin(), next->headers.end(), [](const auto& h) {
          return h.first == "Content-Type";
        });
    EXPECT_EQ(has_type, c.keeps_body);
  }
}

// Covers the forms a Location can take: a full URL, one without a scheme, an absolute path, a bare
// query and a relative path.
TEST(RedirectRequestTest, ResolvesLocationAgainstTheRequest) {
  struct Case {
    std::string base;
    std::string location;
    std::string want;
  };
  // A relative path replaces what follows the last slash of the base: "c" on /a/b gives /a/c,
  // while "../c/./d" on /a/b/ gives /a/b/../c/./d and so /a/c/d. Surplus ".." stops at the root. A
  // bare query keeps the path and replaces the old query. A fragment is cut off, as it is not sent
  // to a server, and blanks and a stray carriage return around the value are ignored.
  const Case cases[] = {
      {"http://h:1/a/b?q", "https://o/p", "https://o/p"},
      {"https://h/a/b", "//o:2/p?x", "https://o:2/p?x"},
      {"http://h:1/a/b?q", "/c?d#frag", "http://h:1/c?d"},
      {"http://h:1/a/b?q", "?r", "http://h:1/a/b?r"},
      {"http://h:1/a/b", "c", "http://h:1/a/c"},
      {"http://h:1/a/b/", "../c/./d", "http://h:1/a/c/d"},
      {"http://h:1/a", "../../../c", "http://h:1/c"},
      {"http://h:1", "c", "http://h:1/c"},
      {"http://h:1/a/b", "/x/../", "http://h:1/"},
      {"http://h:1/a/b", " /c \r", "http://h:1/c"},
  };
  for (const Case& c : cases) {
    // The rows have no names, so base and location together identify a failing one.
    SCOPED_TRACE(c.base + " + " + c.location);
    EXPECT_EQ(detail::ResolveLocation(c.base, c.location), c.want);
  }
}

TEST_F(HttpClientTest, ReturnsTheFinalRepliesHeaders) {
  // Queued replies go out in order: the 302 answers /first, the 200 answers /next.
  server_.Enqueue(Reply{302, "", "", {{"Location", "/next"}, {"X-Hop", "1"}}});
  server_.Enqueue(Reply{200, "done", "text/plain", {{"X-Served-By", "two"}}});
  auto got = http_.Fetch(bg_, Get(server_.URL() + "/first"), kRoomy);
  ASSERT_TRUE(got) << got.error().Message();
  // Asked for in lower case though sent as X-Served-By: the lookup ignores case. The length of 4
  // below is that of "done", which the server announces by itself.
  EXPECT_EQ(got->Header("x-served-by"), "two");
  EXPECT_EQ(got->Header("Content-Type"), "text/plain");
  EXPECT_EQ(got->Header("Content-Length"), "4");
  EXPECT_FALSE(got->Header("X-Hop"));  // the redirect's own
}

// The body comes in 10 pieces, 20 ms apart, so it takes about 200 ms. A pause between pieces must
// not be taken for the end of the body.
TEST_F(HttpClientTest, ReadsASlowBodyWhole) {
  Reply slow{200, std::string(10000, 'z')};
  slow.piece_size = 1000;
  slow.piece_delay = 20ms;
  server_.Enqueue(slow);
  auto got = http_.Fetch(bg_, Get(server_.URL() + "/slow"), kRoomy);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->body, std::string(10000, 'z'));
}

// Each row is one reply read under small limits; `kept` is what the caller
// gets: the body of Fetch, or what reached Stream's sink.
TEST_F(HttpClientTest, BodiesAreReadWithinTheirLimits) {
  // The two limits differ so that the size kept tells which one was applied: 1000 for a success,
  // 100 for a refusal.
  constexpr std::size_t kLimit = 1000;
  constexpr std::size_t kRefusal = 100;
  struct Case {
    const char* name;
    Reply reply;
    bool cut = false;
    std::optional<std::size_t> want_kept;  // nullopt: fails as too large
  };
  // With pieces of 300 bytes the limit falls inside the fourth one: 3 x 300 + 100 is just allowed,
  // 3 x 300 + 101 is one too many. This catches a check made only between pieces.
  auto pieces = [](Reply r) {
    r.piece_size = 300;
    return r;
  };
  const std::string at(kLimit, 'a');
  const std::string over(kLimit + 1, 'a');
  // Five bytes are sent but 1001 announced, one over the limit. Counting what arrives could never
  // reach the limit, so only the header can cause the expected error.
  Reply announced{200, "short", "text/plain", {{"Content-Length", "1001"}}};
  const Case cases[] = {
      {"just under", Reply{200, at.substr(1)}, false, kLimit - 1},
      {"at the limit", Reply{200, at}, false, kLimit},
      {"one byte over", Reply{200, over}, false, std::nullopt},
      {"at the limit in pieces", pieces(Reply{200, at}), false, kLimit},
      {"over in pieces", pieces(Reply{200, over}), false, std::nullopt},
      // Refused on its announced length, before a byte of it is read.
      {"announced over", announced, false, std::nullopt},
      {"cut at the limit", Reply{200, over}, true, kLimit},
      {"cut in pieces", pieces(Reply{200, over}), true, kLimit},
      {"refusal cut, not failed", Reply{500, over}, false, kRefusal},
      {"refusal under its limit", Reply{404, "gone"}, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // cut_body governs successes only. The refusal row leaves it false, and its 1001 bytes are
    // still cut to 100 instead of failing, since part of an error text is of use where part of a
    // result is not.
    const ReplyLimits limits{
        .body = kLimit, .cut_body = c.cut, .refusal = kRefusal};
    const std::string url = server_.URL() + "/limited";
    server_.Enqueue(c.reply);
    auto fetched = http_.Fetch(bg_, Get(url), limits);
    // Each call uses up one queued reply, so the same one is queued again for Stream.
    server_.Enqueue(c.reply);
    std::size_t streamed = 0;
    auto sunk = http_.Stream(bg_, Get(url), limits, [&](std::string_view p) {
      streamed += p.size();
      return util::Ok();
    });
    if (!c.want_kept) {
      // Fetch and Stream must fail alike, with the same error type, limit and text.
      for (const auto* r : {&fetched, &sunk}) {
        ASSERT_FALSE(*r);
        const auto* too_large = util::As<ReplyTooLarge>(r->error());
        ASSERT_NE(too_large, nullptr) << r->error().Message();
        EXPECT_EQ(too_large->limit, kLimit);
        EXPECT_EQ(r->error().Message(),
                  "GET " + url + ": reply larger than 1000 bytes");
      }
      // The sink may have received pieces before the reply proved too large, so a caller that
      // streams must be ready to discard them; it is never handed more than the limit.
      EXPECT_LE(streamed, kLimit);
      continue;
    }
    ASSERT_TRUE(fetched) << fetched.error().Message();
    ASSERT_TRUE(sunk) << sunk.error().Message();
    EXPECT_EQ(fetched->status, c.reply.status);
    EXPECT_EQ(fetched->body.size(), *c.want_kept);
    // Stream passes only a success to the sink and leaves the result's body empty. A refusal goes
    // the other way, into the result, so that an error page does not end up in the caller's
    // output.
    if (c.reply.status < 300) {
      EXPECT_EQ(sunk->body, "");
      EXPECT_EQ(streamed, *c.want_kept);
    } else {
      EXPECT_EQ(sunk->body.size(), *c.want_kept);  // never the sink's
      EXPECT_EQ(streamed, 0U);
    }
  }
}

TEST_F(HttpClientTest, ReadingStopsAtTheLimit) {
  // Far more than the limit, sent as fast as the client takes it: had the
  // client read on, the server would have put all of it on the wire.
  constexpr std::size_t kBody = std::size_t{64} << 20;
  struct Case {
    const char* name;
    int status;
    bool cut;
  };
  const Case cases[] = {
      {"too large", 200, false},
      {"cut", 200, true},
      {"refusal", 503, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each row, so that index 0 of SentBodyBytes() below is this row's reply.
    HttpTestServer server;
    Reply endless(c.status, "", "application/octet-stream");
    endless.filler = kBody;
    // One piece of 16 KiB is already four times the limit of 4096, so the client has reason to
    // stop at the first.
    endless.piece_size = 16 * 1024;
    server.Enqueue(endless);
    auto got = http_.Fetch(
        bg_,
        Get(server.URL() + "/endless"),
        ReplyLimits{.body = 4096, .cut_body = c.cut, .refusal = 4096});
    if (c.status == 200 && !c.cut) {
      ASSERT_FALSE(got);
      EXPECT_NE(util::As<ReplyTooLarge>(got.error()), nullptr);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->body.size(), 4096U);
    }
    // Fetch can return while the server is still writing. Its count is final only once it has
    // given up on the reply.
    ASSERT_TRUE(server.WaitForSentReplies(1, 30s));
    // What sits in the sockets' buffers is all that went out.
    EXPECT_LT(server.SentBodyBytes()[0], kBody / 4);
  }
}

// A refusal has already told the caller what matters by its status, so a body that breaks off is
// handed over as far as it came.
TEST_F(HttpClientTest, ARefusalThatBreaksOffIsStillAReply) {
  Reply dying{503, R"({"error":"overloaded, try again later"})"};
  dying.piece_size = 8;
  // Two pieces of 8 bytes get through, and 16 bytes end right after "overlo", the exact text
  // expected below.
  dying.abort_after = 16;
  server_.Enqueue(dying);
  auto got = http_.Fetch(bg_, Get(server_.URL() + "/x"), kRoomy);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 503);
  EXPECT_EQ(got->body, R"({"error":"overlo)");
}

// The counterpart to the refusal above: half a success could be mistaken for a whole one, so it
// has to be an error.
TEST_F(HttpClientTest, ASuccessThatBreaksOffFailsWithItsStatus) {
  // The connection closes after 10 of the 20 bytes the reply announces.
  Reply dying{201, R"({"id":"never whole"})"};
  dying.abort_after = 10;
  server_.Enqueue(dying);
  const std::string url = server_.URL() + "/x";
  auto got = http_.Fetch(bg_, Get(url), kRoomy);
  ASSERT_FALSE(got);
  // rfind from position 0 tests for a prefix. What follows is the transport's own wording, which
  // differs between systems.
  EXPECT_EQ(got.error().Message().rfind("GET " + url + ": ", 0), 0U)
      << got.error().Message();
  // The error carries the status, which lets a caller tell that the server had already answered
  // 201 before the connection broke.
  const auto* cut = util::As<HttpBodyError>(got.error());
  ASSERT_NE(cut, nullptr) << got.error().Message();
  EXPECT_EQ(cut->status, 201);

  // Without a status there is no such detail.
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/x";
  got = http_.Fetch(bg_, Get(refused), kRoomy);
  ASSERT_FALSE(got);
  EXPECT_EQ(util::As<HttpBodyError>(got.error()), nullptr);
}

// A sink ends the transfer by returning an error, and that error reaches the caller as it is,
// without the method and URL that the transport's own errors begin with.
TEST_F(HttpClientTest, TheSinksErrorIsTheRequestsError) {
  server_.Enqueue(Reply{200, std::string(100000, 'x')});
  std::size_t calls = 0;
  auto got = http_.Stream(
      bg_, Get(server_.URL() + "/y"), kRoomy, [&](std::string_view) {
        ++calls;
        return util::Status(util::Error::New("disk full"));
      });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "disk full");
  EXPECT_EQ(calls, 1U);
}

TEST_F(HttpClientTest, RefusedConnectionNamesMethodAndUrl) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/api/x";
  auto got =
      http_.Fetch(bg_, HttpRequest{"POST", url, {}, std::string("{}")}, kRoomy);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().rfind("POST " + url + ": ", 0), 0U)
      << got.error().Message();
  // Callers tell a cancelled or timed-out request from a failed one by these two checks, so a
  // refused connection must match neither.
  EXPECT_FALSE(util::Is(got.error(), util::kErrCanceled));
  EXPECT_FALSE(util::Is(got.error(), util::kErrDeadlineExceeded));
}

TEST_F(HttpClientTest, TimeOutsCountAsDeadlineExceeded) {
  struct Case {
    const char* name;
    std::chrono::milliseconds client_timeout;
    std::optional<std::chrono::milliseconds> ctx_timeout;
    const char* want_end;  // how the message ends
  };
  // In each row only one limit can strike: 300 ms on the client with no deadline in the context,
  // or 300 ms in the context against 30 s on the client. Both count as the same error, and only
  // the ending of the message tells which it was.
  const Case cases[] = {
      {"client time-out",
       300ms,
       std::nullopt,
       ": context deadline exceeded (client time-out 300ms)"},
      {"context deadline", 30000ms, 300ms, ": context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer hanging;
    Reply hang;
    hang.hang = true;
    hanging.SetHandler([hang](const test::RecordedRequest&) { return hang; });
    HttpClient http(c.client_timeout);
    // Without a deadline of its own the context is merely cancellable, and nobody cancels it here;
    // this gives both branches the same type.
    auto ctx = c.ctx_timeout ? util::WithTimeout(bg_, *c.ctx_timeout)
                             : util::WithCancel(bg_);
    const std::string url = hanging.URL() + "/never";
    const auto start = Clock::now();
    auto got = http.Fetch(ctx.ctx, Get(url), kRoomy);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_TRUE(util::Is(got.error(), util::kErrDeadlineExceeded))
        << got.error().Message();
    EXPECT_FALSE(util::Is(got.error(), util::kErrCanceled));
    EXPECT_EQ(got.error().Message(), "GET " + url + c.want_end);
    // Far above the 300 ms that should strike, to allow for a slow machine, but below the 30 s of
    // the client, so waiting for the wrong limit is noticed.
    EXPECT_LT(took, 10s);
  }
}

TEST_F(HttpClientTest, CancellingAbortsATransferInFlight) {
  HttpTestServer hanging;
  Reply hang;
  hang.hang = true;
  hanging.SetHandler([hang](const test::RecordedRequest&) { return hang; });
  auto ctx = util::WithCancel(bg_);
  // Written by the cancelling thread and read by this one.
  std::atomic<Clock::time_point> cancelled_at{};
  std::thread canceller([&] {
    // Waiting until the server has the request makes sure the cancel hits a running transfer and
    // not one yet to start. If it fails, only the lambda is left: nothing is cancelled, and Fetch
    // ends with the client's 30 s time-out.
    ASSERT_TRUE(hanging.WaitForRequests(1, 10s));
    // Taken before the cancel, so the time measured includes all of the waking up.
    cancelled_at = Clock::now();
    ctx.cancel();
  });
  auto got = http_.Fetch(ctx.ctx, Get(hanging.URL() + "/never"), kRoomy);
  const auto returned_at = Clock::now();
  // Has to come before the first ASSERT: that returns from the test on failure, and destroying a
  // thread that is not joined ends the whole program.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(util::Is(got.error(), util::kErrCanceled))
      << got.error().Message();
  EXPECT_EQ(got.error().Message(),
            "GET " + hanging.URL() + "/never: context canceled");
  // Generous: the transfer is woken at once, not at the next time-out.
  EXPECT_LT(returned_at - cancelled_at.load(), 2s);
}

// A context that is already cancelled is noticed before anything is sent, so the server must have
// seen no request at all.
TEST_F(HttpClientTest, DoneContextSendsNothing) {
  auto ctx = util::WithCancel(bg_);
  ctx.cancel();
  auto got = http_.Fetch(ctx.ctx, Get(server_.URL() + "/x"), kRoomy);
  ASSERT_FALSE(got);
  EXPECT_TRUE(util::Is(got.error(), util::kErrCanceled));
  EXPECT_EQ(server_.RequestCount(), 0U);
}

// The server records the client's port, which is new for each connection. The same port three
// times means that one connection served all three requests.
TEST_F(HttpClientTest, ReusesConnections) {
  for (int i = 0; i < 3; ++i) {
    auto got = http_.Fetch(bg_, Get(server_.URL() + "/r"), kRoomy);
    ASSERT_TRUE(got) << got.error().Message();
  }
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 3U);
  EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port);
  EXPECT_EQ(reqs[1].remote_port, reqs[2].remote_port);
}

// One client is shared by all threads without a lock, which HttpClient has to support.
TEST_F(HttpClientTest, ConcurrentRequestsFromManyThreads) {
  server_.SetHandler([](const test::RecordedRequest& r) {
    return Reply{200, r.body};
  });
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before any of it goes out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each body is unique, such as "3-7" for thread 3 and round 7, and the server echoes it,
        // so a reply handed to the wrong thread is noticed.
        const std::string body = std::to_string(t) + "-" + std::to_string(i);
        auto got =
            http_.Fetch(bg_,
                        HttpRequest{"POST", server_.URL() + "/echo", {}, body},
                        kRoomy);
        if (got && got->status == 200 && got->body == body) {
          ++ok;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(ok.load(), kThreads * kEach);
  // 8 x 10 = 80 requests, so none was lost or sent twice.
  EXPECT_EQ(server_.RequestCount(), std::size_t{kThreads * kEach});
}

}  // namespace
}  // namespace pm::platform
