// Reading file data: the bytes of a range of a regular file, served from the
// file-data cache where it holds the whole range, otherwise from the
// service's read operation, whose answer is inserted into the cache as clean
// data and fills only the gaps of what the cache held.
//
// Rules a caller can rely on:
//   - The result's position 0 is the requested offset; it has no holes and
//     is exactly as long as the read length, which is clipped only by the
//     file size the file-data cache records (it records one once this
//     client has written to the file or changed its size). A file whose
//     size the cache does not record is served for the full requested
//     length: after the server's bytes (fewer at the end of the file), the
//     rest reads as zeros. The attribute size is never used for clipping.
//   - Bytes the cache holds, the user's unflushed (dirty) writes among them,
//     win over the server's; whiteouts read as zeros.
//   - An inode the server does not know yet (created here, not committed)
//     is never read from the server: what its writes did not cover reads as
//     zeros.
//   - A range the cache holds whole costs no request and no copy (views on
//     the cached pages). A request asks for exactly the read length, so a
//     range longer than the service's limit (1 MiB) that is not fully
//     cached fails there with InvalidArguments, while the same range fully
//     cached is returned.
//   - A range whose end passes 2^64 - 1 is refused with InvalidArguments
//     before anything is looked up (page arithmetic on a wrapped range would
//     read the wrong pages). A range reaching past the largest file
//     (vfs::MAX_FILE_SIZE) is cut there, as at the end of any file: no file
//     has bytes beyond it.
//   - Only a File can be read (else CannotReadNonFile). No permission is
//     checked here: the user goes to the attribute load and the service.
//
// Cancellation: a read abandoned while it waits (for cache room or for the
// server) inserts nothing and gives back every reference it held.
//
// Threading: safe from any worker thread, beside any other operation. No
// lock is held across a wait; the leaderless-reads flag is read once, just
// before the request.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "client/cache/cache.h"
#include "client/err/file_error.h"
#include "client/leaderless/leaderless.h"
#include "client/service/tamsel_service.h"
#include "common/bytes/chain.h"
#include "common/result.h"
#include "common/types/inode_id.h"
#include "common/types/offsets.h"
#include "common/types/unix_user.h"

namespace tamsel_client::operations::read {

using cache::file::PopulationSource;

// [offset, offset + requested_len) of `inode`. `source` labels the pages
// filled from the server and the read's timers.
[[nodiscard]] asio::awaitable<kelvane_common::Result<kelvane_common::bytes::chain::ChainBuffer, err::FileError>> read(
    const cache::Cache& cache, const service::TamselService& service,
    const leaderless::LeaderlessSender& leaderless_reads, kelvane_common::types::InodeIdV1 inode,
    kelvane_common::types::FileOffset offset, std::uint64_t requested_len, PopulationSource source,
    std::optional<kelvane_common::types::UnixUserV1> user);

}  // namespace tamsel_client::operations::read
