/*
 * Starts child processes, collects their output and turns their exit into a status, on top of the
 * platform's ChildProcess. Each run goes through startChecked, reads until the output ends or
 * fails, and only then waits: a child blocked on a full pipe would not exit. The mutex mu covers
 * kills, signals and the ended and canceled flags, because the context's callback can act while
 * another thread uses the process.
 */
#include "platform/process.hpp"

#include "platform/process_child.hpp"

#include <algorithm>
#include <utility>

namespace pm::platform {
namespace {

util::Result<std::unique_ptr<ChildProcess>> startChecked(
    const util::Context& ctx, const ProcessOptions& opts) {
  if (opts.argv.empty()) {
    return util::Error::New("start: no program given");
  }
  // A context that is already done gives its own error unchanged, and no process is created.
  if (auto err = ctx.Err()) {
    return *err;
  }
  auto child = NewChildProcess();
  if (auto st = child->Spawn(ctx, opts); !st) {
    return st.error();
  }
  return child;
}

util::Status endStatus(ChildProcess& child) {
  auto status = child.Wait();
  if (!status) {
    return status.error();
  }
  return ExitError(*status, child.ContextErr());
}

}  // namespace

std::optional<util::Error> ChildProcess::ContextErr() const {
  return startContext.Err();
}

void ChildProcess::KillGroup() {
  std::lock_guard<std::mutex> lock(mu);
  killLocked();
}

void ChildProcess::KillTree() {
  std::lock_guard<std::mutex> lock(mu);
  killTreeLocked();
}

util::Status ChildProcess::Send(Signal sig) {
  std::lock_guard<std::mutex> lock(mu);
  // The test and the signal share one hold of the lock, since the system may give a finished
  // process's id to another process.
  if (ended) {
    return util::Error::New("signal: process already finished");
  }
  return signalLocked(sig, false);
}

util::Status ChildProcess::SendGroup(Signal sig) {
  std::lock_guard<std::mutex> lock(mu);
  if (ended) {
    return util::Error::New("signal: process already finished");
  }
  return signalLocked(sig, true);
}

void ChildProcess::watchContext(const util::Context& ctx) {
  // Stored before the callback is registered, so ContextErr can already name the cause when
  // canceled becomes true.
  startContext = ctx;
  registration = ctx.OnDone([this] {
    std::lock_guard<std::mutex> lock(mu);
    // A context that ends after the process did must not mark a normal exit as canceled.
    if (!ended) {
      canceled = true;
      killLocked();
    }
  });
}

void ChildProcess::endBeforeDestruction(bool started) {
  // Unregister first: the callback must not run against a dying object.
  registration = {};
  bool reaped = false;
  {
    // The lock covers only this read; KillGroup takes mu itself and would deadlock if it were
    // still held.
    std::lock_guard<std::mutex> lock(mu);
    reaped = ended;
  }
  // Killing comes before Wait, which could otherwise last as long as the child chose to run.
  if (started && !reaped) {
    KillGroup();
    (void)Wait();
  }
}

// Drops inherited entries whose name is in unset_env or extra_env, then appends extra_env, so a
// name in both ends up set. With A=1 and B=2 inherited, B unset and A=3 extra, the result is just
// A=3. The caller's same_name decides whether case matters.
std::vector<std::string> ChildEnvironment(
    const std::vector<std::string>& inherited,
    const ProcessOptions& opts,
    bool (*same_name)(std::string_view, std::string_view)) {
  const auto changed = [&](std::string_view name) {
    return std::any_of(
               opts.unset_env.begin(),
               opts.unset_env.end(),
               [&](const std::string& n) { return same_name(n, name); }) ||
           std::any_of(
               opts.extra_env.begin(),
               opts.extra_env.end(),
               [&](const auto& kv) { return same_name(kv.first, name); });
  };
  std::vector<std::string> env;
  env.reserve(inherited.size() + opts.extra_env.size());
  for (const std::string& entry : inherited) {
    // Windows keeps per-drive folders as "=C:=C:\dir": such a name starts
    // with '=' and ends at the next one.
    const std::string_view name =
        std::string_view(entry).substr(0, entry.find('=', 1));
    if (!changed(name)) {
      env.push_back(entry);
    }
  }
  for (const auto& [k, v] : opts.extra_env) {
    env.emplace_back(k).append("=").append(v);
  }
  return env;
}

// Success is tested first, so a child that finished well counts as a success even if its context
// has ended since. The context's error is wrapped with %w only for a signal death marked canceled;
// a plain exit with code 3 gives "exit status 3" whatever the context says.
util::Status ExitError(const ExitStatus& status,
                       const std::optional<util::Error>& ctx_err) {
  if (status.Success()) {
    return util::Ok();
  }
  if (status.signal == 0) {
    return util::Errorf("exit status %d", status.code);
  }
  const std::string name = SignalName(status.signal);
  if (status.canceled && ctx_err) {
    return util::Errorf("signal: %s (%w)", name, *ctx_err);
  }
  return util::Errorf("signal: %s", name);
}

// Drops the stream tag, so it suits runs where the caller need not tell output from errors;
// captureRun takes size 0 as the end.
util::Result<std::size_t> Process::Read(char* buf, std::size_t n) {
  auto piece = ReadEither(buf, n);
  if (!piece) {
    return piece.error();
  }
  return piece->size;
}

util::Result<std::unique_ptr<Process>> Process::Start(
    const util::Context& ctx, const ProcessOptions& opts) {
  auto child = startChecked(ctx, opts);
  if (!child) {
    return child.error();
  }
  return std::unique_ptr<Process>(std::move(*child));
}

namespace {

// Runs `opts` to its end under `timeout`, keeping the first `max_output`
// bytes of what it writes to its pipe.
CombinedResult captureRun(const util::Context& ctx,
                          const ProcessOptions& opts,
                          std::chrono::nanoseconds timeout,
                          std::size_t max_output) {
  CombinedResult result;
  auto limited = util::WithTimeout(ctx, timeout);
  auto child = startChecked(limited.ctx, opts);
  if (!child) {
    result.status = child.error();
    return result;
  }
  // The callback below holds a reference into child. Its registration is declared after child and
  // is therefore destroyed before it.
  ChildProcess& proc = **child;
  // A descendant that keeps the pipe open must not hold us past the limit.
  auto stop = limited.ctx.OnDone([&proc] { proc.StopReading(); });
  char buf[4096];
  for (;;) {
    auto got = proc.Read(buf, sizeof buf);
    // A failed read ends the loop just as the end of output does; the result's status then comes
    // from Wait.
    if (!got || *got == 0) {
      break;
    }
    // More than the limit is read and dropped, so a chatty program can
    // neither grow our memory nor block on a full pipe.
    const std::size_t room = max_output - result.output.size();
    // The output stays within max_output, so room cannot wrap around. With a limit of 10 and 8
    // bytes held, a read of 5 appends 2 and sets truncated; a read of exactly 2 does not.
    result.output.append(buf, std::min(*got, room));
    if (*got > room) {
      result.truncated = true;
    }
  }
  auto status = proc.Wait();
  if (!status) {
    result.status = status.error();
    return result;
  }
  result.exit = *status;
  result.status = ExitError(*status, proc.ContextErr());
  return result;
}

}  // namespace

util::Result<std::string> RunCapture(const util::Context& ctx,
                                     const std::vector<std::string>& argv,
                                     std::chrono::nanoseconds timeout) {
  // A probe's output is small; more than this is dropped.
  constexpr std::size_t kMaxCapture = 1 << 20;
  ProcessOptions opts;
  opts.argv = argv;
  opts.output = OutputMode::kOutputOnly;
  CombinedResult ran = captureRun(ctx, opts, timeout, kMaxCapture);
  // A non-zero exit is an error here too, and the captured output is dropped with it.
  if (!ran.status) {
    return ran.status.error();
  }
  return std::move(ran.output);
}

CombinedResult RunCombined(const util::Context& ctx,
                           const std::vector<std::string>& argv,
                           std::chrono::nanoseconds timeout,
                           std::size_t max_output) {
  ProcessOptions opts;
  opts.argv = argv;
  opts.output = OutputMode::kMergedPipe;
  opts.no_error_boxes = true;
  return captureRun(ctx, opts, timeout, max_output);
}

// Sets no time limit and no cap on output, so only ctx can end the run early and the result grows
// with what the child writes. Both streams land in one string in the order their pieces were read,
// with or without a callback.
TeeResult RunTee(const util::Context& ctx,
                 const std::vector<std::string>& argv,
                 const std::function<void(std::string_view)>& on_out,
                 const std::function<void(std::string_view)>& on_err) {
  TeeResult result;
  ProcessOptions opts;
  opts.argv = argv;
  opts.output = OutputMode::kSeparatePipes;
  auto child = startChecked(ctx, opts);
  if (!child) {
    result.status = child.error();
    return result;
  }
  char buf[16384];
  for (;;) {
    auto got = (*child)->ReadEither(buf, sizeof buf);
    if (!got || got->stream == Stream::kNone) {
      break;
    }
    // The piece views buf, which the next read overwrites, so a callback must copy what it wants
    // to keep.
    const std::string_view piece(buf, got->size);
    result.output.append(piece);
    const auto& fn = got->stream == Stream::kError ? on_err : on_out;
    if (fn) {
      fn(piece);
    }
  }
  result.status = endStatus(**child);
  return result;
}

}  // namespace pm::platform
