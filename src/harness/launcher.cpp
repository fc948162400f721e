#include "harness/launcher.hpp"

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "util/context.hpp"
#include "util/line_reader.hpp"
#include "util/strings.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace pm::harness {
namespace {

// The files a launch writes for the tool, each readable by its owner only,
// and the folder it gives the tool for temporary files.
struct OwnedFileKind {
  std::string_view prefix;
  std::string_view suffix;
  bool folder = false;
};
constexpr OwnedFileKind kMCPConfig{"pm-mcp-", ".json"};
constexpr OwnedFileKind kSystemPrompt{"pm-prompt-", ".md"};
constexpr OwnedFileKind kToken{"pm-token-", ".txt"};
constexpr OwnedFileKind kLaunchTemp{"pm-tmp-", "", true};
constexpr int kLaunchTempMode = 0700;
// Names tried before a launch gives up on a folder of its own (taken ones
// are left by a dead worker that had our process id).
constexpr int kLaunchTempTries = 100;

// Writes `text` to a new file <prefix><our process id>-<random><suffix> in
// the temporary folder, mode 0600; nothing is left when that fails.
util::Result<std::string> writeOwnedFile(const OwnedFileKind& kind,
                                         std::string_view text) {
  // The owner's id in the name lets a later worker delete the file when
  // this process died without doing so.
  auto file = platform::CreateTemp(
      platform::TempDir(),
      std::string(kind.prefix) + std::to_string(platform::ProcessID()) + "-",
      kind.suffix,
      0600);
  if (!file) {
    return file.error();
  }
  const std::string path = (*file)->path();
  if (auto st = (*file)->Write(text); !st) {
    (void)(*file)->Close();
    (void)platform::Remove(path);
    return st.error();
  }
  if (auto st = (*file)->Close(); !st) {
    (void)platform::Remove(path);
    return st.error();
  }
  return path;
}

// Ends a tool the way a run is ended: when `run` ends, a termination request
// to the tool's group, and `grace` later the kill of its whole tree. A tool
// that cannot take the request (it shares our group) is killed at once. The
// grace is timed by a context deadline: nothing polls.
class GracefulStop {
 public:
  GracefulStop(const util::Context& run,
               platform::Process& proc,
               std::chrono::nanoseconds grace_time)
      : tool(proc), graceTime(grace_time) {
    runDone = run.OnDone([this] { requestStop(); });
  }
  ~GracefulStop() {
    // First the request (waits for one under way), then the kill it armed.
    runDone = util::Context::Registration();
    std::lock_guard<std::mutex> lock(mu);
    graceDone = util::Context::Registration();
  }
  GracefulStop(const GracefulStop&) = delete;
  GracefulStop& operator=(const GracefulStop&) = delete;
  GracefulStop(GracefulStop&&) = delete;
  GracefulStop& operator=(GracefulStop&&) = delete;

 private:
  void requestStop() {
    if (!tool.SendGroup(platform::Signal::kTerminate)) {
      tool.KillTree();
      return;
    }
    std::lock_guard<std::mutex> lock(mu);
    grace = util::WithTimeout(util::Context(), graceTime);
    graceDone = grace->ctx.OnDone([this] { tool.KillTree(); });
  }

  platform::Process& tool;
  const std::chrono::nanoseconds graceTime;
  std::mutex mu;
  std::optional<util::CancelableContext> grace;  // mu
  util::Context::Registration graceDone;         // mu
  util::Context::Registration runDone;
};

}  // namespace

util::Status LaunchResult(const util::Status& status,
                          const std::string& resume_id,
                          bool resumed_session_seen,
                          const std::string& last_error) {
  if (status) {
    return util::Ok();
  }
  if (resume_id.empty() || resumed_session_seen) {
    if (!last_error.empty()) {
      return util::Errorf(
          "harness run failed: %v (%w)", last_error, status.error());
    }
    return util::Errorf("harness run failed: %w", status.error());
  }
  return NotResumable(resume_id, status.error());
}

