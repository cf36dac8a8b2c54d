// The keyed hash behind the JSON object index.
#include <gtest/gtest.h>

#include <string>

#include "quillmar_core/keyed_hash.hpp"

namespace {

// The reference outputs of SipHash-2-4 under the key 00 01 … 0f for the messages 00 01 … (n-1).
TEST(KeyedHash, SipHashMatchesTheReferenceVectors) {
  // Each key word is read little-endian, so 0x0706050403020100 gives the key bytes 00 01 … 07 and
  // the second word gives 08 … 0f.
  const quillmar::SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::string message;
  for (int i = 0; i < 16; ++i) message.push_back(static_cast<char>(i));
  // Lengths 0, 1, 7, 8 and 15 cover the empty message, a lone tail byte, a full tail, exactly one
  // 8-byte block, and one block followed by a 7-byte tail.
  EXPECT_EQ((quillmar::siphash<2, 4>(message.substr(0, 0), key)), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ((quillmar::siphash<2, 4>(message.substr(0, 1), key)), 0x74f839c593dc67fdULL);
  EXPECT_EQ((quillmar::siphash<2, 4>(message.substr(0, 7), key)), 0xab0200f58b01d137ULL);
  EXPECT_EQ((quillmar::siphash<2, 4>(message.substr(0, 8), key)), 0x93f5f5799a932462ULL);
  EXPECT_EQ((quillmar::siphash<2, 4>(message.substr(0, 15), key)), 0xa129ca6149be45e5ULL);
}

TEST(KeyedHash, DependsOnTheKeyAndIsStableWithinTheProcess) {
  EXPECT_EQ(quillmar::keyed_hash("member"), quillmar::keyed_hash("member"));
  EXPECT_NE(quillmar::keyed_hash("member"), quillmar::keyed_hash("members"));
  // The two keys differ only in their second word, so the hash must change with the key and not
  // only with the message.
  EXPECT_NE((quillmar::siphash<1, 3>("member", {1, 2})), (quillmar::siphash<1, 3>("member", {1, 3})));
}

}  // namespace
