#include "cli/main.hpp"

#include "cli/commands.hpp"
#include "cli/flags.hpp"
#include "config/config.hpp"
#include "platform/files.hpp"
#include "selfupdate/default_site.hpp"
#include "util/strings.hpp"

#include <array>
#include <iostream>

namespace pm::cli {
namespace {

// One row of the dispatch table. `word` is matched exactly, letter case included, and `fn`
// receives only the arguments after it.
struct Command {
  std::string_view word;
  std::string_view description;
  util::Status (*fn)(const Args&);
};

// In usage order.
constexpr std::array<Command, 9> kCommands{{
    {"setup",
     "interactive first-time setup (server, token, workspace, MCP)",
     CmdSetup},
    {"run", "maintain the task interval (add --once for a single run)", CmdRun},
    {"status", "show configuration and recent runs", CmdStatus},
    {"verify",
     "check configuration, server, workspace and harnesses (status 1 on a "
     "failure)",
     CmdVerify},
    {"interval",
     "show or change how often the client checks for todos",
     CmdInterval},
    {"auto-update",
     "show or change whether a running client updates itself",
     CmdAutoUpdate},
    {"prompt", "print the instructions a run hands to the harness", CmdPrompt},
    {"update",
     "replace this binary with the version the Pallmark site serves, now",
     CmdUpdate},
    {"version", "print the version", CmdVersion},
}};

// Descriptions start in column 22: 21 characters precede them. A left part
// that does not fit gets a line of its own.
constexpr std::size_t kDescColumn = 21;

// Appends one row of the two-column help. "  --once" is 8 characters long, so 13 blanks follow it;
// "  pm-client auto-update" is 23, past the column, so its description starts on the next line
// after 21 blanks.
void AddRow(std::string& out,
            std::string_view left,
            std::string_view description) {
  out += left;
  // Strictly less, so at least one blank separates the columns: "  pm-client interval" has 20
  // characters and gets one, while a left part of exactly 21 would already wrap.
  if (left.size() < kDescColumn) {
    out.append(kDescColumn - left.size(), ' ');
  } else {
    out += '\n';
    out.append(kDescColumn, ' ');
  }
  out += description;
  out += '\n';
}

// Adds the second line of a long description. Nothing wraps by itself: the caller splits the text
// and must call this right after the row it continues.
void AddContinuation(std::string& out, std::string_view text) {
  out.append(kDescColumn, ' ');
  out += text;
  out += '\n';
}

std::string UsageText() {
  std::string out =
      "pm-client — Pallmark AI worker companion\n"
      "\n"
      "Usage:\n";
  for (const Command& c : kCommands) {
    AddRow(out, "  pm-client " + std::string(c.word), c.description);
  }

  out += "\nFlags accepted by setup:\n";
  AddRow(out,
         "  --server URL",
         "Pallmark base URL (e.g. " + std::string(selfupdate::DefaultBaseURL) +
             ")");
  AddRow(out, "  --token TOKEN", "agent token (Profile → Agent access)");
  AddRow(out, "  --workspace DIR", "directory for repo clones and run state");
  AddRow(out,
         "  --interval N",
         "minutes between todo checks (skips the prompt; default 5)");
  AddRow(out,
         "  --concurrency N",
         "how many tasks may be worked at once (default 1)");
  AddRow(out,
         "  --harness NAME",
         "claude-code, codex, gemini or opencode (skips the prompt,");
  AddContinuation(out,
                  "which comes only when Codex, the Gemini CLI or opencode");
  AddContinuation(out, "is installed; default claude-code)");
  AddRow(out,
         "  --register-mcp",
         "connect the harness to the MCP server without asking");
  AddRow(out,
         "  --auto-update",
         "keep the binary current while running (skips the prompt;");
  AddContinuation(out, "default on — --auto-update=false turns it off)");
  AddRow(out,
         "  --config PATH",
         "config file location (default: user config dir)");

  out += "\nFlags accepted by interval:\n";
  AddRow(out, "  --config PATH", "config file location");
  out +=
      "  (pm-client interval prints the current value; pm-client interval N "
      "sets it)\n";

  out += "\nFlags accepted by auto-update:\n";
  AddRow(out, "  --config PATH", "config file location");
  out +=
      "  (pm-client auto-update prints the current state; pm-client "
      "auto-update on|off sets it)\n";

  out += "\nFlags accepted by run:\n";
  AddRow(out, "  --once", "run a single iteration and exit");
  AddRow(out, "  --todo ID", "work one specific task (implies --once)");
  AddRow(out, "  --config PATH", "config file location");

  out += "\nFlags accepted by prompt:\n";
  AddRow(out, "  --default", "print only the built-in pm-fix-todos routine");
  AddRow(out, "  --config PATH", "config file location");

  out += "\nFlags accepted by update:\n";
  AddRow(out, "  --check", "only report whether an update is available");
  AddRow(out,
         "  --force",
         "replace the binary even when it already looks current");
  AddRow(out,
         "  --server URL",
         "download from this Pallmark site (default: the configured");
  AddContinuation(out,
                  "server, or " + std::string(selfupdate::DefaultBaseURL) +
                      " before setup)");
  AddRow(out, "  --config PATH", "config file location");

  // The text itself ends without a line feed; usage() adds one.
  out.pop_back();
  return out;
}

// Prints to standard output in every case, also when Main then returns 2 for a missing or unknown
// command.
void usage() {
  std::cout << UsageText() << '\n';
  std::cout.flush();
}

}  // namespace

util::Status CmdVersion(const Args& /*args*/) {
  std::cout << "pm-client " << Version() << '\n';
  return util::Ok();
}

util::Result<std::string> configPath(const std::string& config_flag) {
  // An empty value stands for "flag not given", so an explicitly empty path also falls back to the
  // default one.
  if (!config_flag.empty()) {
    return config_flag;
  }
  return config::DefaultPath();
}

util::Result<LoadedConfig> loadConfig(const std::string& config_flag) {
  auto path = configPath(config_flag);
  if (!path) {
    return path.error();
  }
  auto cfg = config::Load(*path);
  if (!cfg) {
    return cfg.error();
  }
  std::vector<std::string> unknown;
  if (auto data = platform::ReadFile(*path)) {
    unknown = config::UnknownKeys(*data);
  }
  return LoadedConfig{*std::move(path), *std::move(cfg), std::move(unknown)};
}

std::string_view onOff(bool on) { return on ? "on" : "off"; }

int Main(int argc, char** argv) {
  // argv[0] is the program's name, so fewer than two entries means that no command was given.
  if (argc < 2) {
    usage();
    return 2;
  }
  const std::string_view word = argv[1];
  // Tested before the table, so these words cannot name a command. Help asked for after a command,
  // as in "run -h", reaches that command's function as an ordinary argument.
  if (word == "-h" || word == "help" || word == "--help") {
    usage();
    return 0;
  }
  for (const Command& c : kCommands) {
    if (c.word != word) {
      continue;
    }
    // argc is at least 2 here, so the range is valid and merely empty when nothing follows the
    // command word. For "pm-client run --once" the command sees just "--once".
    const Args args(argv + 2, argv + argc);
    const util::Status st = c.fn(args);
    // Pending normal output goes out before any error text below, so the two keep their order on a
    // shared terminal.
    std::cout.flush();
    if (st) {
      return 0;
    }
    // Both flag kinds must be caught before the general message at the end, which would otherwise
    // add a second text to what FlagSet::Parse has printed.
    if (util::Is(st.error(), kErrFlagHelp)) {
      return 0;
    }
    if (util::Is(st.error(), kErrFlagUsage)) {
      return 2;
    }
    // A status carried inside the error, such as the one restart() attaches, becomes this
    // process's own, and no message is added.
    if (const auto* exit = util::As<ExitStatus>(st.error())) {
      return exit->code;
    }
    // Text from outside is escaped where a message takes it in; the line
    // breaks left are the program's own (one failed run per line), and no
    // other control character reaches the terminal.
    std::cerr << "pm-client: "
              << util::EscapeUnprintableKeepLines(st.error().Message()) << '\n';
    return 1;
  }
  // Reached only when no row of the table matched the word.
  usage();
  return 2;
}

}  // namespace pm::cli
