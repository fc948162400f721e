/*
 * Finds the tool's old threads that Pallmark's own headless runs left behind and has the tool
 * delete them. Sweep decides whether a sweep is due and keeps the time, backlog flag and cursor
 * between calls, all under one lock. It hands over to sweepWith, which asks sessionsToSweep for a
 * bounded batch, deletes it thread by thread through the tool's own command, then clears the date
 * folders left empty. The choice rests on file times and on what readRolloutHead finds at the
 * start of each file; whatever cannot be read or recognised keeps its thread.
 */
#include "harness/codex/sessions.hpp"

#include "harness/codex/codex.hpp"
#include "harness/codex/codex_launch.hpp"
#include "harness/harness.hpp"
#include "harness/worker_folders.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "workspace/routine.hpp"
#include "workspace/todo_folder.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace pm::harness::codex {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRolloutPrefix = "rollout-";
constexpr std::string_view kRolloutSuffix = ".jsonl";
// The text form of a UUID: 32 hexadecimal digits and four hyphens.
constexpr std::size_t kUUIDChars = 36;
// The session_meta record holds the tool's base instructions (some 22 KiB),
// the developer message the launch's system prompt (a few KiB and the
// user's pre-prompt); nothing past this is read.
constexpr std::size_t kHeadBytes = std::size_t{1} << 20;
// A deletion takes the tool some 0.15 s: the whole sweep gets this long,
// however slow the tool or its databases.
constexpr auto kSweepTime = 30s;
// Limits only what is kept of standard error; deleteThread goes on reading past it.
constexpr std::size_t kMaxErrorText = 4096;
// The least time between two sweeps, unless the last one succeeded and left more to do.
constexpr auto kInterval = 1h;

// Exactly `count` ASCII digits: with 4, "2025" passes while "205" and "2025a" do not. This keeps
// unrelated folders out of the walk.
bool digits(std::string_view name, std::size_t count) {
  return name.size() == count &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return c >= '0' && c <= '9';
         });
}

// The thread id that ends a rollout file's name; empty for any other name.
std::string idOf(std::string_view name) {
  if (!util::HasPrefix(name, kRolloutPrefix) ||
      !util::HasSuffix(name, kRolloutSuffix)) {
    return "";
  }
  name.remove_suffix(kRolloutSuffix.size());
  // At least 8 + 36 + 1 = 45 characters must remain, so the index of the hyphen before the id
  // cannot wrap below zero.
  if (name.size() < kRolloutPrefix.size() + kUUIDChars + 1 ||
      name[name.size() - kUUIDChars - 1] != '-') {
    return "";
  }
  const std::string id(name.substr(name.size() - kUUIDChars));
  // In lower case, so that files of one thread share a map key and the id compares equal to the
  // one readRolloutHead returns.
  return IsSessionUUID(id) ? util::ToLower(id) : "";
}

// Points into `object` without copying, so the result lives no longer than `object` does. Null
// covers a value that is no object, a missing key and a value that is no string.
const std::string* stringAt(const json::Value& object, const char* key) {
  if (!object.is_object() || !object.contains(key) ||
      !object[key].is_string()) {
    return nullptr;
  }
  return &object[key].get_ref<const std::string&>();
}