std::string ToolErrorText(std::string_view text) {
  std::string spaced;
  spaced.reserve(std::min(text.size(), kMaxToolErrorBytes * 2));
  bool blank = false;
  for (const char c : util::TrimSpace(text)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = true;
      continue;
    }
    if (blank) {
      spaced += ' ';
      blank = false;
    }
    spaced += c;
    if (spaced.size() > kMaxToolErrorBytes * 2) {
      break;  // enough to cut from; escapes only lengthen it
    }
  }
  std::string out = util::EscapeUnprintable(spaced);
  if (out.size() <= kMaxToolErrorBytes) {
    return out;
  }
  std::size_t cut = kMaxToolErrorBytes;
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0U) == 0x80U) {
    --cut;
  }
  out.resize(cut);
  out += "…";
  return out;
}

util::Error NotResumable(const std::string& resume_id,
                         const util::Error& reason) {
  return util::Errorf("resume %s: %w: %v",
                      resume_id,
                      util::Err(ErrSessionNotResumable),
                      reason);
}

RemoveOnExit::~RemoveOnExit() {
  if (!file.empty()) {
    (void)platform::Remove(file);
  }
}

util::Result<std::string> writeMCPConfigFile(std::string_view text) {
  return writeOwnedFile(kMCPConfig, text);
}

util::Result<std::string> writeSystemPromptFile(std::string_view text) {
  return writeOwnedFile(kSystemPrompt, text);
}

util::Result<std::string> writeTokenFile(std::string_view token) {
  return writeOwnedFile(kToken, token);
}

util::Result<std::string> makeLaunchTempDir() {
  static std::atomic<unsigned> counter{0};
  const std::string dir = platform::TempDir();
  const std::string stem = std::string(kLaunchTemp.prefix) +
                           std::to_string(platform::ProcessID()) + "-";
  util::Status last = util::Ok();
  for (int i = 0; i < kLaunchTempTries; ++i) {
    const std::string path =
        platform::JoinPath(dir, stem + std::to_string(counter.fetch_add(1)));
    last = platform::MkdirExclusive(path, kLaunchTempMode);
    if (last) {
      return path;
    }
    if (!util::Is(last.error(), platform::kErrExist)) {
      break;
    }
  }
  return last.error();
}

RemoveTreeOnExit::~RemoveTreeOnExit() {
  if (!tree.empty()) {
    (void)platform::RemoveAll(tree);
  }
}

int RemoveLeftoverMCPConfigs() {
  const std::string dir = platform::TempDir();
  auto names = platform::ListDir(dir);
  if (!names) {
    return 0;
  }
  const long self = platform::ProcessID();
  int removed = 0;
  for (const std::string& name : *names) {
    const OwnedFileKind* kind = nullptr;
    for (const OwnedFileKind* k :
         {&kMCPConfig, &kSystemPrompt, &kToken, &kLaunchTemp}) {
      if (util::HasPrefix(name, k->prefix) &&
          util::HasSuffix(name, k->suffix) &&
          name.size() > k->prefix.size() + k->suffix.size()) {
        kind = k;
      }
    }
    if (kind == nullptr) {
      continue;
    }
    // "<owner>-<random>": a name without an owner is not ours to judge.
    const std::string_view middle = std::string_view(name).substr(
        kind->prefix.size(),
        name.size() - kind->prefix.size() - kind->suffix.size());
    const auto dash = middle.find('-');
    if (dash == std::string_view::npos ||
        !util::ParseDecimal(middle.substr(dash + 1))) {
      continue;
    }
    const auto owner = util::ParseDecimal(middle.substr(0, dash));
    if (!owner || *owner == self || *owner > std::numeric_limits<long>::max()) {
      continue;
    }
    const std::string path = platform::JoinPath(dir, name);
    auto info = platform::Stat(path);
    if (!info || info->is_dir != kind->folder ||
        platform::ProcessRunningSince(static_cast<long>(*owner), info->mtime)) {
      continue;
    }
    if (kind->folder ? platform::RemoveAll(path) : platform::Remove(path)) {
      ++removed;
    }
  }
  return removed;
}

