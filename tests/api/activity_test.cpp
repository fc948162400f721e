#include "api/activity.hpp"

#include "api/client.hpp"
#include "support/http_test_server.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

namespace pm::api {
namespace {

using test::HttpTestServer;
using test::RecordedRequest;
using test::Reply;

// The obvious rendering of the cutting rule, one decoded character at a
// time, to hold the fast version against.
std::vector<std::size_t> ReferenceCuts(std::string_view text,
                                       std::size_t limit) {
  std::vector<std::size_t> sizes;
  std::size_t start = 0;
  std::size_t total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const util::DecodedRune d = util::DecodeRune(text.substr(i));
    const std::size_t cost = escapedLen(d.rune);
    if (total + cost > limit && i > start) {
      sizes.push_back(i - start);
      start = i;
      total = 0;
    }
    total += cost;
    i += d.size;
  }
  if (start < text.size()) {
    sizes.push_back(text.size() - start);
  }
  return sizes;
}

std::vector<std::size_t> Sizes(const std::vector<std::string_view>& chunks) {
  std::vector<std::size_t> out;
  for (auto c : chunks) {
    out.push_back(c.size());
  }
  return out;
}

std::string Repeat(std::string_view unit, std::size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) {
    s += unit;
  }
  return s;
}

TEST(EscapedLenTest, CountsPerCharacter) {
  struct Case {
    char32_t r;
    std::size_t want;
  };
  const Case cases[] = {
      {U'a', 1},   {U' ', 1},   {0x7F, 1},    {U'"', 2},     {U'\\', 2},
      {U'\n', 2},  {U'\r', 2},  {U'\t', 2},   {0x08, 6},     {0x0C, 6},
      {0x00, 6},   {0x1F, 6},   {U'<', 6},    {U'>', 6},     {U'&', 6},
      {0x80, 2},   {0x7FF, 2},  {0x800, 3},   {0x2028, 6},   {0x2029, 6},
      {0xFFFD, 3}, {0xFFFF, 3}, {0x10000, 4}, {0x10FFFF, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.r));
    EXPECT_EQ(escapedLen(c.r), c.want);
  }
}

