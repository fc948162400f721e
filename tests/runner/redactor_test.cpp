/*
 * Checks that a token is replaced by "***" in a stream of text, however the stream is cut into
 * pieces. Redact() returns what can be released so far and holds back a tail that may be the start
 * of the token; Flush() releases that tail at the end. Stream() runs this sequence for most tests,
 * and ReplaceAll() gives the expected result for random input by working on the whole text at
 * once. Further tests cover tokens spelled with JSON or percent escapes.
 */
#include "runner/redactor.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace pm::runner {
namespace {

// What the whole stream must become: every non-overlapping occurrence, found
// left to right, replaced.
std::string ReplaceAll(std::string s, const std::string& token) {
  // find() matches an empty token at each position without moving on, so the loop below would not
  // end.
  if (token.empty()) {
    return s;
  }
  std::string out;
  std::size_t from = 0;
  for (auto at = s.find(token); at != std::string::npos;
       at = s.find(token, from)) {
    out.append(s, from, at - from);
    out += "***";
    // Continues behind the match, so overlapping occurrences count once: "abab" in "ababab" gives
    // "***ab".
    from = at + token.size();
  }
  out.append(s, from);
  return out;
}

// Feeds `pieces` in order, then flushes; returns everything released.
std::string Stream(const std::string& token,
                   const std::vector<std::string>& pieces) {
  Redactor r(token);
  std::string out;
  for (const auto& p : pieces) {
    out += r.Redact(p);
  }
  out += r.Flush();
  return out;
}

TEST(Redactor, Table) {
  struct Case {
    const char* name;
    std::string token;
    std::vector<std::string> pieces;
    std::string want;
  };
  const std::string tok = "pmk_SECRET42";
  // The overlap cases catch a matcher that drops too much after a mismatch. For "abcabd" in
  // "abcabcabd", the second "c" breaks a match of five characters, but the last three, "abc", may
  // start a new one. So the first "abc" is released and the rest becomes "***".
  const std::vector<Case> cases = {
      {"whole in one piece",
       tok,
       {"Authorization: Bearer " + tok + "\n"},
       "Authorization: Bearer ***\n"},
      {"split across two lines",
       tok,
       {"token pmk_SE", "CRET42 end\n"},
       "token *** end\n"},
      {"split across three pieces",
       tok,
       {"x pmk", "_SECR", "ET42 y"},
       "x *** y"},
      {"repeated", tok, {tok + tok + "," + tok}, "******,***"},
      {"repeated across pieces",
       tok,
       {tok + " and pmk_", "SECRET42 and " + tok},
       "*** and *** and ***"},
      {"absent", tok, {"plain line\n", "another\n"}, "plain line\nanother\n"},
      {"prefix only, released at end",
       tok,
       {"ends with pmk_SEC"},
       "ends with pmk_SEC"},
      {"at the very end", tok, {"tail pmk_SECRET", "42"}, "tail ***"},
      {"overlapping prefixes", "aab", {"aaab"}, "a***"},
      {"overlapping prefixes, split", "aab", {"aa", "ab"}, "a***"},
      {"overlapping prefixes, byte by byte",
       "aab",
       {"a", "a", "a", "b"},
       "a***"},
      {"near miss then match", "abcabd", {"abcab", "cabd"}, "abc***"},
      {"empty pieces", tok, {"", "pmk_", "", "SECRET42", ""}, "***"},
      {"empty token disables", "", {"pmk_SECRET42", "x"}, "pmk_SECRET42x"},
      {"one-byte token", "z", {"zaz", "z"}, "***a******"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Stream(c.token, c.pieces), c.want);
  }
}

// Each escaped spelling of one character, as JSON or a URL writes it.
std::string JsonEscaped(const std::string& s, bool upper = false) {
  std::string out;
  for (const char c : s) {
    // Room for six characters and the terminator. This holds for ASCII input; a negative char
    // would be widened and print more than four digits.
    char buf[8];
    std::snprintf(buf, sizeof buf, upper ? "\\u%04X" : "\\u%04x", c);
    out += buf;
  }
  return out;
}

std::string PercentEncoded(const std::string& s) {
  std::string out;
  for (const char c : s) {
    // A percent sign, two digits and the terminator: "/" becomes "%2F". ASCII input is assumed
    // here too.
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    out += buf;
  }
  return out;
}

TEST(Redactor, EscapedForms) {
  const std::string tok = "pmat_S3cret/42";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"JSON \\u for every character",
       R"({"t":")" + JsonEscaped(tok) + R"("})",
       R"({"t":"***"})"},
      {"JSON \\u, upper-case hex", "x" + JsonEscaped(tok, true) + "y", "x***y"},
      {"JSON \\u for some characters, \\/ for the slash",
       R"("pmat\u005fS3cret\/42")",
       R"("***")"},
      {"JSON inside JSON", R"("pmat\\u005FS3cret\\/42")", R"("***")"},
      {"percent-encoded",
       "?token=" + PercentEncoded(tok) + "&x",
       "?token=***&x"},
      {"percent-encoded, only the reserved ones",
       "a=pmat_S3cret%2F42",
       "a=***"},
      {"percent, lower-case hex", "pmat%5fS3cret%2f42", "***"},
      {"mixed forms", "pmat%5F\\u0053" + tok.substr(6), "***"},
      {"escape of another character",
       R"(pmat\u0060S3cret/42)",
       R"(pmat\u0060S3cret/42)"},
      {"cut short", R"(pmat\u005fS3cret\/4 )", R"(pmat\u005fS3cret\/4 )"},
      {"unrelated escapes",
       R"(a\n\"b\" %20 \\ \u00e9)",
       R"(a\n\"b\" %20 \\ \u00e9)"},
      {"ends inside an escape", R"(pmat\u005)", R"(pmat\u005)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Stream(tok, {c.text}), c.want);
  }
}

