#pragma once

#include "util/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace pm::platform {

// ECDSA over the curve P-256 with SHA-256, the signatures releases carry.
// Keys travel as DER SubjectPublicKeyInfo (what `openssl pkey -pubout
// -outform DER` writes), signatures as DER (what `openssl dgst -sign`
// writes). OpenSSL takes DER; Windows' CNG takes the raw form r‖s; the
// conversions between them are these functions and nowhere else.

// The size of r and of s, and of the raw signature r‖s.
inline constexpr std::size_t kP256ScalarBytes = 32;
inline constexpr std::size_t kP256RawSignatureBytes = 2 * kP256ScalarBytes;
// The size of an uncompressed point 0x04‖X‖Y.
inline constexpr std::size_t kP256PointBytes = 1 + 2 * kP256ScalarBytes;

// r‖s (32 bytes each, big-endian) of a DER signature: a SEQUENCE of two
// positive INTEGERs in their shortest form, nothing after it. Anything else
// (BER lengths, padding, a negative or zero number, more than 32 bytes)
// fails with "malformed signature: <why>", so that every platform accepts
// exactly the same signature bytes.
util::Result<std::string> SignatureDerToRaw(std::string_view der);
// The DER form of r‖s; `raw` must be kP256RawSignatureBytes long.
std::string SignatureRawToDer(std::string_view raw);

// The uncompressed point of a P-256 public key in DER SubjectPublicKeyInfo.
// Another curve or algorithm, or a compressed point, fails with "not an
// ECDSA P-256 public key".
util::Result<std::string> P256PointOfKey(std::string_view spki);
// The DER SubjectPublicKeyInfo of an uncompressed P-256 point.
std::string P256KeyOfPoint(std::string_view point);

// Found through wrapping: the machine lacks what verifies signatures
// (OpenSSL 3's libcrypto on Linux).
inline constexpr util::ErrorKind kErrNoVerifier{
    "cannot verify downloads: libcrypto.so.3 not found — install OpenSSL 3"};

// True when `signature` (DER) is a valid signature of `message` by the P-256
// key `public_key` (DER SubjectPublicKeyInfo), false when it is not. Fails
// when the key or the signature is malformed (a malformed signature is
// never merely "false", so callers can say which), and with
// kErrNoVerifier (or its text and the missing part) when the system's
// cryptography cannot be loaded. Thread safe.
util::Result<bool> VerifyP256(std::string_view public_key,
                              std::string_view message,
                              std::string_view signature);

// Ok when VerifyP256 can run here; otherwise its kErrNoVerifier error. Loads
// what it needs on the first call.
util::Status VerifierAvailable();

namespace detail {
// The platform's verification of raw r‖s with an uncompressed point.
util::Result<bool> VerifyP256Raw(std::string_view point,
                                 std::string_view message,
                                 std::string_view raw_signature);
}  // namespace detail

}  // namespace pm::platform
