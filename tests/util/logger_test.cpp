#include "util/logger.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace pm::util {
namespace {

using namespace std::chrono;

Time FixedTime(std::int32_t offset) {
  // 2026-12-15T07:12:00.123987Z: the fraction must be truncated, not rounded.
  const auto utc =
      sys_days{2026y / December / 15} + 7h + 12min + nanoseconds(123'987'000);
  return Time{utc, offset};
}

struct Capture {
  std::vector<std::string> lines;
  Logger::Sink sink() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

TEST(LoggerTest, RendersTextValues) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", "plain", "plain"},
      {"empty", "", R"("")"},
      {"blank", "a b", R"("a b")"},
      {"equals", "a=b", R"("a=b")"},
      {"double quote", "a\"b", R"("a\"b")"},
      {"lone backslash stays bare", R"(C:\Users\dev\ws)", R"(C:\Users\dev\ws)"},
      {"backslash with blank", R"(C:\My Work)", R"("C:\\My Work")"},
      {"line feed", "one\ntwo", R"("one\ntwo")"},
      {"tab", "a\tb", R"("a\tb")"},
      {"carriage return", "a\r", R"("a\r")"},
      {"control byte", std::string("a\x01"), R"("a\x01")"},
      {"invalid utf-8", std::string("a\xff"), R"("a\xff")"},
      {"truncated utf-8", std::string("\xe2\x80"), R"("\xe2\x80")"},
      {"printable non-ascii stays bare", "a—b", "a—b"},
      {"accented", "café", "café"},
      {"no-break space", "a\u00a0b", R"("a\u00a0b")"},
      {"zero width space", "a\u200bb", R"("a\u200bb")"},
      {"delete is not a control below 0x20", "a\x7f", "a\x7f"},
      {"em dash inside quoted text",
       "another pm-client — x",
       "\"another pm-client — x\""},
      {"url", "https://pallmark.example/a?b", "https://pallmark.example/a?b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Attr("k", c.in).value(), c.want);
  }
}

TEST(LoggerTest, RendersOtherValues) {
  const Error err = Errorf("take lock %s: %w",
                           "/w/.pm-client.lock",
                           Error::New("permission denied"));
  struct Case {
    const char* name;
    Attr attr;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"five minutes", Attr("interval", minutes(5)), "5m0s"},
      {"one hour", Attr("interval", hours(1)), "1h0m0s"},
      {"fraction", Attr("d", milliseconds(1500)), "1.5s"},
      {"zero", Attr("d", nanoseconds(0)), "0s"},
      {"true", Attr("auto_update", true), "true"},
      {"false", Attr("auto_update", false), "false"},
      {"int", Attr("count", 42), "42"},
      {"negative int64", Attr("count", std::int64_t{-7}), "-7"},
      {"error with blanks",
       Attr("error", err),
       R"("take lock /w/.pm-client.lock: permission denied")"},
      {"bare error", Attr("error", Error::New("eof")), "eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.attr.value(), c.want);
  }
}

TEST(LoggerTest, WritesOneLinePerRecordInFieldOrder) {
  Capture cap;
  Logger log([] { return FixedTime(3600); }, cap.sink());
  log.Info("run loop started",
           {{"interval", minutes(5)},
            {"workspace", "/home/dev/ws"},
            {"auto_update", true}});
  log.Warn("update check failed", {{"error", Error::New("boom")}});
  log.Error("iteration failed",
            {{"error", Error::New("fetch agent settings: HTTP 500")}});
  log.Info("no newer release");
  ASSERT_EQ(cap.lines.size(), 4u);
  EXPECT_EQ(cap.lines[0],
            "time=2026-12-15T08:12:00.123+01:00 level=INFO "
            "msg=\"run loop started\" interval=5m0s workspace=/home/dev/ws "
            "auto_update=true\n");
  EXPECT_EQ(cap.lines[1],
            "time=2026-12-15T08:12:00.123+01:00 level=WARN "
            "msg=\"update check failed\" error=boom\n");
  EXPECT_EQ(cap.lines[2],
            "time=2026-12-15T08:12:00.123+01:00 level=ERROR "
            "msg=\"iteration failed\" "
            "error=\"fetch agent settings: HTTP 500\"\n");
  EXPECT_EQ(cap.lines[3],
            "time=2026-12-15T08:12:00.123+01:00 level=INFO "
            "msg=\"no newer release\"\n");
}

TEST(LoggerTest, WritesZoneAsZForUTCAndSignedOffsetOtherwise) {
  struct Case {
    std::int32_t offset;
    const char* want_time;
  };
  const Case cases[] = {
      {0, "2026-12-15T07:12:00.123Z"},
      {-5 * 3600 - 1800, "2026-12-15T01:42:00.123-05:30"},
      {9 * 3600, "2026-12-15T16:12:00.123+09:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_time);
    Capture cap;
    Logger log([&] { return FixedTime(c.offset); }, cap.sink());
    log.Info("x");
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0],
              std::string("time=") + c.want_time + " level=INFO msg=x\n");
  }
}

TEST(LoggerTest, ParallelRecordsNeverInterleave) {
  // The sink writes byte by byte and yields: without the logger's lock the
  // lines of different threads would mix.
  std::string out;
  Logger log([] { return FixedTime(0); },
             [&out](std::string_view line) {
               for (char c : line) {
                 out.push_back(c);
                 std::this_thread::yield();
               }
             });
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kPerThread; ++i) {
        log.Info("tick", {{"run", t}, {"count", i}});
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < out.size()) {
    const auto end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(start, end - start);
    EXPECT_TRUE(
        line.rfind("time=2026-12-15T07:12:00.123Z level=INFO msg=tick run=",
                   0) == 0)
        << line;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace pm::util
