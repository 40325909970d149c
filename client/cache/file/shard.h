// Shard choice of the file-data cache.
//
// Every key of one inode (its block-map metadata and all its pages) lives in
// one of `SHARD_COUNT` engines, chosen by SipHash-1-3 under the keys (0, 0)
// over the inode id's eight little-endian bytes; the shard is the hash's low
// four bits. The keys are fixed so that an inode lands in the same shard in
// every run and every process.
//
// Thread safety: pure functions.
#pragma once

#include "common/types/inode_id.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace tamsel_client::cache::file {

inline constexpr std::size_t SHARD_COUNT = 16;

// SipHash with `compression_rounds` rounds per message block and
// `finalization_rounds` at the end, keyed by (k0, k1).
[[nodiscard]] std::uint64_t sip_hash(int compression_rounds, int finalization_rounds, std::uint64_t k0,
                                     std::uint64_t k1, std::span<const std::byte> message) noexcept;

[[nodiscard]] inline std::uint64_t sip_hash_1_3(std::uint64_t k0, std::uint64_t k1,
                                                std::span<const std::byte> message) noexcept {
  return sip_hash(1, 3, k0, k1, message);
}

[[nodiscard]] inline std::uint64_t sip_hash_2_4(std::uint64_t k0, std::uint64_t k1,
                                                std::span<const std::byte> message) noexcept {
  return sip_hash(2, 4, k0, k1, message);
}

// The index, below SHARD_COUNT, of the shard holding every key of `inode`.
[[nodiscard]] std::size_t shard_index(kelvane_common::types::InodeIdV1 inode) noexcept;

}  // namespace tamsel_client::cache::file
