#pragma once

#include "util/context.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::harness {

// Found through any wrapping when a resumed session failed before the tool
// produced any assistant record.
inline constexpr util::ErrorKind ErrSessionNotResumable{
    "session cannot be resumed"};

// How long a tool asked to stop may take to end by itself: its own shell
// commands get time to end and its last lines to come out.
inline constexpr std::chrono::nanoseconds kStopGrace = std::chrono::seconds(10);

// The name every tool knows the Pallmark MCP server by, in a launch's
// configuration and in what setup registers.
inline constexpr std::string_view kMCPServerName = "pallmark";

// The Pallmark MCP endpoint of a server: its base URL without trailing
// slashes, then "/api/mcp".
std::string MCPEndpoint(std::string_view server_url);

// The Pallmark MCP server a launch is to reach. An empty ServerURL gives the
// tool no MCP configuration.
struct MCPSpec {
  std::string ServerURL;
  std::string Token;
  // MCPEndpoint(ServerURL).
  [[nodiscard]] std::string Endpoint() const { return MCPEndpoint(ServerURL); }
};

// One call of the todo-agent tool seen in the stream.
struct AgentRecord {
  std::string TodoID;
  std::string Agent;
  std::string Model;
  bool operator==(const AgentRecord&) const = default;
};

// Token and cost totals of one run.
struct RunUsage {
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t TotalTokens = 0;
  std::optional<double> CostUSD;
  bool operator==(const RunUsage&) const = default;
};

// The tool told that its account's usage limit refused the run.
struct UsageLimitHit {
  // When the limit resets, when the tool said so.
  std::optional<std::chrono::system_clock::time_point> ResetsAt;
  bool operator==(const UsageLimitHit&) const = default;
};

// What a launch is given; an empty text means "not given".
struct LaunchSpec {
  std::string Dir;
  std::string Prompt;
  std::string SystemPrompt;
  std::string Resume;
  bool CompactFirst = false;
  std::string Model;
  std::string Effort;
  std::vector<std::string> ExtraArgs;  // empty: the harness's defaults
  MCPSpec MCP;
  // The workspace the worker runs in (Dir is it or a folder below it): where
  // a tool finds the files setup prepared for it (Claude Code's permission
  // rules, which it does not read in a folder below). Empty: none.
  std::string Workspace;
  // The resumed session's running total as the last launch left it, for a
  // tool whose usage figures are that total (UsageMeaning::kSessionTotal);
  // absent when not known.
  std::optional<RunUsage> SessionTotal;
  // How long the tool may take to end once the launch's context has ended
  // and it was asked to stop, before its whole process tree is killed.
  std::chrono::nanoseconds StopGrace = kStopGrace;
};

// How the MCP server the worker handed a launch fared, as the tool told.
struct MCPHealth {
  bool Connected = false;
  // The tool's own word for it ("connected", "failed", "pending", ...).
  std::string Status;
  static MCPHealth Up() { return {true, "connected"}; }
  static MCPHealth Failed() { return {false, "failed"}; }
  bool operator==(const MCPHealth&) const = default;
};

// What a tool's usage figures mean.
enum class UsageMeaning {
  kPerRun,        // this launch's own use
  kSessionTotal,  // what the session (thread) has used across all launches
};

// What a tool's stream observer gathers from its output, the same for every
// tool; a launch's RunResult is made from it (Conclude).
struct Facts {
  std::string sessionID;
  std::string model;
  std::vector<AgentRecord> records;  // set_todo_agent calls, in order
  // The Pallmark MCP server's health, when the tool told.
  std::optional<MCPHealth> pallmark;
  std::optional<RunUsage> usage;
  UsageMeaning usageMeaning = UsageMeaning::kPerRun;
  // The tool's own words for its failure (ToolErrorText); empty when it gave
  // none.
  std::string lastError;
  // Tool calls the tool refused for want of permission, each counted once.
  std::int64_t refusedPallmark = 0;  // of the Pallmark MCP server
  std::int64_t refusedOther = 0;
  std::optional<UsageLimitHit> usageLimit;
  // The tool worked in its session: a resumed session it took up is alive.
  bool progressed = false;
};

