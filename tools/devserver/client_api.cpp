#include "devserver/client_api.hpp"

#include "util/strings.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

namespace pm::devserver {
namespace {

// What a run registration may set on a Run.
constexpr auto kRunSpecFields =
    json::Fields<Run>("RunSpec",
                      json::Field{"todo_id", &Run::todo_id},
                      json::Field{"harness", &Run::harness},
                      json::Field{"session_id", &Run::session_id},
                      json::Field{"agent", &Run::agent},
                      json::Field{"model", &Run::model},
                      json::Field{"repo", &Run::repo});

// The body of closing a run.
struct FinishBody {
  std::string status;
  std::string session_id;
  std::string todo_id;
  std::optional<json::Value> usage;
};
constexpr auto kFinishFields =
    json::Fields<FinishBody>("FinishRun",
                             json::Field{"status", &FinishBody::status},
                             json::Field{"session_id", &FinishBody::session_id},
                             json::Field{"todo_id", &FinishBody::todo_id},
                             json::Field{"usage", &FinishBody::usage});

HttpReply NoContent() {
  HttpReply r;
  r.status = 204;
  return r;
}

HttpReply MethodNotAllowed(std::string_view allow) {
  HttpReply r = ErrorReply(405, "method not allowed");
  r.headers.emplace_back("Allow", std::string(allow));
  return r;
}

HttpReply RunReply(int status, const Run& run) {
  json::Writer w;
  WriteRun(w, run, false);
  return JsonReply(status, w);
}

HttpReply GetSettings(Store& store) {
  json::Writer w;
  WriteSettings(w, store.settings());
  return JsonReply(200, w);
}

HttpReply ReportHarnesses(Store& store, const HttpRequest& req) {
  auto body = ParseObjectBody(req);
  if (!body) {
    return ErrorReply(400, body.error().Message());
  }
  auto it = body->find("harnesses");
  if (it == body->end() || !it->is_array()) {
    return ErrorReply(400, "harnesses must be an array");
  }
  for (const auto& h : *it) {
    if (!h.is_object() || !h.contains("harness") || !h["harness"].is_string()) {
      return ErrorReply(400, "every harness report needs a harness name");
    }
  }
  store.AddHarnessReport(*it);
  return NoContent();
}

HttpReply CreateRun(Store& store, const HttpRequest& req) {
  auto body = ParseObjectBody(req);
  if (!body) {
    return ErrorReply(400, body.error().Message());
  }
  Run run;
  if (auto st = json::Read(*body, run, kRunSpecFields); !st) {
    return ErrorReply(400, st.error().Message());
  }
  if (run.harness.empty()) {
    return ErrorReply(400, "harness is required");
  }
  return RunReply(201, store.AddRun(std::move(run)));
}

HttpReply ListRuns(Store& store, const HttpRequest& req) {
  std::int64_t limit = 0;
  std::string repo;
  std::string todo_id;
  for (const auto& [key, value] : req.Query()) {
    if (key == "limit") {
      auto [ptr, ec] =
          std::from_chars(value.data(), value.data() + value.size(), limit);
      if (ec != std::errc() || ptr != value.data() + value.size() ||
          limit < 0) {
        return ErrorReply(400, "limit must be a non-negative integer");
      }
    } else if (key == "repo") {
      repo = value;
    } else if (key == "todo_id") {
      todo_id = value;
    }
  }
  if (limit == 0 || limit > kMaxListedRuns) {
    limit = kMaxListedRuns;
  }
  std::vector<const Run*> matched;
  for (const Run& run : store.runs()) {
    if ((repo.empty() || run.repo == repo) &&
        (todo_id.empty() || run.todo_id == todo_id)) {
      matched.push_back(&run);
    }
  }
  // Most recent first; runs started in the same instant by creation order.
  std::sort(matched.begin(), matched.end(), [](const Run* a, const Run* b) {
    if (a->started_at.utc != b->started_at.utc) {
      return a->started_at.utc > b->started_at.utc;
    }
    return a->seq > b->seq;
  });
  if (std::cmp_greater(matched.size(), limit)) {
    matched.resize(static_cast<std::size_t>(limit));
  }
  json::Writer w;
  w.BeginObject().Key("runs").BeginArray();
  for (const Run* run : matched) {
    WriteRun(w, *run, false);
  }
  w.EndArray().EndObject();
  return JsonReply(200, w);
}

HttpReply FinishRun(Run& run, const HttpRequest& req) {
  auto body = ParseObjectBody(req);
  if (!body) {
    return ErrorReply(400, body.error().Message());
  }
  FinishBody finish;
  if (auto st = json::Read(*body, finish, kFinishFields); !st) {
    return ErrorReply(400, st.error().Message());
  }
  if (finish.status != "finished" && finish.status != "failed") {
    return ErrorReply(400, "status must be finished or failed");
  }
  if (finish.usage && !finish.usage->is_object()) {
    return ErrorReply(400, "usage must be an object");
  }
  run.status = finish.status;
  if (!finish.session_id.empty()) {
    run.session_id = finish.session_id;
  }
  if (!finish.todo_id.empty()) {
    run.todo_id = finish.todo_id;
  }
  if (finish.usage) {
    run.usage = std::move(finish.usage);
  }
  run.finished_at = Now();
  return RunReply(200, run);
}

HttpReply AppendActivity(Run& run, const HttpRequest& req) {
  auto body = ParseObjectBody(req);
  if (!body) {
    return ErrorReply(400, body.error().Message());
  }
  auto it = body->find("chunk");
  if (it == body->end() || !it->is_string()) {
    return ErrorReply(400, "chunk must be a string");
  }
  run.activity += it->get<std::string>();
  ++run.activity_chunks;
  return NoContent();
}

}  // namespace

util::Result<json::Value> ParseObjectBody(const HttpRequest& req) {
  auto parsed = json::Parse(req.body);
  if (!parsed) {
    return util::Errorf("invalid JSON body: %w", parsed.error());
  }
  if (!parsed->is_object()) {
    return util::Error::New("invalid JSON body: want an object");
  }
  return parsed;
}

HttpReply ServeClientApi(Store& store,
                         const HttpRequest& req,
                         const std::vector<std::string>& segments) {
  // segments: api client <resource> [<run id> [activity]]
  const std::size_t n = segments.size();
  const std::string resource = n > 2 ? segments[2] : "";
  const std::string& method = req.method;

  if (n == 3 && resource == "settings") {
    return method == "GET" ? GetSettings(store) : MethodNotAllowed("GET");
  }
  if (n == 3 && resource == "harnesses") {
    return method == "POST" ? ReportHarnesses(store, req)
                            : MethodNotAllowed("POST");
  }
  if (n == 3 && resource == "runs") {
    if (method == "POST") {
      return CreateRun(store, req);
    }
    return method == "GET" ? ListRuns(store, req)
                           : MethodNotAllowed("GET, POST");
  }
  if (resource != "runs" || n < 4 || n > 5 ||
      (n == 5 && segments[4] != "activity")) {
    return ErrorReply(404, "not found");
  }
  if (n == 4 && method != "PATCH" && method != "GET") {
    return MethodNotAllowed("GET, PATCH");
  }
  if (n == 5 && method != "POST") {
    return MethodNotAllowed("POST");
  }
  Run* run = store.FindRun(segments[3]);
  if (run == nullptr) {
    return ErrorReply(404, "run " + util::Quote(segments[3]) + " not found");
  }
  if (n == 5) {
    return AppendActivity(*run, req);
  }
  return method == "GET" ? RunReply(200, *run) : FinishRun(*run, req);
}

}  // namespace pm::devserver
