#include "harness/opencode/sessions.hpp"

#include "harness/opencode/opencode.hpp"
#include "harness/opencode/opencode_launch.hpp"
#include "harness/worker_folders.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "workspace/todo_folder.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <utility>

namespace pm::harness::opencode {
namespace {

using namespace std::chrono_literals;

// The listing names the sessions most recently updated first and stops at
// this many: the old ones are at its end. Each takes some 230 bytes.
constexpr std::string_view kListCount = "20000";
// A longer listing is not read.
constexpr std::size_t kMaxListing = std::size_t{8} << 20;
constexpr std::size_t kMaxErrorText = 4096;
// A listing takes 0.7 s and each deletion as much: the whole sweep gets
// this long, however slow the tool or its database.
constexpr auto kSweepTime = 30s;
// A shadow repository's config is a few hundred bytes.
constexpr std::size_t kMaxConfig = 64 << 10;
constexpr std::size_t kSnapshotNameChars = 40;

// `path` lies inside one of the folders `names` (not the folder itself).
bool inside(const std::vector<std::string>& names, std::string_view path) {
  const std::string p = ComparablePath(path);
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    return p.size() > n.size() + 1 && util::HasPrefix(p, n) &&
           platform::IsPathSeparator(p[n.size()]);
  });
}

// `text` without terminal escapes (ESC [ ... letter), trimmed.
std::string plainText(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      const auto letter = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      };
      while (i < text.size() && !letter(text[i])) {
        ++i;
      }
      continue;
    }
    out += text[i];
  }
  return std::string(util::TrimSpace(out));
}

// What one of the tool's commands printed.
struct ToolOutput {
  std::string out;
  std::string err;  // plain, at most kMaxErrorText bytes
};

// Runs the tool `exe` with `args` in `dir` to its end within `ctx`; its
// standard output is kept up to `max_out` bytes (more is an error). The
// command runs without plugins (--pure: the worker's bookkeeping runs none
// of the user's code) and with the switches that keep the tool from the
// network; it needs no token and gets none.
util::Result<ToolOutput> runTool(const util::Context& ctx,
                                 const std::string& exe,
                                 const std::vector<std::string>& args,
                                 const std::string& dir,
                                 std::size_t max_out) {
  platform::ProcessOptions opts;
  opts.argv = {exe};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.argv.emplace_back("--pure");
  opts.dir = dir;
  opts.output = platform::OutputMode::kSeparatePipes;
  opts.extra_env = {{"OPENCODE_DISABLE_AUTOUPDATE", "1"},
                    {"OPENCODE_DISABLE_SHARE", "1"},
                    {"OPENCODE_DISABLE_LSP_DOWNLOAD", "1"},
                    {"OPENCODE_DISABLE_MODELS_FETCH", "1"}};
  // The variable the other tools read the agent token from, should the
  // user have set it for their own sessions.
  opts.unset_env = {"PALLMARK_MCP_TOKEN"};
  const std::string what = "opencode " + util::Join(args, " ");
  auto started = platform::Process::Start(ctx, opts);
  if (!started) {
    return started.error().Wrap(what);
  }
  platform::Process& proc = **started;
  const auto stop = ctx.OnDone([&proc] { proc.StopReading(); });
  ToolOutput output;
  bool too_long = false;
  char buf[16384];
  for (;;) {
    auto got = proc.ReadEither(buf, sizeof buf);
    if (!got || got->stream == platform::Stream::kNone) {
      break;
    }
    if (got->stream == platform::Stream::kError) {
      if (output.err.size() < kMaxErrorText) {
        output.err.append(
            buf, std::min(got->size, kMaxErrorText - output.err.size()));
      }
    } else if (output.out.size() + got->size <= max_out) {
      output.out.append(buf, got->size);
    } else {
      too_long = true;
    }
  }
  auto waited = proc.Wait();
  if (!waited) {
    return waited.error().Wrap(what);
  }
  output.err = plainText(output.err);
  if (auto st = platform::ExitError(*waited, ctx.Err()); !st) {
    const auto cut = output.err.find_last_of('\n');
    const std::string last =
        cut == std::string::npos ? output.err : output.err.substr(cut + 1);
    return last.empty() ? st.error().Wrap(what)
                        : util::Errorf("%s: %s: %w", what, last, st.error());
  }
  if (too_long) {
    return util::Errorf("%s: more than %d bytes of output", what, max_out);
  }
  return output;
}

