/*
 * Checks the SHA-256 implementation against known digests, compared as lower-case hex text. Each
 * case uses a fresh Sha256 object, feeds it through Update and reads the result once with Final.
 * The inputs cover short messages, lengths where the padding changes the number of blocks, and a
 * long message split unevenly.
 */
#include "platform/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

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

// Lengths around the padding's boundaries: the length field fits in the last
// block up to 55 bytes of it, and needs one more from 56.
TEST(Sha256Test, PaddingBoundaries) {
  // Padding adds one marker byte and an eight-byte length: 55 + 1 + 8 = 64 fills one block
  // exactly, while 56 needs a second. 119 and 120 repeat that edge after a full block, being 64 +
  // 55 and 64 + 56.
  const std::pair<std::size_t, const char*> cases[] = {
      {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {65, "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {119, "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {120, "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
  };
  for (const auto& [n, want] : cases) {
    SCOPED_TRACE(n);
    Sha256 digest;
    digest.Update(std::string(n, 'a'));
    EXPECT_EQ(digest.Final(), want);
  }
}

// A million "a" fed in uneven pieces digests like one piece.
TEST(Sha256Test, PiecesDigestLikeTheWhole) {
  Sha256 digest;
  std::size_t fed = 0;
  // Pieces run 1, 4, 13, 40, 121 and so on. The remainder keeps them between 1 and 9973, so the
  // loop always advances, and they start and end at varying offsets within a block.
  for (std::size_t piece = 1; fed < 1000000; piece = piece * 3 % 9973 + 1) {
    // Cuts the last piece so that the total is exactly one million bytes.
    const std::size_t n = std::min(piece, 1000000 - fed);
    digest.Update(std::string(n, 'a'));
    // An empty update between pieces must leave the running digest unchanged.
    digest.Update("");
    fed += n;
  }
  EXPECT_EQ(digest.Final(),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace pm::platform
