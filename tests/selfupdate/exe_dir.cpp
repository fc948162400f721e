#include "selfupdate/exe_dir.hpp"

#include <algorithm>

namespace pm::selfupdate::test {

namespace fs = std::filesystem;

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

ExeDir::ExeDir() {
  exe = tmp.Write("bin/pm-client", "old build");
  fs::permissions(exe, fs::perms(0755));
}

}  // namespace pm::selfupdate::test
