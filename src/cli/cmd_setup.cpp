#include "api/client.hpp"
#include "api/records.hpp"
#include "cli/commands.hpp"
#include "cli/flags.hpp"
#include "cli/setup_answers.hpp"
#include "cli/setup_mcp.hpp"
#include "cli/setup_texts.hpp"
#include "config/config.hpp"
#include "harness/detect.hpp"
#include "harness/harness.hpp"
#include "harness/tools.hpp"
#include "platform/paths.hpp"
#include "util/context.hpp"
#include "util/strings.hpp"
#include "workspace/git.hpp"
#include "workspace/workspace.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <vector>

namespace pm::cli {
namespace {

// A workspace written as "~/rest" becomes the home folder joined with rest,
// cleaned and with the platform's separator. "~" alone, "~\rest", "~rest" or
// an unknown home folder leave the text as typed.
std::string expandHome(const std::string& workspace_text) {
  if (!util::HasPrefix(workspace_text, "~/")) {
    return workspace_text;
  }
  auto home = platform::HomeDir();
  if (!home) {
    return workspace_text;
  }
  // substr(2) drops the "~/", so "~/a/../b/" hands "a/../b/" to the join.
  std::filesystem::path p(
      platform::JoinPath(*home, std::string_view(workspace_text).substr(2)));
  // This works on the text alone: the folder need not exist yet, and symbolic links are not
  // followed. With the home folder /home/u, "/home/u/a/../b/" becomes "/home/u/b/".
  p = p.lexically_normal();
  p.make_preferred();
  // A cleaned path has no trailing separator, except a root alone.
  if (p.has_relative_path() && !p.has_filename()) {
    // A trailing separator shows as an empty file name, so the parent of "/home/u/b/" is
    // "/home/u/b". A root has no relative part and is not cut.
    p = p.parent_path();
  }
  return p.string();
}

// Sends the installed harnesses to the server and says how that went; a
// failure is shown and does not stop setup. Returns what was found.
std::vector<harness::InstalledHarness> reportHarnesses(
    const api::Client& client) {
  // The list is returned whether or not the server accepts the report, since chooseHarness needs
  // it either way.
  std::vector<harness::InstalledHarness> found =
      harness::DetectAll(util::Context());
  std::vector<api::HarnessReport> reports;
  std::vector<std::string> names;
  for (const auto& h : found) {
    api::HarnessReport r;
    r.Harness = h.Harness;
    r.Version = h.Version;
    reports.push_back(std::move(r));
    names.push_back(h.Harness);
  }
  // The report goes out even when the list is empty, so the server also learns that nothing was
  // found.
  if (auto st = client.ReportHarnesses(util::Context(), reports); !st) {
    std::cout << "Could not report installed AI harnesses: "
              << util::EscapeUnprintable(st.error().Message()) << "\n";
    return found;
  }
  if (names.empty()) {
    std::cout << "No AI harnesses found on this machine (reported)\n";
  } else {
    std::cout << "AI harnesses reported: " << util::Join(names, ", ") << "\n";
  }
  return found;
}

// The harness to configure: the --harness value when given; otherwise the
// first tool of the table that setup offers, is installed and the user
// takes (asked in table order; yes by default only when the default tool is
// not installed); otherwise the default tool (the table's first).
std::string chooseHarness(const std::string& harness_flag,
                          const std::vector<harness::InstalledHarness>& found,
                          AnswerReader& answers) {
  if (!harness_flag.empty()) {
    return harness_flag;
  }
  auto installed = [&](std::string_view name) {
    return std::any_of(found.begin(), found.end(), [&](const auto& h) {
      return h.Harness == name;
    });
  };
  const harness::Tool& fallback = harness::Tools().front();
  const bool fallback_installed = installed(fallback.name);
  for (const harness::Tool& tool : harness::Tools()) {
    if (!tool.offeredBySetup || !installed(tool.name)) {
      continue;
    }
    const std::string question =
        "Run the todos with " + std::string(tool.displayName) + " instead of " +
        std::string(fallback.displayName) + "? " +
        (fallback_installed ? "[y/N] " : "[Y/n] ");
    if (askYes(answers, std::cout, question, !fallback_installed)) {
      return std::string(tool.name);
    }
  }
  return std::string(fallback.name);
}

// What setup could not make work, and how to fix it.
struct Missing {
  std::string what;
  std::string fix;
};

// Finds the configured harness and connects it to the MCP server when the
// user wants that; otherwise shows the command to do it later (a tool that
// gets the server at each run needs neither). What is left undone goes to
// `missing`.
util::Status connectHarness(const config::Config& cfg,
                            bool register_mcp,
                            AnswerReader& answers,
                            std::vector<Missing>& missing) {
  auto h = harness::ByName(cfg.Harness);
  if (!h) {
    return h.error();
  }
  auto path = (*h)->Detect();
  if (!path) {
    std::cout << "Harness: " << util::EscapeUnprintable(path.error().Message())
              << "\n"
              << "  → install it, then rerun setup to connect the MCP server\n";
    missing.push_back({"the harness " + cfg.Harness + " is not installed",
                       "install it, then rerun setup"});
    return util::Ok();
  }
  std::cout << "Harness found: " << *path << "\n";
  const std::vector<std::string> add =
      (*h)->MCPRegisterCommand(cfg.ServerURL, cfg.Token);
  const harness::Tool* tool = harness::FindTool((*h)->Name());
  if (add.empty()) {
    // A tool given the MCP server at each run has nothing to register.
    if (tool != nullptr && !tool->setupNote.empty()) {
      std::cout << "  → " << tool->setupNote << "\n";
    }
    return util::Ok();
  }
  const bool connect =
      register_mcp ||
      askYes(answers,
             std::cout,
             "Connect it to the Pallmark MCP server now? [y/N] ",
             false);
  if (connect) {
    if (auto st = registerMCPServer(add, (*h)->MCPRemoveCommand()); !st) {
      return st;
    }
  } else {
    // The hint is shown on screen and may be copied into logs: the token
    // itself never appears in it.
    std::cout << "  → later, run: "
              << shellJoin((*h)->MCPRegisterCommand(cfg.ServerURL, "TOKEN"))
              << "\n";
    missing.push_back(
        {"the harness is not connected to the Pallmark MCP server",
         "run the command above, or rerun setup with --register-mcp"});
  }
  if (tool != nullptr && !tool->setupNote.empty()) {
    // A registration that names a variable says so: never the token.
    std::cout << "  → " << tool->setupNote << "\n";
  }
  return util::Ok();
}

}  // namespace

util::Status CmdSetup(const Args& args) {
  FlagSet fs("setup");
  const std::string& server_flag = fs.String("server", "", "Pallmark base URL");
  const std::string& token_flag = fs.String("token", "", "agent token");
  const std::string& workspace_flag =
      fs.String("workspace", "", "workspace directory");
  const std::int64_t& interval_flag =
      fs.Int("interval", 0, "minutes between todo checks (0 = ask)");
  const std::int64_t& concurrency_flag =
      fs.Int("concurrency", 1, "how many tasks may be worked at once");
  const bool& register_mcp =
      fs.Bool("register-mcp",
              false,
              "connect the harness to the MCP server without asking");
  const bool& auto_update_flag =
      fs.Bool("auto-update",
              true,
              "keep the binary current while running (skips the prompt)");
  const std::string& harness_flag =
      fs.String("harness",
                "",
                "AI harness to run, claude-code, codex, gemini or opencode "
                "(empty: ask when Codex, the Gemini CLI or opencode is "
                "installed)");
  const std::string& config_flag =
      fs.String("config", "", "config file location");
  // Whatever follows the flags is ignored.
  if (auto st = fs.Parse(args); !st) {
    return st;
  }

  AnswerReader answers(std::cin);
  config::Config cfg;
  const std::string server =
      askText(answers,
              std::cout,
              "Server URL (e.g. " + std::string(kExampleSiteURL) + ")",
              server_flag);
  cfg.ServerURL = std::string(util::TrimRight(server, '/'));
  cfg.Token = askSecret(answers,
                        std::cout,
                        "Agent token (Profile → Agent access, starts with " +
                            std::string(kAgentTokenPrefix) + ")",
                        token_flag);
  const std::string workspace_text =
      askText(answers,
              std::cout,
              "Workspace directory (repo clones live here)",
              workspace_flag);
  cfg.IntervalMinutes =
      interval_flag > 0
          ? interval_flag
          : askInt(answers, std::cout, "Check for todos every N minutes", 5);
  const bool auto_update =
      fs.Given("auto-update")
          ? auto_update_flag
          : askYes(answers,
                   std::cout,
                   "Keep pm-client up to date automatically while it runs? "
                   "[Y/n] ",
                   true);
  cfg.Concurrency = concurrency_flag;
  cfg.SetAutoUpdate(auto_update);
  cfg.ApplyDefaults();
  cfg.Workspace = expandHome(workspace_text);
  // Stored absolute: the service runs from another folder.
  if (!cfg.Workspace.empty()) {
    cfg.Workspace = platform::AbsolutePath(cfg.Workspace);
  }

  // Nothing is contacted or written before the record is valid.
  if (auto st = cfg.Validate(); !st) {
    return st;
  }
  if (!harness_flag.empty()) {
    if (auto h = harness::ByName(harness_flag); !h) {
      return h.error();
    }
  }

  std::cout << "Checking server connection… " << std::flush;
  const api::Client client(cfg.ServerURL, cfg.Token);
  if (auto settings = client.Settings(util::Context()); !settings) {
    std::cout << "failed\n" << std::flush;
    return util::Errorf("could not reach %s with that token: %w",
                        cfg.ServerURL,
                        settings.error());
  }
  std::cout << "ok\n" << std::flush;

  const std::vector<harness::InstalledHarness> found = reportHarnesses(client);

  if (auto st =
          workspace::Materialize(cfg.Workspace, harness::WorkspaceFiles());
      !st) {
    return st;
  }
  std::cout << "Workspace ready: " << cfg.Workspace << "\n"
            << "  → clone the repositories the worker may touch into it\n";

  cfg.Harness = chooseHarness(harness_flag, found, answers);
  std::vector<Missing> missing;
  if (auto st = connectHarness(cfg, register_mcp, answers, missing); !st) {
    return st;
  }
  if (cfg.Concurrency > 1 && cfg.IsolatedRuns() && !workspace::Git::Find()) {
    missing.push_back({"git, which keeps parallel runs apart, is not installed",
                       "install git, or set concurrency 1"});
  }

  auto path = configPath(config_flag);
  if (!path) {
    return path.error();
  }
  if (auto st = cfg.Save(*path); !st) {
    return st;
  }
  std::cout << "Config written: " << *path << "\n";

  if (cfg.AutoUpdateEnabled()) {
    std::cout << "Automatic updates: on — a running client checks the "
                 "server's download area hourly and restarts into a newer "
                 "version\n"
              << "  → turn off with: pm-client auto-update off\n";
  } else {
    std::cout << "Automatic updates: off — install releases with: pm-client "
                 "update\n"
              << "  → turn on with: pm-client auto-update on\n";
  }
  std::cout << "\n";
  if (missing.empty()) {
    std::cout << "All set. Make sure `gh auth login` and your git identity "
                 "work in the workspace,\n"
              << "then start the worker with: pm-client run\n";
    return util::Ok();
  }
  for (const Missing& m : missing) {
    std::cout << "Missing: " << m.what << "\n"
              << "  → " << m.fix << "\n";
  }
  std::cout << "Once that is done, start the worker with: pm-client run\n";
  return util::Ok();
}

}  // namespace pm::cli
