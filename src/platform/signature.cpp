/*
 * Converts P-256 keys and ECDSA signatures between DER and raw bytes with plain byte handling, and
 * checks a signature in two steps. VerifyP256 first reduces the key to its point and the signature
 * to r‖s, returning an error for malformed input, and only then asks the platform's
 * detail::VerifyP256Raw for the verdict. The DER reader moves one shared offset through the input;
 * the writers rely on each length fitting in a single byte.
 */
#include "platform/signature.hpp"

#include "util/assert.hpp"
#include "util/error.hpp"

namespace pm::platform {
namespace {

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kInteger = 0x02;
// The form of a DER short length: below 128.
constexpr std::size_t kMaxShortLength = 0x7f;

// SubjectPublicKeyInfo up to the point: SEQUENCE { SEQUENCE { id-ecPublicKey,
// prime256v1 }, BIT STRING (no unused bits) }, the point's 65 bytes after.
constexpr unsigned char kP256KeyPrefix[] = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
    0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
    0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

std::string_view prefixView() {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  return {reinterpret_cast<const char*>(kP256KeyPrefix),
          sizeof(kP256KeyPrefix)};
}

util::Error malformed(std::string_view why) {
  return util::Errorf("malformed signature: %s", why);
}

// Reads one INTEGER of `der` at `at` into its 32-byte big-endian form.
util::Result<std::string> readInteger(std::string_view der, std::size_t& at) {
  // The tag and the length byte must both be there before either is read.
  if (at + 2 > der.size() || static_cast<unsigned char>(der[at]) != kInteger) {
    return malformed("an integer expected");
  }
  const std::size_t len = static_cast<unsigned char>(der[at + 1]);
  at += 2;
  // `at` now stands on the first value byte, so a length that runs past the end is refused here;
  // substr would silently cut it short.
  if (len == 0 || len > kMaxShortLength || at + len > der.size()) {
    return malformed("bad integer length");
  }
  std::string_view value = der.substr(at, len);
  at += len;
  const auto first = static_cast<unsigned char>(value[0]);
  if ((first & 0x80) != 0) {
    return malformed("negative integer");
  }
  if (first == 0) {
    // A leading zero only where the next byte would read as negative.
    if (value.size() == 1 ||
        (static_cast<unsigned char>(value[1]) & 0x80) == 0) {
      return malformed(value.size() == 1 ? "zero integer"
                                         : "integer not in its shortest form");
    }
    // The zero is only a sign byte: 33 bytes 00 80 … become the 32 that start with 80, which then
    // pass the size test below.
    value.remove_prefix(1);
  }
  if (value.size() > kP256ScalarBytes) {
    return malformed("integer longer than 32 bytes");
  }
  // Pads on the left to a fixed width, so r and s can be joined without lengths: 02 01 05 gives 31
  // zero bytes and then 05.
  return std::string(kP256ScalarBytes - value.size(), '\0') +
         std::string(value);
}

// The DER INTEGER of a 32-byte big-endian number.
std::string integerOf(std::string_view scalar) {
  std::size_t skip = 0;
  // Stops with one byte left, so value[0] below exists even when all the bytes are zero.
  while (skip + 1 < scalar.size() && scalar[skip] == '\0') {
    ++skip;
  }
  std::string value(scalar.substr(skip));
  // DER integers are signed: a value starting with 80 gets a zero in front, which makes 32 bytes
  // 33.
  if ((static_cast<unsigned char>(value[0]) & 0x80) != 0) {
    value.insert(value.begin(), '\0');
  }
  std::string out;
  out += static_cast<char>(kInteger);
  out += static_cast<char>(value.size());
  out += value;
  return out;
}

}  // namespace

util::Result<std::string> SignatureDerToRaw(std::string_view der) {
  if (der.size() < 2 || static_cast<unsigned char>(der[0]) != kSequence) {
    return malformed("not a DER sequence");
  }
  const std::size_t len = static_cast<unsigned char>(der[1]);
  // The length must cover the input exactly, so bytes after the sequence are refused here and the
  // test after both integers finds leftovers inside it.
  if (len > kMaxShortLength || len + 2 != der.size()) {
    return malformed("bad sequence length");
  }
  std::size_t at = 2;
  auto r = readInteger(der, at);
  if (!r) {
    return r.error();
  }
  auto s = readInteger(der, at);
  if (!s) {
    return s.error();
  }
  if (at != der.size()) {
    return malformed("bytes after the two integers");
  }
  return *r + *s;
}

std::string SignatureRawToDer(std::string_view raw) {
  PM_ASSERT(raw.size() == kP256RawSignatureBytes);
  const std::string body = integerOf(raw.substr(0, kP256ScalarBytes)) +
                           integerOf(raw.substr(kP256ScalarBytes));
  std::string out;
  out += static_cast<char>(kSequence);
  // At most 2 * (2 + 33) = 70, so the short length form always suffices.
  out += static_cast<char>(body.size());
  out += body;
  return out;
}

util::Result<std::string> P256PointOfKey(std::string_view spki) {
  const std::string_view prefix = prefixView();
  // 26 prefix bytes and 65 of the point make 91. The size is tested first, which keeps the index
  // of the 0x04 byte in range. Whether the point lies on the curve is left to the platform.
  if (spki.size() != prefix.size() + kP256PointBytes ||
      !spki.starts_with(prefix) || spki[prefix.size()] != '\x04') {
    return util::Error::New("not an ECDSA P-256 public key");
  }
  return std::string(spki.substr(prefix.size()));
}

std::string P256KeyOfPoint(std::string_view point) {
  PM_ASSERT(point.size() == kP256PointBytes);
  return std::string(prefixView()) + std::string(point);
}

util::Result<bool> VerifyP256(std::string_view public_key,
                              std::string_view message,
                              std::string_view signature) {
  auto point = P256PointOfKey(public_key);
  if (!point) {
    return point.error();
  }
  auto raw = SignatureDerToRaw(signature);
  if (!raw) {
    return raw.error();
  }
  return detail::VerifyP256Raw(*point, message, *raw);
}

}  // namespace pm::platform
