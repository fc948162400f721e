/*
 * Checks the SHA-256 code against known hex digests, first for short inputs passed whole, then for
 * a long one passed in pieces.
 */
#include "platform/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pm::platform {
namespace {

TEST(Sha256Test, KnownDigests) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Sha256 digest;
    digest.Update(c.input);
    EXPECT_EQ(digest.Final(), c.digest);
  }
}

// A million "a" fed in uneven pieces digests like one piece.
TEST(Sha256Test, PiecesDigestLikeTheWhole) {
  Sha256 digest;
  std::size_t fed = 0;
  // Sizes run 1, 4, 13, 40 and on to 9841, then wrap to 9578. The + 1 keeps a size from being 0,
  // which would stall the loop.
  for (std::size_t piece = 1; fed < 1000000; piece = piece * 3 % 9973 + 1) {
    const std::size_t n = std::min(piece, 1000000 - fed);
    digest.Update(std::string(n, 'a'));
    // An empty update between pieces must leave the digest unchanged.
    digest.Update("");
    fed += n;
  }
  EXPECT_EQ(digest.Final(),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace pm::platform
