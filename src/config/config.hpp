#pragma once

#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::config {

// The largest interval, in minutes, that a signed 64-bit count of nanoseconds
// can hold. The file accepts any value; the run loop caps its wait here (a
// wait of over 290 years is "never" either way), so a large value written by
// `pm-client interval` never makes the file unloadable.
inline constexpr std::int64_t kMaxIntervalMinutes = 153'722'867;

inline constexpr std::string_view kIsolationWorktree = "worktree";
inline constexpr std::string_view kIsolationShared = "shared";
inline constexpr std::int64_t kDefaultWorktreeRetentionDays = 14;
inline constexpr std::int64_t kDefaultRunTimeoutMinutes = 360;
inline constexpr std::int64_t kDefaultStallMinutes = 30;
inline constexpr std::int64_t kDefaultStartSpacingSeconds = 3;
inline constexpr std::int64_t kDefaultDrainMinutes = 30;
// Days an unused session stays resumable when todo folders are kept for
// ever: as long as the worker's note of where a session ran lasts.
inline constexpr std::int64_t kKeptSessionDays = 90;

// The per-user configuration record. Fields are in file order; JSON keys are
// the lower snake case of the names (ServerURL <-> server_url). A plain value.
struct Config {
  std::string ServerURL;
  std::string Token;
  std::string Workspace;
  std::string Harness;
  std::int64_t IntervalMinutes = 0;
  std::int64_t Concurrency = 0;
  std::vector<std::string> ExtraArgs;
  std::int64_t ResumeWindowHours = 0;
  std::optional<bool> AutoUpdate;
  // How parallel runs keep apart: kIsolationWorktree (each todo in its own
  // folder of git worktrees; also when empty) or kIsolationShared (all in
  // the workspace). Left out of the file when empty.
  std::string Isolation;
  // Days an unused todo folder without work in it is kept; 0 keeps them;
  // absent: kDefaultWorktreeRetentionDays. Left out of the file when absent.
  std::optional<std::int64_t> WorktreeRetentionDays;
  // The supervision of runs. Absent means the default (a file from before
  // these keys, or one that never set them, keeps following the defaults);
  // 0 turns the limit off; a negative value fails Validate.
  std::optional<std::int64_t> RunTimeoutMinutes;    // default 360
  std::optional<std::int64_t> StallMinutes;         // default 30
  std::optional<std::int64_t> StartSpacingSeconds;  // default 3
  // How long a stopping worker lets its running runs go on before it stops
  // them; absent: kDefaultDrainMinutes; 0 stops them at once.
  std::optional<std::int64_t> DrainMinutes;
  // Where the health and metrics endpoint listens (127.0.0.1:PORT or
  // [::1]:PORT); empty: nowhere. Left out of the file when empty.
  std::string ListenAddress;

  bool operator==(const Config&) const = default;

  // Fills the defaults for missing or out-of-range values: harness
  // claude-code, interval 5, resume window 72, concurrency 1, auto-update on.
  // Sets no upper bounds. Isolation and the worktree retention stay as they
  // are: their readers apply the defaults, so a file says only what its
  // owner chose.
  void ApplyDefaults();
  // The first failing check, in a fixed order, as a plain error; nothing else
  // (interval, resume window, workspace existence) is checked. Negative run
  // limits are refused, as they have no meaning.
  [[nodiscard]] util::Status Validate() const;
  // Writes the record unchanged (no defaults, no validation) as indented JSON
  // with a final line feed: the folder is created with 0700, the file gets
  // 0600. The old file is replaced atomically, so a failure leaves it intact;
  // a symbolic link at `path` stays a link. Errors are returned unwrapped.
  [[nodiscard]] util::Status Save(const std::string& path) const;
  // The encoded file content (what Save writes).
  [[nodiscard]] std::string Encode() const;
  // True unless AutoUpdate is present and false.
  [[nodiscard]] bool AutoUpdateEnabled() const;
  // Makes AutoUpdate present with `on`.
  void SetAutoUpdate(bool on);
  // IntervalMinutes as a duration, capped at kMaxIntervalMinutes.
  [[nodiscard]] std::chrono::nanoseconds Interval() const;
  // True unless Isolation is kIsolationShared.
  [[nodiscard]] bool IsolatedRuns() const;
  // WorktreeRetentionDays as a duration (default 14 days); zero keeps the
  // folders.
  [[nodiscard]] std::chrono::nanoseconds WorktreeRetention() const;
  // How long an unused session may still be resumed by a later run, past
  // which the tools' data of it may go: the longer of the resume window (a
  // run's session is taken up within it) and the todo folders' retention (a
  // session recorded on a todo is resumed at any age, but its todo folder,
  // and with it what the tools keep of it there, goes after the
  // retention); kKeptSessionDays when the folders are kept for ever.
  [[nodiscard]] std::chrono::nanoseconds SessionHorizon() const;
  // The limits in force, defaults applied: whole minutes (0: none) and
  // seconds, each capped at kMaxIntervalMinutes minutes.
  [[nodiscard]] std::int64_t RunTimeoutMinutesOrDefault() const;
  [[nodiscard]] std::int64_t StallMinutesOrDefault() const;
  [[nodiscard]] std::int64_t StartSpacingSecondsOrDefault() const;
  [[nodiscard]] std::int64_t DrainMinutesOrDefault() const;
};

// The keys a configuration file may hold, in file order: those of the
// record's one field table (UnknownKeys matches against them).
std::vector<std::string_view> KnownKeys();

// <user config dir>/pm-client/config.json; "no user config dir: %w" when the
// platform has none.
util::Result<std::string> DefaultPath();

// Parses the bytes of the file at `path` (named only in errors), applies
// defaults and validates: Load after the read. Errors as Load's but the first.
util::Result<Config> Parse(std::string_view data, const std::string& path);

// The names of the members of the file's bytes that are no key of the
// configuration (a misspelt "interval_minute"), in file order; empty when
// there are none or the bytes are not a JSON object. A name matches a key as
// Load matches it: exactly, or else without regard to letter case. Every
// key of the record's one field table is known, so a key added there is
// known here too.
std::vector<std::string> UnknownKeys(std::string_view data);

// Reads, parses, applies defaults and validates. Errors:
//   read config: %w (run "pm-client setup" first?)
//   parse config <path>: %w
//   config <path>: %w   (the Validate error)
util::Result<Config> Load(const std::string& path);

}  // namespace pm::config
