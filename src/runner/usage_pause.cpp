#include "runner/usage_pause.hpp"

#include "platform/clock.hpp"
#include "runner/record_file.hpp"
#include "util/json_fields.hpp"

#include <algorithm>
#include <utility>

namespace pm::runner {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstBackOff = std::chrono::nanoseconds(5min);
constexpr auto kMaxBackOff = std::chrono::nanoseconds(1h);
// A pause file is a few records; anything far larger is not ours to read.
constexpr std::uint64_t kMaxPauseFileBytes = std::uint64_t{64} * 1024;

struct PauseFile {
  std::vector<HarnessPause> Pauses;
};

constexpr auto kHarnessPauseFields =
    json::Fields<HarnessPause>("HarnessPause",
                               json::Field{"harness", &HarnessPause::Harness},
                               json::Field{"until", &HarnessPause::Until},
                               json::Field{"hits", &HarnessPause::Hits});
constexpr auto kPauseFileFields = json::Fields<PauseFile>(
    "PauseFile",
    json::Nested{"pauses", &PauseFile::Pauses, kHarnessPauseFields});

HarnessPause* Find(std::vector<HarnessPause>& pauses,
                   const std::string& harness) {
  return FindRecord(pauses, &HarnessPause::Harness, harness);
}

}  // namespace

std::string ResumeTimeText(util::SysNanos until) {
  const auto shown = util::SysNanos(
      std::chrono::ceil<std::chrono::minutes>(until.time_since_epoch()));
  return util::FormatDateMinute(platform::InLocal(shown));
}

std::chrono::nanoseconds PauseBackOff(std::int64_t consecutive_hits) {
  std::chrono::nanoseconds d = kFirstBackOff;
  for (std::int64_t n = 1; n < consecutive_hits && d < kMaxBackOff; ++n) {
    d *= 2;
  }
  return std::min(d, kMaxBackOff);
}

std::vector<HarnessPause> UsagePauses::readLocked() const {
  return ReadRecordsHeldOver(file,
                             kMaxPauseFileBytes,
                             kPauseFileFields,
                             &PauseFile::Pauses,
                             &HarnessPause::Harness,
                             held);
}

util::Status UsagePauses::writeLocked(
    const std::vector<HarnessPause>& pauses) const {
  return WriteRecordFile(file, PauseFile{pauses}, kPauseFileFields);
}

std::optional<util::Time> UsagePauses::Until(const std::string& harness,
                                             util::SysNanos now) {
  std::lock_guard<std::mutex> lock(mu);
  std::vector<HarnessPause> pauses = readLocked();
  if (const HarnessPause* p = Find(pauses, harness);
      p != nullptr && p->Until.utc > now) {
    return p->Until;
  }
  return std::nullopt;
}

std::vector<HarnessPause> UsagePauses::All() {
  std::lock_guard<std::mutex> lock(mu);
  return readLocked();
}

util::Time UsagePauses::Pause(const std::string& harness,
                              std::optional<util::SysNanos> reset,
                              util::SysNanos now,
                              std::optional<util::Error>& write_error) {
  std::lock_guard<std::mutex> lock(mu);
  std::vector<HarnessPause> pauses = readLocked();
  HarnessPause* p = Find(pauses, harness);
  if (p == nullptr) {
    p = &pauses.emplace_back();
    p->Harness = harness;
  }
  ++p->Hits;
  const util::SysNanos until =
      reset && *reset > now ? *reset : now + PauseBackOff(p->Hits);
  // Parallel runs of one harness all hit the same limit: the latest end
  // holds.
  if (until > p->Until.utc) {
    p->Until = util::Time{until, 0};
  }
  const HarnessPause kept = *p;
  if (HarnessPause* mine = Find(held, harness)) {
    *mine = kept;
  } else {
    held.push_back(kept);
  }
  if (auto st = writeLocked(pauses); !st) {
    write_error = st.error();
  }
  return kept.Until;
}

util::Status UsagePauses::Clear(const std::string& harness) {
  std::lock_guard<std::mutex> lock(mu);
  std::vector<HarnessPause> pauses = readLocked();
  const auto before = pauses.size();
  std::erase_if(pauses,
                [&](const HarnessPause& p) { return p.Harness == harness; });
  std::erase_if(held,
                [&](const HarnessPause& p) { return p.Harness == harness; });
  if (pauses.size() == before) {
    return util::Ok();
  }
  return writeLocked(pauses);
}

}  // namespace pm::runner
