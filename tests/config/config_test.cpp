#include "config/config.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace pm::config {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMinimal =
    R"({"server_url": "https://pm.test", "token": "tok", "workspace": "/ws"})";

TEST(ConfigTest, MinimalFileLoadsWithDefaults) {
  test::TempDir dir;
  const std::string path = dir.Write("config.json", kMinimal);
  auto cfg = Load(path);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->ServerURL, "https://pm.test");
  EXPECT_EQ(cfg->Token, "tok");
  EXPECT_EQ(cfg->Workspace, "/ws");
  EXPECT_EQ(cfg->Harness, "claude-code");
  EXPECT_EQ(cfg->IntervalMinutes, 5);
  EXPECT_EQ(cfg->Concurrency, 1);
  EXPECT_TRUE(cfg->ExtraArgs.empty());
  EXPECT_EQ(cfg->ResumeWindowHours, 72);
  ASSERT_TRUE(cfg->AutoUpdate.has_value());
  EXPECT_TRUE(*cfg->AutoUpdate);
  EXPECT_TRUE(cfg->AutoUpdateEnabled());
}

TEST(ConfigTest, LoadDecodingAndDefaults) {
  struct Case {
    const char* name;
    std::string extra;  // members added to the minimal three
    std::int64_t interval;
    std::int64_t concurrency;
    std::int64_t resume;
    std::optional<bool> auto_update;
  };
  const std::vector<Case> cases = {
      {"concurrency 0", R"("concurrency": 0)", 5, 1, 72, true},
      {"concurrency -2", R"("concurrency": -2)", 5, 1, 72, true},
      {"concurrency 8", R"("concurrency": 8)", 5, 8, 72, true},
      {"interval 0", R"("interval_minutes": 0)", 5, 1, 72, true},
      {"interval -3", R"("interval_minutes": -3)", 5, 1, 72, true},
      {"interval huge",
       R"("interval_minutes": 9223372036854775807)",
       9223372036854775807,
       1,
       72,
       true},
      {"resume 0", R"("resume_window_hours": 0)", 5, 1, 72, true},
      {"resume 5", R"("resume_window_hours": 5)", 5, 1, 5, true},
      {"auto_update false", R"("auto_update": false)", 5, 1, 72, false},
      {"null leaves zero",
       R"("interval_minutes": null, "auto_update": null)",
       5,
       1,
       72,
       true},
      {"case-insensitive names",
       R"("Interval_Minutes": 9, "CONCURRENCY": 3)",
       9,
       3,
       72,
       true},
      {"exact name wins",
       R"("concurrency": 2, "Concurrency": 4)",
       5,
       2,
       72,
       true},
      {"unknown members ignored",
       R"("colour": "blue", "nested": {"a": [1]})",
       5,
       1,
       72,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::string text = kMinimal;
    text.pop_back();
    text += ", " + c.extra + "}";
    auto cfg = Load(dir.Write("config.json", text));
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->IntervalMinutes, c.interval);
    EXPECT_EQ(cfg->Concurrency, c.concurrency);
    EXPECT_EQ(cfg->ResumeWindowHours, c.resume);
    EXPECT_EQ(cfg->AutoUpdate, c.auto_update);
  }
}

TEST(ConfigTest, UnknownKeysAreNamedInFileOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"none", kMinimal, {}},
      {"misspelt and foreign",
       R"({"server_url":"x","interval_minute":3,"Colour":"blue","TOKEN":"t"})",
       {"interval_minute", "Colour"}},
      // Every key of the table is known, the later ones too.
      {"every key known",
       R"({"isolation":"shared","worktree_retention_days":1,)"
       R"("run_timeout_minutes":1,"stall_minutes":1,"start_spacing_seconds":1,)"
       R"("extra_args":[],"resume_window_hours":1,"auto_update":true,)"
       R"("drain_minutes":5,"listen_address":"127.0.0.1:0"})",
       {}},
      {"not an object", "[1,2]", {}},
      {"not JSON", "{", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnknownKeys(c.text), c.want);
  }
}

