/*
 * Converts the account's records from and to JSON and keeps the live account in memory. Parsing
 * goes through field tables, after which the parsers fill in defaults and check required members,
 * stopping at the first error. Store holds the seed unchanged beside working copies, so Reset can
 * go back to it at any time. Requests and MCP calls are numbered by counters that Reset leaves
 * running, and both lists are bounded, with the oldest entries dropped first.
 */
#include "devserver/store.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <utility>

namespace pm::devserver {
namespace {

// This table and the next two are used only for writing, by WriteStateMembers.
constexpr auto kHarnessReportEntryFields = json::Fields<HarnessReportEntry>(
    "HarnessReportEntry",
    json::Field{"received_at", &HarnessReportEntry::received_at},
    json::Field{"harnesses", &HarnessReportEntry::harnesses});

constexpr auto kMcpSessionFields = json::Fields<McpSession>(
    "McpSession",
    json::Field{"id", &McpSession::id},
    json::Field{"client_name", &McpSession::client_name},
    json::Field{"client_version", &McpSession::client_version},
    json::Field{"protocol_version", &McpSession::protocol_version},
    json::Field{"opened_at", &McpSession::opened_at});

constexpr auto kMcpCallFields =
    json::Fields<McpCall>("McpCall",
                          json::Field{"seq", &McpCall::seq},
                          json::Field{"time", &McpCall::time},
                          json::Field{"tool", &McpCall::tool},
                          json::Field{"arguments", &McpCall::arguments},
                          json::Field{"connection", &McpCall::connection},
                          json::Field{"mcp_session", &McpCall::mcp_session},
                          json::Field{"client", &McpCall::client},
                          json::Field{"is_error", &McpCall::is_error},
                          json::Field{"result", &McpCall::result});

util::Error MemberError(std::string_view where, const util::Error& cause) {
  return util::Errorf("%s: %w", where, cause);
}

// A note is an object, or just its text.
util::Status ReadNote(const json::Value& v, Note& n) {
  // A note given as plain text has no time yet; ParseTodo fills created_at in afterwards.
  if (v.is_string()) {
    n.text = v.get<std::string>();
    return util::Ok();
  }
  return json::Read(v, n, kNoteFields);
}

util::Status ReadAttachment(const json::Value& v, Attachment& a) {
  return json::Read(v, a, kAttachmentFields);
}

util::Result<Run> ParseRun(const json::Value& v) {
  Run run;
  json::ObjectReader r(v, "Run");
  json::ReadInto(r, run, kRunFields);
  json::ReadInto(r, run, kRunActivityFields);
  // Checked once, after both tables have gone through the same reader. If the id was already read,
  // it is put in front of the error to show which run is meant.
  if (auto st = r.Finish(); !st) {
    return run.id.empty() ? st.error()
                          : util::Errorf("run %s: %w", run.id, st.error());
  }
  if (run.id.empty()) {
    return util::Error::New("every run needs an id");
  }
  if (run.status.empty()) {
    run.status = "running";
  }
  // An unset time becomes the time of parsing. It is stored in the seed, so a later Reset brings
  // back this same start time, not a new one.
  if (run.started_at == util::Time{}) {
    run.started_at = Now();
  }
  return run;
}

// The N of a "run-N" id, or 0.
std::int64_t RunNumber(std::string_view id) {
  constexpr std::string_view kPrefix = "run-";
  if (!id.starts_with(kPrefix)) {
    return 0;
  }
  std::int64_t n = 0;
  auto digits = id.substr(kPrefix.size());
  auto [ptr, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The number must fill the rest of the id: "run-12" gives 12, while "run-", "run-12b" and a
  // number too large for 64 bits give 0.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return 0;
  }
  return n;
}

// Writes each name once, at its first place, with the later values appended. The lines X: 1, Y: 2,
// X: 3 become "X": "1, 3" and "Y": "2".
void WriteHeaders(json::Writer& w,
                  const std::vector<std::pair<std::string, std::string>>& h) {
  w.BeginObject();
  for (std::size_t i = 0; i < h.size(); ++i) {
    // Repeated header lines are joined the way HTTP allows.
    std::string value = h[i].second;
    bool repeated = false;
    for (std::size_t j = 0; j < i; ++j) {
      repeated = repeated || h[j].first == h[i].first;
    }
    if (repeated) {
      continue;
    }
    for (std::size_t j = i + 1; j < h.size(); ++j) {
      if (h[j].first == h[i].first) {
        value += ", " + h[j].second;
      }
    }
    w.Key(h[i].first).String(value);
  }
  w.EndObject();
}

}  // namespace

util::Time Now() {
  return util::Time{std::chrono::time_point_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now()),
                    0};
}

