#include "api/records.hpp"

#include "util/json_fields.hpp"

#include <nlohmann/json.hpp>

namespace pm::api {
namespace {

constexpr auto kSettingsFields =
    json::Fields<Settings>("Settings",
                           json::Field{"pre_prompt", &Settings::PrePrompt},
                           json::Field{"harness", &Settings::Harness},
                           json::Field{"model", &Settings::Model},
                           json::Field{"effort", &Settings::Effort});

constexpr auto kRunSpecFields = json::Fields<RunSpec>(
    "RunSpec",
    json::Field{"todo_id", &RunSpec::TodoID, json::kOmitEmpty},
    json::Field{"harness", &RunSpec::Harness},
    json::Field{"session_id", &RunSpec::SessionID, json::kOmitEmpty},
    json::Field{"agent", &RunSpec::Agent, json::kOmitEmpty},
    json::Field{"model", &RunSpec::Model, json::kOmitEmpty},
    json::Field{"repo", &RunSpec::Repo, json::kOmitEmpty});

constexpr auto kRunFields =
    json::Fields<Run>("Run",
                      json::Field{"id", &Run::ID},
                      json::Field{"todo_id", &Run::TodoID},
                      json::Field{"harness", &Run::Harness},
                      json::Field{"session_id", &Run::SessionID},
                      json::Field{"agent", &Run::Agent},
                      json::Field{"model", &Run::Model},
                      json::Field{"repo", &Run::Repo},
                      json::Field{"status", &Run::Status},
                      json::Field{"started_at", &Run::StartedAt},
                      json::Field{"finished_at", &Run::FinishedAt});

constexpr auto kRunUsageFields = json::Fields<RunUsage>(
    "RunUsage",
    json::Field{"input_tokens", &RunUsage::InputTokens},
    json::Field{"output_tokens", &RunUsage::OutputTokens},
    json::Field{"total_tokens", &RunUsage::TotalTokens},
    json::Field{"cost_usd", &RunUsage::CostUSD, json::kOmitEmpty});

constexpr auto kHarnessReportFields = json::Fields<HarnessReport>(
    "HarnessReport",
    json::Field{"harness", &HarnessReport::Harness},
    json::Field{"version", &HarnessReport::Version, json::kOmitEmpty},
    json::Field{"plan", &HarnessReport::Plan, json::kOmitEmpty},
    json::Raw{"limits", &HarnessReport::Limits, json::kOmitEmpty},
    json::Field{
        "session_used_pct", &HarnessReport::SessionUsedPct, json::kOmitEmpty},
    json::Field{"week_used_pct", &HarnessReport::WeekUsedPct, json::kOmitEmpty},
    json::Field{
        "session_resets_at", &HarnessReport::SessionResetsAt, json::kOmitEmpty},
    json::Field{
        "week_resets_at", &HarnessReport::WeekResetsAt, json::kOmitEmpty});

// The reply of ListRuns.
struct RunList {
  std::vector<Run> runs;
};
constexpr auto kRunListFields = json::Fields<RunList>(
    "listRunsResponse", json::Nested{"runs", &RunList::runs, kRunFields});

}  // namespace

void Encode(json::Writer& w, const RunSpec& spec) {
  json::Write(w, spec, kRunSpecFields);
}

void Encode(json::Writer& w, const RunUsage& usage) {
  json::Write(w, usage, kRunUsageFields);
}

void Encode(json::Writer& w, const HarnessReport& report) {
  json::Write(w, report, kHarnessReportFields);
}

util::Status Decode(const json::Value& v, Settings& out) {
  return json::Read(v, out, kSettingsFields);
}

util::Status Decode(const json::Value& v, Run& out) {
  return json::Read(v, out, kRunFields);
}

util::Status Decode(const json::Value& v, std::vector<Run>& runs) {
  RunList list;
  util::Status st = json::Read(v, list, kRunListFields);
  runs = std::move(list.runs);
  return st;
}

}  // namespace pm::api
