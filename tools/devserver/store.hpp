#pragma once

#include "util/json_fields.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The development server's in-memory account: the records it serves and
// everything it has received. Plain data; the Service serialises access.
namespace pm::devserver {

struct Note {
  std::string text;
  std::string created_at;  // RFC 3339
};

// A file attached to a todo: `text` for textual content, `data` (base64) for
// binary content such as screenshots.
struct Attachment {
  std::string name;
  std::string content_type;
  std::string text;
  std::string data;
};

struct PullRequest {
  std::string url;
  std::int64_t number = 0;
  std::string title;
  std::string state;
};

// One repository a todo touched, with its pull requests (set_todo_metadata).
struct RepoLink {
  std::string repo;
  std::vector<PullRequest> pull_requests;
};

struct Todo {
  std::string id;
  std::string title;
  std::string status = "new";
  bool ai_task = false;
  bool ai_plan = false;
  bool ai_ready = false;
  std::string ai_harness;
  std::string ai_model;
  std::string ai_effort;
  std::string agent_session_id;
  std::string agent;
  std::string agent_model;
  std::string ai_instructions;
  std::string epic;
  std::string epic_branch;
  bool epic_autonomous = false;
  std::vector<Note> notes;
  std::vector<Attachment> attachments;
  std::vector<RepoLink> repos;
};

struct Settings {
  std::string pre_prompt;
  std::string harness;
  std::string model;
  std::string effort;
};

struct Project {
  std::string id = "demo";
  std::string name = "Demo project";
};

struct Run {
  std::string id;
  std::string todo_id;
  std::string harness;
  std::string session_id;
  std::string agent;
  std::string model;
  std::string repo;
  std::string status = "running";
  util::Time started_at;
  std::optional<util::Time> finished_at;
  std::optional<json::Value> usage;  // as the client sent it
  std::string activity;              // every chunk, appended in order
  std::int64_t activity_chunks = 0;
  std::int64_t seq = 0;  // creation order, breaks ties of started_at
};

// What the server starts from and returns to on reset.
struct Seed {
  Settings settings;
  Project project;
  std::vector<Todo> todos;
  std::vector<Run> runs;
};

// One received harness report (POST /api/client/harnesses), kept raw.
struct HarnessReportEntry {
  std::string received_at;
  json::Value harnesses;
};

// One MCP tools/call as received.
struct McpCall {
  std::int64_t seq = 0;
  std::string time;
  std::string tool;
  json::Value arguments;
  std::string connection;   // "stateless" or "session"
  std::string mcp_session;  // Mcp-Session-Id, when the caller sent one
  std::string client;       // clientInfo.name of that session
  bool is_error = false;
  std::string result;  // first content text, cut to a few KiB
};

// One MCP session opened by initialize.
struct McpSession {
  std::string id;
  std::string client_name;
  std::string client_version;
  std::string protocol_version;
  std::string opened_at;
};

// One logged request (everything outside /_dev/).
struct RequestEntry {
  std::int64_t seq = 0;
  std::string time;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t body_size = 0;
  int status = 0;
  std::string fault;  // what an injected fault did, if any
};

// The field tables of the records above: the JSON form both the parsers and
// the writers below use.
inline constexpr auto kSettingsFields =
    json::Fields<Settings>("Settings",
                           json::Field{"pre_prompt", &Settings::pre_prompt},
                           json::Field{"harness", &Settings::harness},
                           json::Field{"model", &Settings::model},
                           json::Field{"effort", &Settings::effort});
inline constexpr auto kProjectFields =
    json::Fields<Project>("Project",
                          json::Field{"id", &Project::id},
                          json::Field{"name", &Project::name});
inline constexpr auto kNoteFields =
    json::Fields<Note>("Note",
                       json::Field{"text", &Note::text},
                       json::Field{"created_at", &Note::created_at});
// An attachment in a listing: what it is, not what it holds.
inline constexpr auto kAttachmentRefFields = json::Fields<Attachment>(
    "Attachment",
    json::Field{"name", &Attachment::name},
    json::Field{"content_type", &Attachment::content_type});
inline constexpr auto kAttachmentFields = json::Fields<Attachment>(
    "Attachment",
    json::Field{"name", &Attachment::name},
    json::Field{"content_type", &Attachment::content_type},
    json::Field{"text", &Attachment::text, json::kOmitEmpty},
    json::Field{"data", &Attachment::data, json::kOmitEmpty});
inline constexpr auto kPullRequestFields =
    json::Fields<PullRequest>("PullRequest",
                              json::Field{"url", &PullRequest::url},
                              json::Field{"number", &PullRequest::number},
                              json::Field{"title", &PullRequest::title},
                              json::Field{"state", &PullRequest::state});
inline constexpr auto kRepoFields = json::Fields<RepoLink>(
    "Repo",
    json::Field{"repo", &RepoLink::repo},
    json::Nested{
        "pull_requests", &RepoLink::pull_requests, kPullRequestFields});
// A todo's own members; the epic ones, the notes, attachments and repos
// follow in listings.
inline constexpr auto kTodoFields =
    json::Fields<Todo>("Todo",
                       json::Field{"id", &Todo::id},
                       json::Field{"title", &Todo::title},
                       json::Field{"status", &Todo::status},
                       json::Field{"ai_task", &Todo::ai_task},
                       json::Field{"ai_plan", &Todo::ai_plan},
                       json::Field{"ai_ready", &Todo::ai_ready},
                       json::Field{"ai_harness", &Todo::ai_harness},
                       json::Field{"ai_model", &Todo::ai_model},
                       json::Field{"ai_effort", &Todo::ai_effort},
                       json::Field{"agent_session_id", &Todo::agent_session_id},
                       json::Field{"agent", &Todo::agent},
                       json::Field{"agent_model", &Todo::agent_model},
                       json::Field{"ai_instructions", &Todo::ai_instructions});
// A todo in the project overview.
inline constexpr auto kTodoSummaryFields =
    json::Fields<Todo>("Todo",
                       json::Field{"id", &Todo::id},
                       json::Field{"title", &Todo::title},
                       json::Field{"status", &Todo::status},
                       json::Field{"ai_task", &Todo::ai_task},
                       json::Field{"ai_ready", &Todo::ai_ready});
// Written only for a todo of an epic (epic or epic_branch set).
inline constexpr auto kTodoEpicFields =
    json::Fields<Todo>("Todo",
                       json::Field{"epic", &Todo::epic},
                       json::Field{"epic_branch", &Todo::epic_branch},
                       json::Field{"epic_autonomous", &Todo::epic_autonomous});
// The Run record of the client API.
inline constexpr auto kRunFields =
    json::Fields<Run>("Run",
                      json::Field{"id", &Run::id},
                      json::Field{"todo_id", &Run::todo_id},
                      json::Field{"harness", &Run::harness},
                      json::Field{"session_id", &Run::session_id},
                      json::Field{"agent", &Run::agent},
                      json::Field{"model", &Run::model},
                      json::Field{"repo", &Run::repo},
                      json::Field{"status", &Run::status},
                      json::Field{"started_at", &Run::started_at},
                      json::Field{"finished_at", &Run::finished_at},
                      json::Field{"usage", &Run::usage, json::kOmitEmpty});
// What inspection adds to a run.
inline constexpr auto kRunActivityFields =
    json::Fields<Run>("Run",
                      json::Field{"activity_chunks", &Run::activity_chunks},
                      json::Field{"activity", &Run::activity});

// Parses a seed document: {"settings":{...},"project":{...},"todos":[...],
// "runs":[...]}; every member optional. Errors name the offending member.
util::Result<Seed> ParseSeed(const json::Value& doc);
// Reads and parses a seed file.
util::Result<Seed> LoadSeedFile(const std::filesystem::path& path);
// Parses one todo object (seed and /_dev/todos); `id` is required.
util::Result<Todo> ParseTodo(const json::Value& v);
util::Result<Settings> ParseSettings(const json::Value& v);
// Parses the repos argument of set_todo_metadata.
util::Result<std::vector<RepoLink>> ParseRepos(const json::Value& v);

// How much of a todo a listing shows: attachments by name only, or whole.
enum class TodoDetail { kListing, kFull };

void WriteTodo(json::Writer& w, const Todo& t, TodoDetail detail);
void WriteSettings(json::Writer& w, const Settings& s);
// The Run record of the client API; with `with_activity` also the activity
// text and chunk count (inspection only).
void WriteRun(json::Writer& w, const Run& r, bool with_activity);

// The current time in UTC.
util::Time Now();
// Now() as RFC 3339 text.
std::string NowText();

// The account state. Not thread-safe: the Service holds its lock around every
// use.
class Store {
 public:
  explicit Store(Seed initial);