StreamOutcome runStream(const util::Context& ctx,
                        const StreamCommand& cmd,
                        const LineFn& on_line,
                        const ObserveFn& observe) {
  StreamOutcome outcome;
  platform::ProcessOptions opts;
  opts.argv.reserve(cmd.args.size() + 1);
  opts.argv.push_back(cmd.exe);
  opts.argv.insert(opts.argv.end(), cmd.args.begin(), cmd.args.end());
  opts.dir = cmd.dir;
  opts.extra_env = cmd.env;
  opts.output = platform::OutputMode::kMergedPipe;
  if (cmd.input) {
    opts.input = platform::InputMode::kPipe;
  }
  opts.track_tree = true;
  // Zombies of orphans that an earlier run left behind go first.
  platform::ReapOrphans();
  if (auto err = ctx.Err()) {
    outcome.status = util::Errorf("start %s: %w", cmd.exe, *err);
    return outcome;
  }
  // The process layer kills at once when its context ends; a run's end asks
  // first (GracefulStop), so the tool starts under a context of its own.
  auto started = platform::Process::Start(util::Context(), opts);
  if (!started) {
    outcome.status = util::Errorf("start %s: %w", cmd.exe, started.error());
    return outcome;
  }
  platform::Process& proc = **started;
  // Whatever the tool leaves running when it ends goes with it, and the
  // orphans this leaves are reaped.
  class TreeEnd {
   public:
    explicit TreeEnd(platform::Process& p) : proc(p) {}
    TreeEnd(const TreeEnd&) = delete;
    TreeEnd& operator=(const TreeEnd&) = delete;
    TreeEnd(TreeEnd&&) = delete;
    TreeEnd& operator=(TreeEnd&&) = delete;
    ~TreeEnd() {
      proc.KillTree();
      platform::ReapOrphans();
    }

   private:
    platform::Process& proc;
  } const tree_end(proc);
  const GracefulStop stop(ctx, proc, cmd.stopGrace);

  // Cancelled by the reader once it has stopped: a wait on it ends early when
  // the reader is done.
  auto reader_done = util::WithCancel(util::Context());
  std::thread reader([&] {
    const auto read = [&proc](char* buf, std::size_t n) {
      return proc.Read(buf, n);
    };
    std::string with_lf;
    const auto end = util::ReadLines(read, [&](std::string_view line) {
      with_lf.reserve(line.size() + 1);
      with_lf.assign(line);
      with_lf.push_back('\n');
      if (on_line) {
        on_line(with_lf);
      }
      if (observe) {
        observe(line);
      }
    });
    outcome.skipped = end.skipped;
    if (end.end == util::LinesEnd::kReadError) {
      // Nobody reads the pipe any more: a tool still writing would block
      // forever.
      proc.KillGroup();
    }
    reader_done.cancel();
  });

  // Written apart from the reading: a tool that reads its input only to the
  // end before it prints must not wait for a reader that waits for it. A
  // tool that ends without reading it all makes the write fail, which
  // changes nothing.
  std::thread writer;
  std::atomic<bool> written{false};
  if (cmd.input) {
    writer = std::thread([&proc, &cmd, &written] {
      (void)proc.WriteInput(*cmd.input);
      proc.CloseInput();
      written.store(true);
    });
  }

  auto waited = proc.Wait();
  // The tool has exited; what still holds the pipe are processes it left
  // running. Give them a moment, then end them, then stop reading.
  if (reader_done.ctx.WaitFor(kLeftoverGrace)) {
    proc.KillTree();
    if (reader_done.ctx.WaitFor(kLeftoverGrace)) {
      proc.StopReading();
    }
  }
  reader.join();
  if (writer.joinable()) {
    if (!written.load()) {
      // What is left of the tool holds its input and does not read it.
      proc.KillTree();
    }
    writer.join();
  }

  if (waited && waited->signal == 0 && waited->code >= 0) {
    outcome.exitCode = waited->code;
  }
  if (!waited) {
    outcome.status = waited.error();
  } else if (auto failed = platform::ExitError(*waited); !failed) {
    // Ended because the run did: recognisable by the context's error.
    if (auto err = ctx.Err()) {
      outcome.status = util::Errorf("%v (%w)", failed.error(), *err);
    } else {
      outcome.status = failed;
    }
  }
  return outcome;
}

util::Result<std::string> FindProgram(const std::string& path,
                                      const char* command,
                                      const char* not_found) {
  if (!path.empty()) {
    return path;
  }
  if (auto found = platform::LookPath(command)) {
    return *found;
  }
  return util::Error::New(not_found);
}

}  // namespace pm::harness
