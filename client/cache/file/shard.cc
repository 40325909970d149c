/*
 * Computes SipHash over a byte span with a chosen number of compression and finalization rounds,
 * and maps an inode id to its shard with the 1-3 variant. sip_hash loads the message eight bytes
 * at a time, little-endian, into SipState and absorbs each block. It then absorbs a length-tagged
 * tail block and runs the finalization rounds. shard_index feeds it the id's eight bytes.
 */
#include "client/cache/file/shard.h"

#include <array>
#include <bit>

namespace tamsel_client::cache::file {

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(std::uint64_t block, int rounds) noexcept {
    v3 ^= block;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= block;
  }
};

std::uint64_t load_le(std::span<const std::byte> bytes) noexcept {
  std::uint64_t value = 0;
  // Reads up to eight bytes little-endian; missing top bytes stay 0, so the 2-byte span 01 02
  // gives 0x0201.
  for (std::size_t i = 0; i < bytes.size(); ++i) value |= std::uint64_t(std::to_integer<std::uint8_t>(bytes[i])) << (8 * i);
  return value;
}

}  // namespace

std::uint64_t sip_hash(int compression_rounds, int finalization_rounds, std::uint64_t k0, std::uint64_t k1,
                       std::span<const std::byte> message) noexcept {
  // The state starts as each of the two keys mixed into two fixed constants.
  SipState state{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                 k1 ^ 0x7465646279746573ULL};
  // Rounded down to whole 8-byte blocks: 15 bytes give full = 8, so one block is absorbed here and
  // 7 bytes go to the tail.
  const std::size_t full = message.size() / 8 * 8;
  for (std::size_t at = 0; at < full; at += 8) state.absorb(load_le(message.subspan(at, 8)), compression_rounds);
  // The last block carries the remaining bytes and, in its top byte, the
  // message length modulo 256.
  const std::uint64_t last = load_le(message.subspan(full)) | (std::uint64_t(message.size() & 0xff) << 56);
  // An empty message still absorbs this one block, and lengths 0 and 256 give the same top byte.
  state.absorb(last, compression_rounds);
  // Marks the switch to finalization before the extra rounds.
  state.v2 ^= 0xff;
  for (int i = 0; i < finalization_rounds; ++i) state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

std::size_t shard_index(kelvane_common::types::InodeIdV1 inode) noexcept {
  std::array<std::byte, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::byte((inode.value() >> (8 * i)) & 0xff);
  // % 16 keeps the low four bits: inode 42 hashes to a value ending in hex 1, so shard 1.
  return static_cast<std::size_t>(sip_hash_1_3(0, 0, bytes) % SHARD_COUNT);
}

}  // namespace tamsel_client::cache::file
