#include "api/records.hpp"

#include <nlohmann/json.hpp>

namespace pm::api {
namespace {

void OptionalString(json::Writer& w,
                    std::string_view key,
                    const std::string& s) {
  if (!s.empty()) {
    w.Key(key).String(s);
  }
}

void OptionalTime(json::Writer& w,
                  std::string_view key,
                  const std::optional<util::Time>& t) {
  if (t) {
    w.Key(key).String(util::FormatRFC3339Nano(*t));
  }
}

// A time member: RFC 3339 text, or null/missing for none. Anything else fails
// the record.
void ReadTime(json::ObjectReader& r,
              std::string_view type_name,
              std::string_view key,
              std::optional<util::Time>& out) {
  const json::Value* m = r.Member(key);
  if (m == nullptr) {
    return;
  }
  if (!m->is_string()) {
    r.Fail(util::Error::New("json: cannot unmarshal " +
                            std::string(m->type_name()) + " into field " +
                            std::string(type_name) + "." + std::string(key) +
                            " of type time.Time"));
    return;
  }
  auto t = util::ParseRFC3339(m->get_ref<const std::string&>());
  if (!t) {
    r.Fail(t.error());
    return;
  }
  out = *t;
}

}  // namespace

void Encode(json::Writer& w, const RunSpec& spec) {
  w.BeginObject();
  OptionalString(w, "todo_id", spec.TodoID);
  w.Key("harness").String(spec.Harness);
  OptionalString(w, "session_id", spec.SessionID);
  OptionalString(w, "agent", spec.Agent);
  OptionalString(w, "model", spec.Model);
  OptionalString(w, "repo", spec.Repo);
  w.EndObject();
}

void Encode(json::Writer& w, const RunUsage& usage) {
  w.BeginObject();
  w.Key("input_tokens").Int(usage.InputTokens);
  w.Key("output_tokens").Int(usage.OutputTokens);
  w.Key("total_tokens").Int(usage.TotalTokens);
  if (usage.CostUSD) {
    w.Key("cost_usd").Double(*usage.CostUSD);
  }
  w.EndObject();
}

void Encode(json::Writer& w, const HarnessReport& report) {
  w.BeginObject();
  w.Key("harness").String(report.Harness);
  OptionalString(w, "version", report.Version);
  OptionalString(w, "plan", report.Plan);
  if (!report.Limits.empty()) {
    w.Key("limits").Raw(report.Limits);
  }
  if (report.SessionUsedPct) {
    w.Key("session_used_pct").Int(*report.SessionUsedPct);
  }
  if (report.WeekUsedPct) {
    w.Key("week_used_pct").Int(*report.WeekUsedPct);
  }
  OptionalTime(w, "session_resets_at", report.SessionResetsAt);
  OptionalTime(w, "week_resets_at", report.WeekResetsAt);
  w.EndObject();
}

util::Status Decode(const json::Value& v, Settings& out) {
  json::ObjectReader r(v, "Settings");
  r.String("pre_prompt", out.PrePrompt)
      .String("harness", out.Harness)
      .String("model", out.Model)
      .String("effort", out.Effort);
  return r.Finish();
}

util::Status Decode(const json::Value& v, Run& out) {
  json::ObjectReader r(v, "Run");
  r.String("id", out.ID)
      .String("todo_id", out.TodoID)
      .String("harness", out.Harness)
      .String("session_id", out.SessionID)
      .String("agent", out.Agent)
      .String("model", out.Model)
      .String("repo", out.Repo)
      .String("status", out.Status);
  std::optional<util::Time> started;
  ReadTime(r, "Run", "started_at", started);
  if (started) {
    out.StartedAt = *started;
  }
  ReadTime(r, "Run", "finished_at", out.FinishedAt);
  return r.Finish();
}

}  // namespace pm::api