TEST(ConfigTest, LoadErrors) {
  test::TempDir dir;
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::string want;     // with {path} for the file's path
  };
  const std::vector<Case> cases = {
      {"missing file",
       nullptr,
       "read config: open {path}: no such file or directory "
       "(run \"pm-client setup\" first?)"},
      {"empty file", "", "parse config {path}: unexpected end of JSON input"},
      {"capital scheme",
       R"({"server_url": "HTTPS://pm.test", "token": "t",
          "workspace": "/w"})",
       "config {path}: server_url must start with http:// or https://"},
      {"no token, no workspace",
       R"({"server_url": "http://h"})",
       "config {path}: token is required — create one under Profile → Agent "
       "access"},
      {"no workspace",
       R"({"server_url": "http://h", "token": "t"})",
       "config {path}: workspace is required"},
      {"concurrency 9",
       R"({"server_url": "http://h", "token": "t",
          "workspace": "/w", "concurrency": 9})",
       "config {path}: concurrency is capped at 8 — each slot is a full "
       "harness instance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(std::string(c.name) + ".json");
    if (c.content != nullptr) {
      dir.Write(std::string(c.name) + ".json", c.content);
    }
    auto cfg = Load(path);
    ASSERT_FALSE(cfg);
    std::string want = c.want;
    want.replace(want.find("{path}"), 6, path);
    EXPECT_EQ(cfg.error().Message(), want);
  }
}

TEST(ConfigTest, WrongTypesAreParseErrors) {
  const char* cases[] = {
      R"({"server_url": "http://h", "token": "t", "workspace": "/w",
          "interval_minutes": "5"})",
      R"({"server_url": "http://h", "token": "t", "workspace": "/w",
          "interval_minutes": 1.5})",
      R"({"server_url": "http://h", "token": "t", "workspace": "/w",
          "auto_update": "yes"})",
      R"({"server_url": "http://h", "token": "t", "workspace": "/w",
          "extra_args": "--x"})",
      R"({"server_url": 7, "token": "t", "workspace": "/w"})",
      R"(["not", "an", "object"])",
      R"({"server_url": "http://h", "token": "t", "workspace": "/w"} x)",
  };
  for (const char* content : cases) {
    SCOPED_TRACE(content);
    test::TempDir dir;
    const std::string path = dir.Write("config.json", content);
    auto cfg = Load(path);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Message().rfind("parse config " + path + ": ", 0), 0u)
        << cfg.error().Message();
  }
}