bool hexName(std::string_view name) {
  return name.size() == kSnapshotNameChars &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

util::Result<std::vector<ListedSession>> parseSessionList(
    std::string_view text) {
  std::vector<ListedSession> listed;
  if (util::TrimSpace(text).empty()) {
    return listed;
  }
  auto doc = json::Parse(text);
  if (!doc) {
    return doc.error().Wrap("read the session listing");
  }
  if (!doc->is_array()) {
    return util::Error::New("the session listing is no JSON array");
  }
  const Opencode tool;
  for (const json::Value& entry : *doc) {
    const auto text_of = [&entry](const char* key) -> const std::string* {
      if (!entry.is_object() || !entry.contains(key) ||
          !entry[key].is_string()) {
        return nullptr;
      }
      return &entry[key].get_ref<const std::string&>();
    };
    const std::string* id = text_of("id");
    const std::string* title = text_of("title");
    const std::string* directory = text_of("directory");
    if (id == nullptr || title == nullptr || directory == nullptr ||
        !entry.contains("updated") || !entry["updated"].is_number_integer() ||
        !tool.ResumableSessionID(*id)) {
      return util::Errorf(
          "the session listing has an entry not as the "
          "tool writes them: %s",
          entry.dump().substr(0, 200));
    }
    const auto ms = entry["updated"].get<std::int64_t>();
    // Beyond what SysNanos holds (some 292 years either way).
    constexpr auto kMaxMillis = std::int64_t{9'000'000'000'000};
    if (ms < -kMaxMillis || ms > kMaxMillis) {
      return util::Errorf("the session %s has an update time out of range",
                          *id);
    }
    listed.push_back({*id,
                      *title,
                      *directory,
                      util::SysNanos(std::chrono::milliseconds(ms))});
  }
  return listed;
}

std::vector<std::string> sessionsToSweep(
    const std::vector<ListedSession>& listed,
    const std::string& workspace,
    util::SysNanos before,
    std::size_t max,
    bool& more) {
  const WorkerFolders folders(workspace);

  std::vector<const ListedSession*> stale;
  for (const ListedSession& s : listed) {
    if (s.title == kTitle && s.updated < before && folders.Holds(s.directory)) {
      stale.push_back(&s);
    }
  }
  std::sort(stale.begin(), stale.end(), [](const auto* a, const auto* b) {
    return a->updated != b->updated ? a->updated < b->updated : a->id < b->id;
  });
  more = stale.size() > max;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < stale.size() && i < max; ++i) {
    ids.push_back(stale[i]->id);
  }
  return ids;
}

bool SweepPace::due(util::SysNanos before) const {
  return !last || pending || before < *last || before - *last >= kInterval;
}

void SweepPace::swept(util::SysNanos before, bool more) {
  last = before;
  pending = more;
}

std::string dataDir() {
  std::string data = platform::Getenv("XDG_DATA_HOME");
  if (data.empty()) {
    auto home = platform::HomeDir();
    if (!home) {
      return "";
    }
    data = platform::JoinPath(platform::JoinPath(*home, ".local"), "share");
  }
  return platform::JoinPath(data, "opencode");
}

SweepReport sweepWith(const util::Context& ctx,
                      const std::string& exe,
                      const std::string& data_dir,
                      const std::string& workspace,
                      util::SysNanos before) {
  SweepReport report;
  // A listing would make the database of a tool never run.
  if (!platform::Stat(platform::JoinPath(data_dir, "opencode.db"))) {
    return report;
  }
  auto limited = util::WithTimeout(ctx, kSweepTime);
  // The listing names the sessions of its working folder's project: the
  // workspace's, which its todo folders share (none is a repository).
  const std::string folder = platform::AbsolutePath(workspace);
  auto listing = runTool(
      limited.ctx,
      exe,
      {"session", "list", "--format", "json", "-n", std::string(kListCount)},
      folder,
      kMaxListing);
  if (!listing) {
    report.status = listing.error();
    return report;
  }
  auto listed = parseSessionList(listing->out);
  if (!listed) {
    report.status = listed.error();
    return report;
  }
  report.listed = true;
  const std::vector<std::string> ids =
      sessionsToSweep(*listed, folder, before, kMaxDeletions, report.more);
  for (const std::string& id : ids) {
    auto deleted = runTool(
        limited.ctx, exe, {"session", "delete", id}, folder, kMaxErrorText);
    if (deleted) {
      report.removed.push_back(id);
      continue;
    }
    // Someone else removed it meanwhile: as good.
    if (deleted.error().Message().find("Session not found") !=
        std::string::npos) {
      continue;
    }
    report.status = deleted.error();
    report.more = true;
    break;
  }
  return report;
}

