#include "util/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pm::json {
namespace {

TEST(JsonWriterTest, EscapesTheWayTheServerAndFilesExpect) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"html", "<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"controls", "\n\r\t\b\f\x01", R"("\n\r\t\u0008\u000c\u0001")"},
      {"quote and backslash", "\"\\", R"("\"\\")"},
      {"line separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"invalid utf8",
       "a\xFF"
       "b\xC3",
       R"("a\ufffdb\ufffd")"},
      {"non-ascii stays",
       "caf\xC3\xA9 \xE2\x80\x94",
       "\"caf\xC3\xA9 \xE2\x80\x94\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quoted(c.in), c.want);
  }
}

TEST(JsonWriterTest, FloatsInShortestForm) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {{0, "0"},
                        {0.25, "0.25"},
                        {1e20, "100000000000000000000"},
                        {1e21, "1e+21"},
                        {1e-6, "0.000001"},
                        {1e-7, "1e-7"},
                        {0.1 + 0.2, "0.30000000000000004"},
                        {-2.5, "-2.5"}};
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendDouble(out, c.in));
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriterTest, IndentedLayout) {
  Writer w(2);
  w.BeginObject()
      .Key("a")
      .Int(1)
      .Key("list")
      .BeginArray()
      .String("x")
      .String("y")
      .EndArray();
  w.Key("empty").BeginArray().EndArray().Key("b").Bool(true).EndObject();
  EXPECT_EQ(w.str(),
            "{\n  \"a\": 1,\n  \"list\": [\n    \"x\",\n    \"y\"\n  ],\n  "
            "\"empty\": [],\n  \"b\": true\n}");
}

TEST(JsonWriterTest, CompactLayoutAndRawValues) {
  Writer w;
  w.BeginObject()
      .Key("k")
      .Raw(" { \"b\" : [1, 2], \"a\": \"<\" } ")
      .Key("n")
      .Null()
      .EndObject();
  ASSERT_TRUE(w.status());
  EXPECT_EQ(w.str(), R"({"k":{"a":"\u003c","b":[1,2]},"n":null})");

  Writer bad;
  bad.Raw("{nope");
  EXPECT_FALSE(bad.status());
}

TEST(JsonReaderTest, BindsMembersWithTheRecordRules) {
  auto v = Parse(
      R"({"Server_URL":"http://x","server_url":"http://exact","n":null,"count":3,"junk":{}})");
  ASSERT_TRUE(v);
  std::string url;
  std::int64_t n = 9;
  std::int64_t count = 0;
  ObjectReader r(*v, "Config");
  r.String("server_url", url).Int("n", n).Int("COUNT", count);
  ASSERT_TRUE(r.Finish());
  EXPECT_EQ(url, "http://exact");
  EXPECT_EQ(n, 9);  // null leaves the value alone
  EXPECT_EQ(count, 3);
}

TEST(JsonReaderTest, WrongTypesFail) {
  for (const char* text : {R"({"n":"5"})", R"({"n":1.5})", R"({"n":true})"}) {
    SCOPED_TRACE(text);
    auto v = Parse(text);
    ASSERT_TRUE(v);
    std::int64_t n = 0;
    ObjectReader r(*v, "Config");
    r.Int("n", n);
    EXPECT_FALSE(r.Finish());
  }
}

TEST(JsonParseTest, EmptyInputAndTrailingData) {
  auto empty = Parse("  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "unexpected end of JSON input");
  EXPECT_FALSE(Parse(R"({"a":1} {"b":2})"));
  // A zero byte is no end of the document.
  auto zero = Parse(std::string("{\"a\":1}\n\0{\"b\"", 13));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(),
            "invalid JSON at line 2, column 1: a zero byte");
  auto first = ParseFirst(R"({"a":1} garbage)");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["a"], 1);
}

// A number beyond a double's range fails the parse like any other bad
// input; it once escaped as an exception and ended the program.
TEST(JsonParseTest, NumbersOutOfRangeFail) {
  for (const char* text : {R"({"interval_minutes": 1e400})",
                           "[-2e1001]",
                           R"({"utilization": 13e0852, "x": 1})"}) {
    SCOPED_TRACE(text);
    for (const auto& got : {Parse(text), ParseFirst(text)}) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(),
                "invalid JSON: a number is out of range");
    }
  }
}

}  // namespace
}  // namespace pm::json
