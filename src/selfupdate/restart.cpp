#include "selfupdate/restart.hpp"

#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "util/context.hpp"

namespace pm::selfupdate {

util::Result<int> Restart(
    const util::Context& stop,
    const std::string& exe,
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra_env) {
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
  auto status = proc.Wait();
  if (!status) {
    return status.error();
  }
  return status->signal != 0 ? -1 : status->code;
}

}  // namespace pm::selfupdate
