#include "runner/claims.hpp"

#include "runner/record_file.hpp"
#include "util/json_fields.hpp"

#include <algorithm>
#include <utility>

namespace pm::runner {
namespace {

// A claims file is a few records; anything far larger is not ours to read.
constexpr std::uint64_t kMaxClaimFileBytes = std::uint64_t{256} * 1024;

struct ClaimFile {
  std::vector<FailedEnds> Todos;
};

constexpr auto kFailedEndsFields =
    json::Fields<FailedEnds>("FailedEnds",
                             json::Field{"todo", &FailedEnds::Todo},
                             json::Field{"reasons", &FailedEnds::Reasons});
constexpr auto kClaimFileFields = json::Fields<ClaimFile>(
    "ClaimFile", json::Nested{"todos", &ClaimFile::Todos, kFailedEndsFields});

FailedEnds* Find(std::vector<FailedEnds>& all, const std::string& todo) {
  return FindRecord(all, &FailedEnds::Todo, todo);
}

}  // namespace

std::vector<FailedEnds> FailedEndCounts::readLocked() const {
  return ReadRecordsHeldOver(file,
                             kMaxClaimFileBytes,
                             kClaimFileFields,
                             &ClaimFile::Todos,
                             &FailedEnds::Todo,
                             held);
}

util::Status FailedEndCounts::writeLocked(
    const std::vector<FailedEnds>& all) const {
  return WriteRecordFile(file, ClaimFile{all}, kClaimFileFields);
}

std::vector<std::string> FailedEndCounts::Add(
    const std::string& todo,
    const std::string& reason,
    std::optional<util::Error>& write_error) {
  std::lock_guard<std::mutex> lock(mu);
  std::vector<FailedEnds> all = readLocked();
  FailedEnds* f = Find(all, todo);
  if (f == nullptr) {
    f = &all.emplace_back();
    f->Todo = todo;
  }
  f->Reasons.push_back(reason);
  if (f->Reasons.size() > kBlockAfterFailedEnds) {
    f->Reasons.erase(
        f->Reasons.begin(),
        f->Reasons.end() - static_cast<std::ptrdiff_t>(kBlockAfterFailedEnds));
  }
  const FailedEnds kept = *f;
  if (FailedEnds* mine = Find(held, todo)) {
    *mine = kept;
  } else {
    held.push_back(kept);
  }
  if (auto st = writeLocked(all); !st) {
    write_error = st.error();
  }
  return kept.Reasons;
}

util::Status FailedEndCounts::Clear(const std::string& todo) {
  std::lock_guard<std::mutex> lock(mu);
  std::vector<FailedEnds> all = readLocked();
  const auto before = all.size();
  std::erase_if(all, [&](const FailedEnds& f) { return f.Todo == todo; });
  std::erase_if(held, [&](const FailedEnds& f) { return f.Todo == todo; });
  if (all.size() == before) {
    return util::Ok();
  }
  return writeLocked(all);
}

std::vector<FailedEnds> FailedEndCounts::All() {
  std::lock_guard<std::mutex> lock(mu);
  return readLocked();
}

std::string ReleaseNote(const std::string& run_id,
                        const std::string& reason,
                        bool session_kept) {
  std::string note = "[pm-client] run " + run_id +
                     " ended before this task was handed in: " + reason + ".";
  if (session_kept) {
    note += " Its session is kept; the next run resumes it.";
  }
  return note;
}

std::string BlockNote(const std::string& run_id,
                      const std::vector<std::string>& reasons) {
  static_assert(kBlockAfterFailedEnds == 3, "the note says \"third\"");
  std::string note = "[pm-client] set to blocked: run " + run_id +
                     " was the third run in a row to end before this task "
                     "was handed in (";
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    note += (i == 0 ? "" : "; ") + std::to_string(i + 1) + ". " + reasons[i];
  }
  note += "). Look into it, then set it back to new.";
  return note;
}

}  // namespace pm::runner
