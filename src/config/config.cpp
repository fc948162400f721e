/*
 * Turns the JSON configuration file into a Config record and back, and works out the limits the
 * rest of the program runs with. Reading goes from Load through Parse, which decodes the bytes,
 * fills the defaults and then validates; writing goes from Save through Encode and does neither.
 * Decoding, encoding and the list of known keys share one field table, so a member added there
 * reaches all three. The duration and limit getters apply fallbacks and caps as they are called
 * and leave the stored fields as they were.
 */
#include "config/config.hpp"

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "util/json_fields.hpp"
#include "util/strings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <tuple>
#include <utility>

namespace pm::config {

void Config::ApplyDefaults() {
  if (Harness.empty()) {
    Harness = "claude-code";
  }
  if (IntervalMinutes < 1) {
    IntervalMinutes = 5;
  }
  if (ResumeWindowHours < 1) {
    ResumeWindowHours = 72;
  }
  // Raises 0 or a negative count to 1 but leaves a large one alone: 12 stays 12, for Validate to
  // refuse.
  Concurrency = std::max<std::int64_t>(Concurrency, 1);
  // From here on the field is present, so a record that has been through Parse no longer shows
  // whether the file named the setting.
  if (!AutoUpdate.has_value()) {
    AutoUpdate = true;
  }
}

util::Status Config::Validate() const {
  if (!util::HasPrefix(ServerURL, "http://") &&
      !util::HasPrefix(ServerURL, "https://")) {
    return util::Error::New("server_url must start with http:// or https://");
  }
  if (Token.empty()) {
    return util::Error::New(
        "token is required — create one under Profile → Agent access");
  }
  if (Workspace.empty()) {
    return util::Error::New("workspace is required");
  }
  // Cannot fail after ApplyDefaults, which fills the harness in; it catches a record validated
  // without that step.
  if (Harness.empty()) {
    return util::Error::New("harness is required");
  }
  if (Concurrency > 8) {
    return util::Error::New(
        "concurrency is capped at 8 — each slot is a full harness instance");
  }
  // Empty passes because IsolatedRuns takes it as worktree. Any other word must be refused here:
  // IsolatedRuns compares only with "shared", so a misspelt "shraed" would otherwise quietly run
  // isolated.
  if (!Isolation.empty() && Isolation != kIsolationWorktree &&
      Isolation != kIsolationShared) {
    return util::Errorf(R"(isolation must be "worktree" or "shared", not %q)",
                        Isolation);
  }
  // Each pair points at a member of this record, so nothing is copied. The order of the list
  // decides which message is returned when several values are negative.
  for (const auto& [value, message] :
       {std::pair{&WorktreeRetentionDays,
                  "worktree_retention_days must be 0 (keep them) or more"},
        std::pair{&RunTimeoutMinutes,
                  "run_timeout_minutes must be 0 (no limit) or more"},
        std::pair{&StallMinutes, "stall_minutes must be 0 (no limit) or more"},
        std::pair{&StartSpacingSeconds,
                  "start_spacing_seconds must be 0 or more"},
        std::pair{&DrainMinutes,
                  "drain_minutes must be 0 (stop runs at once) or more"}}) {
    // An absent value counts as 0 and passes; its default is applied later by the getter.
    if (value->value_or(0) < 0) {
      return util::Error::New(message);
    }
  }
  return util::Ok();
}

namespace {

// The file's members, in file order; both Encode and Load use it.
constexpr auto kConfigFields = json::Fields<Config>(
    "Config",
    json::Field{"server_url", &Config::ServerURL},
    json::Field{"token", &Config::Token},
    json::Field{"workspace", &Config::Workspace},
    json::Field{"harness", &Config::Harness},
    json::Field{"interval_minutes", &Config::IntervalMinutes},
    json::Field{"concurrency", &Config::Concurrency, json::kOmitEmpty},
    json::Field{"extra_args", &Config::ExtraArgs, json::kOmitEmpty},
    json::Field{
        "resume_window_hours", &Config::ResumeWindowHours, json::kOmitEmpty},
    json::Field{"auto_update", &Config::AutoUpdate, json::kOmitEmpty},
    json::Field{"isolation", &Config::Isolation, json::kOmitEmpty},
    json::Field{"worktree_retention_days",
                &Config::WorktreeRetentionDays,
                json::kOmitEmpty},
    json::Field{
        "run_timeout_minutes", &Config::RunTimeoutMinutes, json::kOmitEmpty},
    json::Field{"stall_minutes", &Config::StallMinutes, json::kOmitEmpty},
    json::Field{"start_spacing_seconds",
                &Config::StartSpacingSeconds,
                json::kOmitEmpty},
    json::Field{"drain_minutes", &Config::DrainMinutes, json::kOmitEmpty},
    json::Field{"listen_address", &Config::ListenAddress, json::kOmitEmpty});

}  // namespace

std::string Config::Encode() const {
  json::Writer w(2);
  json::Write(w, *this, kConfigFields);
  std::string out = w.Take();
  out += '\n';
  return out;
}

util::Status Config::Save(const std::string& path) const {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name such as "config.json" has no parent part, so there is no folder to create.
  if (!dir.empty()) {
    // The modes here and below keep the folder and file to their owner, since the file holds the
    // token.
    if (auto st = platform::MkdirAll(dir, 0700); !st) {
      return st;
    }
  }
  // Written beside the old file and renamed over it: a failure part-way
  // leaves the previous configuration as it was.
  return platform::WriteFileAtomic(path, Encode(), 0600);
}

bool Config::AutoUpdateEnabled() const { return AutoUpdate.value_or(true); }

void Config::SetAutoUpdate(bool on) { AutoUpdate = on; }

std::chrono::nanoseconds Config::Interval() const {
  // Capped before the conversion: 153,722,867 minutes is about 9.22337202e18 ns, just under the
  // signed 64-bit limit, and one minute more would overflow.
  const std::int64_t minutes = IntervalMinutes > kMaxIntervalMinutes
                                   ? kMaxIntervalMinutes
                                   : IntervalMinutes;
  return std::chrono::minutes(minutes);
}

bool Config::IsolatedRuns() const { return Isolation != kIsolationShared; }

namespace {

// `value` or, when absent, `fallback`, kept within [0, cap].
std::int64_t Resolved(const std::optional<std::int64_t>& value,
                      std::int64_t fallback,
                      std::int64_t cap) {
  // Only an absent value takes the fallback. With a fallback of 30, absent gives 30, while an
  // explicit 0 stays 0 and so keeps its meaning of "no limit".
  const std::int64_t v = value.value_or(fallback);
  return v < 0 ? 0 : v > cap ? cap : v;
}

}  // namespace

std::chrono::nanoseconds Config::WorktreeRetention() const {
  // Beyond any disk's lifetime; also keeps the hours from overflowing.
  constexpr std::int64_t kMaxDays = 100'000;
  // The cap applies before the multiplication by 24; at most 2,400,000 hours result, about 8.64e18
  // ns, which still fits.
  return std::chrono::hours(24 * Resolved(WorktreeRetentionDays,
                                          kDefaultWorktreeRetentionDays,
                                          kMaxDays));
}

std::chrono::nanoseconds Config::SessionHorizon() const {
  constexpr std::int64_t kMaxHours =
      std::int64_t{24} * 100'000;  // as the retention's cap
  // Clamped separately because ApplyDefaults sets no upper bound on the window.
  const std::chrono::nanoseconds window = std::chrono::hours(
      std::clamp<std::int64_t>(ResumeWindowHours, 0, kMaxHours));
  std::chrono::nanoseconds folders = WorktreeRetention();
  // Zero means the folders are kept for ever, yet as a number it would lose every comparison
  // below, so 90 days stand in for it.
  if (folders <= std::chrono::nanoseconds::zero()) {
    folders = std::chrono::hours(24 * kKeptSessionDays);
  }
  // With the defaults the window is 72 hours and the retention 14 days, or 336 hours, so the
  // result is 336 hours.
  return std::max(window, folders);
}

std::int64_t Config::RunTimeoutMinutesOrDefault() const {
  return Resolved(
      RunTimeoutMinutes, kDefaultRunTimeoutMinutes, kMaxIntervalMinutes);
}

std::int64_t Config::StallMinutesOrDefault() const {
  return Resolved(StallMinutes, kDefaultStallMinutes, kMaxIntervalMinutes);
}

// The cap is multiplied by 60 because this value is in seconds; it is the same length of time as
// the cap of the minute limits.
std::int64_t Config::StartSpacingSecondsOrDefault() const {
  return Resolved(StartSpacingSeconds,
                  kDefaultStartSpacingSeconds,
                  kMaxIntervalMinutes * 60);
}

std::int64_t Config::DrainMinutesOrDefault() const {
  return Resolved(DrainMinutes, kDefaultDrainMinutes, kMaxIntervalMinutes);
}

std::vector<std::string_view> KnownKeys() {
  // Unpacks the table's tuple into a list in table order. The views stay valid for the whole run,
  // as the table is a constant.
  return std::apply(
      [](const auto&... f) { return std::vector<std::string_view>{f.key...}; },
      kConfigFields.fields);
}

util::Result<std::string> DefaultPath() {
  auto dir = platform::UserConfigDir();
  if (!dir) {
    return util::Errorf("no user config dir: %w", dir.error());
  }
  return platform::JoinPath(platform::JoinPath(*dir, "pm-client"),
                            "config.json");
}

util::Result<Config> Load(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) {
    return util::Errorf("read config: %w (run \"pm-client setup\" first?)",
                        data.error());
  }
  return Parse(*data, path);
}

