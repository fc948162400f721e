#include "devserver/service.hpp"

#include "util/strings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

#include "devserver/mcp_endpoint.hpp"

namespace pm::devserver {
namespace {

constexpr std::int64_t kMaxListedRuns = 100;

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

// Parses a request body as one JSON object.
util::Result<json::Value> ParseObject(const HttpRequest& req) {
  auto parsed = json::Parse(req.body);
  if (!parsed) {
    return util::Errorf("invalid JSON body: %w", parsed.error());
  }
  if (!parsed->is_object()) {
    return util::Error::New("invalid JSON body: want an object");
  }
  return parsed;
}

std::string ContentTypeFor(std::string_view name) {
  if (util::HasSuffix(name, ".txt") || name == "SHA256SUMS") {
    return "text/plain; charset=utf-8";
  }
  if (util::HasSuffix(name, ".json")) {
    return "application/json";
  }
  return "application/octet-stream";
}

HttpReply NotFoundPage() {
  HttpReply r;
  r.status = 404;
  r.content_type = "text/html; charset=utf-8";
  r.body = "<html><body><h1>404 Not Found</h1></body></html>\n";
  return r;
}

std::string FormatLogLine(const HttpRequest& req,
                          int status,
                          const std::string& fault) {
  std::string line = NowText() + " " + req.method + " " + req.target + " " +
                     std::to_string(status);
  if (!fault.empty()) {
    line += " fault=" + util::Quote(fault);
  }
  return line;
}

}  // namespace

Service::Service(ServiceOptions options, Seed seed)
    : options_(std::move(options)), store_(std::move(seed)) {}

HttpReply Service::Serve(const HttpRequest& req) {
  if (util::HasPrefix(req.RawPath(), "/_dev/")) {
    std::lock_guard lock(mu_);
    return ServeDev(req);
  }
  McpPeek peek;
  if (req.RawPath() == "/api/mcp" && req.method == "POST") {
    peek = PeekMcp(req.body);
  }

  HttpReply reply;
  std::string fault_text;
  {
    std::lock_guard lock(mu_);
    RequestEntry entry;
    entry.time = NowText();
    entry.method = req.method;
    entry.target = req.target;
    entry.headers = req.headers;
    entry.body = req.body;
    std::int64_t seq = store_.LogRequest(std::move(entry));

    std::optional<Fault> fault = faults_.Take(req, peek.method, peek.tool);
    std::optional<HttpReply> faulted;
    if (fault) {
      fault_text = DescribeFault(*fault);
      faulted = FaultReply(*fault);
    }
    if (faulted) {
      reply = std::move(*faulted);
    } else {
      reply = Route(req);
      if (fault) {
        reply.delay = std::chrono::milliseconds(fault->delay_ms);
      }
    }
    store_.SetOutcome(seq, reply.drop ? 0 : reply.status, fault_text);
  }
  if (options_.log) {
    options_.log(FormatLogLine(req, reply.drop ? 0 : reply.status, fault_text));
  }
  return reply;
}

std::optional<HttpReply> Service::CheckToken(const HttpRequest& req) const {
  std::string auth = req.Header("Authorization");
  constexpr std::string_view kScheme = "bearer ";
  if (auth.size() < kScheme.size() ||
      util::ToLower(std::string_view(auth).substr(0, kScheme.size())) !=
          kScheme) {
    return ErrorReply(401, "missing bearer token");
  }
  if (util::TrimSpace(std::string_view(auth).substr(kScheme.size())) !=
      options_.token) {
    return ErrorReply(401, "invalid agent token");
  }
  return std::nullopt;
}

HttpReply Service::Route(const HttpRequest& req) {
  std::vector<std::string> segments = req.Segments();
  if (segments.size() >= 2 && segments[0] == "api" && segments[1] == "mcp" &&
      req.RawPath() == "/api/mcp") {
    if (auto denied = CheckToken(req)) {
      return *denied;
    }
    return ServeMcp(store_, req);
  }
  if (segments.size() >= 2 && segments[0] == "api" && segments[1] == "client") {
    if (auto denied = CheckToken(req)) {
      return *denied;
    }
    return ServeClientApi(req, segments);
  }
  if (!segments.empty() && segments[0] == "downloads") {
    if (req.method != "GET" && req.method != "HEAD") {
      return MethodNotAllowed("GET, HEAD");
    }
    return ServeDownload(segments);
  }
  return ErrorReply(404, "not found");
}

HttpReply Service::ServeClientApi(const HttpRequest& req,
                                  const std::vector<std::string>& segments) {
  // segments: api client <resource> ...
  const std::size_t n = segments.size();
  const std::string resource = n > 2 ? segments[2] : "";

  if (n == 3 && resource == "settings") {
    if (req.method != "GET") {
      return MethodNotAllowed("GET");
    }
    json::Writer w;
    WriteSettings(w, store_.settings());
    return JsonReply(200, w);
  }

  if (n == 3 && resource == "harnesses") {
    if (req.method != "POST") {
      return MethodNotAllowed("POST");
    }
    auto body = ParseObject(req);
    if (!body) {
      return ErrorReply(400, body.error().Message());
    }
    auto it = body->find("harnesses");
    if (it == body->end() || !it->is_array()) {
      return ErrorReply(400, "harnesses must be an array");
    }
    for (const auto& h : *it) {
      if (!h.is_object() || !h.contains("harness") ||
          !h["harness"].is_string()) {
        return ErrorReply(400, "every harness report needs a harness name");
      }
    }
    store_.AddHarnessReport(*it);
    return NoContent();
  }

  if (n == 3 && resource == "runs") {
    if (req.method == "POST") {
      auto body = ParseObject(req);
      if (!body) {
        return ErrorReply(400, body.error().Message());
      }
      Run run;
      json::ObjectReader r(*body, "RunSpec");
      r.String("todo_id", run.todo_id)
          .String("harness", run.harness)
          .String("session_id", run.session_id)
          .String("agent", run.agent)
          .String("model", run.model)
          .String("repo", run.repo);
      if (auto st = r.Finish(); !st) {
        return ErrorReply(400, st.error().Message());
      }
      if (run.harness.empty()) {
        return ErrorReply(400, "harness is required");
      }
      Run& added = store_.AddRun(std::move(run));
      json::Writer w;
      WriteRun(w, added, false);
      return JsonReply(201, w);
    }
    if (req.method != "GET") {
      return MethodNotAllowed("GET, POST");
    }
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
    for (const Run& run : store_.runs()) {
      if ((repo.empty() || run.repo == repo) &&
          (todo_id.empty() || run.todo_id == todo_id)) {
        matched.push_back(&run);
      }
    }
    std::sort(matched.begin(), matched.end(), [](const Run* a, const Run* b) {
      if (a->started_at.utc != b->started_at.utc) {
        return a->started_at.utc > b->started_at.utc;
      }
      return a->seq > b->seq;
    });
    if (static_cast<std::int64_t>(matched.size()) > limit) {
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

  if ((n == 4 || n == 5) && resource == "runs") {
    Run* run = store_.FindRun(segments[3]);
    if (n == 5 && segments[4] != "activity") {
      return ErrorReply(404, "not found");
    }
    if (n == 4 && req.method != "PATCH" && req.method != "GET") {
      return MethodNotAllowed("GET, PATCH");
    }
    if (n == 5 && req.method != "POST") {
      return MethodNotAllowed("POST");
    }
    if (run == nullptr) {
      return ErrorReply(404, "run " + util::Quote(segments[3]) + " not found");
    }
    if (n == 4 && req.method == "GET") {
      json::Writer w;
      WriteRun(w, *run, false);
      return JsonReply(200, w);
    }
    auto body = ParseObject(req);
    if (!body) {
      return ErrorReply(400, body.error().Message());
    }
    if (n == 5) {
      auto it = body->find("chunk");
      if (it == body->end() || !it->is_string()) {
        return ErrorReply(400, "chunk must be a string");
      }
      run->activity += it->get<std::string>();
      ++run->activity_chunks;
      return NoContent();
    }
    std::string status;
    std::string session_id;
    std::string todo_id;
    json::ObjectReader r(*body, "FinishRun");
    r.String("status", status)
        .String("session_id", session_id)
        .String("todo_id", todo_id);
    if (auto st = r.Finish(); !st) {
      return ErrorReply(400, st.error().Message());
    }
    if (status != "finished" && status != "failed") {
      return ErrorReply(400, "status must be finished or failed");
    }
    const json::Value* usage = r.Member("usage");
    if (usage != nullptr && !usage->is_object()) {
      return ErrorReply(400, "usage must be an object");
    }
    run->status = status;
    if (!session_id.empty()) {
      run->session_id = session_id;
    }
    if (!todo_id.empty()) {
      run->todo_id = todo_id;
    }
    if (usage != nullptr) {
      run->usage = *usage;
    }
    run->finished_at = Now();
    json::Writer w;
    WriteRun(w, *run, false);
    return JsonReply(200, w);
  }

  return ErrorReply(404, "not found");
}

HttpReply Service::ServeDownload(
    const std::vector<std::string>& segments) const {
  // One plain file name directly under the folder; nothing else is served.
  if (options_.downloads.empty() || segments.size() != 2) {
    return NotFoundPage();
  }
  const std::string& name = segments[1];
  if (name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return NotFoundPage();
  }
  std::filesystem::path path = options_.downloads / name;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return NotFoundPage();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return NotFoundPage();
  }
  HttpReply r;
  r.status = 200;
  r.content_type = ContentTypeFor(name);
  r.body.assign(std::istreambuf_iterator<char>(in),
                std::istreambuf_iterator<char>());
  return r;
}

HttpReply Service::ServeDev(const HttpRequest& req) {
  std::string_view path = req.RawPath();
  if (path == "/_dev/state") {
    if (req.method != "GET") {
      return MethodNotAllowed("GET");
    }
    json::Writer w;
    w.BeginObject();
    store_.WriteStateMembers(w);
    w.Key("faults").BeginArray();
    for (const Fault& f : faults_.faults()) {
      WriteFault(w, f);
    }
    w.EndArray();
    w.EndObject();
    return JsonReply(200, w);
  }
  if (path == "/_dev/reset") {
    if (req.method != "POST") {
      return MethodNotAllowed("POST");
    }
    store_.Reset();
    faults_.Clear();
    return NoContent();
  }
  if (path == "/_dev/todos") {
    if (req.method != "POST") {
      return MethodNotAllowed("POST");
    }
    auto parsed = json::Parse(req.body);
    if (!parsed) {
      return ErrorReply(400, "invalid JSON body: " + parsed.error().Message());
    }
    // {"todos":[...], "replace": true}, a list, or one todo.
    json::Value list = json::Value::array();
    bool replace = false;
    if (parsed->is_array()) {
      list = *parsed;
    } else if (parsed->is_object() && parsed->contains("todos")) {
      list = (*parsed)["todos"];
      auto it = parsed->find("replace");
      replace = it != parsed->end() && it->is_boolean() && it->get<bool>();
    } else {
      list.push_back(*parsed);
    }
    if (!list.is_array()) {
      return ErrorReply(400, "todos must be an array");
    }
    std::vector<Todo> todos;
    for (const auto& e : list) {
      auto t = ParseTodo(e);
      if (!t) {
        return ErrorReply(400, t.error().Message());
      }
      todos.push_back(std::move(*t));
    }
    if (replace) {
      store_.todos().clear();
    }
    for (Todo& t : todos) {
      store_.PutTodo(std::move(t));
    }
    return NoContent();
  }
  if (path == "/_dev/settings") {
    if (req.method != "POST") {
      return MethodNotAllowed("POST");
    }
    auto body = ParseObject(req);
    if (!body) {
      return ErrorReply(400, body.error().Message());
    }
    auto s = ParseSettings(*body);
    if (!s) {
      return ErrorReply(400, s.error().Message());
    }
    store_.settings() = std::move(*s);
    return NoContent();
  }
  if (path == "/_dev/faults") {
    if (req.method == "DELETE") {
      faults_.Clear();
      return NoContent();
    }
    if (req.method != "POST") {
      return MethodNotAllowed("POST, DELETE");
    }
    auto parsed = json::Parse(req.body);
    if (!parsed) {
      return ErrorReply(400, "invalid JSON body: " + parsed.error().Message());
    }
    // One fault, a list, {"faults":[...]}, or {"clear":true}.
    json::Value list = json::Value::array();
    if (parsed->is_array()) {
      list = *parsed;
    } else if (parsed->is_object() && parsed->contains("faults")) {
      list = (*parsed)["faults"];
    } else if (parsed->is_object() && parsed->contains("clear")) {
      faults_.Clear();
      return NoContent();
    } else {
      list.push_back(*parsed);
    }
    if (!list.is_array()) {
      return ErrorReply(400, "faults must be an array");
    }
    std::vector<Fault> added;
    for (const auto& e : list) {
      auto f = ParseFault(e);
      if (!f) {
        return ErrorReply(400, f.error().Message());
      }
      added.push_back(std::move(*f));
    }
    for (Fault& f : added) {
      faults_.Add(std::move(f));
    }
    return NoContent();
  }
  return ErrorReply(404, "not found");
}

}  // namespace pm::devserver
