/*
 * Pins the hash to fixed vectors and the shard choice of a few inode ids. A change to the round
 * function, the tail block or the byte order of ids therefore shows up as a failed case.
 */
#include "client/cache/file/shard.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace tamsel_client::cache::file {
namespace {

using kelvane_common::types::InodeIdV1;

// Bytes 0, 1, 2, ... of the given length, the messages the vectors are stated for.
std::vector<std::byte> counting_bytes(std::size_t length) {
  std::vector<std::byte> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = std::byte(i);
  return bytes;
}

// The published SipHash-2-4 vectors: key 00 01 .. 0f, message 00 01 .. of
// the given length. They check the round function and the padding that the
// 1-3 variant shares.
TEST(SipHash, MatchesPublishedSipHash24Vectors) {
  // The key bytes 00..0f read as two little-endian words.
  const std::uint64_t k0 = 0x0706050403020100ULL;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  struct Case {
    std::size_t length;
    std::uint64_t hash;
  } cases[] = {
      {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {2, 0x0d6c8009d9a94f5aULL},
      {3, 0x85676696d7fb7e2dULL}, {4, 0xcf2794e0277187b7ULL}, {8, 0x93f5f5799a932462ULL},
      {15, 0xa129ca6149be45e5ULL},
  };
  // Lengths 0 and 1..4 take only the tail block; 8 adds one full block before an all-length tail;
  // 15 adds one full block before a 7-byte tail.
  for (const Case& c : cases) {
    EXPECT_EQ(sip_hash_2_4(k0, k1, counting_bytes(c.length)), c.hash) << "length " << c.length;
  }
}

TEST(SipHash, OneThreeUnderZeroKeysOverLittleEndianInodeIds) {
  struct Case {
    std::uint64_t inode;
    std::uint64_t hash;
    std::size_t shard;
  } cases[] = {
      {1, 0x1e9f734161d62dd9ULL, 9}, {2, 0xa4d31070d122b816ULL, 6}, {3, 0xfd8c671699409cfaULL, 10},
      {4, 0x55d754f7c9ed6591ULL, 1}, {42, 0x7b3e724b36ebdf51ULL, 1},
  };
  for (const Case& c : cases) {
    std::array<std::byte, 8> bytes{};
    // Built the same way as in shard_index, so the raw hash is checked apart from the modulo; each
    // shard is the hash's last hex digit, e.g. inode 2 ends in 6.
    for (std::size_t i = 0; i < 8; ++i) bytes[i] = std::byte((c.inode >> (8 * i)) & 0xff);
    EXPECT_EQ(sip_hash_1_3(0, 0, bytes), c.hash) << "inode " << c.inode;
    EXPECT_EQ(shard_index(InodeIdV1(c.inode)), c.shard) << "inode " << c.inode;
  }
}

}  // namespace
}  // namespace tamsel_client::cache::file
