#include "platform/sha256.hpp"
#include "platform/shared_library_posix.hpp"
#include "util/assert.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace pm::platform {
namespace {

// The part of OpenSSL's libcrypto a digest needs, loaded at the first digest
// rather than linked: only updates compute one.
struct CryptoApi {
  EVP_MD_CTX* (*ctx_new)() = nullptr;
  void (*ctx_free)(EVP_MD_CTX* ctx) = nullptr;
  const EVP_MD* (*sha256)() = nullptr;
  int (*init)(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) = nullptr;
  int (*update)(EVP_MD_CTX* ctx, const void* data, size_t len) = nullptr;
  int (*final)(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* len) = nullptr;
};

util::Result<CryptoApi> LoadCrypto() {
  auto lib = posix::SharedLibrary::Open("libcrypto.so.3");
  if (!lib) {
    return lib.error();
  }
  CryptoApi api;
  for (const util::Status& bound : {
           lib->Bind("EVP_MD_CTX_new", api.ctx_new),
           lib->Bind("EVP_MD_CTX_free", api.ctx_free),
           lib->Bind("EVP_sha256", api.sha256),
           lib->Bind("EVP_DigestInit_ex", api.init),
           lib->Bind("EVP_DigestUpdate", api.update),
           lib->Bind("EVP_DigestFinal_ex", api.final),
       }) {
    if (!bound) {
      return bound.error();
    }
  }
  return api;
}

// A digest has no error to return: without the library (a broken install,
// since the package depends on it) the process cannot go on and says why.
const CryptoApi& Crypto() {
  static const util::Result<CryptoApi> kLoaded = LoadCrypto();
  if (!kLoaded) {
    std::fprintf(stderr, "pm-client: %s\n", kLoaded.error().Message().c_str());
    std::abort();
  }
  return kLoaded.value();
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

// The EVP calls fail only when out of memory or with a broken library; there
// is no sensible way on from there, and no caller could act on an error.
Sha256::Sha256() : impl(std::make_unique<Impl>()) {
  const CryptoApi& api = Crypto();
  impl->ctx = api.ctx_new();
  if (impl->ctx == nullptr || api.init(impl->ctx, api.sha256(), nullptr) != 1) {
    std::abort();
  }
}

// The constructor loaded the library (or aborted), so Crypto() only reads it
// here and cannot throw.
// NOLINTNEXTLINE(bugprone-exception-escape)
Sha256::~Sha256() { Crypto().ctx_free(impl->ctx); }

void Sha256::Update(std::string_view data) {
  if (data.empty()) {
    return;
  }
  if (Crypto().update(impl->ctx, data.data(), data.size()) != 1) {
    std::abort();
  }
}

std::string Sha256::Final() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (Crypto().final(impl->ctx, digest.data(), &len) != 1) {
    std::abort();
  }
  PM_ASSERT(len == 32);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::size_t{2} * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace pm::platform
