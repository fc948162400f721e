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
#include <random>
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

// A name beside the lock that no other worker picks.
std::string asideName(const std::string& path) {
  std::random_device rd;
  return path + ".stale-" + std::to_string(platform::ProcessID()) + "-" +
         std::to_string(rd());
}

// Moves the stale lock `judged` out of the way. True when the path is free
// for a new exclusive creation; false when it could not be moved, or another
// worker took it over meanwhile (its new lock is put back).
bool moveStaleAside(const std::string& path, const LockState& judged) {
  const std::string aside = asideName(path);
  if (!platform::Rename(path, aside)) {
    // Gone already (another worker moved it): the creation decides.
    return !platform::Stat(path).has_value();
  }
  // Only one worker can have renamed the file; check that it is the one we
  // judged and not a lock a faster worker created in the meantime.
  if (readLock(aside) == std::optional<LockState>(judged)) {
    (void)platform::Remove(aside);
    return true;
  }
  (void)platform::RenameNoReplace(aside, path);
  return false;
}

// The holder's side: refreshes the file until released.
class Holder {
 public:
  Holder(std::string path, std::chrono::milliseconds every)
      : path_(std::move(path)),
        own_(ownText()),
        stop_(util::WithCancel(util::Context())) {
    refresher_ = std::thread([this, every] {
      while (stop_.ctx.WaitFor(every)) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!stillOurs()) {
          return;  // taken from us: never touch another worker's lock
        }
        (void)platform::Touch(path_);
      }
    });
  }
  ~Holder() { stop(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  void Release() {
    stop();
    std::lock_guard<std::mutex> lock(mu_);
    if (released_) {
      return;
    }
    released_ = true;
    if (stillOurs()) {
      (void)platform::Remove(path_);
    }
  }

 private:
  bool stillOurs() const {
    auto text = platform::ReadFile(path_);
    return text && *text == own_;
  }

  void stop() {
    stop_.cancel();
    std::call_once(joined_, [this] { refresher_.join(); });
  }

  const std::string path_;
  const std::string own_;
  util::CancelableContext stop_;
  std::mutex mu_;
  bool released_ = false;  // mu_
  std::once_flag joined_;
  std::thread refresher_;
};

}  // namespace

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
    if (!moveStaleAside(path, *state)) {
      auto now = readLock(path);
      if (now && !isStale(*now)) {
        return util::Errorf(
            "another pm-client holds %s — is a run already active?", path);
      }
    }
  }
  return util::Errorf("could not take lock %s", path);
}

}  // namespace pm::runner
