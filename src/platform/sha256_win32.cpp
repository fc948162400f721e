#include "platform/sha256.hpp"
#include "platform/windows_support.hpp"

#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace pm::platform {
namespace {

// One provider for the process: opening it is costly, and a provider handle
// may be shared by hashes on several threads.
BCRYPT_ALG_HANDLE Provider() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) <
        0) {
      std::abort();
    }
    return h;
  }();
  return alg;
}

}  // namespace

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

// CNG fails here only when out of memory or with a broken system; there is no
// sensible way on from there, and no caller could act on an error.
Sha256::Sha256() : impl(std::make_unique<Impl>()) {
  if (::BCryptCreateHash(Provider(), &impl->hash, nullptr, 0, nullptr, 0, 0) <
      0) {
    std::abort();
  }
}

Sha256::~Sha256() { ::BCryptDestroyHash(impl->hash); }

void Sha256::Update(std::string_view data) {
  while (!data.empty()) {
    const ULONG chunk =
        static_cast<ULONG>(std::min<std::size_t>(data.size(), 1U << 30));
    // BCryptHashData does not write to the input despite its parameter type.
    if (::BCryptHashData(
            impl->hash,
            reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
            chunk,
            0) < 0) {
      std::abort();
    }
    data.remove_prefix(chunk);
  }
}

std::string Sha256::Final() {
  std::array<unsigned char, 32> digest{};
  if (::BCryptFinishHash(impl->hash, digest.data(), 32, 0) < 0) {
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

}  // namespace pm::platform
