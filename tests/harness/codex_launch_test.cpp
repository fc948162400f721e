#include "harness/codex/codex_launch.hpp"

#include "harness/codex/codex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pm::harness {
namespace {

using codex::Codex;

using Args = std::vector<std::string>;

TEST(CodexLaunchTest, Arguments) {
  const Args defaults = {"-c",
                         "approval_policy=\"never\"",
                         "-c",
                         "sandbox_mode=\"danger-full-access\""};
  const Args mcp = {
      "-c",
      "mcp_servers.pallmark.url=\"http://127.0.0.1:9/api/mcp\"",
      "-c",
      "mcp_servers.pallmark.bearer_token_env_var=\"PALLMARK_MCP_TOKEN\"",
      "-c",
      "mcp_servers.pallmark.default_tools_approval_mode=\"approve\"",
      "-c",
      "mcp_servers.pallmark.enabled=true"};
  auto join = [](std::initializer_list<Args> parts) {
    Args out;
    for (const Args& p : parts) {
      out.insert(out.end(), p.begin(), p.end());
    }
    return out;
  };
  const Args fresh = {"exec", "--json", "--skip-git-repo-check"};
  const Args resume = {"exec", "resume", "--json", "--skip-git-repo-check"};
  const std::string thread = "01a27c36-2c71-7941-95cf-63cdde6c6e67";

  // The token's variable kept from the agent's commands.
  const Args keep_token = {
      "-c", R"(shell_environment_policy.exclude=["PALLMARK_MCP_TOKEN"])"};
  struct Case {
    const char* name;
    LaunchSpec spec;
    Args want;
  };
  std::vector<Case> cases;
  {
    LaunchSpec s;
    s.Prompt = "Work.";
    cases.push_back({"bare", s, join({fresh, defaults, {"--", "Work."}})});
  }
  {
    // The prompt after "--": a prompt that starts with a dash is no flag.
    LaunchSpec s;
    s.Prompt = "-h";
    cases.push_back({"dash prompt", s, join({fresh, defaults, {"--", "-h"}})});
  }
  {
    LaunchSpec s;
    s.Prompt = "Continue.";
    s.Resume = thread;
    s.CompactFirst = true;  // not used by this tool
    cases.push_back(
        {"resume", s, join({resume, defaults, {"--", thread, "Continue."}})});
  }
  {
    LaunchSpec s;
    s.Prompt = "Work.";
    s.SystemPrompt = "Line one\nsays \"hi\" \\ ok";
    s.Model = "gpt-5.5";
    s.Effort = "max";
    s.MCP = {"http://127.0.0.1:9//", "secret-token"};
    cases.push_back(
        {"everything",
         s,
         join({fresh,
               {"-c",
                R"(developer_instructions="Line one\nsays \"hi\" \\ ok")",
                "-m",
                "gpt-5.5",
                "-c",
                "model_reasoning_effort=\"xhigh\""},
               mcp,
               defaults,
               keep_token,
               {"--", "Work."}})});
  }
  {
    // Extra arguments replace the defaults, and come before the token's
    // exclusion, so none of theirs undoes it; the token appears nowhere.
    LaunchSpec s;
    s.Prompt = "Work.";
    s.Resume = thread;
    s.Effort = "low";
    s.MCP = {"http://127.0.0.1:9", "secret-token"};
    s.ExtraArgs = {"-c", "sandbox_mode=\"workspace-write\""};
    cases.push_back({"resume with extra arguments",
                     s,
                     join({resume,
                           {"-c", "model_reasoning_effort=\"low\""},
                           mcp,
                           {"-c", "sandbox_mode=\"workspace-write\""},
                           keep_token,
                           {"--", thread, "Work."}})});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Args got = codex::launchArgs(c.spec);
    EXPECT_EQ(got, c.want);
    for (const auto& arg : got) {
      EXPECT_EQ(arg.find("secret-token"), std::string::npos) << arg;
    }
  }
}

TEST(CodexLaunchTest, TomlString) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "plain text", R"("plain text")"},
      {"quotes and backslashes", R"(a "b" \c)", R"("a \"b\" \\c")"},
      {"line breaks and tabs", "a\r\n\tb", R"("a\r\n\tb")"},
      {"other control characters",
       std::string("a\x01\x1f\x7f", 4) + std::string(1, '\0'),
       R"("a\u0001\u001F\u007F\u0000")"},
      {"non-ASCII kept", "Grüße — 日本 😀", "\"Grüße — 日本 😀\""},
      {"invalid UTF-8 replaced",
       "a\xff\xc3(b",
       "\"a\xEF\xBF\xBD\xEF\xBF\xBD(b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = codex::tomlString(c.text);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find('\n'), std::string::npos);
  }
}

