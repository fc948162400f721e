#include "api/client.hpp"
#include "cli/commands.hpp"
#include "cli/flags.hpp"
#include "config/config.hpp"
#include "platform/clock.hpp"
#include "util/context.hpp"
#include "util/strings.hpp"
#include "util/time.hpp"

#include <iomanip>
#include <iostream>
#include <sstream>

namespace pm::cli {
namespace {

// "  2026-12-15 08:30  finished claude-code  todo 42": the start in local
// time, the status padded to 8 characters (never cut), the harness, and the
// todo when the run has one.
std::string runLine(const api::Run& run) {
  // The server's texts, with any control character shown escaped.
  std::ostringstream line;
  line << "  " << util::FormatDateMinute(platform::InLocal(run.StartedAt.utc))
       << "  " << std::left << std::setw(8)
       << util::EscapeUnprintable(run.Status) << " "
       << util::EscapeUnprintable(run.Harness);
  if (!run.TodoID.empty()) {
    line << "  todo " << util::EscapeUnprintable(run.TodoID);
  }
  return line.str();
}

}  // namespace

util::Status CmdStatus(const Args& args) {
  FlagSet fs("status");
  const std::string& config_flag =
      fs.String("config", "", "config file location");
  if (auto st = fs.Parse(args); !st) {
    return st;
  }
  auto loaded = loadConfig(config_flag);
  if (!loaded) {
    return loaded.error();
  }
  const config::Config& cfg = loaded->cfg;

  // The token is never shown, in any form.
  std::cout << "Config:    " << util::EscapeUnprintable(loaded->path) << "\n"
            << "Server:    " << util::EscapeUnprintable(cfg.ServerURL) << "\n"
            << "Workspace: " << util::EscapeUnprintable(cfg.Workspace) << "\n"
            << "Harness:   " << util::EscapeUnprintable(cfg.Harness)
            << " (every " << cfg.IntervalMinutes << " min, " << cfg.Concurrency
            << " task(s) at a time)\n"
            << "Version:   " << Version() << " (automatic updates "
            << onOff(cfg.AutoUpdateEnabled()) << ")\n"
            << std::flush;

  // The client's own 30-second limit bounds both requests.
  const api::Client client(cfg.ServerURL, cfg.Token);
  if (auto settings = client.Settings(util::Context()); !settings) {
    std::cout << "Server:    unreachable — "
              << util::EscapeUnprintable(settings.error().Message()) << "\n";
    return util::Ok();
  }
  std::cout << "Server:    connected\n" << std::flush;

  auto runs = client.ListRuns(util::Context(), "", "", 5);
  if (!runs) {
    return runs.error();
  }
  if (runs->empty()) {
    std::cout << "Runs:      none yet\n";
    return util::Ok();
  }
  std::cout << "Recent runs:\n";
  for (const api::Run& run : *runs) {
    std::cout << runLine(run) << "\n";
  }
  return util::Ok();
}

}  // namespace pm::cli
