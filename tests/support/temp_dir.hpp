#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pm::test {

// A fresh folder for one test: removed when the test passed, kept (and its
// path printed) when it failed, so the evidence survives.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // path() / name, as a string.
  [[nodiscard]] std::string File(const std::string& name) const;
  // Writes `content` to path() / name (creating parent folders); returns the
  // full path.
  std::string Write(const std::string& name, const std::string& content) const;
  // The content of path() / name, or the empty text when it cannot be read.
  [[nodiscard]] std::string Read(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// The names of the entries of `dir`, sorted.
std::vector<std::string> Names(const std::filesystem::path& dir);

// The SHA-256 of `data` in lower-case hex, as SHA256SUMS lists it.
std::string Sha256Hex(const std::string& data);

}  // namespace pm::test
