#include "harness/detect.hpp"

#include "harness/tools.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "util/strings.hpp"

namespace pm::harness {

std::optional<std::string> VersionCache::Find(
    const std::string& path, const ExecutableStamp& stamp) const {
  std::lock_guard lock(mu);
  const auto it = answers.find(path);
  if (it == answers.end() || it->second.first != stamp) {
    return std::nullopt;
  }
  return it->second.second;
}

void VersionCache::Keep(const std::string& path,
                        const ExecutableStamp& stamp,
                        std::string version) {
  std::lock_guard lock(mu);
  answers[path] = {stamp, std::move(version)};
}

const DetectProbes& SystemProbes() {
  static const DetectProbes kSystem{
      [](const std::string& name) { return platform::LookPath(name); },
      [](const util::Context& ctx, const std::vector<std::string>& argv) {
        return platform::RunCapture(ctx, argv, kVersionProbeTimeout);
      },
      [](const std::string& path) -> std::optional<ExecutableStamp> {
        auto info = platform::Stat(path);
        if (!info || info->is_dir) {
          return std::nullopt;
        }
        return ExecutableStamp{
            info->size,
            std::chrono::duration_cast<std::chrono::nanoseconds>(
                info->mtime.time_since_epoch())
                .count()};
      }};
  return kSystem;
}

std::vector<InstalledHarness> DetectAll(const util::Context& ctx,
                                        const DetectProbes& probes,
                                        VersionCache* cache) {
  std::vector<InstalledHarness> found;
  for (const Tool& known : Tools()) {
    const std::string command(known.command);
    auto path = probes.LookPath(command);
    if (!path) {
      continue;
    }
    std::optional<ExecutableStamp> stamp;
    if (cache != nullptr && probes.Stamp) {
      stamp = probes.Stamp(*path);
    }
    if (stamp) {
      if (auto kept = cache->Find(*path, *stamp)) {
        found.push_back(InstalledHarness{std::string(known.name), *kept});
        continue;
      }
    }
    // The bare name, as the search path gives it.
    std::vector<std::string> argv{command};
    argv.insert(argv.end(), known.versionArgs.begin(), known.versionArgs.end());
    auto probe = util::WithTimeout(ctx, kVersionProbeTimeout);
    auto out = probes.RunVersion(probe.ctx, argv);
    probe.cancel();
    std::string version = out ? firstVersionLine(*out) : "";
    if (stamp && !ctx.Err()) {
      cache->Keep(*path, *stamp, version);
    }
    found.push_back(InstalledHarness{std::string(known.name), version});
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
