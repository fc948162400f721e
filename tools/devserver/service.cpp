/*
 * Turns one HttpRequest into one HttpReply without touching a socket. Requests under /_dev/ go
 * straight to serveDev; all others are logged, matched against the fault table, answered by a
 * fault or by route, and then have their outcome written back to their log entry. The store and
 * the fault table are shared between requests and guarded by one mutex, which Serve takes before
 * it calls the private handlers, so those must not lock it again. Delays and dropped connections
 * are only noted in the reply, for the caller to carry out.
 */
#include "devserver/service.hpp"

#include "util/strings.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "devserver/client_api.hpp"
#include "devserver/mcp_endpoint.hpp"

namespace pm::devserver {
namespace {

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

// SHA256SUMS has no suffix to go by, so it is matched by its full name. A name that fits no case,
// such as "app.tar.gz", goes out as plain bytes.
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

Service::Service(ServiceOptions opts, Seed seed)
    : options(std::move(opts)), store(std::move(seed)) {}

HttpReply Service::Serve(const HttpRequest& req, const HoldFn& hold) {
  // Answered before the log and the fault table come into play, so inspecting the state neither
  // adds a log entry nor meets an injected fault.
  if (util::HasPrefix(req.RawPath(), "/_dev/")) {
    std::lock_guard lock(mu);
    return serveDev(req);
  }
  McpPeek peek;
  // The body is parsed before the lock is taken, so a large one does not hold up other requests.
  // For any other request the peek stays empty.
  if (req.RawPath() == "/api/mcp" && req.method == "POST") {
    peek = PeekMcp(req.body);
  }

  HttpReply reply;
  std::string fault_text;
  {
    std::unique_lock lock(mu);
    RequestEntry entry;
    entry.time = NowText();
    entry.method = req.method;
    entry.target = req.target;
    entry.headers = req.headers;
    entry.body = req.body;
    // Logged before it is handled, so a stalled request already shows in the state, with status 0
    // until SetOutcome runs.
    std::int64_t seq = store.LogRequest(std::move(entry));

    std::optional<Fault> fault = faults.Take(req, peek.method, peek.tool);
    std::optional<HttpReply> faulted;
    if (fault) {
      fault_text = DescribeFault(*fault);
      faulted = FaultReply(*fault);
      if (fault->stall_ms > 0) {
        // A slow request: nothing of it is handled until it has "arrived".
        lock.unlock();
        const std::chrono::milliseconds stall(fault->stall_ms);
        if (hold) {
          hold(stall);
        } else {
          std::this_thread::sleep_for(stall);
        }
        // Other requests may have changed the store during the stall. That is why the log entry is
        // found again by number and no pointer into the store is held across the wait.
        lock.lock();
      }
    }
    // A fault with a reply of its own replaces routing, so the request has no effect beyond its
    // log entry. Otherwise the fault only slows a real answer: stall_ms 200 with delay_ms 300
    // waits 200 ms before route and asks the caller for 300 ms after it.
    if (faulted) {
      reply = std::move(*faulted);
    } else {
      reply = route(req);
      if (fault) {
        reply.delay = std::chrono::milliseconds(fault->delay_ms);
      }
    }
    store.SetOutcome(seq, reply.drop ? 0 : reply.status, fault_text);
  }
  // Runs after the lock is released, so slow logging does not block other requests, but several
  // threads may call it at the same time.
  if (options.log) {
    options.log(FormatLogLine(req, reply.drop ? 0 : reply.status, fault_text));
  }
  return reply;
}

std::optional<HttpReply> Service::checkToken(const HttpRequest& req) const {
  std::string auth = req.Header("Authorization");
  constexpr std::string_view kScheme = "bearer ";
  // The scheme is compared without regard to case, as HTTP lays down, and includes its space:
  // "BEARER abc" passes this test, "Bearerabc" does not. The length test also keeps the later
  // substr(7) in range.
  if (auth.size() < kScheme.size() ||
      util::ToLower(std::string_view(auth).substr(0, kScheme.size())) !=
          kScheme) {
    return ErrorReply(401, "missing bearer token");
  }
  if (util::TrimSpace(std::string_view(auth).substr(kScheme.size())) !=
      options.token) {
    return ErrorReply(401, "invalid agent token");
  }
  return std::nullopt;
}

HttpReply Service::route(const HttpRequest& req) {
  std::vector<std::string> segments = req.Segments();
  // The raw path has to match as well, so /api/mcp/x is not taken for the endpoint and ends in the
  // 404 below.
  if (segments.size() >= 2 && segments[0] == "api" && segments[1] == "mcp" &&
      req.RawPath() == "/api/mcp") {
    if (auto denied = checkToken(req)) {
      return *denied;
    }
    return ServeMcp(store, req);
  }
  if (segments.size() >= 2 && segments[0] == "api" && segments[1] == "client") {
    // The token is checked before the rest of the path, so even an unknown path under /api/client
    // answers 401 without it.
    if (auto denied = checkToken(req)) {
      return *denied;
    }
    return ServeClientApi(store, req, segments);
  }
  if (!segments.empty() && segments[0] == "downloads") {
    if (req.method != "GET" && req.method != "HEAD") {
      return MethodNotAllowed("GET, HEAD");
    }
    return serveDownload(segments);
  }
  return ErrorReply(404, "not found");
}

HttpReply Service::serveDownload(
    const std::vector<std::string>& segments) const {
  // One plain file name directly under the folder; nothing else is served.
  if (options.downloads.empty() || segments.size() != 2) {
    return NotFoundPage();
  }
  const std::string& name = segments[1];
  // Each of these could make the joined path mean something other than an entry directly in the
  // folder: ".." is its parent, and a NUL ends the name early for the system.
  if (name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return NotFoundPage();
  }
  std::filesystem::path path = options.downloads / name;
  std::error_code ec;
  // The error_code form reports a failed lookup as false instead of throwing, so missing files and
  // directories get the same 404.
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

// Each POST that carries data parses all of it before changing anything, so a 400 leaves the store
// and the faults as they were.
HttpReply Service::serveDev(const HttpRequest& req) {
  std::string_view path = req.RawPath();
  if (path == "/_dev/state") {
    if (req.method != "GET") {
      return MethodNotAllowed("GET");
    }
    json::Writer w;
    w.BeginObject();
    store.WriteStateMembers(w);
    w.Key("faults").BeginArray();
    for (const Fault& f : faults.faults()) {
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
    store.Reset();
    faults.Clear();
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
      store.todos().clear();
    }
    for (Todo& t : todos) {
      store.PutTodo(std::move(t));
    }
    return NoContent();
  }
  if (path == "/_dev/settings") {
    if (req.method != "POST") {
      return MethodNotAllowed("POST");
    }
    auto body = ParseObjectBody(req);
    if (!body) {
      return ErrorReply(400, body.error().Message());
    }
    auto s = ParseSettings(*body);
    if (!s) {
      return ErrorReply(400, s.error().Message());
    }
    // Replaces the settings as a whole; the previous values are not merged in.
    store.settings() = std::move(*s);
    return NoContent();
  }
  if (path == "/_dev/faults") {
    if (req.method == "DELETE") {
      faults.Clear();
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
      // The order of these cases matters: an object with both "faults" and "clear" adds its faults
      // and clears nothing.
      list = *parsed;
    } else if (parsed->is_object() && parsed->contains("faults")) {
      list = (*parsed)["faults"];
    } else if (parsed->is_object() && parsed->contains("clear")) {
      faults.Clear();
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
      faults.Add(std::move(f));
    }
    return NoContent();
  }
  return ErrorReply(404, "not found");
}

}  // namespace pm::devserver
