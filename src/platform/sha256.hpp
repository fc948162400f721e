#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace pm::platform {

// A streaming SHA-256 digest: feed the data in pieces with Update, then read
// the digest once with Final. Not thread-safe.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds `data` to the digest. Must not be called after Final.
  void Update(std::string_view data);
  // The digest of everything fed so far as 64 lower-case hexadecimal digits.
  // Call once.
  std::string Final();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl;
};

}  // namespace pm::platform
