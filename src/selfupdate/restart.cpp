#include "selfupdate/restart.hpp"

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace pm::selfupdate {

util::Result<int> Restart(
    const util::Context& stop,
    const std::string& exe,
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra_env,
    const util::Context& stop_again) {
  // The new program owns the console now: a Ctrl+C is for it to handle
  // (closing its runs), and we must outlive it to hand on its status.
  platform::IgnoreInterrupt();

  platform::ProcessOptions opts;
  opts.argv.reserve(args.size() + 1);
  opts.argv.push_back(exe);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.output = platform::OutputMode::kInherit;
  opts.input = platform::InputMode::kInherit;
  opts.own_group = false;
  opts.extra_env = extra_env;
  // The sign of coming up that our parent waits for is ours to give, and
  // given by now: written again by the new program, it would lie beside the
  // executable until that parent ends.
  opts.unset_env.emplace_back(kUpFileEnv);
  // Nothing may cancel the wait: the child is ended only by itself.
  auto child = platform::Process::Start(util::Context(), opts);
  if (!child) {
    return child.error();
  }
  // A service manager stops the process it started, which is this one: the
  // request is for the worker that now runs in our place.
  platform::Process& proc = **child;
  const util::Context::Registration forward =
      stop.OnDone([&proc] { (void)proc.Send(platform::Signal::kTerminate); });
  const util::Context::Registration forward_again = stop_again.OnDone(
      [&proc] { (void)proc.Send(platform::Signal::kTerminate); });
  auto status = proc.Wait();
  if (!status) {
    return status.error();
  }
  return status->signal != 0 ? -1 : status->code;
}

util::Result<ProbationOutcome> RestartOnProbation(
    const util::Context& stop,
    const std::string& exe,
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra_env,
    std::chrono::nanoseconds probation,
    const std::string& up_file,
    const std::function<void()>& on_up,
    const util::Context& stop_again) {
  platform::IgnoreInterrupt();
  (void)platform::Remove(up_file);

  platform::ProcessOptions opts;
  opts.argv.reserve(args.size() + 1);
  opts.argv.push_back(exe);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.output = platform::OutputMode::kInherit;
  opts.input = platform::InputMode::kInherit;
  opts.own_group = false;
  opts.extra_env = extra_env;
  opts.extra_env.emplace_back(std::string(kUpFileEnv), up_file);
  auto child = platform::Process::Start(util::Context(), opts);
  if (!child) {
    return child.error();
  }
  platform::Process& proc = **child;
  const util::Context::Registration forward =
      stop.OnDone([&proc] { (void)proc.Send(platform::Signal::kTerminate); });
  const util::Context::Registration forward_again = stop_again.OnDone(
      [&proc] { (void)proc.Send(platform::Signal::kTerminate); });

  std::mutex mu;
  std::condition_variable changed;
  std::optional<util::Result<platform::ExitStatus>> ended;
  std::thread waiter([&] {
    auto status = proc.Wait();
    const std::lock_guard<std::mutex> lock(mu);
    ended.emplace(std::move(status));
    changed.notify_all();
  });
  auto code_of = [](const platform::ExitStatus& st) {
    return st.signal != 0 ? -1 : st.code;
  };

  ProbationOutcome out;
  const auto deadline = std::chrono::steady_clock::now() + probation;
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    if (platform::Stat(up_file)) {
      out.came_up = true;
      break;
    }
    if (ended) {
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    changed.wait_for(lock, std::chrono::milliseconds(100));
  }
  if (out.came_up) {
    lock.unlock();
    (void)platform::Remove(up_file);
    if (on_up) {
      on_up();
    }
    lock.lock();
    changed.wait(lock, [&] { return ended.has_value(); });
  } else if (!ended) {
    out.reason = "it did not reach its first poll within " +
                 util::FormatDuration(probation);
    lock.unlock();
    proc.KillTree();
    lock.lock();
    changed.wait(lock, [&] { return ended.has_value(); });
  }
  lock.unlock();
  waiter.join();
  (void)platform::Remove(up_file);
  if (!*ended) {
    return ended->error();
  }
  if (out.came_up) {
    out.code = code_of(ended->value());
  } else if (out.reason.empty() && ended->value().Success()) {
    // A worker ends well only when asked to (Ctrl+C, a service stop): that
    // says nothing against the release.
    out.stopped = true;
    out.code = 0;
  } else if (out.reason.empty()) {
    const platform::ExitStatus& st = ended->value();
    out.reason = st.signal != 0
                     ? "it was ended by signal " + std::to_string(st.signal) +
                           " before its first poll"
                     : "it exited with status " + std::to_string(st.code) +
                           " before its first poll";
  }
  return out;
}

}  // namespace pm::selfupdate
