#pragma once

#include "util/context.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Child processes. A child gets its own process group (so a console
// interrupt reaches only us, and we decide what happens to it) and standard
// input from the null device unless its options say otherwise, and no handle
// of ours except its standard streams: whatever else is open, ours or a
// library's, stays behind, so children started in parallel never hold each
// other's pipes. No child outlives us, however we end: on Windows a job
// object ends them; on Linux a child is sent SIGKILL (SIGTERM without its own
// group) when we die, and a keeper process in the child's group ends the
// whole group when we die or drop the Process. Linux sends that signal when
// the thread that started the child ends: start and wait on the same thread.
namespace pm::platform {

// Where a child's standard output and standard error go.
enum class OutputMode {
  kMergedPipe,     // both into one pipe, in the order written
  kSeparatePipes,  // each into a pipe of its own; ReadEither tells them apart
  kOutputOnly,     // standard output into a pipe, standard error discarded
  kInherit,        // the parent's own standard output and error
};

// Where a child's standard input comes from.
enum class InputMode {
  kNull,     // the null device: reads see end of input at once
  kInherit,  // the parent's own standard input
  kPipe,     // a pipe the caller fills with WriteInput and ends with CloseInput
};

struct ProcessOptions {
  // Program and arguments, passed as they are (never through a shell). A
  // program name without a path separator is searched with LookPath.
  std::vector<std::string> argv;
  // Working directory; empty: the parent's.
  std::string dir;
  // Set on top of the inherited environment (replacing same-named entries).
  std::vector<std::pair<std::string, std::string>> extra_env;
  // Left out of the inherited environment (names compare as the platform
  // compares them: without case on Windows). A name also in extra_env gets
  // that value.
  std::vector<std::string> unset_env;
  OutputMode output = OutputMode::kMergedPipe;
  InputMode input = InputMode::kNull;
  // False keeps the child in our process group, so a console interrupt
  // reaches it directly (a restarted copy of this program that owns the
  // console); cancellation then kills only the child itself.
  bool own_group = true;
  // Marks the child's environment with a value of its own, which everything
  // it starts inherits, so that KillTree also finds descendants that left its
  // process group or session, or whose parent has ended (POSIX; on Windows
  // the job object holds them anyway).
  bool track_tree = false;
  // Windows: the child shows no system error box (a DLL it needs is missing,
  // it crashes) but ends at once with the error as its status, as a trial
  // run that nobody watches must. POSIX has no such boxes.
  bool no_error_boxes = false;
};

// How a child ended.
struct ExitStatus {
  int code = 0;           // exit code; -1 when ended by a signal
  int signal = 0;         // the signal that ended it (POSIX), else 0
  bool canceled = false;  // killed by us because the context ended

  [[nodiscard]] bool Success() const { return code == 0 && signal == 0; }
};

// Ok for a successful exit; otherwise "exit status N", or "signal: killed"
// (for a cancelled child wrapping the context's kErrCanceled or
// kErrDeadlineExceeded, given as `ctx_err`).
util::Status ExitError(const ExitStatus& status,
                       const std::optional<util::Error>& ctx_err = {});

// The requests to end that a console or the system delivers to a program.
enum class Signal {
  kInterrupt,  // Ctrl+C: SIGINT
  kTerminate,  // SIGTERM
};

// The stream a piece of output came from.
enum class Stream {
  kNone,    // no piece: every output pipe has ended, or reading stopped
  kOutput,  // standard output (with standard error in kMergedPipe)
  kError,   // standard error (kSeparatePipes)
};

// One read of a child's output: `size` bytes from `stream`.
struct OutputPiece {
  std::size_t size = 0;
  Stream stream = Stream::kNone;
};

// A started child. Destruction kills the child's group if it still runs and
// reaps it, and ends whatever is left of its group, so no child outlives its
// owner.
class Process {
 public:
  virtual ~Process() = default;

  // Starts the child. When `ctx` ends before the child has been waited for,
  // the child's whole process group is killed. Fails without starting when
  // `ctx` is already done (its error), when the program
  // cannot be found or executed, or the directory does not exist.
  static util::Result<std::unique_ptr<Process>> Start(
      const util::Context& ctx, const ProcessOptions& opts);

  // Reads the child's output: the one pipe, or with kSeparatePipes whichever
  // has data. Returns 0 at end of output, which comes when every process
  // holding the pipes has closed them, or after StopReading(). Blocks; call
  // from one thread at a time.
  util::Result<std::size_t> Read(char* buf, std::size_t n);
  // Like Read, and says which stream the bytes came from (kNone at the end).
  virtual util::Result<OutputPiece> ReadEither(char* buf, std::size_t n) = 0;
  // Makes a blocked or later read return end of output. Thread-safe.
  virtual void StopReading() = 0;

