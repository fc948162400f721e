// What a todo folder costs: the time to make it (a detached worktree of every
// clone of the workspace) and to remove it again, and the disk it takes, for
// a workspace of three clones, one of them 10,000 files.
#include "workspace/worktrees.hpp"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace pm::workspace {
namespace {

namespace fs = std::filesystem;

void Sh(const std::string& command) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe,cert-env33-c): set-up only
  if (std::system(command.c_str()) != 0) {
    std::abort();
  }
}

// Three clones: api (10,000 files of about 1 KiB in 100 folders), web and
// docs (50 files each). Made once per process.
const std::string& Workspace() {
  static const std::string ws = [] {
    const fs::path root = fs::temp_directory_path() /
                          ("pm-worktrees-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const std::string line(1000, 'x');
    for (const auto& [name, files] : {std::pair{"api", 10000},
                                      std::pair{"web", 50},
                                      std::pair{"docs", 50}}) {
      const fs::path repo = root / name;
      for (int i = 0; i < files; ++i) {
        const fs::path file = repo / ("dir" + std::to_string(i % 100)) /
                              (std::to_string(i) + ".txt");
        fs::create_directories(file.parent_path());
        std::ofstream(file) << line << i << "\n";
      }
      Sh("cd '" + repo.string() +
         "' && git init -q -b main && git add -A && git -c user.name=b "
         "-c user.email=b@example.invalid commit -q -m files");
    }
    return root.string();
  }();
  return ws;
}

// The bytes and files under `dir` as the disk holds them (blocks).
std::pair<std::uintmax_t, std::uintmax_t> DiskUse(const fs::path& dir) {
  std::uintmax_t bytes = 0;
  std::uintmax_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0) {
      bytes += static_cast<std::uintmax_t>(st.st_blocks) * 512;
      ++files;
    }
  }
  return {bytes, files};
}

// Times making the folder (arg 0) or removing it again (arg 1); the other
// step runs untimed.
void BM_TodoFolder(benchmark::State& state) {
  const bool time_removal = state.range(0) == 1;
  auto git = Git::Find();
  if (!git) {
    state.SkipWithError("git not found");
    return;
  }
  Worktrees folders(*git, Workspace());
  int n = 0;
  std::pair<std::uintmax_t, std::uintmax_t> use;
  for (auto _ : state) {
    const std::string todo = "bench-" + std::to_string(n++);
    if (time_removal) {
      state.PauseTiming();
    }
    auto prepared = folders.Prepare(util::Context(), todo, util::Time{});
    if (!prepared || !prepared->LeftOut.empty()) {
      state.SkipWithError("prepare failed");
      return;
    }
    if (!time_removal) {
      state.PauseTiming();
    }
    use = DiskUse(prepared->Path);
    if (time_removal) {
      state.ResumeTiming();
    }
    const bool kept =
        !folders.Release(util::Context(), todo, util::Time{}).Kept.empty();
    if (!time_removal) {
      state.ResumeTiming();
    }
    if (kept) {
      state.SkipWithError("release kept a worktree");
      return;
    }
  }
  state.counters["disk_MiB"] = static_cast<double>(use.first) / (1 << 20);
  state.counters["files"] = static_cast<double>(use.second);
}
BENCHMARK(BM_TodoFolder)
    ->ArgName("remove")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace pm::workspace
