#pragma once

#include "util/context.hpp"
#include "util/result.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::harness {

// One AI harness found on the executable search path.
struct InstalledHarness {
  std::string Harness;  // name from knownHarnesses
  std::string Version;  // first version line, at most 64 bytes; may be empty
  bool operator==(const InstalledHarness&) const = default;
};

// A harness the worker looks for, with the command that asks its version.
struct KnownHarness {
  std::string_view name;
  std::string_view command;
  std::vector<std::string> versionArgs;
};

// claude-code, codex, gemini, opencode, in this order.
const std::vector<KnownHarness>& knownHarnesses();

// How DetectAll finds a command on the search path (full path or error).
using LookPathFn = std::function<util::Result<std::string>(const std::string&)>;
// How DetectAll runs a version query: standard output, or an error for a
// failed, unsuccessful or overlong run.
using VersionRunFn = std::function<util::Result<std::string>(
    const util::Context& ctx, const std::vector<std::string>& argv)>;

// What DetectAll asks the system; tests pass their own.
struct DetectProbes {
  LookPathFn LookPath;
  VersionRunFn RunVersion;
};

// The probes over the real system: platform::LookPath and
// platform::RunCapture. Stateless; safe for concurrent use.
const DetectProbes& SystemProbes();

// The time one version query may take.
inline constexpr auto kVersionProbeTimeout = std::chrono::seconds(2);

// The known harnesses on the search path, in table order, each with its
// version (empty when the query failed or took longer than 2 seconds), found
// and asked through `probes`. Never fails; blocks up to about 2 seconds per
// harness found; honours ctx. Safe for concurrent use.
std::vector<InstalledHarness> DetectAll(
    const util::Context& ctx, const DetectProbes& probes = SystemProbes());

// The first non-blank line of `text`, trimmed, cut to 64 bytes.
std::string firstVersionLine(std::string_view text);

}  // namespace pm::harness