std::vector<std::string> UnknownKeys(std::string_view data) {
  // Parsed again, without exceptions, in file order: Load has already
  // accepted (or refused) these bytes.
  const auto doc = nlohmann::ordered_json::parse(data, nullptr, false);
  std::vector<std::string> unknown;
  // Malformed bytes end here too: with exceptions off, the parser returns a discarded value, which
  // is not an object.
  if (!doc.is_object()) {
    return unknown;
  }
  const std::vector<std::string_view> known = KnownKeys();
  for (const auto& item : doc.items()) {
    // A named variable, not a structured binding: clang 14 cannot capture
    // those in the lambda below.
    const std::string& name = item.key();
    const bool is_known =
        std::any_of(known.begin(), known.end(), [&](std::string_view key) {
          return util::EqualFold(name, key);
        });
    if (!is_known) {
      unknown.push_back(name);
    }
  }
  return unknown;
}

util::Result<Config> Parse(std::string_view data, const std::string& path) {
  Config cfg;
  if (auto st = json::ParseInto(data, cfg, kConfigFields); !st) {
    return util::Errorf("parse config %s: %w", path, st.error());
  }
  // Must come before Validate: a file without a harness would otherwise be refused instead of
  // getting the default.
  cfg.ApplyDefaults();
  if (auto st = cfg.Validate(); !st) {
    return util::Errorf("config %s: %w", path, st.error());
  }
  return cfg;
}

}  // namespace pm::config
