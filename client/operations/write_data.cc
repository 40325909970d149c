#include "client/operations/write_data.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "client/cache/file/entry.h"
#include "client/locker/lock_id.h"
#include "client/locker/lock_set.h"
#include "client/locker/lock_value.h"
#include "client/fs_transaction/commands.h"
#include "client/operations/file_system.h"
#include "client/fs_transaction/transaction.h"
#include "client/vfs/limits.h"
#include "common/error/broken_invariant.h"

namespace tamsel_client::operations {

namespace {

using kelvane_common::fail;
using kelvane_common::types::FileOffset;
using Result = kelvane_common::Result<void, err::FileError>;

constexpr std::string_view INODE_METADATA_LOCK = "inode_metadata";
constexpr std::uint32_t SET_USER_ID = 04000;
constexpr std::uint32_t SET_GROUP_ID = 02000;
constexpr std::uint32_t GROUP_EXECUTE = 0010;

[[nodiscard]] bool end_fits(std::uint64_t offset, std::uint64_t length) {
  return length <= std::numeric_limits<std::uint64_t>::max() - offset;
}

// Whether [offset, offset + length) ends within the largest file. Checked at
// the call: the server refuses a longer file, and a refused commit ends the
// connection; and no range below then comes near the top of the 64-bit
// space, where page arithmetic would wrap.
[[nodiscard]] bool within_largest_file(std::uint64_t offset, std::uint64_t length) {
  return offset <= vfs::MAX_FILE_SIZE && length <= vfs::MAX_FILE_SIZE - offset;
}

[[nodiscard]] err::FileError end_overflows() { return err::FileError(err::FileError::Kind::InvalidArguments); }

}  // namespace

std::uint64_t max_write_pages(std::size_t shard_capacity) {
  const std::uint64_t beside_metadata = shard_capacity == 0 ? 0 : shard_capacity - 1;
  return std::max<std::uint64_t>(beside_metadata / 2, 1);
}

std::optional<std::vector<WritePiece>> split_write(std::uint64_t offset, std::uint64_t length,
                                                   std::uint64_t max_pages) {
  if (!end_fits(offset, length)) return std::nullopt;
  max_pages = std::max<std::uint64_t>(max_pages, 1);
  std::vector<WritePiece> pieces;
  std::uint64_t done = 0;
  do {
    const std::uint64_t at = offset + done;
    const std::uint64_t remaining = length - done;
    // Up to the end of the piece's last page, counted so that nothing wraps
    // near the top of the 64-bit range.
    const std::uint64_t into_page = at % cache::file::CACHE_PAGE_SIZE;
    const std::uint64_t room_in_first = cache::file::CACHE_PAGE_SIZE - into_page;
    std::uint64_t room = room_in_first;
    if (remaining > room) {
      const std::uint64_t more_pages = max_pages - 1;
      const std::uint64_t rest = remaining - room;
      room += std::min(rest, more_pages * cache::file::CACHE_PAGE_SIZE);
    }
    const std::uint64_t piece = std::min(remaining, room);
    pieces.push_back(WritePiece{at, piece, done});
    done += piece;
  } while (done < length);
  return pieces;
}

asio::awaitable<Result> TamselFileSystem::write(InodeIdV1 inode, FileOffset offset, std::span<const std::byte> data,
                                                OptionalUser user) const {
  if (!within_largest_file(offset.value(), data.size())) co_return fail(end_overflows());
  co_return co_await confirming_immutable_refusal([&] { return write_attempt(inode, offset, data, user); });
}

asio::awaitable<Result> TamselFileSystem::write_attempt(InodeIdV1 inode, FileOffset offset,
                                                        std::span<const std::byte> data, OptionalUser user) const {
  for (;;) {
    const cache::ServerReadTicket loaded = cache_.begin_server_read();
    auto metadata = co_await get_or_load_attributes(inode, user);
    if (!metadata) co_return fail(std::move(metadata).error());

    // Passed before the guard is taken, so that a write waiting here holds
    // nothing a checkin would wait for.
    std::optional<WriteGates::Pass> pass = write_gates_.try_enter(inode);
    if (!pass) pass.emplace(co_await write_gates_.enter(inode));
    auto check = co_await check_for_delegation_on_inode_path(*metadata, false);
    if (!check) co_return fail(std::move(check).error());
    auto guard = std::move(*check).get_guard();
    if (!guard) co_return fail(std::move(guard).error());
    // A delegation covering the file granted since the load (the one just
    // found, say) expired the attributes in place: their size may be older
    // than another client's write, and a write past it would zero what that
    // client wrote. Loaded again, with the gate and the guard given back.
    if (cache_.outdated_since(loaded, inode)) continue;
    auto written = co_await write_skip_permissions(*metadata, offset, data, *std::move(guard));
    // The file, or a directory above it, moved since the walk: it may lie
    // under another delegation now. Walked again from its new place (the
    // pieces queued already are written again, with the same bytes).
    if (!written && written.error().kind() == err::FileError::Kind::ReadInconsistencyTryAgain) continue;
    co_return written;
  }
}

asio::awaitable<Result> TamselFileSystem::write_skip_permissions(const cache::InodeMetadataRef& inode,
                                                                 FileOffset offset, std::span<const std::byte> data,
                                                                 delegation::DelegationGuard guard) const {
  const InodeIdV1 inode_id = inode.key();
  const cache::file::FileDataCache& file_data = *cache_.file_data_cache;
  const auto pieces =
      split_write(offset.value(), data.size(), max_write_pages(file_data.shard_for(inode_id).capacity()));
  if (!pieces) co_return fail(end_overflows());

  auto metadata_reservation = co_await file_data.reserve_ref(inode_id);
  std::optional<cache::file::DataRef> data_ref = file_data.get_or_create_ref(inode_id, std::move(metadata_reservation));
  if (!data_ref) kelvane_common::error::broken_invariant("Cannot fail creating metadata ref with reservation");

  auto ancestry = co_await immutable_ancestry(inode);
  if (!ancestry) co_return fail(std::move(ancestry).error());

  // Where the file hung when the guard was found: every piece is decided
  // against it, the last one carrying the guard.
  const std::optional<std::uint64_t> found_at_moves = guard.found_at_moves();
  std::optional<delegation::DelegationGuard> held(std::move(guard));
  std::optional<delegation::DelegationGuard> no_guard;
  for (std::size_t i = 0; i < pieces->size(); ++i) {
    const WritePiece& piece = (*pieces)[i];
    for (;;) {
      // Waits for room while earlier pieces are flushed; a piece never asks
      // for more pages than the shard holds. It fails only once changes are
      // refused (the scheduler stopped after a failed commit), and then none
      // of the pieces queued before it will be committed either.
      auto reservations = co_await file_data.reserve_dirty(inode_id, piece.offset, piece.length);
      if (!reservations) co_return fail(std::move(reservations).error());

      // The last piece carries the guard: the delegation stays in use until
      // it is committed, and with it every piece before it.
      auto queued = queue_write_piece(inode, *data_ref, piece.offset, data.subspan(piece.data_start, piece.length),
                                      *std::move(reservations), i + 1 == pieces->size() ? held : no_guard,
                                      found_at_moves, *ancestry);
      if (queued) break;
      // A subtree was marked immutable since the file's place was looked
      // at: look again, and decide this piece again. Moved since the guard
      // was found: the caller walks again.
      if (queued.error().kind() == err::FileError::Kind::ReadInconsistencyTryAgain) {
        if (found_at_moves && *found_at_moves != delegation_manager_->path_moves()) co_return queued;
        ancestry = co_await immutable_ancestry(inode);
        if (!ancestry) co_return fail(std::move(ancestry).error());
        continue;
      }
      // Only the first piece can fail the type check (an inode keeps its
      // type); a later refusal is the scheduler's, which has stopped and
      // will commit none of the pieces, or comes from the file's removal or
      // a mark above it between two pieces: those before are committed
      // first, as a write cut short.
      co_return queued;
    }
  }
  co_return Result{};
}

Result TamselFileSystem::queue_write_piece(const cache::InodeMetadataRef& inode, const cache::file::DataRef& data_ref,
                                           std::uint64_t start, std::span<const std::byte> data,
                                           std::vector<cache::file::DataReservation> reservations,
                                           std::optional<delegation::DelegationGuard>& guard,
                                           std::optional<std::uint64_t> guard_found_at_moves,
                                           const ImmutableSubtrees::Ancestry& ancestry) const {
  const InodeIdV1 inode_id = inode.key();
  const std::uint64_t length = data.size();
  // Taken before the lock: a clone takes the attribute engine's lock, which
  // must not be taken under one of its values' locks.
  InodeMetadataRef transaction_ref = inode.clone();
  cache::file::DataRef transaction_data_ref = data_ref.clone();

  // From here to the end nothing waits: the piece either fails the checks
  // or is queued whole, in nonce order with the inode's other changes.
  auto locks = locker::LockSet::acquire({{INODE_METADATA_LOCK, locker::LockId::inode(inode_id)}},
                                        [&](std::string_view name, const locker::LockId&) {
                                          if (name != INODE_METADATA_LOCK) locker::unknown_lock_name();
                                          return locker::LockValue::from_metadata(inode);
                                        });
  cache::InodeMetadata& metadata = *locks.inode_metadata(INODE_METADATA_LOCK);
  // A file whose last name went (unlinked, or replaced by a rename) stays
  // cached until that change is committed, and a delegation above it (the
  // root's, or one whose path was remembered for it) still answers the walk;
  // the server has no file to write to. Without such a delegation the walk
  // finds no back-pointer and says the same.
  if (metadata.attributes.nlink == 0 || metadata.is_deleted) {
    return fail(err::FileError(err::FileError::Kind::StaleFileHandle));
  }
  // Held until the piece is queued (immutable.h).
  std::optional<ImmutableSubtrees::Hold> marks(std::in_place, immutable_subtrees_->hold());
  if (auto decided = ImmutableSubtrees::decide(*marks, ancestry); !decided) return decided;
  // Held until the piece is queued (delegation_manager.h).
  std::optional<delegation::DelegationManager::PlaceTurn> places(std::in_place, delegation_manager_->hold_places());
  if (!places->unmoved_since(guard_found_at_moves)) {
    return fail(err::FileError(err::FileError::Kind::ReadInconsistencyTryAgain));
  }

  const vfs::RequestNonce nonce = get_next_request_nonce();
  const vfs::Timestamp now = vfs::Timestamp::now();
  if (metadata.inode_type != vfs::InodeType::File) {
    return fail(
        err::FileError::server_error("Cannot write to non-file inode type (" + vfs::debug_text(metadata.inode_type) + ")"));
  }
  // A write of nothing changes nothing: not the size, not the times.
  if (length == 0) return Result{};

  // The bytes and the size reach reads only once the piece is queued:
  // refused there, they leave the file's data before the hold goes.
  std::optional<cache::file::FileDataCache::ChangeHold> data_change(std::in_place, *cache_.file_data_cache, data_ref);
  update_metadata_on_write(*data_change, metadata, start, start + length, now, nonce);
  data_change->insert(std::move(reservations), start, data, metadata.attributes.size, cache::CacheStatus::dirty(nonce),
                      cache::file::PopulationSource::UserRequest);

  FileSystemTransaction transaction(nonce, FileSystemCommand(write::WriteFileData{inode_id, length}));
  if (guard) {
    transaction.add_sync_guard(*std::move(guard));
    guard.reset();
  }
  transaction.add_attributes(std::move(transaction_ref), metadata.attributes);
  auto queued = transaction_scheduler_->queue_transaction(std::move(transaction), std::move(transaction_data_ref));
  data_change.reset();
  places.reset();
  marks.reset();
  locks.release();
  return queued;
}

void TamselFileSystem::update_metadata_on_write(const cache::file::FileDataCache::ChangeHold& data_change,
                                                cache::InodeMetadata& metadata, std::uint64_t start, std::uint64_t end,
                                                vfs::Timestamp now, vfs::RequestNonce nonce) const {
  vfs::InodeAttributes& attributes = metadata.attributes;
  if (attributes.size < end) {
    // The gap reads as zeros here and reaches the server as a zeroed range.
    if (start > attributes.size) {
      data_change.deallocate(attributes.size, start - attributes.size, end, cache::CacheStatus::dirty(nonce));
    }
    attributes.size = end;
  }
  attributes.mtime = std::max(attributes.mtime, now);
  attributes.ctime = std::max(attributes.ctime, now);
  if ((attributes.mode & (SET_USER_ID | SET_GROUP_ID)) != 0) {
    attributes.mode &= ~SET_USER_ID;
    // Without group-execute the set-group-ID bit marks mandatory locking, not
    // a privilege, and stays.
    if ((attributes.mode & GROUP_EXECUTE) != 0) attributes.mode &= ~SET_GROUP_ID;
  }
  metadata.mark_dirty(nonce);
}

}  // namespace tamsel_client::operations
