// Downloading and verifying a release from a loopback server: throughput,
// and how much memory the download needs beyond what the process held
// before (the executable must stream through, never sit whole in memory).
#include "platform/sha256.hpp"
#include "selfupdate/asset.hpp"
#include "selfupdate/install.hpp"
#include "selfupdate/release.hpp"
#include "util/context.hpp"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <string>
#include <string_view>
#include <thread>

namespace pm::selfupdate {
namespace {

constexpr std::size_t kAssetSize = std::size_t{64} << 20;
constexpr std::string_view kBenchVersion = "9.9.9";

const std::string& Asset() {
  static const std::string asset = [] {
    std::string s(kAssetSize, '\0');
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i + 8 <= s.size(); i += 8) {
      const auto v = rng();
      std::memcpy(&s[i], &v, 8);
    }
    return s;
  }();
  return asset;
}

const std::string& AssetDigest() {
  static const std::string digest = [] {
    platform::Sha256 d;
    d.Update(Asset());
    return d.Final();
  }();
  return digest;
}

// A minimal HTTP/1.1 server on 127.0.0.1 that answers every request with the
// asset, straight from its buffer, one connection at a time.
int ServerPort() {
  static const int port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::thread([fd] {
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
          "Connection: close\r\nContent-Length: " +
          std::to_string(Asset().size()) + "\r\n\r\n";
      for (;;) {
        const int conn = ::accept(fd, nullptr, nullptr);
        if (conn < 0) {
          continue;
        }
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(conn, buf, sizeof buf);
          if (n <= 0) {
            break;
          }
          req.append(buf, static_cast<std::size_t>(n));
        }
        std::string_view out = head;
        bool ok = true;
        for (int part = 0; part < 2 && ok; ++part) {
          while (!out.empty()) {
            const ssize_t n =
                ::send(conn, out.data(), out.size(), MSG_NOSIGNAL);
            if (n <= 0) {
              ok = false;
              break;
            }
            out.remove_prefix(static_cast<std::size_t>(n));
          }
          out = Asset();
        }
        ::close(conn);
      }
    }).detach();
    return static_cast<int>(ntohs(addr.sin_port));
  }();
  return port;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// Resets the peak resident size to the current one.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void Prepare(benchmark::State& state) {
  if (Asset().size() != kAssetSize || AssetDigest().empty()) {
    state.SkipWithError("no asset");
  }
  (void)ServerPort();
}

void BM_DownloadAndVerify(benchmark::State& state) {
  Prepare(state);
  const Client client = New("http://127.0.0.1:" + std::to_string(ServerPort()));
  long peak_growth = 0;
  for (auto _ : state) {
    ResetPeak();
    const long idle = StatusKiB("VmRSS");
    std::size_t got = 0;
    auto st = client.Download(util::Context(),
                              "pm-client",
                              AssetDigest(),
                              [&](std::string_view piece) {
                                got += piece.size();
                                return util::Status();
                              });
    if (!st || got != kAssetSize) {
      state.SkipWithError(st ? "short download" : st.error().Message().c_str());
      break;
    }
    peak_growth = std::max(peak_growth, StatusKiB("VmHWM") - idle);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kAssetSize));
  state.counters["peak_growth_MiB"] = static_cast<double>(peak_growth) / 1024.0;
}
BENCHMARK(BM_DownloadAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime();

// Calibration of the memory figure: the same download kept whole in memory,
// as a non-streaming client would, shows the asset's size and more.
void BM_DownloadIntoMemory(benchmark::State& state) {
  Prepare(state);
  const Client client = New("http://127.0.0.1:" + std::to_string(ServerPort()));
  long peak_growth = 0;
  for (auto _ : state) {
    ResetPeak();
    const long idle = StatusKiB("VmRSS");
    std::string whole;
    auto st = client.Download(util::Context(),
                              "pm-client",
                              AssetDigest(),
                              [&](std::string_view piece) {
                                whole.append(piece);
                                return util::Status();
                              });
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    peak_growth = std::max(peak_growth, StatusKiB("VmHWM") - idle);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kAssetSize));
  state.counters["peak_growth_MiB"] = static_cast<double>(peak_growth) / 1024.0;
}
BENCHMARK(BM_DownloadIntoMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole installation: download, verify, write the temporary file, sync
// it to disk and swap it in. The asset is random bytes, not a program, so
// the trial run before the swap is taken as passed; its cost is that of
// starting the new program once, which bench/startup.sh measures.
void BM_Install(benchmark::State& state) {
  Prepare(state);
  Client client = New("http://127.0.0.1:" + std::to_string(ServerPort()));
  client.Trial = [](const util::Context&, const std::string&) {
    return util::Result<std::string>(std::string(kBenchVersion));
  };
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("pm-download-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string exe = (dir / "pm-client").string();
  std::ofstream(exe) << "old";
  const Release release{std::string(kBenchVersion),
                        ChecksumTable{{AssetName(), AssetDigest()}}};
  long peak_growth = 0;
  for (auto _ : state) {
    ResetPeak();
    const long idle = StatusKiB("VmRSS");
    auto st = client.Install(util::Context(), release, exe);
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    peak_growth = std::max(peak_growth, StatusKiB("VmHWM") - idle);
  }
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kAssetSize));
  state.counters["peak_growth_MiB"] = static_cast<double>(peak_growth) / 1024.0;
}
BENCHMARK(BM_Install)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace pm::selfupdate
