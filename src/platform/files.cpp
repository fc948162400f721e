#include "platform/files.hpp"

#include "platform/files_system.hpp"
#include "platform/paths.hpp"
#include "util/strings.hpp"

#include <filesystem>
#include <random>
#include <system_error>

namespace pm::platform {

util::Status WriteFile(const std::string& path,
                       std::string_view data,
                       int mode) {
  auto file = OpenForWriting(path, Creation::kTruncate, mode);
  if (!file) {
    return file.error();
  }
  if (auto st = (*file)->Write(data); !st) {
    return st;
  }
  return (*file)->Close();
}

util::Result<std::unique_ptr<File>> CreateExclusive(const std::string& path,
                                                    int mode) {
  return OpenForWriting(path, Creation::kExclusive, mode);
}

util::Result<std::unique_ptr<File>> CreateTemp(const std::string& dir,
                                               std::string_view prefix,
                                               std::string_view suffix,
                                               int mode) {
  std::mt19937_64 gen(RandomSeed());
  // Like the usual temp-file calls: no folder means the system's own.
  std::string base = dir.empty() ? TempDir() : dir;
  if (!IsPathSeparator(base.back())) {
    base += PathSeparator();
  }
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = base;
    path += prefix;
    path += std::to_string(gen() % 1000000000ULL);
    path += suffix;
    auto file = OpenForWriting(path, Creation::kExclusive, mode);
    if (file || !util::Is(file.error(), kErrExist)) {
      return file;
    }
  }
  return util::Error::New("create temp file in " + base +
                          ": too many name collisions");
}

util::Status WriteFileAtomic(const std::string& path,
                             std::string_view data,
                             int mode) {
  auto target = FollowLinks(path);
  if (!target) {
    return target.error();
  }
  // Built piecewise: GCC 12 reports a false -Wrestrict for "." + string at
  // -O3.
  std::string prefix = ".";
  prefix += BaseName(*target);
  prefix += ".tmp-";
  auto tmp = CreateTemp(DirName(*target), prefix, "", 0600);
  if (!tmp) {
    return tmp.error();
  }
  const std::string tmp_path = (*tmp)->path();
  auto fail = [&](util::Error err) -> util::Status {
    tmp->reset();
    (void)Remove(tmp_path);
    return err;
  };
  if (auto st = (*tmp)->Write(data); !st) {
    return fail(st.error());
  }
  if (auto st = (*tmp)->Sync(); !st) {
    return fail(st.error());
  }
  if (auto st = (*tmp)->Close(); !st) {
    return fail(st.error());
  }
  if (auto st = MoveIntoPlace(tmp_path, *target, mode); !st) {
    return fail(st.error());
  }
  return util::Ok();
}

util::Result<std::vector<std::string>> ListDir(const std::string& dir) {
  const std::filesystem::path p(std::u8string(dir.begin(), dir.end()));
  std::error_code ec;
  std::filesystem::directory_iterator it(p, ec);
  std::vector<std::string> names;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::u8string name = it->path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  if (ec == std::errc::no_such_file_or_directory) {
    return util::Errorf("read folder %s: %w", dir, util::Err(kErrNotExist));
  }
  if (ec) {
    return util::Error::New("read folder " + dir + ": " +
                            util::LowerFirst(ec.message()));
  }
  return names;
}

util::Status MkdirExclusive(const std::string& path, int mode) {
  const std::filesystem::path p(std::u8string(path.begin(), path.end()));
  std::error_code ec;
  if (std::filesystem::create_directory(p, ec)) {
    return Chmod(path, mode);
  }
  if (!ec || ec == std::errc::file_exists) {
    return util::Errorf("mkdir %s: %w", path, util::Err(kErrExist));
  }
  return util::Error::New("mkdir " + path + ": " +
                          util::LowerFirst(ec.message()));
}

util::Status RemoveAll(const std::string& path) {
  const std::filesystem::path p(std::u8string(path.begin(), path.end()));
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return util::Error::New("remove " + path + ": " +
                            util::LowerFirst(ec.message()));
  }
  return util::Ok();
}

}  // namespace pm::platform