std::string NowText() { return util::FormatRFC3339Nano(Now()); }

util::Result<Todo> ParseTodo(const json::Value& v) {
  Todo t;
  json::ObjectReader r(v, "Todo");
  json::ReadInto(r, t, kTodoFields);
  json::ReadInto(r, t, kTodoEpicFields);
  r.List("notes", t.notes, "Note", ReadNote);
  r.List("attachments", t.attachments, "Attachment", ReadAttachment);
  if (auto st = r.Finish(); !st) {
    return t.id.empty() ? st.error()
                        : util::Errorf("todo %s: %w", t.id, st.error());
  }
  if (t.id.empty()) {
    return util::Error::New("every todo needs an id");
  }
  if (t.status.empty()) {
    t.status = "new";
  }
  for (Note& n : t.notes) {
    if (n.created_at.empty()) {
      n.created_at = NowText();
    }
  }
  for (Attachment& a : t.attachments) {
    if (a.name.empty()) {
      return util::Errorf("todo %s: every attachment needs a name", t.id);
    }
    // Guessed from the member that holds the content: base64 data counts as binary, while text, or
    // no content at all, counts as plain text.
    if (a.content_type.empty()) {
      a.content_type =
          a.data.empty() ? "text/plain" : "application/octet-stream";
    }
  }
  if (const json::Value* repos = r.Member("repos")) {
    auto parsed = ParseRepos(*repos);
    if (!parsed) {
      return util::Errorf("todo %s: repos: %w", t.id, parsed.error());
    }
    t.repos = std::move(*parsed);
  }
  return t;
}

util::Result<Settings> ParseSettings(const json::Value& v) {
  Settings s;
  if (auto st = json::Read(v, s, kSettingsFields); !st) {
    return st.error();
  }
  return s;
}

// An empty array is valid and gives an empty list. The first bad entry ends the parse, and its
// error names the repository if that was already read.
util::Result<std::vector<RepoLink>> ParseRepos(const json::Value& v) {
  if (!v.is_array()) {
    return util::Error::New("want an array of repositories");
  }
  std::vector<RepoLink> out;
  for (const auto& e : v) {
    RepoLink link;
    if (auto st = json::Read(e, link, kRepoFields); !st) {
      return link.repo.empty() ? st.error()
                               : util::Errorf("%s: %w", link.repo, st.error());
    }
    if (link.repo.empty()) {
      return util::Error::New("every repository needs a repo name");
    }
    for (const PullRequest& pr : link.pull_requests) {
      if (pr.url.empty()) {
        return util::Errorf("%s: every pull request needs a url", link.repo);
      }
    }
    out.push_back(std::move(link));
  }
  return out;
}

util::Result<Seed> ParseSeed(const json::Value& doc) {
  if (!doc.is_object()) {
    return util::Error::New("seed: want a JSON object");
  }
  Seed seed;
  json::ObjectReader r(doc, "Seed");
  // A member read by `parse`, whose error names the member.
  auto member = [](std::string_view where, auto parse) {
    // Turns a parser that returns a Result into a reader that fills `out`, the form that r.List is
    // given below. On failure `out` keeps its old value. `where` is only a view, so it must
    // outlive the reader; the string literals passed here do.
    return [where, parse](const json::Value& v, auto& out) -> util::Status {
      auto parsed = parse(v);
      if (!parsed) {
        return MemberError(where, parsed.error());
      }
      out = std::move(*parsed);
      return util::Ok();
    };
  };
  if (const json::Value* s = r.Member("settings")) {
    if (auto st = member("settings", ParseSettings)(*s, seed.settings); !st) {
      return st.error();
    }
  }
  if (const json::Value* p = r.Member("project")) {
    if (auto st = json::Read(*p, seed.project, kProjectFields); !st) {
      return MemberError("project", st.error());
    }
  }
  r.List("todos", seed.todos, "Todo", member("todos", ParseTodo));
  r.List("runs", seed.runs, "Run", member("runs", ParseRun));
  if (auto st = r.Finish(); !st) {
    return st.error();
  }
  return seed;
}