// A broken file names where it broke and what was expected there, never
// the file's own text, which may be the token.
TEST(ConfigTest, ParseErrorsNeverQuoteTheFile) {
  const std::string secret = "pmat_SUPERSECRET42";
  struct Case {
    const char* name;
    std::string content;
    std::string want_tail;  // the message after "parse config <path>: "
  };
  const Case cases[] = {
      {"unterminated token",
       "{\n  \"server_url\": \"http://h\",\n  \"token\": \"" + secret + "\n}\n",
       "invalid JSON at line 3, column 31: syntax error while parsing value - "
       "invalid string: control character U+000A (LF) must be escaped to "
       "\\u000A or \\n"},
      {"token without quotes",
       "{\"token\": " + secret + "}",
       "invalid JSON at line 1, column 11: syntax error while parsing value - "
       "invalid literal"},
      {"missing comma",
       "{\"token\": \"" + secret + "\"\n \"workspace\": \"/w\"}",
       "invalid JSON at line 2, column 12: syntax error while parsing object - "
       "unexpected string literal; expected '}'"},
      {"escape in the token",
       "{\"token\": \"" + secret + "\\q\"}",
       "invalid JSON at line 1, column 31: syntax error while parsing value - "
       "invalid string: forbidden character after backslash"},
      {"garbage after the object",
       "{\"token\": \"t\"} " + secret,
       "invalid JSON at line 1, column 16: syntax error while parsing value - "
       "invalid literal; expected end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.Write("config.json", c.content);
    auto cfg = Load(path);
    ASSERT_FALSE(cfg);
    const std::string msg = cfg.error().Message();
    EXPECT_EQ(msg, "parse config " + path + ": " + c.want_tail);
    EXPECT_EQ(msg.find("SECRET"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("last read"), std::string::npos) << msg;
  }
}

TEST(ConfigTest, ValidateChecksInFixedOrderAndNothingElse) {
  Config c;
  c.ServerURL = "ftp://h";
  EXPECT_EQ(c.Validate().error().Message(),
            "server_url must start with http:// or https://");
  c.ServerURL = "http://";
  EXPECT_EQ(c.Validate().error().Message(),
            "token is required — create one under Profile → Agent access");
  c.Token = "t";
  EXPECT_EQ(c.Validate().error().Message(), "workspace is required");
  c.Workspace = "/no/such/folder";
  EXPECT_EQ(c.Validate().error().Message(), "harness is required");
  c.Harness = "not-a-harness";
  c.Concurrency = 9;
  EXPECT_EQ(c.Validate().error().Message(),
            "concurrency is capped at 8 — each slot is a full harness "
            "instance");
  c.Concurrency = 8;
  c.IntervalMinutes = -5;
  c.ResumeWindowHours = -1;
  EXPECT_TRUE(c.Validate());
}

TEST(ConfigTest, ApplyDefaultsHasNoUpperBounds) {
  Config c;
  c.Concurrency = 12;
  c.IntervalMinutes = 100000;
  c.AutoUpdate = false;
  c.ApplyDefaults();
  EXPECT_EQ(c.Concurrency, 12);
  EXPECT_EQ(c.IntervalMinutes, 100000);
  EXPECT_EQ(c.AutoUpdate, std::optional<bool>(false));
  EXPECT_EQ(c.Harness, "claude-code");
  EXPECT_EQ(c.ResumeWindowHours, 72);
}

TEST(ConfigTest, SaveWritesKeysInOrderAndOmitsEmpty) {
  test::TempDir dir;
  Config c;
  c.ServerURL = "https://pm.test/";
  c.Token = "a<b>&c";
  c.Workspace = R"(C:\Users\dev\ws)";
  c.Harness = "claude-code";
  c.IntervalMinutes = 15;
  const std::string path = dir.File("sub/dir/config.json");
  ASSERT_TRUE(c.Save(path));
  EXPECT_EQ(dir.Read("sub/dir/config.json"),
            "{\n"
            "  \"server_url\": \"https://pm.test/\",\n"
            "  \"token\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "  \"workspace\": \"C:\\\\Users\\\\dev\\\\ws\",\n"
            "  \"harness\": \"claude-code\",\n"
            "  \"interval_minutes\": 15\n"
            "}\n");

  c.Concurrency = 2;
  c.ExtraArgs = {"--verbose", "--max-turns=5"};
  c.ResumeWindowHours = 24;
  c.AutoUpdate = false;
  ASSERT_TRUE(c.Save(path));
  EXPECT_EQ(dir.Read("sub/dir/config.json"),
            "{\n"
            "  \"server_url\": \"https://pm.test/\",\n"
            "  \"token\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "  \"workspace\": \"C:\\\\Users\\\\dev\\\\ws\",\n"
            "  \"harness\": \"claude-code\",\n"
            "  \"interval_minutes\": 15,\n"
            "  \"concurrency\": 2,\n"
            "  \"extra_args\": [\n"
            "    \"--verbose\",\n"
            "    \"--max-turns=5\"\n"
            "  ],\n"
            "  \"resume_window_hours\": 24,\n"
            "  \"auto_update\": false\n"
            "}\n");
  auto back = Load(path);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, c);
}

TEST(ConfigTest, LoadThenSaveWritesDefaultsAndDropsUnknownMembers) {
  test::TempDir dir;
  const std::string path =
      dir.Write("config.json",
                R"({"server_url": "http://h", "token": "t", "workspace": "/w",
          "colour": "blue"})");
  auto cfg = Load(path);
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(cfg->Save(path));
  EXPECT_EQ(dir.Read("config.json"),
            "{\n"
            "  \"server_url\": \"http://h\",\n"
            "  \"token\": \"t\",\n"
            "  \"workspace\": \"/w\",\n"
            "  \"harness\": \"claude-code\",\n"
            "  \"interval_minutes\": 5,\n"
            "  \"concurrency\": 1,\n"
            "  \"resume_window_hours\": 72,\n"
            "  \"auto_update\": true\n"
            "}\n");
}

TEST(ConfigTest, FailedSaveLeavesOldFileIntact) {
  test::TempDir dir;
  const std::string path = dir.Write("pm/config.json", kMinimal);
  Config c;
  c.ServerURL = "http://other";
  c.Token = "t";
  c.Workspace = "/w";

  // The holding folder cannot be made: a file is in the way.
  dir.Write("blocked", "not a folder");
  EXPECT_FALSE(c.Save(dir.File("blocked/config.json")));
  EXPECT_EQ(dir.Read("blocked"), "not a folder");

  // The write itself fails: a folder stands where the file should go.
  fs::create_directories(dir.path() / "pm/dirfile");
  EXPECT_FALSE(c.Save(dir.File("pm/dirfile")));
  EXPECT_TRUE(fs::is_directory(dir.path() / "pm/dirfile"));
  EXPECT_EQ(dir.Read("pm/config.json"), kMinimal);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path() / "pm")) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "dirfile"}))
      << "no temporary file is left behind";
  (void)path;
}

