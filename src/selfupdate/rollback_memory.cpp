/*
 * Reads, edits and rewrites the JSON list of rolled-back releases kept beside an executable. Both
 * editing functions load the list through ReadRolledBack, change it in memory and replace the file
 * as a whole, so the checks on its content sit in the reader alone. No lock spans the read and the
 * write, so edits for one executable must not overlap. Versions are matched with Compare, not as
 * text.
 */
#include "selfupdate/rollback_memory.hpp"

#include "platform/files.hpp"
#include "selfupdate/release.hpp"
#include "selfupdate/version.hpp"
#include "util/error.hpp"
#include "util/json_fields.hpp"

#include <algorithm>
#include <iterator>

namespace pm::selfupdate {
namespace {

// Our own reasons are a short sentence; a far longer one is not ours.
constexpr std::size_t kMaxReasonBytes = 1024;

// The top level of the file: an object whose "rolled_back" member holds the list.
struct RolledBackFileRecord {
  std::vector<RolledBackRelease> RolledBack;
};

constexpr auto kRolledBackReleaseFields = json::Fields<RolledBackRelease>(
    "rolled-back release",
    json::Field{"version", &RolledBackRelease::Version},
    json::Field{"reason", &RolledBackRelease::Reason});
constexpr auto kRolledBackFileFields = json::Fields<RolledBackFileRecord>(
    "rolled-back releases",
    json::Nested{"rolled_back",
                 &RolledBackFileRecord::RolledBack,
                 kRolledBackReleaseFields});

util::Status write(const std::string& path,
                   const std::vector<RolledBackRelease>& releases) {
  json::Writer w(2);
  json::Write(w, RolledBackFileRecord{releases}, kRolledBackFileFields);
  std::string text = w.Take();
  text += '\n';
  return platform::WriteFileAtomic(path, text, 0644);
}

}  // namespace

std::string RolledBackFile(const std::string& exe) {
  return exe + std::string(kRolledBackSuffix);
}

util::Result<std::vector<RolledBackRelease>> ReadRolledBack(
    const std::string& exe) {
  const std::string path = RolledBackFile(exe);
  auto info = platform::Stat(path);
  if (!info) {
    // Only a missing file means an empty list. Any other failure of Stat is reported, so that
    // callers don't mistake it for having no rollbacks.
    if (util::Is(info.error(), platform::kErrNotExist)) {
      return std::vector<RolledBackRelease>{};
    }
    return info.error();
  }
  const auto foreign = [&path] {
    return util::Errorf("%s is not a file of rolled-back releases", path);
  };
  // Tested before reading, so that a huge file is never loaded; one of exactly 16384 bytes still
  // passes.
  if (info->is_dir || info->size > kMaxRolledBackBytes) {
    return foreign();
  }
  auto text = platform::ReadFile(path);
  if (!text) {
    return text.error();
  }
  // Checked again: the file may have grown since Stat.
  if (text->size() > kMaxRolledBackBytes) {
    return foreign();
  }
  RolledBackFileRecord record;
  if (auto st = json::ParseInto(*text, record, kRolledBackFileFields); !st) {
    return util::Errorf("%s: %w", path, st.error());
  }
  // One bad entry rejects the whole file; the good ones are not salvaged.
  for (const RolledBackRelease& r : record.RolledBack) {
    if (r.Version.empty() || r.Version.size() > kMaxVersionBytes ||
        r.Reason.size() > kMaxReasonBytes) {
      return foreign();
    }
  }
  return std::move(record.RolledBack);
}

util::Status RememberRolledBack(const std::string& exe,
                                const RolledBackRelease& release) {
  // The new release goes in first and the known ones follow in their old order, which keeps the
  // list latest first. A failed read simply adds nothing.
  std::vector<RolledBackRelease> releases{release};
  if (auto known = ReadRolledBack(exe)) {
    std::copy_if(known->begin(),
                 known->end(),
                 std::back_inserter(releases),
                 [&release](const RolledBackRelease& r) {
                   return Compare(r.Version, release.Version) != 0;
                 });
  }
  // With eight known releases of other versions the list reaches nine, and the cut drops the last,
  // which is the oldest. Had one been the same version, it was skipped above and nothing is cut.
  if (releases.size() > kMaxRolledBackReleases) {
    releases.resize(kMaxRolledBackReleases);
  }
  return write(RolledBackFile(exe), releases);
}

util::Status ForgetRolledBackUpTo(const std::string& exe,
                                  const std::string& version) {
  auto known = ReadRolledBack(exe);
  if (!known) {
    return known.error();
  }
  // For version 1.5, entries 1.4 and 1.5 go and 1.6 stays.
  const auto moot = [&version](const RolledBackRelease& r) {
    return Compare(r.Version, version) <= 0;
  };
  const auto before = known->size();
  std::erase_if(*known, moot);
  // Nothing was dropped, so the file is left untouched. A missing file also ends here, with zero
  // before and after, and so never reaches Remove.
  if (known->size() == before) {
    return util::Ok();
  }
  if (known->empty()) {
    return platform::Remove(RolledBackFile(exe));
  }
  return write(RolledBackFile(exe), *known);
}

const RolledBackRelease* FindRolledBack(
    const std::vector<RolledBackRelease>& releases,
    const std::string& version) {
  const auto found = std::find_if(
      releases.begin(), releases.end(), [&version](const RolledBackRelease& r) {
        return Compare(r.Version, version) == 0;
      });
  // The pointer leads into the caller's vector and is valid only while that vector lives
  // unchanged.
  return found == releases.end() ? nullptr : &*found;
}

}  // namespace pm::selfupdate