// The rollout files of the tool's home: "YYYY/MM/DD/<name>" by thread id,
// each thread's in order.
std::map<std::string, std::vector<std::string>> listRollouts(
    const std::string& sessions) {
  std::map<std::string, std::vector<std::string>> by_id;
  // A folder that cannot be listed gives no names, so it is passed over. The fixed digit widths
  // make text order the same as date order.
  const auto sorted = [](const std::string& dir, std::size_t chars) {
    std::vector<std::string> names;
    if (auto listed = platform::ListDir(dir)) {
      std::copy_if(listed->begin(),
                   listed->end(),
                   std::back_inserter(names),
                   [chars](const std::string& n) { return digits(n, chars); });
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  for (const std::string& year : sorted(sessions, 4)) {
    const std::string year_dir = platform::JoinPath(sessions, year);
    for (const std::string& month : sorted(year_dir, 2)) {
      const std::string month_dir = platform::JoinPath(year_dir, month);
      for (const std::string& day : sorted(month_dir, 2)) {
        auto names = platform::ListDir(platform::JoinPath(month_dir, day));
        if (!names) {
          continue;
        }
        // With the folders sorted too, each thread's paths are appended in ascending order;
        // sessionsToSweep relies on the first being the earliest.
        std::sort(names->begin(), names->end());
        for (const std::string& name : *names) {
          std::string id = idOf(name);
          if (!id.empty()) {
            std::string rel = year;
            rel.append("/").append(month).append("/").append(day);
            rel.append("/").append(name);
            by_id[std::move(id)].push_back(std::move(rel));
          }
        }
      }
    }
  }
  return by_id;
}

// `rel` ("YYYY/MM/DD/<name>") below `sessions`.
std::string fileOf(const std::string& sessions, std::string_view rel) {
  std::string path = sessions;
  std::size_t start = 0;
  while (start <= rel.size()) {
    // Without a further slash `find` gives npos, which min turns into the end of the text. For
    // "2025/01/02/x" (12 characters) the last piece ends at 12, start becomes 13 and the loop
    // stops.
    const std::size_t end = std::min(rel.find('/', start), rel.size());
    path =
        platform::JoinPath(path, std::string(rel.substr(start, end - start)));
    start = end + 1;
  }
  return path;
}

// The text a failed command left on standard error: its last line.
std::string lastLine(std::string_view text) {
  // Trimmed before the search, or a final line break would make the last line empty: "a\nb\n"
  // gives "b".
  text = util::TrimSpace(text);
  const auto cut = text.find_last_of('\n');
  return std::string(util::TrimSpace(
      cut == std::string_view::npos ? text : text.substr(cut + 1)));
}

// `codex delete --force <id>` in `dir`, to its end within `ctx`. Everything
// the tool would reach the network for at its start is off; the token's
// variable is left out of its environment.
util::Status deleteThread(const util::Context& ctx,
                          const std::string& exe,
                          const std::string& dir,
                          const std::string& id) {
  platform::ProcessOptions opts;
  opts.argv = {exe,
               "delete",
               "--force",
               "--disable",
               "plugins",
               "--disable",
               "remote_plugin",
               "--disable",
               "apps",
               "-c",
               "analytics.enabled=false",
               "-c",
               "feedback.enabled=false",
               "-c",
               "otel.exporter=\"none\"",
               "-c",
               "otel.metrics_exporter=\"none\"",
               "-c",
               "otel.trace_exporter=\"none\"",
               "-c",
               "check_for_update_on_startup=false",
               "--",
               id};
  opts.dir = dir;
  // Separate pipes let the loop below tell error text from ordinary output.
  opts.output = platform::OutputMode::kSeparatePipes;
  opts.unset_env = {std::string(kTokenEnv)};
  const std::string what = "codex delete " + id;
  auto started = platform::Process::Start(ctx, opts);
  if (!started) {
    return started.error().Wrap(what);
  }
  platform::Process& proc = **started;
  // The callback holds a reference to `proc`; `stop` is declared after `started` and is therefore
  // destroyed before it.
  const auto stop = ctx.OnDone([&proc] { proc.StopReading(); });
  std::string err;
  char buf[4096];
  // Both streams are drained, though only error text is kept, since a full pipe would block the
  // tool. A read error merely ends the loop; the outcome comes from Wait and the exit status.
  for (;;) {
    auto got = proc.ReadEither(buf, sizeof buf);
    if (!got || got->stream == platform::Stream::kNone) {
      break;
    }
    if (got->stream == platform::Stream::kError && err.size() < kMaxErrorText) {
      // Fills up to the limit exactly: with 4000 bytes held and 200 read, 96 are added.
      err.append(buf, std::min(got->size, kMaxErrorText - err.size()));
    }
  }
  auto waited = proc.Wait();
  if (!waited) {
    return waited.error().Wrap(what);
  }
  // Without the backtrace marker `find` gives npos and the whole kept text is searched for its
  // last line.
  if (auto st = platform::ExitError(*waited, ctx.Err()); !st) {
    // The tool's error comes first, a backtrace after it.
    const std::string first =
        lastLine(err.substr(0, err.find("\nStack backtrace:")));
    return first.empty() ? st.error().Wrap(what)
                         : util::Errorf("%s: %s: %w", what, first, st.error());
  }
  return util::Ok();
}

}  // namespace

// CODEX_HOME is taken as it stands, ahead of ".codex" in the user's home. Empty means no folder is
// known, which callers must check before joining paths to it.
std::string codexHome() {
  std::string home = platform::Getenv("CODEX_HOME");
  if (!home.empty()) {
    return home;
  }
  auto user_home = platform::HomeDir();
  return user_home ? platform::JoinPath(*user_home, ".codex") : "";
}

// `text` may be just the start of a file. Nullopt means the thread could not be judged, while a
// head with `routine` false means it was judged and is not ours; sessionsToSweep keeps the thread
// in both cases.
std::optional<RolloutHead> readRolloutHead(std::string_view text,
                                           std::string_view routine) {
  std::string_view rest = text;
  const auto first = util::TakeLine(rest);
  if (!first) {
    return std::nullopt;
  }
  auto meta = json::Parse(*first);
  if (!meta || !meta->is_object() || (*meta)["type"] != "session_meta" ||
      !meta->contains("payload")) {
    return std::nullopt;
  }
  const json::Value& payload = (*meta)["payload"];
  const std::string* id = stringAt(payload, "id");
  const std::string* cwd = stringAt(payload, "cwd");
  const std::string* originator = stringAt(payload, "originator");
  if (id == nullptr || !IsSessionUUID(*id) || cwd == nullptr ||
      originator == nullptr) {
    return std::nullopt;
  }
  RolloutHead head{util::ToLower(*id), *cwd, *originator, false};
  // The developer message comes before the first user message; a head cut
  // short before either tells nothing.
  while (const auto line = util::TakeLine(rest)) {
    auto record = json::Parse(*line);
    // A damaged record, or one cut off by the read limit, ends the attempt instead of being
    // skipped, as it might have been the deciding message.
    if (!record || !record->is_object()) {
      return std::nullopt;
    }
    if ((*record)["type"] != "response_item" || !record->contains("payload")) {
      continue;
    }
    const json::Value& item = (*record)["payload"];
    if (!item.is_object() || item["type"] != "message") {
      continue;
    }
    if (item["role"] == "developer") {
      // Every text ends with the empty string, so an empty routine would otherwise match every
      // thread.
      if (!routine.empty() && item.contains("content") &&
          item["content"].is_array()) {
        for (const json::Value& part : item["content"]) {
          const std::string* part_text = stringAt(part, "text");
          // Text may stand before the routine but not after it. A thread started with a different
          // routine text does not match and is kept.
          if (part_text != nullptr && util::HasSuffix(*part_text, routine)) {
            head.routine = true;
          }
        }
      }
      // The first developer message decides, whether it matched or not.
      return head;
    }
    if (item["role"] == "user") {
      return head;  // no developer instructions
    }
  }
  return std::nullopt;
}

// Only reads. `after` is the first-file path at which an earlier call stopped, `max_read` bounds
// the files opened and `max_ids` the threads picked. When `more` is set, `cursor` is the value to
// pass as the next `after`.
SweepPick sessionsToSweep(const std::string& codex_home,
                          const std::string& workspace,
                          util::SysNanos before,
                          std::string_view after,
                          std::size_t max_read,
                          std::size_t max_ids) {
  SweepPick pick;
  const std::string sessions = platform::JoinPath(codex_home, "sessions");
  const auto by_id = listRollouts(sessions);
  // Threads in the order they started: by their first file's path.
  std::vector<std::pair<std::string, std::string>> order;  // first file, id
  order.reserve(by_id.size());
  for (const auto& [id, files] : by_id) {
    order.emplace_back(files.front(), id);
  }
  // The map is ordered by id; the cursor needs an order by start date, which the paths give.
  std::sort(order.begin(), order.end());

  const WorkerFolders folders(workspace);

  const std::string_view routine = workspace::BuiltinRoutine();

  std::size_t read = 0;
  for (const auto& [first, id] : order) {
    // Compared as text, so the cursor still works after the file it names has been deleted.
    if (!after.empty() && first <= after) {
      continue;
    }
    const std::vector<std::string>& files = by_id.at(id);
    // Such a thread would exceed the budget in every sweep and hold up all those behind it, so the
    // cursor moves past it.
    if (files.size() > max_read) {
      pick.cursor = first;  // never read whole: kept
      continue;
    }
    // A thread is read within one sweep or left for the next: with `max_read` 10, 8 files read and
    // 3 to come, it stops. The cursor still names the thread before, so the next call begins with
    // this one.
    if (read + files.size() > max_read || pick.ids.size() >= max_ids) {
      pick.more = true;
      return pick;
    }
    pick.cursor = first;
    // A thread goes only when none of its files is recent.
    bool old = true;
    for (const std::string& rel : files) {
      auto info = platform::Stat(fileOf(sessions, rel));
      // A file that cannot be examined counts as recent, as does one modified exactly at `before`.
      old = old && info && !info->is_dir && info->mtime < before;
    }
    if (!old) {
      continue;
    }
    bool workers = true;
    for (const std::string& rel : files) {
      ++read;
      auto text = platform::ReadFilePrefix(fileOf(sessions, rel), kHeadBytes);
      const auto head = text ? readRolloutHead(*text, routine) : std::nullopt;
      // Every file must agree: the id inside matches the name, the headless tool wrote it, it
      // carries the routine, and it ran in a worker folder. One mismatch keeps the whole thread.
      workers = workers && head && head->id == id &&
                head->originator == "codex_exec" && head->routine &&
                folders.Holds(head->cwd);
      if (!workers) {
        break;
      }
    }
    if (workers) {
      pick.ids.push_back(id);
      for (const std::string& rel : files) {
        pick.files.push_back(fileOf(sessions, rel));
      }
    }
  }
  pick.cursor.clear();  // all looked at: the next sweep starts over
  return pick;
}

SweepReport sweepWith(const util::Context& ctx,
                      const std::string& exe,
                      const std::string& codex_home,
                      const std::string& workspace,
                      util::SysNanos before,
                      std::string_view after) {
  SweepReport report;
  SweepPick pick = sessionsToSweep(
      codex_home, workspace, before, after, kMaxReads, kMaxDeletions);
  report.more = pick.more;
  report.cursor = pick.cursor;
  if (pick.ids.empty()) {
    return report;
  }
  // One time limit shared by all deletions of the batch, not one for each.
  auto limited = util::WithTimeout(ctx, kSweepTime);
  const std::string folder = platform::AbsolutePath(workspace);
  for (const std::string& id : pick.ids) {
    if (auto st = deleteThread(limited.ctx, exe, folder, id); !st) {
      // The first failure ends the batch; threads already deleted stay in `removed`, and the
      // folders are still tidied below.
      report.status = st.error();
      report.more = true;
      break;
    }
    report.removed.push_back(id);
  }
  // The day folders emptied (Remove takes a folder only when it is empty),
  // then their month and year folders.
  std::set<std::string, std::greater<>> dirs;
  for (const std::string& file : pick.files) {
    std::string dir = file;
    // Three levels up from "sessions/2025/01/02/x" are the day, month and year folders; "sessions"
    // itself is not reached. Descending order puts a folder before its parent, because a longer
    // path sorts after its own prefix.
    for (int level = 0; level < 3; ++level) {
      std::size_t cut = dir.size();
      while (cut > 0 && !platform::IsPathSeparator(dir[cut - 1])) {
        --cut;
      }
      // Stops at a bare name or the root, where `cut - 1` would wrap or leave an empty path.
      if (cut <= 1) {
        break;
      }
      dir.resize(cut - 1);
      dirs.insert(dir);
    }
  }
  for (const std::string& dir : dirs) {
    // Folders of threads that were not deleted still hold files and are left alone.
    if (auto names = platform::ListDir(dir); names && names->empty()) {
      (void)platform::Remove(dir);
    }
  }
  return report;
}

// The lock is held through the deletions, so a second caller waits and then judges by the updated
// state. That state lasts as long as the process; the first call finds `last` unset and is not
// held back by the interval.
void Sweep(const SweepScope& scope) {
  static std::mutex mu;
  static std::optional<util::SysNanos> last;
  static bool pending = false;
  static std::string cursor;
  const std::lock_guard<std::mutex> lock(mu);
  // `before` serves as the clock: after a sweep at 12:00, 12:59 returns and 13:00 runs. A `before`
  // earlier than the last one also runs, so a clock set back does not block sweeps.
  if (last && !pending && scope.before >= *last &&
      scope.before - *last < kInterval) {
    return;
  }
  const std::string home = codexHome();
  auto exe = Codex().Detect();
  if (home.empty() || !exe ||
      !platform::Stat(platform::JoinPath(home, "sessions"))) {
    // Having nothing to sweep, or no tool to do it, counts as a sweep, so this too is looked at
    // again only after the interval.
    last = scope.before;
    pending = false;
    return;
  }
  SweepReport report =
      sweepWith(scope.ctx, *exe, home, scope.workspace, scope.before, cursor);
  last = scope.before;
  // A failure is tried again at the next due sweep, not at every iteration.
  pending = report.more && report.status.has_value();
  // Threads picked but not deleted lie at or before the reported cursor; keeping it after a
  // failure would skip them, so the next sweep starts from the oldest.
  cursor = report.status ? report.cursor : std::string();
  if (scope.log == nullptr) {
    return;
  }
  if (!report.removed.empty()) {
    scope.log->Info("old Codex sessions removed",
                    {{"count", report.removed.size()}});
  }
  // Can follow the message above in the same sweep, when some deletions worked before one failed.
  if (!report.status) {
    scope.log->Warn("removing old Codex sessions failed",
                    {{"error", report.status.error()}});
  }
}

}  // namespace pm::harness::codex