util::Result<Seed> LoadSeedFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return util::Errorf("read seed %s: cannot open file", path.string());
  }
  // The extra parentheses around the first argument are needed: without them this line would
  // declare a function named text.
  std::string text((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  auto doc = json::Parse(text);
  if (!doc) {
    return util::Errorf("read seed %s: %w", path.string(), doc.error());
  }
  auto seed = ParseSeed(*doc);
  if (!seed) {
    return util::Errorf("read seed %s: %w", path.string(), seed.error());
  }
  return seed;
}

void WriteTodo(json::Writer& w, const Todo& t, TodoDetail detail) {
  w.BeginObject();
  json::WriteMembers(w, t, kTodoFields);
  // epic_autonomous alone does not bring in the epic members.
  if (!t.epic_branch.empty() || !t.epic.empty()) {
    json::WriteMembers(w, t, kTodoEpicFields);
  }
  // The three lists are written even when empty, so a reader finds an array in each case.
  w.Key("notes").BeginArray();
  for (const auto& n : t.notes) {
    json::Write(w, n, kNoteFields);
  }
  w.EndArray();
  w.Key("attachments").BeginArray();
  for (const auto& a : t.attachments) {
    if (detail == TodoDetail::kFull) {
      json::Write(w, a, kAttachmentFields);
    } else {
      json::Write(w, a, kAttachmentRefFields);
    }
  }
  w.EndArray();
  w.Key("repos").BeginArray();
  for (const auto& repo : t.repos) {
    json::Write(w, repo, kRepoFields);
  }
  w.EndArray();
  w.EndObject();
}

void WriteSettings(json::Writer& w, const Settings& s) {
  json::Write(w, s, kSettingsFields);
}

void WriteRun(json::Writer& w, const Run& r, bool with_activity) {
  w.BeginObject();
  json::WriteMembers(w, r, kRunFields);
  if (with_activity) {
    json::WriteMembers(w, r, kRunActivityFields);
  }
  w.EndObject();
}

// The first state comes from the same code as every later reset, so the two cannot drift apart.
Store::Store(Seed initial) : seed(std::move(initial)) { Reset(); }

// Copies from the seed, never moves, since the next reset needs it again. Open MCP sessions are
// kept, so connected clients carry on. The request counter also runs on: if request 7 stalls
// across a reset, the next one is number 8, and the late outcome of 7 finds no entry instead of
// landing on a new one.
void Store::Reset() {
  accountSettings = seed.settings;
  accountProject = seed.project;
  todoList = seed.todos;
  runList.clear();
  nextRun = 1;
  nextRunSeq = 1;
  for (const Run& r : seed.runs) {
    Run copy = r;
    copy.seq = nextRunSeq++;
    // Ends one past the highest seeded number: run-3 and run-7 give 8. An id of another form
    // counts as 0 and leaves the value alone.
    nextRun = std::max(nextRun, RunNumber(copy.id) + 1);
    runList.push_back(std::move(copy));
  }
  harnessReports.clear();
  mcpCalls.clear();
  requests.clear();
  requestsDropped = 0;
}

// The pointer leads into the vector, so it holds only until the list is next changed.
Todo* Store::FindTodo(std::string_view id) {
  for (Todo& t : todoList) {
    if (t.id == id) {
      return &t;
    }
  }
  return nullptr;
}

Run* Store::FindRun(std::string_view id) {
  for (Run& r : runList) {
    if (r.id == id) {
      return &r;
    }
  }
  return nullptr;
}

void Store::PutTodo(Todo t) {
  // The whole record is replaced, notes and attachments included, but it keeps its place in the
  // list.
  if (Todo* existing = FindTodo(t.id)) {
    *existing = std::move(t);
    return;
  }
  todoList.push_back(std::move(t));
}

// The caller's id, status, times and seq are overwritten; the other members stay as given. The
// returned reference is valid only until the run list changes again.
Run& Store::AddRun(Run r) {
  // Skip numbers a seeded or earlier run already uses.
  do {
    r.id = "run-" + std::to_string(nextRun++);
  } while (FindRun(r.id) != nullptr);
  r.status = "running";
  r.started_at = Now();
  r.finished_at.reset();
  r.seq = nextRunSeq++;
  runList.push_back(std::move(r));
  return runList.back();
}

void Store::AddHarnessReport(json::Value harnesses) {
  harnessReports.push_back(HarnessReportEntry{NowText(), std::move(harnesses)});
}

void Store::AddMcpCall(McpCall call) {
  call.seq = nextCall++;
  call.time = NowText();
  // Makes room before adding, so the list never exceeds its bound: after call 1001 it holds calls
  // 2 to 1001.
  if (mcpCalls.size() >= kMaxMcpCalls) {
    mcpCalls.erase(mcpCalls.begin());
  }
  mcpCalls.push_back(std::move(call));
}

McpSession& Store::OpenSession(std::string client_name,
                               std::string client_version,
                               std::string protocol_version) {
  McpSession s;
  // A random part, so that ids of an earlier server process never match.
  std::random_device rd;
  char hex[17];
  // Two 32-bit values at eight hex digits each, plus the closing NUL, fill the 17 bytes exactly.
  std::snprintf(hex, sizeof hex, "%08x%08x", rd(), rd());
  s.id = "mcp-" + std::to_string(nextSession++) + "-" + hex;
  s.client_name = std::move(client_name);
  s.client_version = std::move(client_version);
  s.protocol_version = std::move(protocol_version);
  s.opened_at = NowText();
  sessions.push_back(std::move(s));
  // Valid only until another session is opened or one is closed, as either can move the elements.
  return sessions.back();
}

const McpSession* Store::FindSession(std::string_view id) const {
  for (const McpSession& s : sessions) {
    if (s.id == id) {
      return &s;
    }
  }
  return nullptr;
}

void Store::CloseSession(std::string_view id) {
  std::erase_if(sessions, [&](const McpSession& s) { return s.id == id; });
}

std::int64_t Store::LogRequest(RequestEntry e) {
  e.seq = nextRequest++;
  // Has to come before the cut, because it records the full size. A body of 20000 bytes keeps
  // 16384 of them and a body_size of 20000, which the state shows as truncated.
  e.body_size = e.body.size();
  if (e.body.size() > kMaxLoggedBody) {
    e.body.resize(kMaxLoggedBody);
  }
  // With 500 entries kept, request 501 pushes out number 1 and raises the dropped count to 1.
  while (requests.size() >= kMaxRequests) {
    requests.pop_front();
    ++requestsDropped;
  }
  requests.push_back(std::move(e));
  return requests.back().seq;
}

void Store::SetOutcome(std::int64_t seq, int status, std::string fault) {
  // The newest entries are the likeliest.
  const auto it = std::find_if(
      requests.rbegin(), requests.rend(), [&](const RequestEntry& r) {
        return r.seq == seq;
      });
  // The entry may be gone by now, pushed out by newer requests or emptied by Reset; the outcome is
  // then discarded.
  if (it != requests.rend()) {
    it->status = status;
    it->fault = std::move(fault);
  }
}

void Store::WriteStateMembers(json::Writer& w) const {
  w.Key("settings");
  WriteSettings(w, accountSettings);
  w.Key("project");
  json::Write(w, accountProject, kProjectFields);
  w.Key("todos").BeginArray();
  for (const Todo& t : todoList) {
    WriteTodo(w, t, TodoDetail::kFull);
  }
  w.EndArray();
  w.Key("runs").BeginArray();
  for (const Run& r : runList) {
    WriteRun(w, r, true);
  }
  w.EndArray();
  w.Key("harness_reports").BeginArray();
  for (const auto& rep : harnessReports) {
    json::Write(w, rep, kHarnessReportEntryFields);
  }
  w.EndArray();
  w.Key("mcp_sessions").BeginArray();
  for (const auto& session : sessions) {
    json::Write(w, session, kMcpSessionFields);
  }
  w.EndArray();
  w.Key("mcp_calls").BeginArray();
  for (const auto& c : mcpCalls) {
    json::Write(w, c, kMcpCallFields);
  }
  w.EndArray();
  w.Key("requests").BeginArray();
  for (const auto& e : requests) {
    // Written by hand because not every member is a plain field: the headers are joined and
    // body_truncated is worked out from the two sizes.
    w.BeginObject();
    w.Key("seq").Int(e.seq);
    w.Key("time").String(e.time);
    w.Key("method").String(e.method);
    w.Key("path").String(e.target);
    w.Key("headers");
    WriteHeaders(w, e.headers);
    w.Key("body").String(e.body);
    w.Key("body_size").Int(static_cast<std::int64_t>(e.body_size));
    w.Key("body_truncated").Bool(e.body_size > e.body.size());
    w.Key("status").Int(e.status);
    if (!e.fault.empty()) {
      w.Key("fault").String(e.fault);
    }
    w.EndObject();
  }
  w.EndArray();
  // Tells a reader how many older requests are missing from the list above since the last reset.
  w.Key("requests_dropped").Int(requestsDropped);
}

}  // namespace pm::devserver
