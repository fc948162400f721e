/*
 * Verifies P-256 signatures through OpenSSL's libcrypto, which is opened at the first call that
 * needs it. load() fills a table of function pointers and api() keeps that result, table or error,
 * for the whole process. VerifierAvailable and VerifyP256Raw both start from api(), so they agree
 * on whether verification can run. As libcrypto reads DER, VerifyP256Raw rebuilds the DER key and
 * signature from the raw forms it is given.
 */
#include "platform/shared_library_posix.hpp"
#include "platform/signature.hpp"
#include "util/error.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace pm::platform {
namespace {

// The text of kErrNoVerifier names the same library, so the two have to change together.
constexpr const char* kLibcrypto = "libcrypto.so.3";

// The part of OpenSSL 3's libcrypto a verification needs, loaded at the
// first one rather than linked: only installing a signed release needs it.
struct VerifyApi {
  // These types must match OpenSSL's own declarations: Bind casts the address it finds to whatever
  // type the field has, so a mismatch would still compile and go wrong only when called.
  EVP_PKEY* (*d2i_pubkey)(EVP_PKEY** out,
                          const unsigned char** in,
                          long len) = nullptr;
  void (*pkey_free)(EVP_PKEY* key) = nullptr;
  EVP_MD_CTX* (*ctx_new)() = nullptr;
  void (*ctx_free)(EVP_MD_CTX* ctx) = nullptr;
  const EVP_MD* (*sha256)() = nullptr;
  int (*verify_init)(EVP_MD_CTX* ctx,
                     EVP_PKEY_CTX** pctx,
                     const EVP_MD* type,
                     ENGINE* engine,
                     EVP_PKEY* key) = nullptr;
  int (*verify)(EVP_MD_CTX* ctx,
                const unsigned char* sig,
                size_t sig_len,
                const unsigned char* data,
                size_t data_len) = nullptr;
  void (*clear_errors)() = nullptr;
};

util::Result<VerifyApi> load() {
  auto lib = posix::SharedLibrary::Open(kLibcrypto);
  if (!lib) {
    return util::Err(kErrNoVerifier);
  }
  VerifyApi api;
  // All the Bind calls run while the list is built, before the first pass of the loop; the loop
  // then reports the first one that failed, by name.
  for (const auto& [name, bound] : {
           std::pair{"d2i_PUBKEY", lib->Bind("d2i_PUBKEY", api.d2i_pubkey)},
           std::pair{"EVP_PKEY_free",
                     lib->Bind("EVP_PKEY_free", api.pkey_free)},
           std::pair{"EVP_MD_CTX_new",
                     lib->Bind("EVP_MD_CTX_new", api.ctx_new)},
           std::pair{"EVP_MD_CTX_free",
                     lib->Bind("EVP_MD_CTX_free", api.ctx_free)},
           std::pair{"EVP_sha256", lib->Bind("EVP_sha256", api.sha256)},
           std::pair{"EVP_DigestVerifyInit",
                     lib->Bind("EVP_DigestVerifyInit", api.verify_init)},
           std::pair{"EVP_DigestVerify",
                     lib->Bind("EVP_DigestVerify", api.verify)},
           std::pair{"ERR_clear_error",
                     lib->Bind("ERR_clear_error", api.clear_errors)},
       }) {
    if (!bound) {
      // Wraps kErrNoVerifier, so callers can still recognise it while the text adds the missing
      // function.
      return util::Errorf(
          "%w (%s has no %s)", util::Err(kErrNoVerifier), kLibcrypto, name);
    }
  }
  // The pointers outlive `lib`, because SharedLibrary never closes what it opened.
  return api;
}

// Loaded once; a failure stays the answer for the process's life.
const util::Result<VerifyApi>& api() {
  // Initialisation of a local static is thread safe: threads that arrive during the first load
  // wait for its result.
  static const util::Result<VerifyApi> kLoaded = load();
  return kLoaded;
}

const unsigned char* bytes(std::string_view s) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

util::Status VerifierAvailable() {
  if (const auto& loaded = api(); !loaded) {
    return loaded.error();
  }
  return util::Ok();
}

namespace detail {

util::Result<bool> VerifyP256Raw(std::string_view point,
                                 std::string_view message,
                                 std::string_view raw_signature) {
  const auto& loaded = api();
  if (!loaded) {
    return loaded.error();
  }
  const VerifyApi& c = *loaded;
  const std::string spki = P256KeyOfPoint(point);
  const std::string der = SignatureRawToDer(raw_signature);
  // d2i_PUBKEY moves the pointer it is given past what it has read, so it gets this separate one.
  const unsigned char* in = bytes(spki);
  EVP_PKEY* key = c.d2i_pubkey(nullptr, &in, static_cast<long>(spki.size()));
  if (key == nullptr) {
    // The failed parse leaves entries in this thread's OpenSSL error queue, where a later user of
    // the library could take them for its own.
    c.clear_errors();
    return util::Error::New("not an ECDSA P-256 public key: not a curve point");
  }
  EVP_MD_CTX* ctx = c.ctx_new();
  if (ctx == nullptr) {
    c.pkey_free(key);
    return util::Error::New("verify signature: out of memory");
  }
  int verdict = c.verify_init(ctx, nullptr, c.sha256(), nullptr, key);
  if (verdict == 1) {
    // Hashes the message with SHA-256 and checks the signature in one call; it needs a context
    // that verify_init has prepared.
    verdict =
        c.verify(ctx, bytes(der), der.size(), bytes(message), message.size());
  }
  // Both are freed before the verdict is looked at, so the returns below have nothing left to
  // release.
  c.ctx_free(ctx);
  c.pkey_free(key);
  // A wrong signature also leaves its reason queued on this thread.
  c.clear_errors();
  if (verdict < 0) {
    return util::Error::New("verify signature: libcrypto failed");
  }
  return verdict == 1;
}

}  // namespace detail
}  // namespace pm::platform