// What a launch yields; filled from the stream also when the launch fails.
struct RunResult {
  std::string SessionID;
  std::string Model;
  std::vector<AgentRecord> AgentRecords;
  // This launch's own use, when known.
  std::optional<RunUsage> Usage;
  std::optional<MCPHealth> PallmarkMCP;
  // The length in bytes of each output line too long to hand on, which was
  // skipped (reading went on after it), in output order.
  std::vector<std::size_t> SkippedLines;
  // Set when the tool was refused by its account's usage limit.
  std::optional<UsageLimitHit> UsageLimit;
  // The tool's own words for its failure, from its last error record (a
  // failed result, a failed turn), on one line and bounded
  // (ToolErrorText); empty when it gave none.
  std::string LastError;
  // Tool calls the tool refused for want of permission, each counted once:
  // those of the Pallmark MCP server (without which the run cannot work its
  // todos) and all others (the workspace's own deny rules at work).
  std::int64_t RefusedPallmarkCalls = 0;
  std::int64_t RefusedOtherCalls = 0;
  // The session's running total after this launch, for a tool that reports
  // only that (Codex: what its thread has used since it began); the caller
  // keeps it and hands it to the next launch that resumes the session
  // (LaunchSpec::SessionTotal), which makes Usage the difference.
  std::optional<RunUsage> SessionTotal;
  // The tool reported only a running total and the resumed session's
  // earlier one was not known: Usage is absent rather than the whole
  // session's.
  bool UsageUnknown = false;
};

// Fills `result` from what a launch's observer gathered (`facts`) for a
// launch of `spec` that resumed `resume_id` (empty: none): the session,
// model, agent records, MCP health, usage limit, last error and refused
// calls as they are, and the run's own usage (for a session total: the part
// beyond spec.SessionTotal when the launch continued that session, the whole
// total for a new one). Keeps the SkippedLines already noted.
void Conclude(const Facts& facts,
              const LaunchSpec& spec,
              const std::string& resume_id,
              RunResult& result);

// Called once per output line of the tool, with its line feed; called from
// the launch's reader thread, one line at a time.
using LineFn = std::function<void(const std::string& line)>;

// The AI coding tool the worker runs. Implementations are safe for concurrent
// use.
class Harness {
 public:
  virtual ~Harness() = default;

  // Path of the executable to run, or the not-found error.
  [[nodiscard]] virtual util::Result<std::string> Detect() const = 0;
  // Runs the tool once; blocks until it has ended. Honours ctx by killing the
  // tool. The error wraps ErrSessionNotResumable for a dead resumed session.
  virtual util::Result<void> Launch(const util::Context& ctx,
                                    const LaunchSpec& spec,
                                    const LineFn& on_line,
                                    RunResult& result) const = 0;
  // The command line (program first) that registers the Pallmark MCP server.
  [[nodiscard]] virtual std::vector<std::string> MCPRegisterCommand(
      const std::string& server_url, const std::string& token) const = 0;
  // The command line that removes that registration.
  [[nodiscard]] virtual std::vector<std::string> MCPRemoveCommand() const = 0;
  [[nodiscard]] virtual std::string Name() const = 0;
  [[nodiscard]] virtual bool ResumableSessionID(
      const std::string& id) const = 0;
  // False for an output line that shows the tool waiting, not working (a
  // notice that it retries an unreachable model API): such lines must not
  // keep a stalled run alive. Every line counts unless a tool says so.
  [[nodiscard]] virtual bool ShowsProgress(std::string_view /*line*/) const {
    return true;
  }
};

// A new harness of the tools table (tools.hpp) for its exact name; anything
// else fails with "unknown harness %q (supported: <the names>)".
util::Result<std::shared_ptr<Harness>> ByName(const std::string& name);

// True for the session id both tools print: five groups of 8, 4, 4, 4 and 12
// hexadecimal digits (either case) joined by hyphens, nothing before or
// after.
bool IsSessionUUID(std::string_view id);

// Deletes the temporary MCP configurations and token files (each holds an
// agent token), system prompt files and tools' temporary folders that workers
// which are gone left in the temporary folder: files named
// pm-mcp-<process id>-<digits>.json, pm-token-<process id>-<digits>.txt or
// pm-prompt-<process id>-<digits>.md, and folders
// pm-tmp-<process id>-<digits> with all they hold, whose process no longer
// runs, or whose id now belongs to a process started after they were made.
// Those of running workers and anything else are left alone. Returns how
// many were deleted; failures to read the folder or delete a file are
// ignored.
int RemoveLeftoverMCPConfigs();

}  // namespace pm::harness
