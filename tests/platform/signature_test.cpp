// The same table runs in the Linux build (OpenSSL's libcrypto) and in the
// Windows build under Wine (CNG): both must give the same answer for every
// signature.
#include "platform/signature.hpp"

#include "util/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pm::platform {
namespace {

std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(
        std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// A throwaway key (its private half is gone) and two signatures `openssl
// dgst -sha256 -sign` made of kMessage with it.
const std::string kKey = Unhex(
    "3059301306072a8648ce3d020106082a8648ce3d03010703420004eaf75c76727cb4da1b"
    "1e2ef753965df28dbb255c23f02077ac507fdc7e1639b775589d7882e43ce4559ba2dd7f"
    "3bf6b927b7e9fdd44e046ec6a1ebc3c1087c94");
const std::string kOtherKey = Unhex(
    "3059301306072a8648ce3d020106082a8648ce3d03010703420004ff45f31500e4de2f1f"
    "f27c369dd0c0518c751f7b2067dbada8b2beaad79c5013212701879713f985df4bc9d151"
    "e7f108b3da2ac2f8190e11d141c7ad21f1557e");
constexpr std::string_view kMessage = "pm-client release 0.14.0\n";
constexpr std::string_view kR =
    "264326c42e844d62a16fff8017287c20cc8321f14a661f74eee32c269fa2bb89";
constexpr std::string_view kS =
    "e42842edd7ba70d5f262cd74a4447ade746ca27e5107bddea1899f15b1bd3f1f";
// n - s: the same signature mirrored, which ECDSA also accepts.
constexpr std::string_view kMirroredS =
    "1bd7bd1128458f2b0d9d328b5bbb8521487a582f560fe0a652302bad4aa5e632";
const std::string kSignature =
    Unhex("30450220" + std::string(kR) + "022100" + std::string(kS));
const std::string kSecondSignature = Unhex(
    "3045022100d902ecc5a5f33e3c3d06576fd9e74d0a0fd5767a6aa5db7ee676116442ba5e"
    "5d0220055116e3cdc433191d53dbc2a0039474ce25c44a5aa9451aa7da30413d1bf29a");

TEST(SignatureTest, VerifiesWhatOpensslSignedAndNothingElse) {
  std::string flipped = kSignature;
  flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
  struct Case {
    const char* name;
    std::string key;
    std::string message;
    std::string signature;
    bool valid;
  };
  const Case cases[] = {
      {"signed", kKey, std::string(kMessage), kSignature, true},
      {"signed again", kKey, std::string(kMessage), kSecondSignature, true},
      {"mirrored s",
       kKey,
       std::string(kMessage),
       Unhex("30440220" + std::string(kR) + "0220" + std::string(kMirroredS)),
       true},
      {"other message", kKey, "pm-client release 0.14.1\n", kSignature, false},
      {"one byte more", kKey, std::string(kMessage) + " ", kSignature, false},
      {"other key", kOtherKey, std::string(kMessage), kSignature, false},
      {"r changed", kKey, std::string(kMessage), flipped, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = VerifyP256(c.key, c.message, c.signature);
    ASSERT_TRUE(ok.has_value()) << ok.error().Message();
    EXPECT_EQ(*ok, c.valid);
  }
}

TEST(SignatureTest, MalformedSignatureOrKeyIsAnErrorNotAVerdict) {
  const std::string r = std::string(kR);
  const std::string s = std::string(kS);
  struct Case {
    const char* name;
    std::string key;
    std::string signature;
    std::string error;
  };
  const Case cases[] = {
      {"empty", kKey, "", "malformed signature: not a DER sequence"},
      {"trailing byte",
       kKey,
       kSignature + '\0',
       "malformed signature: bad sequence length"},
      {"padded r",
       kKey,
       Unhex("3046022100" + r + "022100" + s),
       "malformed signature: integer not in its shortest form"},
      {"negative s",
       kKey,
       Unhex("30440220" + r + "0220" + s),
       "malformed signature: negative integer"},
      {"raw r‖s",
       kKey,
       Unhex(r + s),
       "malformed signature: not a DER sequence"},
      {"long form length",
       kKey,
       Unhex("308145022"
             "0" +
             r + "022100" + s),
       "malformed signature: bad sequence length"},
      {"truncated key",
       kKey.substr(0, kKey.size() - 1),
       kSignature,
       "not an ECDSA P-256 public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = VerifyP256(c.key, kMessage, c.signature);
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().Message(), c.error);
  }
  // A point off the curve: the key's form is right, the key is not.
  // OpenSSL refuses it at once; Wine's CNG takes it and then verifies
  // nothing with it. Either way nothing signed with it is accepted.
  std::string off = kKey;
  off.back() = static_cast<char>(off.back() ^ 0x01);
  auto ok = VerifyP256(off, kMessage, kSignature);
  if (ok.has_value()) {
    EXPECT_FALSE(*ok);
  } else {
    EXPECT_NE(ok.error().Message().find("not an ECDSA P-256 public key"),
              std::string::npos)
        << ok.error().Message();
  }
}

TEST(SignatureTest, DerAndRawFormsConvertBothWays) {
  const std::string raw = Unhex(std::string(kR) + std::string(kS));
  auto got = SignatureDerToRaw(kSignature);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, raw);
  EXPECT_EQ(SignatureRawToDer(raw), kSignature);
  // Small numbers lose their leading zeros in DER and get them back.
  const std::string small =
      std::string(31, '\0') + '\x7f' + std::string(30, '\0') + "\x80\x01";
  const std::string der = SignatureRawToDer(small);
  EXPECT_EQ(der,
            Unhex("3008020"
                  "17f"
                  "0203008001"));
  auto back = SignatureDerToRaw(der);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, small);

  auto point = P256PointOfKey(kKey);
  ASSERT_TRUE(point.has_value());
  EXPECT_EQ(point->size(), kP256PointBytes);
  EXPECT_EQ(P256KeyOfPoint(*point), kKey);
}

}  // namespace
}  // namespace pm::platform