TEST(Redactor, EscapedTokenCutAtEveryPosition) {
  const std::string tok = "pmat_S3cret/42";
  // The last form has four backslashes before the "u", as after JSON was quoted inside JSON twice.
  for (const std::string& form : {JsonEscaped(tok),
                                  PercentEncoded(tok),
                                  std::string(R"(pmat\\\\u005fS3cret\/42)")}) {
    const std::string line = "before " + form + " after\n";
    // Both ends are included, so the first or the second piece is empty once.
    for (std::size_t cut = 0; cut <= line.size(); ++cut) {
      SCOPED_TRACE(form + " cut at " + std::to_string(cut));
      EXPECT_EQ(Stream(tok, {line.substr(0, cut), line.substr(cut)}),
                "before *** after\n");
    }
  }
}

TEST(Redactor, TokenCutAtEveryPosition) {
  const std::string tok = "agent-token-0123456789";
  const std::string line = "before " + tok + " after\n";
  for (std::size_t cut = 0; cut <= line.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(Stream(tok, {line.substr(0, cut), line.substr(cut)}),
              "before *** after\n");
  }
}

TEST(Redactor, HoldsBackOnlyWhatCouldStartTheToken) {
  Redactor r("secret");
  EXPECT_EQ(r.Redact("line one\n"), "line one\n");
  EXPECT_EQ(r.Redact("ends in sec"), "ends in ");
  // The "o" rules out "secret", so the held "sec" comes out in front of the new text.
  EXPECT_EQ(r.Redact("ond\n"), "second\n");
  EXPECT_EQ(r.Redact("s"), "");
  EXPECT_EQ(r.Flush(), "s");
  // The first Flush() emptied the held text, and the object can be used again afterwards.
  EXPECT_EQ(r.Flush(), "");
  // Never more than the token's length minus one.
  EXPECT_EQ(r.Redact("secrexsecre"), "secrex");
  EXPECT_EQ(r.Flush(), "secre");
}

TEST(Redactor, MatchesWholeStreamReplacementOnRandomSplits) {
  // A fixed seed gives the same sequence on each run, so a failure can be repeated. Two letters
  // and short, self-overlapping tokens make matches and near misses frequent.
  std::mt19937 rng(7);
  const std::vector<std::string> tokens = {"ab", "aab", "aba", "abab", "aaaa"};
  for (int round = 0; round < 2000; ++round) {
    const std::string& tok = tokens[rng() % tokens.size()];
    std::string text;
    const std::size_t len = rng() % 40;
    for (std::size_t i = 0; i < len; ++i) {
      text += "ab"[rng() % 2];
    }
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < text.size();) {
      // Between 0 and 4 characters, cut to what is left. A draw of 0 adds an empty piece and
      // leaves i where it is.
      const std::size_t n = std::min<std::size_t>(rng() % 5, text.size() - i);
      pieces.push_back(text.substr(i, n));
      i += n;
    }
    SCOPED_TRACE(tok + " in " + text);
    ASSERT_EQ(Stream(tok, pieces), ReplaceAll(text, tok));
  }
}

}  // namespace
}  // namespace pm::runner