TEST(ConfigTest, RunLimitsAbsentMeanDefaultZeroMeansNoneNegativeFails) {
  struct Case {
    const char* name;
    std::string extra;  // members added to the minimal three
    std::int64_t timeout;
    std::int64_t stall;
    std::int64_t spacing;
    std::string error;  // the Validate error, when the file is refused
  };
  const std::vector<Case> cases = {
      {"absent", "", 360, 30, 3, ""},
      {"null", R"("stall_minutes": null)", 360, 30, 3, ""},
      {"zero turns off",
       R"("run_timeout_minutes": 0, "stall_minutes": 0,
          "start_spacing_seconds": 0)",
       0,
       0,
       0,
       ""},
      {"set",
       R"("run_timeout_minutes": 90, "stall_minutes": 5,
          "start_spacing_seconds": 10)",
       90,
       5,
       10,
       ""},
      {"huge is capped",
       R"("run_timeout_minutes": 9223372036854775807)",
       kMaxIntervalMinutes,
       30,
       3,
       ""},
      {"negative timeout",
       R"("run_timeout_minutes": -1)",
       0,
       0,
       0,
       "run_timeout_minutes must be 0 (no limit) or more"},
      {"negative stall",
       R"("stall_minutes": -30)",
       0,
       0,
       0,
       "stall_minutes must be 0 (no limit) or more"},
      {"negative spacing",
       R"("start_spacing_seconds": -3)",
       0,
       0,
       0,
       "start_spacing_seconds must be 0 or more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::string text = kMinimal;
    if (!c.extra.empty()) {
      text.pop_back();
      text += ", " + c.extra + "}";
    }
    const std::string path = dir.Write("config.json", text);
    auto cfg = Load(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().Message(), "config " + path + ": " + c.error);
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->RunTimeoutMinutesOrDefault(), c.timeout);
    EXPECT_EQ(cfg->StallMinutesOrDefault(), c.stall);
    EXPECT_EQ(cfg->StartSpacingSecondsOrDefault(), c.spacing);
    // Rewriting the file keeps an absent key absent and a set one as set.
    ASSERT_TRUE(cfg->Save(path));
    auto back = Load(path);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, *cfg);
    EXPECT_EQ(
        dir.Read("config.json").find("stall_minutes") != std::string::npos,
        cfg->StallMinutes.has_value());
  }
}

TEST(ConfigTest, AutoUpdateSwitch) {
  Config c;
  EXPECT_TRUE(c.AutoUpdateEnabled()) << "absent means on";
  c.SetAutoUpdate(false);
  EXPECT_EQ(c.AutoUpdate, std::optional<bool>(false));
  EXPECT_FALSE(c.AutoUpdateEnabled());
  c.SetAutoUpdate(true);
  EXPECT_EQ(c.AutoUpdate, std::optional<bool>(true));
  EXPECT_TRUE(c.AutoUpdateEnabled());
}

TEST(ConfigTest, IntervalIsCappedToWhatNanosecondsHold) {
  Config c;
  c.IntervalMinutes = 5;
  EXPECT_EQ(c.Interval(), std::chrono::minutes(5));
  c.IntervalMinutes = kMaxIntervalMinutes;
  EXPECT_EQ(c.Interval(), std::chrono::minutes(kMaxIntervalMinutes));
  c.IntervalMinutes = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(c.Interval(), std::chrono::minutes(kMaxIntervalMinutes));
  EXPECT_GT(c.Interval().count(), 0);
}

TEST(ConfigTest, SessionHorizonIsTheLongerOfResumeWindowAndFolderRetention) {
  using std::chrono::hours;
  struct Case {
    std::int64_t window_hours;
    std::optional<std::int64_t> retention_days;
    std::chrono::nanoseconds horizon;
  };
  const Case cases[] = {
      {72, std::nullopt, hours(24 * kDefaultWorktreeRetentionDays)},
      {72, 1, hours(72)},
      {24 * 30, 14, hours(24 * 30)},
      {72, 0, hours(24 * kKeptSessionDays)},  // folders kept for ever
      {24 * 200, 0, hours(24 * 200)},         // a longer window still holds
      {std::numeric_limits<std::int64_t>::max(), 14, hours(24 * 100'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window_hours);
    Config cfg;
    cfg.ResumeWindowHours = c.window_hours;
    cfg.WorktreeRetentionDays = c.retention_days;
    EXPECT_EQ(cfg.SessionHorizon(), c.horizon);
  }
}

}  // namespace
}  // namespace pm::config
