#pragma once

#include "util/context.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::harness {

// One AI harness found on the executable search path.
struct InstalledHarness {
  std::string Harness;  // name from the tools table
  std::string Version;  // first version line, at most 64 bytes; may be empty
  bool operator==(const InstalledHarness&) const = default;
};

// How DetectAll finds a command on the search path (full path or error).
using LookPathFn = std::function<util::Result<std::string>(const std::string&)>;
// How DetectAll runs a version query: standard output, or an error for a
// failed, unsuccessful or overlong run.
using VersionRunFn = std::function<util::Result<std::string>(
    const util::Context& ctx, const std::vector<std::string>& argv)>;

// What identifies one state of an executable: when either changes, the
// program may be another version.
struct ExecutableStamp {
  std::uint64_t size = 0;
  std::int64_t mtimeNanos = 0;
  bool operator==(const ExecutableStamp&) const = default;
};
// How DetectAll tells an executable's stamp; empty when it cannot.
using StampFn =
    std::function<std::optional<ExecutableStamp>(const std::string& path)>;

// What DetectAll asks the system; tests pass their own. Without Stamp the
// answers are never kept.
struct DetectProbes {
  LookPathFn LookPath;
  VersionRunFn RunVersion;
  StampFn Stamp;
};

// The version answers DetectAll got, each kept by the executable's path
// with its stamp, so that a tool is asked again only when its executable
// changed (starting a node tool takes about half a second). Safe for
// concurrent use.
class VersionCache {
 public:
  // The answer kept for `path` in the state `stamp`, if any.
  [[nodiscard]] std::optional<std::string> Find(
      const std::string& path, const ExecutableStamp& stamp) const;
  void Keep(const std::string& path,
            const ExecutableStamp& stamp,
            std::string version);

 private:
  mutable std::mutex mu;
  std::map<std::string, std::pair<ExecutableStamp, std::string>> answers;
};

// The probes over the real system: platform::LookPath, platform::RunCapture
// and platform::Stat. Stateless; safe for concurrent use.
const DetectProbes& SystemProbes();

// The time one version query may take.
inline constexpr auto kVersionProbeTimeout = std::chrono::seconds(2);

// The tools of the tools table on the search path, in table order, each
// with its version (empty when the query failed or took longer than 2
// seconds), found and asked through `probes`; with a cache, a tool whose
// executable is unchanged since an answer was kept is not asked again (an
// answer cut short by ctx is not kept). Never fails; blocks up to about 2
// seconds per harness asked; honours ctx. Safe for concurrent use.
std::vector<InstalledHarness> DetectAll(
    const util::Context& ctx,
    const DetectProbes& probes = SystemProbes(),
    VersionCache* cache = nullptr);

// The first non-blank line of `text`, trimmed, cut to 64 bytes.
std::string firstVersionLine(std::string_view text);

}  // namespace pm::harness
