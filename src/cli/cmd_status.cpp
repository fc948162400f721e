#include "api/client.hpp"
#include "cli/commands.hpp"
#include "cli/flags.hpp"
#include "config/config.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "runner/lock.hpp"
#include "runner/usage_pause.hpp"
#include "runner/worker_state.hpp"
#include "selfupdate/install.hpp"
#include "selfupdate/manifest.hpp"
#include "selfupdate/rollback_memory.hpp"
#include "selfupdate/version.hpp"
#include "util/context.hpp"
#include "util/strings.hpp"
#include "util/time.hpp"
#include "workspace/worktrees.hpp"

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace pm::cli {
namespace {

// "12 min" (or "40 s" under a minute).
std::string lengthText(std::chrono::nanoseconds d) {
  const auto seconds = std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(d).count(), 0);
  if (seconds < 60) {
    return std::to_string(seconds) + " s";
  }
  return std::to_string(seconds / 60) + " min";
}

// "  2026-12-15 08:30  finished claude-code  todo 42  12 min": the start in
// local time, the status padded to 8 characters (never cut), the harness,
// the todo when the run has one, and how long it took once it ended.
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
  if (run.FinishedAt && run.StartedAt != util::Time{}) {
    line << "  " << lengthText(run.FinishedAt->utc - run.StartedAt.utc);
  }
  return line.str();
}

// The process id the workspace lock names; none when it is not there.
std::optional<std::int64_t> lockHolder(const config::Config& cfg) {
  auto text = platform::ReadFile(
      platform::JoinPath(cfg.Workspace, runner::kLockFileName));
  if (!text) {
    return std::nullopt;
  }
  return util::ParseDecimal(util::TrimSpace(*text));
}

// "Worker:    running (pid 4242, since 10:02, version 0.14.0) — 2 runs: todo
// 7 (12 min, claude-code), todo 9 (3 min, codex)", from the state file a
// running worker keeps beside its lock; "not running" without one, and
// "not running (stale state file of pid N)" when its process is gone or no
// longer holds the lock.
std::string workerLine(const config::Config& cfg) {
  const std::string file =
      platform::JoinPath(cfg.Workspace, runner::kStateFileName);
  if (!platform::Stat(file)) {
    return "Worker:    not running\n";
  }
  auto state = runner::ReadWorkerState(file);
  if (!state) {
    return "Worker:    not running (unreadable state file " +
           util::EscapeUnprintable(file) + ")\n";
  }
  const auto started =
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          state->Started.utc);
  if (state->PID <= 0 || lockHolder(cfg) != state->PID ||
      !platform::ProcessRunningSince(static_cast<long>(state->PID), started)) {
    return "Worker:    not running (stale state file of pid " +
           std::to_string(state->PID) + ")\n";
  }
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now());
  const std::string since =
      util::FormatDateMinute(platform::InLocal(state->Started.utc));
  const bool today =
      since.substr(0, 10) ==
      util::FormatDateMinute(platform::InLocal(now)).substr(0, 10);
  std::string line = "Worker:    running (pid " + std::to_string(state->PID) +
                     ", since " + (today ? since.substr(11) : since) +
                     ", version " + util::EscapeUnprintable(state->Version) +
                     ") — ";
  if (state->Runs.empty()) {
    return line + "idle\n";
  }
  line += std::to_string(state->Runs.size()) +
          (state->Runs.size() == 1 ? " run: " : " runs: ");
  for (std::size_t i = 0; i < state->Runs.size(); ++i) {
    const runner::ActiveRun& run = state->Runs[i];
    line += i == 0 ? "" : ", ";
    line += run.Todo.empty() ? std::string("all new todos")
                             : "todo " + util::EscapeUnprintable(run.Todo);
    line += " (" + lengthText(now - run.Started.utc) + ", " +
            util::EscapeUnprintable(run.Harness) + ")";
  }
  return line + "\n";
}

// How parallel runs keep apart, and how long unused todo folders stay.
std::string isolationText(const config::Config& cfg) {
  if (!cfg.IsolatedRuns()) {
    return "shared (parallel runs work in the workspace's own checkouts)";
  }
  const std::int64_t days =
      cfg.WorktreeRetentionDays.value_or(config::kDefaultWorktreeRetentionDays);
  if (days == 0) {
    return "worktree (each parallel run in its todo's own worktrees, kept)";
  }
  return "worktree (each parallel run in its todo's own worktrees, removed "
         "after " +
         std::to_string(days) + " days unused)";
}

// "3h": how long ago, in the largest whole unit that reads well.
std::string ago(std::chrono::nanoseconds d) {
  using std::chrono::duration_cast;
  constexpr std::int64_t kHour = 60;
  constexpr std::int64_t kDay = 24 * kHour;
  const std::int64_t minutes = duration_cast<std::chrono::minutes>(d).count();
  if (minutes < kHour) {
    return std::to_string(std::max<std::int64_t>(minutes, 0)) + "m";
  }
  if (minutes < 2 * kDay) {
    return std::to_string(minutes / kHour) + "h";
  }
  return std::to_string(minutes / kDay) + "d";
}

std::string changesText(const std::optional<workspace::WorktreeChanges>& c) {
  if (!c) {
    return "not readable";
  }
  if (c->Clean()) {
    return "clean";
  }
  return "changes kept (" + std::to_string(c->Uncommitted) + " uncommitted, " +
         std::to_string(c->Unpushed) + " unpushed)";
}

