#include "harness/detect.hpp"

#include "platform/process.hpp"
#include "util/strings.hpp"

namespace pm::harness {

const std::vector<KnownHarness>& knownHarnesses() {
  static const std::vector<KnownHarness> kTable = {
      {"claude-code", "claude", {"--version"}},
      {"codex", "codex", {"--version"}},
      {"gemini", "gemini", {"--version"}},
      {"opencode", "opencode", {"--version"}},
  };
  return kTable;
}

const DetectProbes& SystemProbes() {
  static const DetectProbes kSystem{
      [](const std::string& name) { return platform::LookPath(name); },
      [](const util::Context& ctx, const std::vector<std::string>& argv) {
        return platform::RunCapture(ctx, argv, kVersionProbeTimeout);
      }};
  return kSystem;
}

std::vector<InstalledHarness> DetectAll(const util::Context& ctx,
                                        const DetectProbes& probes) {
  std::vector<InstalledHarness> found;
  for (const KnownHarness& known : knownHarnesses()) {
    const std::string command(known.command);
    if (!probes.LookPath(command)) {
      continue;
    }
    // The bare name, as the search path gives it.
    std::vector<std::string> argv{command};
    argv.insert(argv.end(), known.versionArgs.begin(), known.versionArgs.end());
    auto probe = util::WithTimeout(ctx, kVersionProbeTimeout);
    auto out = probes.RunVersion(probe.ctx, argv);
    probe.cancel();
    found.push_back(InstalledHarness{std::string(known.name),
                                     out ? firstVersionLine(*out) : ""});
  }
  return found;
}

std::string firstVersionLine(std::string_view text) {
  constexpr std::size_t kMaxVersion = 64;
  while (true) {
    const auto nl = text.find('\n');
    const std::string_view piece = util::TrimSpace(text.substr(0, nl));
    if (!piece.empty()) {
      return std::string(piece.substr(0, kMaxVersion));
    }
    if (nl == std::string_view::npos) {
      return "";
    }
    text.remove_prefix(nl + 1);
  }
}

}  // namespace pm::harness