  // Back to the seed: todos, settings and runs as seeded; received reports,
  // calls and the request log emptied.
  void Reset();

  Settings& settings() { return accountSettings; }
  [[nodiscard]] const Project& project() const { return accountProject; }
  std::vector<Todo>& todos() { return todoList; }
  std::vector<Run>& runs() { return runList; }

  Todo* FindTodo(std::string_view id);
  Run* FindRun(std::string_view id);
  // Adds `t`, or replaces the todo with the same id in place.
  void PutTodo(Todo t);

  // Registers a run with a fresh id ("run-N") started now.
  Run& AddRun(Run r);

  void AddHarnessReport(json::Value harnesses);
  // The harness reports received, oldest first.
  [[nodiscard]] const std::vector<HarnessReportEntry>& reports() const {
    return harnessReports;
  }
  void AddMcpCall(McpCall call);
  McpSession& OpenSession(std::string client_name,
                          std::string client_version,
                          std::string protocol_version);
  [[nodiscard]] const McpSession* FindSession(std::string_view id) const;
  void CloseSession(std::string_view id);

  // Appends to the request log, dropping the oldest entries beyond the bound;
  // returns the entry's number for SetOutcome.
  std::int64_t LogRequest(RequestEntry e);
  // Records the answer given to logged request `seq` (if still kept).
  void SetOutcome(std::int64_t seq, int status, std::string fault);

  // The members of the inspection document (GET /_dev/state), without the
  // enclosing braces, so the caller can add its own.
  void WriteStateMembers(json::Writer& w) const;

  static constexpr std::size_t kMaxRequests = 500;
  static constexpr std::size_t kMaxLoggedBody = std::size_t{16} * 1024;
  static constexpr std::size_t kMaxMcpCalls = 1000;

 private:
  Seed seed;
  Settings accountSettings;
  Project accountProject;
  std::vector<Todo> todoList;
  std::vector<Run> runList;
  std::vector<HarnessReportEntry> harnessReports;
  std::vector<McpCall> mcpCalls;
  std::vector<McpSession> sessions;
  std::deque<RequestEntry> requests;
  std::int64_t requestsDropped = 0;
  std::int64_t nextRequest = 1;
  std::int64_t nextCall = 1;
  std::int64_t nextRun = 1;
  std::int64_t nextRunSeq = 1;
  std::int64_t nextSession = 1;
};

}  // namespace pm::devserver
