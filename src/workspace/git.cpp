#include "workspace/git.hpp"

#include "platform/process.hpp"
#include "util/strings.hpp"

#include <algorithm>

namespace pm::workspace {
namespace {

// What git reports is small (a status, a count, one hash); a chattier answer
// is read and dropped so a damaged repository cannot grow our memory.
constexpr std::size_t kMaxOutput = 1 << 20;
constexpr std::size_t kMaxErrorText = 4096;

// The last non-blank line of git's error output: git puts its reason
// ("fatal: ...") last.
std::string lastLine(std::string_view text) {
  text = util::TrimSpace(text);
  const auto cut = text.find_last_of('\n');
  return std::string(util::TrimSpace(
      cut == std::string_view::npos ? text : text.substr(cut + 1)));
}

}  // namespace

util::Result<Git> Git::Find() {
  auto found = platform::LookPath("git");
  if (!found) {
    return found.error().Wrap("git not found");
  }
  return Git(*found);
}

util::Result<std::string> Git::Run(const util::Context& ctx,
                                   const std::string& dir,
                                   const std::vector<std::string>& args,
                                   std::chrono::nanoseconds timeout) const {
  auto limited = util::WithTimeout(ctx, timeout);
  platform::ProcessOptions opts;
  opts.argv = {program, "-C", dir};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.output = platform::OutputMode::kSeparatePipes;
  opts.extra_env = {{"GIT_OPTIONAL_LOCKS", "0"}, {"GIT_TERMINAL_PROMPT", "0"}};
  opts.unset_env = {"GIT_DIR",
                    "GIT_WORK_TREE",
                    "GIT_INDEX_FILE",
                    "GIT_COMMON_DIR",
                    "GIT_OBJECT_DIRECTORY"};
  const std::string what = "git " + (args.empty() ? "" : args.front());
  auto started = platform::Process::Start(limited.ctx, opts);
  if (!started) {
    return started.error().Wrap(what);
  }
  platform::Process& proc = **started;
  // A process git left behind (a hook, a credential helper) must not hold
  // us past the limit through the pipes it inherited.
  const auto stop = limited.ctx.OnDone([&proc] { proc.StopReading(); });
  std::string out;
  std::string err;
  char buf[8192];
  for (;;) {
    auto got = proc.ReadEither(buf, sizeof buf);
    if (!got || got->stream == platform::Stream::kNone) {
      break;
    }
    std::string& to = got->stream == platform::Stream::kError ? err : out;
    const std::size_t cap =
        got->stream == platform::Stream::kError ? kMaxErrorText : kMaxOutput;
    if (to.size() < cap) {
      to.append(buf, std::min(got->size, cap - to.size()));
    }
  }
  auto waited = proc.Wait();
  if (!waited) {
    return waited.error().Wrap(what);
  }
  if (auto st = platform::ExitError(*waited, limited.ctx.Err()); !st) {
    const std::string reason = lastLine(err);
    if (reason.empty()) {
      return st.error().Wrap(what);
    }
    return util::Errorf("%s: %w: %s", what, st.error(), reason);
  }
  return out;
}

}  // namespace pm::workspace
