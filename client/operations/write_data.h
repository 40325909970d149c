// Writing file data: how one write is cut into pieces the file-data cache
// can take.
//
// A write reserves every page it touches in the file's shard in one call,
// and a shard refuses a request for more pages than it could ever hold. So
// a large write is carried out in pieces, in offset order, each of at most
// `max_write_pages` pages (cut at page boundaries) and each with its own
// nonce, lock, page reservations and queued transaction. A piece is at most
// half the shard: the rest leaves room for the metadata entries of other
// files being written in the same shard, so two large writes to one shard
// both make progress once a sync has cleaned the earlier pieces.
//
// The pieces still make one write: the call holds the inode's write gate
// from before the first piece to after the last (write_gate.h), so no other
// write or attribute change of the inode lands between them, and everything
// that can refuse the write (the walk, the type check) is settled before or
// by the first piece. Only the delegation guard's owner, the last piece,
// keeps the delegation in use until the commit; the pieces before it are
// committed first.
//
// Before any of it, a write whose end passes the largest file
// (vfs::MAX_FILE_SIZE) is refused with InvalidArguments, as the server
// would refuse its commit. A write of zero bytes passes the checks (the
// delegation, the type) and then changes nothing: not the size, not the
// times, and nothing is queued.
//
// The facade's `write`, `write_skip_permissions`, `queue_write_piece` and
// `update_metadata_on_write` (write_data.cc) carry out the pieces.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tamsel_client::operations {

// One piece of a write: `length` bytes at `offset` of the file, taken from
// position `data_start` of the caller's bytes.
struct WritePiece {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t data_start = 0;
  friend bool operator==(const WritePiece&, const WritePiece&) = default;
};

// The pages one piece may touch in a shard of `shard_capacity` entries:
// half of what fits beside the file's metadata entry, at least 1.
[[nodiscard]] std::uint64_t max_write_pages(std::size_t shard_capacity);

// The pieces of a write of `length` bytes at `offset`, in offset order;
// nothing when offset + length does not fit in 64 bits. A write of zero
// bytes is one empty piece.
[[nodiscard]] std::optional<std::vector<WritePiece>> split_write(std::uint64_t offset, std::uint64_t length,
                                                                 std::uint64_t max_pages);

}  // namespace tamsel_client::operations