// "Worktrees:" and a line per todo folder; nothing when there is none.
void printWorktrees(const config::Config& cfg) {
  auto git = workspace::Git::Find();
  // Without git the folders are still listed, their contents unknown.
  const workspace::Worktrees folders(git ? *git : workspace::Git("git"),
                                     cfg.Workspace);
  const auto list = folders.List(util::Context());
  if (list.empty()) {
    return;
  }
  const auto now = platform::LocalNow();
  std::cout << "Worktrees:\n";
  for (const auto& folder : list) {
    std::cout << "  todo " << util::EscapeUnprintable(folder.TodoID)
              << "  used " << ago(now.utc - folder.UsedAt.utc) << " ago  ";
    if (folder.Worktrees.empty()) {
      std::cout << "no worktrees";
    }
    for (std::size_t i = 0; i < folder.Worktrees.size(); ++i) {
      const auto& wt = folder.Worktrees[i];
      std::cout << (i == 0 ? "" : ", ")
                << util::EscapeUnprintable(wt.Repository) << ": "
                << changesText(wt.Changes);
    }
    std::cout << "\n";
  }
}

// "Saved commits:" and a line per ref that holds commits saved from a
// worktree no branch held; nothing when there is none.
void printSavedCommits(const config::Config& cfg) {
  auto git = workspace::Git::Find();
  if (!git) {
    return;
  }
  const workspace::Worktrees folders(*git, cfg.Workspace);
  const auto saved = folders.Saved(util::Context());
  if (saved.empty()) {
    return;
  }
  std::cout << "Saved commits:\n";
  for (const auto& ref : saved) {
    std::cout << "  " << util::EscapeUnprintable(ref.Repository) << "  "
              << util::EscapeUnprintable(ref.Ref) << "  "
              << util::EscapeUnprintable(ref.Commit) << " "
              << util::EscapeUnprintable(ref.Subject) << "\n";
  }
}

// The server's answer to the configured token and its recent runs.
util::Status printServer(const config::Config& cfg) {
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

// "time limit 360 min, stall 30 min, starts 3 s apart": the run limits in
// force, "none" for a limit turned off.
std::string limitsLine(const config::Config& cfg) {
  const auto minutes = [](std::int64_t n) {
    return n > 0 ? std::to_string(n) + " min" : std::string("none");
  };
  return "time limit " + minutes(cfg.RunTimeoutMinutesOrDefault()) +
         ", stall " + minutes(cfg.StallMinutesOrDefault()) + ", starts " +
         std::to_string(cfg.StartSpacingSecondsOrDefault()) + " s apart";
}

// "Paused:    claude-code until 2026-12-15 14:00 (usage limit)", one line
// per harness whose usage-limit pause still holds; nothing without one.
std::string pausedLines(const config::Config& cfg) {
  runner::UsagePauses pauses(
      platform::JoinPath(cfg.Workspace, runner::kPauseFileName));
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now());
  std::string out;
  for (const runner::HarnessPause& p : pauses.All()) {
    if (p.Until.utc > now) {
      out += "Paused:    " + util::EscapeUnprintable(p.Harness) + " until " +
             runner::ResumeTimeText(p.Until.utc) + " (usage limit)\n";
    }
  }
  return out;
}

// Whether this build installs only signed releases, and with which keys.
std::string signingText() {
  const selfupdate::KeySet& keys = selfupdate::PinnedKeys();
  if (keys.empty()) {
    return "not signed — this build pins no release key";
  }
  std::vector<std::string> ids;
  ids.reserve(keys.size());
  for (const auto& key : keys) {
    ids.push_back(key.ID);
  }
  return "signed releases only (keys " + util::Join(ids, ", ") + ")";
}

// "Skipped:   0.14.0 — rolled back (it exited with status 3 before its
// first poll)", one line per release that was rolled back beside this
// executable and that automatic updates therefore skip; nothing without one
// (and nothing for a file that cannot be read: the worker warns of that).
std::string skippedLines() {
  auto exe = selfupdate::Executable();
  if (!exe) {
    return "";
  }
  auto rolled = selfupdate::ReadRolledBack(*exe);
  if (!rolled) {
    return "";
  }
  std::string out;
  for (const selfupdate::RolledBackRelease& r : *rolled) {
    // An older one is moot: this program never installs it.
    if (selfupdate::Compare(r.Version, Version()) > 0) {
      out += "Skipped:   " + util::EscapeUnprintable(r.Version) +
             " — rolled back (" + util::EscapeUnprintable(r.Reason) + ")\n";
    }
  }
  return out;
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
            << "Limits:    " << limitsLine(cfg) << "\n"
            << pausedLines(cfg) << "Version:   " << Version()
            << " (automatic updates " << onOff(cfg.AutoUpdateEnabled()) << ")\n"
            << "Updates:   " << signingText() << "\n"
            << skippedLines() << "Isolation: " << isolationText(cfg) << "\n"
            << workerLine(cfg);
  if (!loaded->unknown.empty()) {
    std::cout << "Unknown:   "
              << util::EscapeUnprintable(util::Join(loaded->unknown, ", "))
              << " (not read; check the spelling)\n";
  }
  std::cout << std::flush;

  util::Status server = printServer(cfg);
  printWorktrees(cfg);
  printSavedCommits(cfg);
  return server;
}

}  // namespace pm::cli