  // Writes all of `data` to the child's standard input (kPipe only). Blocks
  // while the pipe is full; fails once the child has closed its end. Call
  // from one thread at a time.
  virtual util::Status WriteInput(std::string_view data) = 0;
  // Closes our end of the input pipe, so the child reads end of input.
  // Idempotent; call from the thread that writes.
  virtual void CloseInput() = 0;

  // Waits for the child to exit and reaps it. Call once; may run while
  // another thread reads.
  virtual util::Result<ExitStatus> Wait() = 0;
  // Kills the child's process group (SIGKILL). Safe after the child has
  // exited as long as other members of its group still run; does nothing
  // once the group is gone. Thread-safe.
  virtual void KillGroup() = 0;
  // Asks the child to end by `sig`: POSIX sends SIGINT or SIGTERM to the
  // child alone. Windows has no signal one program can send another but
  // the console's Ctrl+Break, which reaches the child's whole group, so both
  // requests arrive as an interrupt; a child started without its own group
  // cannot receive one (it would reach us too). Fails once the child has
  // been waited for. Thread-safe.
  virtual util::Status Send(Signal sig) = 0;
  // Like Send, to every process of the child's group, as a console's Ctrl+C
  // reaches every program attached to it.
  virtual util::Status SendGroup(Signal sig) = 0;
  // Kills the child's whole process tree: its group as KillGroup does and,
  // on POSIX, every descendant in a group or session of its own (found
  // through the parent links while the child runs, and with track_tree
  // through the mark its environment carries, also once it has ended).
  // Windows: the job object with everything in it. Blocks briefly while the
  // system's process table is read; thread-safe.
  virtual void KillTree() = 0;
  [[nodiscard]] virtual long Pid() const = 0;
};

// Makes this process the one that inherits the orphans among its
// descendants (Linux: a child subreaper), so that a harness's leftovers in
// sessions of their own stay within reach of KillTree instead of moving to
// the system's first process. Call once at start, before any child runs.
// Elsewhere nothing to do. Fails with the system's error.
util::Status AdoptOrphans();

// Reaps the children of this process that have ended and that no Process
// waits for (orphans adopted through AdoptOrphans), so that none stays a
// zombie; a Process's own child and its helpers are never touched. Returns
// how many were reaped; does nothing unless AdoptOrphans succeeded. Never
// blocks for long; thread-safe.
int ReapOrphans();

// The value of this process's environment variable `name` (UTF-8), or ""
// when it is unset.
std::string Getenv(const std::string& name);

// True when the process `pid` runs on this machine now and, where the
// system tells when a process started, started no later than `since`: a
// process started afterwards only got a recycled id. A process of another
// user counts; one that has exited and waits to be reaped does not. Never
// blocks for long; thread-safe.
bool ProcessRunningSince(long pid, std::chrono::system_clock::time_point since);

// The full path of the executable `name` found on the search path (POSIX:
// an executable regular file; Windows: a file with an extension of PATHEXT,
// added when `name` has none), or `name` itself when it contains a path
// separator and is such a file. Relative entries of the search path are
// skipped. Fails with "exec: %q: executable file not found in $PATH"
// (%PATH% on Windows).
util::Result<std::string> LookPath(const std::string& name);

// Runs `argv` to its end with standard output captured and standard error
// discarded; fails when it cannot start, exits unsuccessfully or is still
// running after `timeout` (killed then). For short probes such as version
// queries.
util::Result<std::string> RunCapture(const util::Context& ctx,
                                     const std::vector<std::string>& argv,
                                     std::chrono::nanoseconds timeout);

// What RunCombined saw of a run.
struct CombinedResult {
  // Standard output and error in the order written, cut at the limit.
  std::string output;
  bool truncated = false;  // more came, and was read and dropped
  // How it ended; none when it could not be started (or waited for).
  std::optional<ExitStatus> exit;
  util::Status status;  // the start failure or ExitError of the run
};

// Runs `argv` to its end with standard output and error read together
// through one pipe, keeping the first `max_output` bytes; standard input is
// the null device. When it still runs after `timeout`, or `ctx` ends, its
// whole process group is killed and the status is ExitError's "signal:
// killed (%w)" wrapping the context's error. For short trial runs whose
// failure text matters: a program loader writes to standard error.
CombinedResult RunCombined(const util::Context& ctx,
                           const std::vector<std::string>& argv,
                           std::chrono::nanoseconds timeout,
                           std::size_t max_output);

struct TeeResult {
  std::string output;   // standard output and error in the order they came
  util::Status status;  // the start failure or ExitError of the run
};

// Runs `argv` to its end with its output shown through `on_out` and `on_err`
// (each piece as it arrives) and collected together. Killed when `ctx` ends.
TeeResult RunTee(const util::Context& ctx,
                 const std::vector<std::string>& argv,
                 const std::function<void(std::string_view)>& on_out,
                 const std::function<void(std::string_view)>& on_err);

}  // namespace pm::platform
