#include "platform/sha256.hpp"
#include "util/assert.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>

namespace pm::platform {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

// The EVP calls fail only when out of memory or with a broken library; there
// is no sensible way on from there, and no caller could act on an error.
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr ||
      EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::Update(std::string_view data) {
  if (data.empty()) {
    return;
  }
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) {
    std::abort();
  }
}

std::string Sha256::Final() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, digest.data(), &len) != 1) {
    std::abort();
  }
  PM_ASSERT(len == 32);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace pm::platform
