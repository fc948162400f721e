#include "api/client.hpp"
#include "util/url.hpp"

#include <nlohmann/json.hpp>

namespace pm::api {

util::Result<api::Settings> Client::Settings(const util::Context& ctx) const {
  api::Settings out;
  util::Status st = Do(
      ctx, "GET", "/api/client/settings", nullptr, [&](const json::Value& v) {
        return Decode(v, out);
      });
  if (!st) {
    return st.error();
  }
  return out;
}

util::Result<Run> Client::CreateRun(const util::Context& ctx,
                                    const RunSpec& spec) const {
  Run out;
  util::Status st = Do(
      ctx,
      "POST",
      "/api/client/runs",
      [&](json::Writer& w) { Encode(w, spec); },
      [&](const json::Value& v) { return Decode(v, out); });
  if (!st) {
    return st.error();
  }
  return out;
}

util::Status Client::FinishRun(const util::Context& ctx,
                               std::string_view run_id,
                               std::string_view status,
                               std::string_view session_id,
                               std::string_view todo_id,
                               const std::optional<RunUsage>& usage) const {
  const std::string path = "/api/client/runs/" + util::PathEscape(run_id);
  return Do(
      ctx,
      "PATCH",
      path,
      [&](json::Writer& w) {
        // Keys in sorted order, the way the server's other records come.
        w.BeginObject();
        if (!session_id.empty()) {
          w.Key("session_id").String(session_id);
        }
        w.Key("status").String(status);
        if (!todo_id.empty()) {
          w.Key("todo_id").String(todo_id);
        }
        if (usage) {
          w.Key("usage");
          Encode(w, *usage);
        }
        w.EndObject();
      },
      nullptr);
}

util::Result<std::vector<Run>> Client::ListRuns(const util::Context& ctx,
                                                std::string_view todo_id,
                                                std::string_view repo,
                                                std::int64_t limit) const {
  std::string query;
  auto add = [&](std::string_view key, std::string_view value) {
    query += query.empty() ? "?" : "&";
    query += util::QueryEscape(key);
    query += '=';
    query += util::QueryEscape(value);
  };
  if (limit > 0) {
    add("limit", std::to_string(limit));
  }
  if (!repo.empty()) {
    add("repo", repo);
  }
  if (!todo_id.empty()) {
    add("todo_id", todo_id);
  }
  std::vector<Run> runs;
  util::Status st = Do(ctx,
                       "GET",
                       "/api/client/runs" + query,
                       nullptr,
                       [&](const json::Value& v) { return Decode(v, runs); });
  if (!st) {
    return st.error();
  }
  return runs;
}

util::Status Client::ReportHarnesses(
    const util::Context& ctx, const std::vector<HarnessReport>& reports) const {
  return DoRetry(
      ctx,
      "POST",
      "/api/client/harnesses",
      [&](json::Writer& w) {
        w.BeginObject().Key("harnesses").BeginArray();
        for (const HarnessReport& r : reports) {
          Encode(w, r);
        }
        w.EndArray().EndObject();
      },
      nullptr);
}

}  // namespace pm::api