TEST(CodexLaunchTest, ConfiguredModel) {
  struct Case {
    const char* name;
    std::string config;
    std::string want;
  };
  const Case cases[] = {
      {"basic string", "model = \"gpt-5.5\"\n", "gpt-5.5"},
      {"after other keys and comments, CRLF",
       "# mine\r\nmodel_provider = \"x\"\r\n\r\nmodel=\"o4\" # note\r\n",
       "o4"},
      {"literal string", "model = 'a\\b'\n", "a\\b"},
      {"escapes", R"(model = "a\"b\\c")", "a\"b\\c"},
      {"quoted key", "\"model\" = \"m\"\n", "m"},
      {"only the top level", "[profiles.fast]\nmodel = \"m\"\n", ""},
      {"before the first table",
       "model = \"top\"\n[profiles.fast]\nmodel = \"m\"\n",
       "top"},
      {"none", "model_provider = \"x\"\n", ""},
      {"not a string", "model = 5\n", ""},
      {"no closing quote", "model = \"m\n", ""},
      {"unknown escape", R"(model = "a\qb")", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codex::configuredModel(c.config), c.want);
  }
}

TEST(CodexLaunchTest, LaunchModel) {
  struct Case {
    const char* name;
    std::string model;
    Args extra;
    std::string want;
  };
  const Case cases[] = {
      {"asked for", "asked", {"-m", "extra"}, "asked"},
      {"from the extra arguments", "", {"-c", "x=1", "-m", "extra"}, "extra"},
      {"the last one", "", {"--model", "a", "--model=b"}, "b"},
      {"configured", "", {"-c", "model=\"x\""}, "configured"},
      {"-m without a value", "", {"-m"}, "configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchSpec spec;
    spec.Model = c.model;
    spec.ExtraArgs = c.extra;
    EXPECT_EQ(codex::launchModel(spec, "configured"), c.want);
  }
}

TEST(RegistryTest, ByName) {
  for (const char* name : {"claude-code", "codex", "gemini", "opencode"}) {
    SCOPED_TRACE(name);
    auto h = ByName(name);
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_EQ((*h)->Name(), name);
  }
  for (const char* name :
       {"Codex", "codex ", "openai-codex", "", "Gemini", "OpenCode"}) {
    SCOPED_TRACE(name);
    auto h = ByName(name);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Message(),
              "unknown harness \"" + std::string(name) +
                  "\" (supported: claude-code, codex, gemini, opencode)");
  }
}

// Both tools resume by the UUID they print; Codex takes any other text as a
// thread name and silently starts a new thread when it finds none.
TEST(RegistryTest, ResumableSessionIDs) {
  const Codex codex;
  struct Case {
    std::string id;
    bool resumable;
  };
  const Case cases[] = {
      {"01a27c36-2c71-7941-95cf-63cdde6c6e67", true},
      {"01A27C36-2C71-7941-95CF-63CDDE6C6E67", true},
      {" 01a27c36-2c71-7941-95cf-63cdde6c6e67", false},
      {"01a27c36-2c71-7941-95cf-63cdde6c6e67 ", false},
      {"{01a27c36-2c71-7941-95cf-63cdde6c6e67}", false},
      {"01a27c362c71794195cf63cdde6c6e67", false},
      {"01a27c36-2c71-7941-95cf-63cdde6c6e6g", false},
      {"not-a-session-id", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(codex.ResumableSessionID(c.id), c.resumable);
  }
}

TEST(CodexLaunchTest, McpCommandsNameTheVariableNotTheToken) {
  const Codex codex;
  EXPECT_EQ(codex.MCPRegisterCommand("https://pm.example", "secret-token"),
            (Args{"codex",
                  "mcp",
                  "add",
                  "pallmark",
                  "--url",
                  "https://pm.example/api/mcp",
                  "--bearer-token-env-var",
                  "PALLMARK_MCP_TOKEN"}));
  EXPECT_EQ(codex.MCPRemoveCommand(),
            (Args{"codex", "mcp", "remove", "pallmark"}));
}

}  // namespace
}  // namespace pm::harness
