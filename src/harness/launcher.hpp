#pragma once

// What every harness launch shares: running the tool with its output read
// line by line, and the temporary MCP configuration file that holds the
// agent token while a launch runs. Each tool's command line and stream
// reading live in its own folder (claude/, ...).

#include "harness/harness.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pm::harness {

// One tool process to run.
struct StreamCommand {
  std::string exe;
  std::vector<std::string> args;  // everything after the program
  std::string dir;                // working directory; empty: ours
  // Set only in the child's environment, on top of ours.
  std::vector<std::pair<std::string, std::string>> env;
  // The tool's standard input: this text, then its end; none: the null
  // device.
  std::optional<std::string> input;
  // How long the tool may take to end by itself once asked to stop (the run
  // ended by its context) before its whole process tree is killed.
  std::chrono::nanoseconds stopGrace = kStopGrace;
};

// Takes each output line (without its line feed) after the caller's line
// callback has had it; called on the reader thread.
using ObserveFn = std::function<void(std::string_view line)>;

// What one tool process left behind.
struct StreamOutcome {
  util::Status status;  // "start %s: %w", or the exit failure
  // How the tool ended, when it was started and waited for.
  std::optional<int> exitCode;
  // Lengths of the lines too long to hand on (skipped), in output order.
  std::vector<std::size_t> skipped;
};

// How long the reader may go on after the tool exited before the tool's
// leftover processes, which still hold its output pipe, are killed.
inline constexpr auto kLeftoverGrace = std::chrono::seconds(2);

// Runs `cmd` with output and error merged (its input given, or the null
// device), handing every line to `on_line`
// (with a line feed) and then to `observe`, on a reader thread. A line too
// long to hold (util::kMaxLineBytes) is skipped and noted; the lines after it
// are handed on as usual. Blocks until the tool has exited and its output is
// read. When ctx ends the tool is asked to stop (SIGTERM to its process
// group; on Windows the console break), and its whole process tree, also
// what left its group or session, is killed `cmd.stopGrace` later if it is
// still there; what it prints meanwhile is still handed on. Whatever the tool
// leaves running when it ends is killed too, and orphans this process adopted
// are reaped (platform::ReapOrphans).
StreamOutcome runStream(const util::Context& ctx,
                        const StreamCommand& cmd,
                        const LineFn& on_line,
                        const ObserveFn& observe);

// What a launch that ended with `status` returns: nothing on success;
// "harness run failed: %w" when it started a session or the tool took up the
// one to resume (`resumed_session_seen`), or, when the tool said why
// (`last_error`, see ToolErrorText), "harness run failed: <its words> (%w)";
// otherwise the resumed session is dead: "resume %s: %w: %v" wrapping
// ErrSessionNotResumable.
util::Status LaunchResult(const util::Status& status,
                          const std::string& resume_id,
                          bool resumed_session_seen,
                          const std::string& last_error = "");

// A tool's error text as the worker repeats it in its log and errors: white
// space collapsed to single blanks, unprintable characters escaped, cut to
// kMaxToolErrorBytes (at a character's end, with "…").
std::string ToolErrorText(std::string_view text);
inline constexpr std::size_t kMaxToolErrorBytes = 300;
// The error of a session that cannot be resumed, for `reason`.
util::Error NotResumable(const std::string& resume_id,
                         const util::Error& reason);

// Writes `text` to a new file pm-mcp-<our process id>-<random>.json in the
// temporary folder, mode 0600, and returns its path; the owner's id lets
// RemoveLeftoverMCPConfigs tell a dead worker's file. The caller deletes it.
// Fails with the file layer's error unchanged (nothing left behind).
util::Result<std::string> writeMCPConfigFile(std::string_view text);

// A system prompt longer than this goes to the tool in a file where the
// tool can read it from one: Windows takes a command line of at most 32,767
// characters (cmd.exe 8,191), and the account's pre-prompt has no limit.
inline constexpr std::size_t kInlineSystemPromptBytes = std::size_t{16} * 1024;

// Writes `text` to a new file pm-prompt-<our process id>-<random>.md in the
// temporary folder, mode 0600, and returns its path, as writeMCPConfigFile
// does. The caller deletes it.
util::Result<std::string> writeSystemPromptFile(std::string_view text);

// Writes the agent token alone to a new file pm-token-<our process
// id>-<random>.txt in the temporary folder, mode 0600, for a tool that reads
// it from a file it is named; as writeMCPConfigFile otherwise. The caller
// deletes it as soon as the tool has read it.
util::Result<std::string> writeTokenFile(std::string_view token);

// Creates a new folder pm-tmp-<our process id>-<counter> in the temporary
// folder, mode 0700, for one launch's tool to keep its temporary files in
// (the tool's TMPDIR), and returns its path; the owner's id lets
// RemoveLeftoverMCPConfigs tell a dead worker's folder. The caller removes
// it with all it holds (RemoveTreeOnExit).
util::Result<std::string> makeLaunchTempDir();

// Removes a folder and all it holds when the scope is left, however it is
// left; an empty path removes nothing.
class RemoveTreeOnExit {
 public:
  explicit RemoveTreeOnExit(std::string path) : tree(std::move(path)) {}
  ~RemoveTreeOnExit();
  RemoveTreeOnExit(const RemoveTreeOnExit&) = delete;
  RemoveTreeOnExit& operator=(const RemoveTreeOnExit&) = delete;
  RemoveTreeOnExit(RemoveTreeOnExit&&) = delete;
  RemoveTreeOnExit& operator=(RemoveTreeOnExit&&) = delete;

 private:
  std::string tree;
};

// Deletes a file when the scope is left, however it is left; an empty path
// deletes nothing.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : file(std::move(path)) {}
  ~RemoveOnExit();
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  RemoveOnExit(RemoveOnExit&&) = delete;
  RemoveOnExit& operator=(RemoveOnExit&&) = delete;

 private:
  std::string file;
};

// The tool's program: `path` when one is set, else `command` found on the
// search path, else an error saying `not_found`.
util::Result<std::string> FindProgram(const std::string& path,
                                      const char* command,
                                      const char* not_found);

}  // namespace pm::harness
