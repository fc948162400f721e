/*
 * Verifies P-256 signatures through Windows' CNG, which takes the raw point and the raw r‖s, so no
 * DER is rebuilt here. VerifyP256Raw imports the point as a key, hashes the message with Sha256
 * and has CNG check the signature against that digest. The algorithm provider is opened once and
 * shared; VerifierAvailable only asks whether that worked.
 */
#include "platform/sha256.hpp"
#include "platform/signature.hpp"
#include "platform/windows_support.hpp"
#include "util/error.hpp"
#include "util/strings.hpp"

#include <bcrypt.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

namespace pm::platform {
namespace {

constexpr NTSTATUS kInvalidSignature = static_cast<NTSTATUS>(0xC000A000L);

// One provider for the process: a provider handle may be shared by keys on
// several threads. Null when the system has none.
BCRYPT_ALG_HANDLE provider() {
  // A failed opening is kept as null and not tried again, so each later call gives the same
  // answer.
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (::BCryptOpenAlgorithmProvider(
            &h, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) < 0) {
      return static_cast<BCRYPT_ALG_HANDLE>(nullptr);
    }
    return h;
  }();
  return alg;
}

std::string status(NTSTATUS code) {
  // Room enough: 11 characters of text, 8 hex digits and the final null make 20.
  std::array<char, 24> text{};
  (void)std::snprintf(text.data(),
                      text.size(),
                      "NTSTATUS 0x%08lX",
                      static_cast<unsigned long>(code));
  return text.data();
}

}  // namespace

util::Status VerifierAvailable() {
  if (provider() == nullptr) {
    return util::Error::New(
        "cannot verify downloads: this system's CNG has no ECDSA P-256");
  }
  return util::Ok();
}

namespace detail {

util::Result<bool> VerifyP256Raw(std::string_view point,
                                 std::string_view message,
                                 std::string_view raw_signature) {
  BCRYPT_ALG_HANDLE alg = provider();
  if (alg == nullptr) {
    return util::Error::New(
        "cannot verify downloads: this system's CNG has no ECDSA P-256");
  }
  // BCRYPT_ECCKEY_BLOB, then X and Y.
  std::vector<unsigned char> blob(sizeof(BCRYPT_ECCKEY_BLOB) +
                                  2 * kP256ScalarBytes);
  // The header tells CNG the curve and the size of one coordinate, 32 bytes; X and Y must follow
  // it directly.
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC,
                            static_cast<ULONG>(kP256ScalarBytes)};
  std::memcpy(blob.data(), &header, sizeof(header));
  // Skips the leading 0x04, which the blob has no place for. `point` must hold all 65 bytes, as
  // P256PointOfKey ensures; the length is not checked here.
  std::memcpy(
      blob.data() + sizeof(header), point.data() + 1, 2 * kP256ScalarBytes);
  BCRYPT_KEY_HANDLE key = nullptr;
  if (const NTSTATUS st = ::BCryptImportKeyPair(alg,
                                                nullptr,
                                                BCRYPT_ECCPUBLIC_BLOB,
                                                &key,
                                                blob.data(),
                                                static_cast<ULONG>(blob.size()),
                                                0);
      st < 0) {
    return util::Errorf("not an ECDSA P-256 public key: %s", status(st));
  }
  // BCryptVerifySignature takes a digest, not the message, so the hashing is done first.
  Sha256 sum;
  sum.Update(message);
  const std::string hex = sum.Final();
  std::array<unsigned char, 32> digest{};
  // Final returns 64 hex digits, so each digest byte is put together from two: "a3" gives 10 * 16
  // + 3 = 163.
  for (std::size_t i = 0; i < digest.size(); ++i) {
    digest[i] = static_cast<unsigned char>(util::HexValue(hex[2 * i]) * 16 +
                                           util::HexValue(hex[2 * i + 1]));
  }
  std::array<unsigned char, kP256RawSignatureBytes> sig{};
  // Copies exactly 64 bytes, so `raw_signature` must be that long; SignatureDerToRaw returns no
  // other length.
  std::memcpy(sig.data(), raw_signature.data(), sig.size());
  const NTSTATUS st = ::BCryptVerifySignature(key,
                                              nullptr,
                                              digest.data(),
                                              static_cast<ULONG>(digest.size()),
                                              sig.data(),
                                              static_cast<ULONG>(sig.size()),
                                              0);
  ::BCryptDestroyKey(key);
  // Tested before the general failure: this status is negative too, so in the other order a
  // signature that does not match would come back as an error instead of false.
  if (st == kInvalidSignature) {
    return false;
  }
  if (st < 0) {
    return util::Errorf("verify signature: %s", status(st));
  }
  return true;
}

}  // namespace detail
}  // namespace pm::platform
