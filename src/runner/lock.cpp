#include "runner/lock.hpp"

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "util/context.hpp"
#include "util/strings.hpp"

#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace pm::runner {
namespace {

// What a look at a lock file found: its text and time, when readable.
struct LockState {
  std::string text;
  std::optional<platform::FileTime> mtime;

  bool operator==(const LockState&) const = default;
};

std::optional<LockState> readLock(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) {
    return std::nullopt;
  }
  LockState state;
  state.text = std::move(*text);
  if (auto info = platform::Stat(path)) {
    state.mtime = info->mtime;
  }
  return state;
}

std::string ownText() { return std::to_string(platform::ProcessID()) + "\n"; }

bool isStale(const LockState& state) {
  if (!state.mtime) {
    return true;
  }
  if (std::chrono::system_clock::now() - *state.mtime >=
      std::chrono::duration_cast<platform::FileTime::duration>(
          kLockStaleAfter)) {
    return true;
  }
  // A holder that died, or whose id a later process was given, holds
  // nothing; text that is no id leaves only the age to judge by.
  std::string_view text = state.text;
  if (util::HasSuffix(text, "\n")) {
    text.remove_suffix(1);
  }
  const auto pid = util::ParseDecimal(text);
  if (!pid || *pid > std::numeric_limits<long>::max()) {
    return false;
  }
  return !platform::ProcessRunningSince(static_cast<long>(*pid), *state.mtime);
}

// A takeover left behind by a worker that died during it (a few file
// operations) stops blocking takeovers after this long.
constexpr std::chrono::seconds kTakeoverStaleAfter{30};

// Removes the stale lock `judged`, as the only worker doing so: a takeover
// guard beside the lock, created exclusively, lets one worker at a time look
// again and remove. True when the lock it judged is gone (by its hand or
// another's); false when another worker holds the guard, or the file is no
// longer the one judged.
bool removeStale(const std::string& path, const LockState& judged) {
  const std::string guard = path + ".takeover";
  auto file = platform::CreateExclusive(guard, 0644);
  if (!file) {
    if (auto info = platform::Stat(guard);
        info &&
        std::chrono::system_clock::now() - info->mtime >= kTakeoverStaleAfter) {
      (void)platform::Remove(guard);
    }
    return false;
  }
  (void)(*file)->Close();
  // Nobody else removes the lock while we hold the guard, and a new lock is
  // only created where none is, so what is read here is still there at the
  // removal.
  const auto now = readLock(path);
  bool gone = !now.has_value();
  if (now == std::optional<LockState>(judged)) {
    gone = static_cast<bool>(platform::Remove(path));
  }
  (void)platform::Remove(guard);
  return gone;
}

// The holder's side: refreshes the file until released.
class Holder {
 public:
  Holder(std::string lock_path, std::chrono::milliseconds every)
      : path(std::move(lock_path)),
        own(ownText()),
        stopping(util::WithCancel(util::Context())) {
    refresher = std::thread([this, every] {
      while (stopping.ctx.WaitFor(every)) {
        std::lock_guard<std::mutex> lock(mu);
        if (!stillOurs()) {
          return;  // taken from us: never touch another worker's lock
        }
        (void)platform::Touch(path);
      }
    });
  }
  ~Holder() { stop(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  void Release() {
    stop();
    std::lock_guard<std::mutex> lock(mu);
    if (released) {
      return;
    }
    released = true;
    if (stillOurs()) {
      (void)platform::Remove(path);
    }
  }

 private:
  [[nodiscard]] bool stillOurs() const {
    auto text = platform::ReadFile(path);
    return text && *text == own;
  }

  void stop() {
    stopping.cancel();
    std::call_once(joined, [this] { refresher.join(); });
  }

  const std::string path;
  const std::string own;
  util::CancelableContext stopping;
  std::mutex mu;
  bool released = false;  // mu
  std::once_flag joined;
  std::thread refresher;
};

}  // namespace

LockHolder InspectLock(const std::string& workspace) {
  LockHolder holder;
  const auto state =
      readLock(platform::JoinPath(workspace, std::string(kLockFileName)));
  if (!state) {
    return holder;
  }
  holder.present = true;
  holder.stale = isStale(*state);
  holder.pid = std::string(util::TrimRight(state->text, '\n'));
  return holder;
}

util::Result<ReleaseFn> lock(const std::string& workspace,
                             std::chrono::milliseconds refresh_every) {
  const std::string path = platform::JoinPath(workspace, kLockFileName);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto file = platform::CreateExclusive(path, 0644);
    if (file) {
      // Older workers never read it; ours read it back to judge staleness
      // and ownership.
      (void)(*file)->Write(ownText());
      (void)(*file)->Close();
      auto holder = std::make_shared<Holder>(path, refresh_every);
      return ReleaseFn([holder] { holder->Release(); });
    }
    if (!util::Is(file.error(), platform::kErrExist)) {
      return util::Errorf("take lock %s: %w", path, file.error());
    }
    auto state = readLock(path);
    if (!state) {
      // A folder in its place, or gone just now: let the time decide.
      LockState unreadable;
      if (auto info = platform::Stat(path)) {
        unreadable.mtime = info->mtime;
      } else if (util::Is(info.error(), platform::kErrNotExist)) {
        continue;
      }
      if (!isStale(unreadable)) {
        return util::Errorf(
            "another pm-client holds %s — is a run already active?", path);
      }
      // What cannot be read cannot be checked after a move either.
      (void)platform::Remove(path);
      continue;
    }
    if (!isStale(*state)) {
      return util::Errorf(
          "another pm-client holds %s — is a run already active?", path);
    }
    if (!removeStale(path, *state)) {
      return util::Errorf(
          "another pm-client holds %s — is a run already active?", path);
    }
  }
  return util::Errorf("could not take lock %s", path);
}

}  // namespace pm::runner