void Sweep(const SweepScope& scope) {
  static std::mutex mu;
  static SweepPace pace;
  const std::lock_guard<std::mutex> lock(mu);
  if (!pace.due(scope.before)) {
    return;
  }
  auto exe = Opencode().Detect();
  const std::string data = dataDir();
  if (!exe || data.empty()) {
    pace.swept(scope.before, false);
    return;
  }
  SweepReport report =
      sweepWith(scope.ctx, *exe, data, scope.workspace, scope.before);
  // A failure is tried again at the next due sweep, not at every iteration.
  pace.swept(scope.before, report.more && report.status.has_value());
  if (scope.log == nullptr) {
    return;
  }
  if (!report.removed.empty()) {
    scope.log->Info("old opencode sessions removed",
                    {{"count", report.removed.size()}});
  }
  if (!report.status) {
    scope.log->Warn("removing old opencode sessions failed",
                    {{"error", report.status.error()}});
  }
}

std::optional<std::string> snapshotWorktree(std::string_view config_text) {
  std::optional<std::string> worktree;
  bool in_core = false;
  std::string_view rest = config_text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line =
        util::TrimSpace(rest.substr(0, std::min(end, rest.size())));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') {
      continue;
    }
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      if (close == std::string_view::npos) {
        return std::nullopt;
      }
      in_core =
          util::ToLower(util::TrimSpace(line.substr(1, close - 1))) == "core";
      line = util::TrimSpace(line.substr(close + 1));
      if (line.empty()) {
        continue;
      }
    }
    if (!in_core) {
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos ||
        util::ToLower(util::TrimSpace(line.substr(0, eq))) != "worktree") {
      continue;
    }
    // The value as git reads it: quotes, escapes, a comment after it.
    std::string value;
    std::size_t kept = 0;  // the length without trailing blanks outside quotes
    bool quoted = false;
    const std::string_view raw = util::TrimSpace(line.substr(eq + 1));
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c == '"') {
        quoted = !quoted;
        kept = value.size();
      } else if (c == '\\') {
        if (i + 1 >= raw.size()) {
          return std::nullopt;  // continued on the next line
        }
        const char e = raw[++i];
        if (e == '\\' || e == '"') {
          value += e;
        } else if (e == 't') {
          value += '\t';
        } else if (e == 'n') {
          value += '\n';
        } else {
          return std::nullopt;
        }
        kept = value.size();
      } else if (!quoted && (c == '#' || c == ';')) {
        break;
      } else {
        value += c;
        if (quoted || (c != ' ' && c != '\t')) {
          kept = value.size();
        }
      }
    }
    if (quoted) {
      return std::nullopt;
    }
    value.resize(kept);
    worktree = std::move(value);
  }
  if (worktree && worktree->empty()) {
    return std::nullopt;
  }
  return worktree;
}

void forgetFolderIn(const std::string& data_dir, const std::string& dir) {
  const std::vector<std::string> names =
      FolderNames(platform::AbsolutePath(dir));
  const std::string snapshots = platform::JoinPath(data_dir, "snapshot");
  auto projects = platform::ListDir(snapshots);
  if (!projects) {
    return;
  }
  for (const std::string& project : *projects) {
    if (project.empty() || project == "." || project == "..") {
      continue;
    }
    const std::string project_dir = platform::JoinPath(snapshots, project);
    auto repos = platform::ListDir(project_dir);
    if (!repos) {
      continue;
    }
    for (const std::string& name : *repos) {
      if (!hexName(name)) {
        continue;
      }
      const std::string repo = platform::JoinPath(project_dir, name);
      auto config = platform::ReadFilePrefix(platform::JoinPath(repo, "config"),
                                             kMaxConfig);
      if (!config) {
        continue;
      }
      const auto worktree = snapshotWorktree(*config);
      if (worktree && (NamedBy(names, *worktree) || inside(names, *worktree))) {
        (void)platform::RemoveAll(repo);
      }
    }
  }
}

void ForgetFolder(const std::string& dir) {
  if (const std::string data = dataDir(); !data.empty()) {
    forgetFolderIn(data, dir);
  }
}

}  // namespace pm::harness::opencode
