#include "util/json_scanner.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace pm::json {
namespace {

// Whether the scanner accepts `text` as exactly one value.
bool Accepts(std::string_view text) {
  Scanner s(text);
  return s.Skip() && s.AtEnd();
}

// The scanner's verdict on syntax must match a full JSON parser's: every byte
// deleted in turn, or replaced by a quote, in a value using every part of the
// grammar. (Surrogate escapes stay out: the parser rejects a lone one, which
// the scanner reads as U+FFFD.)
TEST(JsonScannerTest, SyntaxAgreesWithAFullParser) {
  const std::string value =
      R"({"stdout":"line\nnext \u2603 \u00e9","code":-0.5e-3,"e":1E+2,)"
      R"("flags":[true,false,null],"nested":{"a":[{"b":"c"},[]]},"n":12})";
  for (std::size_t i = 0; i <= value.size(); ++i) {
    for (const std::string& edit : {std::string(), std::string("\"")}) {
      std::string text = value;
      if (i < text.size()) {
        text.erase(i, 1);
      }
      text.insert(std::min(i, text.size()), edit);
      EXPECT_EQ(Accepts(text), nlohmann::json::accept(text)) << text;
    }
  }
}

TEST(JsonScannerTest, RejectsWhatAFullParserRejects) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"two values", "{} {}"},
      {"nul byte in a string", std::string("\"a\0\"", 4)},
      {"control character in a string", "\"a\tb\""},
      {"bad escape", R"("\q")"},
      {"short unicode escape", R"("\u12")"},
      {"trailing comma", "[1,]"},
      {"leading zero", "01"},
      {"bare word", "nul"},
      {"too deep", std::string(20000, '[') + std::string(20000, ']')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Accepts(c.text));
  }
  // Deep nesting within the limit is fine and costs no stack.
  EXPECT_TRUE(Accepts(std::string(9000, '[') + std::string(9000, ']')));
}

// Reading typed members: the record rules for names, null and types.
TEST(JsonScannerTest, ReadsMembersByTheRecordRules) {
  static constexpr std::array<std::string_view, 3> kKeys = {"name", "n", "x"};
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string want_name;
    std::int64_t want_n;
    std::optional<double> want_x;
  };
  const Case cases[] = {
      {"all members", R"({"name":"a","n":-7,"x":0.25})", true, "a", -7, 0.25},
      {"other case", R"({"NAME":"a","N":3})", true, "a", 3, std::nullopt},
      {"escaped name", R"({"na\u006de":"b"})", true, "b", 0, std::nullopt},
      {"null leaves empty",
       R"({"name":null,"n":null,"x":null})",
       true,
       "",
       0,
       std::nullopt},
      {"unknown skipped",
       R"({"o":{"name":"z"},"name":"a"})",
       true,
       "a",
       0,
       std::nullopt},
      {"escapes and surrogates",
       R"({"name":"\"\ud83d\ude00\ud800"})",
       true,
       "\"\xf0\x9f\x98\x80\xef\xbf\xbd",
       0,
       std::nullopt},
      {"invalid utf-8 as replacement",
       "{\"name\":\"a\xff\"}",
       true,
       "a\xef\xbf\xbd",
       0,
       std::nullopt},
      {"underflow reads as zero", R"({"x":1e-999})", true, "", 0, 0.0},
      {"string for integer", R"({"n":"5"})", false, "", 0, std::nullopt},
      {"fraction for integer", R"({"n":1.5})", false, "", 0, std::nullopt},
      {"integer too large",
       R"({"n":9223372036854775808})",
       false,
       "",
       0,
       std::nullopt},
      {"number overflow", R"({"x":1e999})", false, "", 0, std::nullopt},
      {"number for string", R"({"name":5})", false, "", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scanner s(c.text);
    std::string name;
    std::int64_t n = 0;
    std::optional<double> x;
    const bool ok = s.Object([&](std::string_view key) {
      switch (MatchKey(key, kKeys)) {
        case 0:
          return s.String(name);
        case 1:
          return s.Int(n);
        case 2:
          return s.Double(x);
        default:
          return s.Skip();
      }
    });
    ASSERT_EQ(ok && s.AtEnd(), c.ok);
    if (c.ok) {
      EXPECT_EQ(name, c.want_name);
      EXPECT_EQ(n, c.want_n);
      EXPECT_EQ(x, c.want_x);
    }
  }
}

TEST(JsonScannerTest, MatchKeyPrefersTheExactName) {
  static constexpr std::array<std::string_view, 2> kKeys = {"Id", "id"};
  EXPECT_EQ(MatchKey("id", kKeys), 1);
  EXPECT_EQ(MatchKey("ID", kKeys), 0);
  EXPECT_EQ(MatchKey("idx", kKeys), -1);
}

}  // namespace
}  // namespace pm::json