// The count and the encoder share one escape set: for a character of every
// class, what the encoder writes inside the quotes is what escapedLen counts.
TEST(EscapedLenTest, EqualsWhatTheEncoderWrites) {
  struct Case {
    const char* name;
    char32_t r;
  };
  const Case cases[] = {
      {"plain ASCII", U'a'},
      {"DEL", 0x7F},
      {"quote", U'"'},
      {"backslash", U'\\'},
      {"line feed", U'\n'},
      {"carriage return", U'\r'},
      {"tab", U'\t'},
      {"backspace", 0x08},
      {"form feed", 0x0C},
      {"NUL", 0x00},
      {"other control", 0x1F},
      {"less than", U'<'},
      {"greater than", U'>'},
      {"ampersand", U'&'},
      {"two bytes", 0xE9},
      {"two bytes, last", 0x7FF},
      {"three bytes", 0x65E5},
      {"line separator", 0x2028},
      {"paragraph separator", 0x2029},
      {"replacement character", 0xFFFD},
      {"four bytes", 0x1F680},
      {"last code point", 0x10FFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    util::AppendRune(text, c.r);
    EXPECT_EQ(json::Quoted(text).size() - 2, escapedLen(c.r));
  }
  // The one exception: an invalid byte counts as U+FFFD (3) while the encoder
  // writes it as the escape \ufffd (6).
  EXPECT_EQ(json::Quoted("\xFF"), "\"\\ufffd\"");
  EXPECT_EQ(escapedLen(util::kRuneError), 3u);
}

TEST(SplitChunkTest, CutsAtTheLimit) {
  const std::string three_byte = "\xE0\xA4\x85";     // U+0905
  const std::string four_byte = "\xF0\x9F\x98\x80";  // U+1F600
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> want;  // chunk sizes in bytes
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"exactly the limit", std::string(57344, 'a'), {57344}},
      {"one more", std::string(57345, 'a'), {57344, 1}},
      {"100000 letters", std::string(100000, 'a'), {57344, 42656}},
      {"leading <", "<" + std::string(57343, 'a'), {57339, 5}},
      {"three-byte characters",
       Repeat(three_byte, 40000),
       {19114 * 3, 19114 * 3, (40000 - 2 * 19114) * 3}},
      {"four-byte character crossing the limit",
       std::string(57342, 'a') + four_byte + "b",
       {57342, 5}},
      {"line feeds do not matter",
       Repeat("abc\n", 20000),
       // each line counts 5; 57344 / 5 = 11468.8 lines
       {11468 * 4 + 3, 80000 - (11468 * 4 + 3)}},
      {"invalid bytes count three", std::string(20000, '\xFF'), {19114, 886}},
      {"line separators count six",
       Repeat("\xE2\x80\xA8", 10000),
       {9557 * 3, (10000 - 9557) * 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto chunks = splitChunk(c.text, kChunkLimit);
    EXPECT_EQ(Sizes(chunks), c.want);
    std::string joined;
    for (auto chunk : chunks) {
      // Views into the text, not copies.
      EXPECT_GE(chunk.data(), c.text.data());
      EXPECT_LE(chunk.data() + chunk.size(), c.text.data() + c.text.size());
      joined += chunk;
    }
    EXPECT_EQ(joined, c.text);
  }
}

TEST(SplitChunkTest, SmallLimitsAndOversizedCharacters) {
  // A character larger than the limit still makes a chunk of its own.
  EXPECT_EQ(Sizes(splitChunk("<<a", 3)), (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_EQ(Sizes(splitChunk("abc", 0)), (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_EQ(Sizes(splitChunk("ab\"c", 3)), (std::vector<std::size_t>{2, 2}));
}

TEST(SplitChunkTest, AgreesWithTheCharacterByCharacterRule) {
  // Mixed text with every class of character, including broken and
  // truncated sequences, overlong forms and surrogates, at many limits.
  const std::vector<std::string> pieces = {"a",
                                           "Z",
                                           " ",
                                           "\n",
                                           "\t",
                                           "\"",
                                           "\\",
                                           "<",
                                           "&",
                                           "\x01",
                                           "\x7F",
                                           "\xC3\xA9",
                                           "\xE2\x80\x94",
                                           "\xE2\x80\xA9",
                                           "\xF0\x9F\x98\x80",
                                           "\xFF",
                                           "\xC3",
                                           "\xE2\x80",
                                           "\xC0\xAF",
                                           "\xED\xA0\x80",
                                           "\xF4\x90\x80\x80",
                                           "\x80",
                                           "plain text of some length "};
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const std::size_t parts = 1 + rng() % 400;
    for (std::size_t i = 0; i < parts; ++i) {
      text += pieces[pick(rng)];
    }
    for (const std::size_t limit : std::initializer_list<std::size_t>{
             1, 5, 6, 7, 47, 48, 49, 100, 1000, kChunkLimit}) {
      SCOPED_TRACE(::testing::Message()
                   << "round " << round << " limit " << limit);
      ASSERT_EQ(Sizes(splitChunk(text, limit)), ReferenceCuts(text, limit));
    }
  }
}

TEST(SplitChunkTest, ValidTextStaysWithinTheEncodedLimit) {
  std::string text;
  for (int i = 0; i < 30000; ++i) {
    text += i % 7 == 0 ? "<&>" : i % 5 == 0 ? "\xE2\x80\xA8" : "\xC3\xA9x\n";
  }
  for (auto chunk : splitChunk(text, kChunkLimit)) {
    std::string body;
    appendChunkBody(body, chunk);
    EXPECT_LE(body.size(), kChunkLimit + 12);
    EXPECT_EQ(body.rfind(R"({"chunk":")", 0), 0U);
  }
}

class AppendActivityTest : public ::testing::Test {
 protected:
  AppendActivityTest() : client_(server_.URL(), "tok") {
    client_.RetryPause = std::chrono::milliseconds(5);
  }
  HttpTestServer server_;
  Client client_;
  util::Context bg_;
};

TEST_F(AppendActivityTest, EmptyTextSendsNothing) {
  ASSERT_TRUE(client_.AppendActivity(bg_, "r1", ""));
  EXPECT_EQ(server_.RequestCount(), 0U);
}

TEST_F(AppendActivityTest, PostsChunksInOrder) {
  std::string text = "first <line>\n" + std::string(100000, 'a') + "\n";
  text += "caf\xC3\xA9 \xFF end\n";
  server_.SetHandler([](const RecordedRequest&) { return Reply{204, ""}; });
  ActivityProgress progress{0, 99};
  ASSERT_TRUE(client_.AppendActivity(bg_, "run/1", text, &progress));
  EXPECT_EQ(progress.Appended, text.size());
  EXPECT_EQ(progress.Failed, 0U);

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2U);
  std::string joined;
  for (const RecordedRequest& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/client/runs/run%2F1/activity");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
    EXPECT_LE(r.body.size(), kChunkLimit + 12);
    auto v = json::Parse(r.body);
    ASSERT_TRUE(v) << v.error().Message();
    ASSERT_TRUE(v->is_object());
    ASSERT_EQ(v->size(), 1U);
    joined += (*v)["chunk"].get<std::string>();
  }
  // The invalid byte arrives as U+FFFD; everything else as sent.
  std::string want = text;
  want.replace(want.find('\xFF'), 1, "\xEF\xBF\xBD");
  EXPECT_EQ(joined, want);
  EXPECT_EQ(reqs[0].body.rfind(R"({"chunk":"first \u003cline\u003e\naaa)", 0),
            0U);
}

TEST_F(AppendActivityTest, StopsAtTheFirstChunkThatStillFails) {
  // Three chunks; the second is refused three times.
  const std::string text =
      std::string(57344, 'a') + std::string(57344, 'b') + std::string(10, 'c');
  server_.Enqueue(204, "");
  for (int i = 0; i < 3; ++i) {
    server_.Enqueue(503, R"({"error":"overloaded"})");
  }
  ActivityProgress progress{99, 99};
  util::Status st = client_.AppendActivity(bg_, "r", text, &progress);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "POST /api/client/runs/r/activity: overloaded (HTTP 503)");
  EXPECT_EQ(progress.Appended, 57344U) << "only the first chunk was taken";
  EXPECT_EQ(progress.Failed, 57344U) << "the second chunk failed";
  ASSERT_NE(util::As<HttpError>(st.error()), nullptr);
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 4U);
  EXPECT_EQ(reqs[0].body, R"({"chunk":")" + std::string(57344, 'a') + "\"}");
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(reqs[i].body, R"({"chunk":")" + std::string(57344, 'b') + "\"}");
  }
}

TEST_F(AppendActivityTest, RetriedChunkIsSentAgainWhole) {
  server_.Enqueue(500, "");
  server_.Enqueue(204, "");
  ASSERT_TRUE(client_.AppendActivity(bg_, "r", "one line\n"));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2U);
  EXPECT_EQ(reqs[0].body, R"({"chunk":"one line\n"})");
  EXPECT_EQ(reqs[1].body, reqs[0].body);
}

}  // namespace
}  // namespace pm::api
