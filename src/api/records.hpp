#pragma once

#include "util/json.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The records the client REST endpoints exchange, each with its JSON form.
// Encoders write members in the order shown and leave out the optional ones
// as noted; decoders match names exactly or case-insensitively, ignore unknown
// members, and fail the whole value on a wrong type or a time that is not
// RFC 3339 text (keeping what decoded before the failure).
namespace pm::api {

// The account's agent settings (decoded only).
struct Settings {
  std::string PrePrompt;  // pre_prompt
  std::string Harness;    // harness: empty means the configured one
  std::string Model;      // model: empty means the harness's default
  std::string Effort;     // effort: empty means the harness's default
};

// The body of a run registration (encoded only).
struct RunSpec {
  std::string TodoID;     // todo_id, omitted when empty
  std::string Harness;    // harness, always written
  std::string SessionID;  // session_id, omitted when empty
  std::string Agent;      // agent, omitted when empty
  std::string Model;      // model, omitted when empty
  std::string Repo;       // repo, omitted when empty
};

// One run as the server records it (decoded only).
struct Run {
  std::string ID;         // id
  std::string TodoID;     // todo_id
  std::string Harness;    // harness
  std::string SessionID;  // session_id
  std::string Agent;      // agent
  std::string Model;      // model
  std::string Repo;       // repo
  std::string Status;     // status: "running", "finished" or "failed"
  util::Time StartedAt;   // started_at; null or missing leaves it zero
  std::optional<util::Time> FinishedAt;  // finished_at; absent while running
};

// Token and cost totals of one run (encoded only).
struct RunUsage {
  std::int64_t InputTokens = 0;   // input_tokens
  std::int64_t OutputTokens = 0;  // output_tokens
  std::int64_t TotalTokens = 0;   // total_tokens
  std::optional<double> CostUSD;  // cost_usd, omitted when absent; 0 is kept
};

// One installed harness (encoded only).
struct HarnessReport {
  std::string Harness;  // harness, always written
  std::string Version;  // version, omitted when empty
  std::string Plan;     // plan, omitted when empty
  // limits: a JSON value embedded as JSON (compacted), omitted when empty. An
  // invalid value fails the whole encoding.
  std::string Limits;
  std::optional<std::int16_t> SessionUsedPct;  // session_used_pct
  std::optional<std::int16_t> WeekUsedPct;     // week_used_pct
  std::optional<util::Time> SessionResetsAt;   // session_resets_at
  std::optional<util::Time> WeekResetsAt;      // week_resets_at
};

// Encoders: append the record as one JSON object value to `w` (check
// w.status() for an encoding failure).
void Encode(json::Writer& w, const RunSpec& spec);
void Encode(json::Writer& w, const RunUsage& usage);
void Encode(json::Writer& w, const HarnessReport& report);

// Decoders: fill `out` from `v` (an object, or null which leaves it empty).
util::Status Decode(const json::Value& v, Settings& out);
util::Status Decode(const json::Value& v, Run& out);
// The ListRuns reply: {"runs": [Run...]}; a missing or null list is empty.
// On failure `runs` holds the runs decoded before the failing one.
util::Status Decode(const json::Value& v, std::vector<Run>& runs);

}  // namespace pm::api
