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

// A reason as the file keeps it: its first bytes, so that every record fits
// the file many times over.
constexpr std::size_t kMaxReasonBytes = 500;

std::string keptReason(const std::string& reason) {
  if (reason.size() <= kMaxReasonBytes) {
    return reason;
  }
  std::size_t cut = kMaxReasonBytes;
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (cut > 0 &&
         (static_cast<unsigned char>(reason[cut]) & 0xC0U) == 0x80U) {
    --cut;
  }
  return reason.substr(0, cut) + "…";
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
  f->Reasons.push_back(keptReason(reason));
  if (f->Reasons.size() > kBlockAfterFailedEnds) {
    f->Reasons.erase(
        f->Reasons.begin(),
        f->Reasons.end() - static_cast<std::ptrdiff_t>(kBlockAfterFailedEnds));
  }
  const FailedEnds kept = *f;
  // The latest last, so that the file, when full, gives up the records of
  // the todos that failed longest ago (deleted, or taken off the list) rather
  // than be too large to read and so lose them all.
  std::erase_if(all, [&](const FailedEnds& r) { return r.Todo == todo; });
  all.push_back(kept);
  while (all.size() > 1 &&
         EncodeRecordFile(ClaimFile{all}, kClaimFileFields).size() >
             kMaxClaimFileBytes) {
    all.erase(all.begin());
  }
  std::erase_if(held, [&](const FailedEnds& r) {
    return r.Todo == todo || Find(all, r.Todo) == nullptr;
  });
  held.push_back(kept);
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
