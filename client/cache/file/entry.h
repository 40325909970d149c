// The keys and values of the file-data cache's engines.
//
// Every file has one block-map metadata entry (key `DataKey::metadata()`),
// the anchor that the write path, the read path and each pending change of
// the file hold a reference to, and one page entry per cached 32 KiB page
// (key `DataKey::page(start)`). A page key always holds a page value and the
// metadata key a metadata value; meeting the other kind is a broken
// invariant.
//
// BlockmapMetadata records what the flush needs: the pages holding dirty
// bytes no flush has taken yet (with the nonce of their last dirty write),
// the file size as this client knows it, the whiteouts and the file's flush
// state. Its `operation_lock` serializes the file's cache operations (reads
// shared, everything else exclusive) and is taken before the shard's engine
// lock or any page lock. It is a lock of its own rather than the entry's
// value lock because the engine reads the value lock (to decide
// evictability) while holding its own mutex, so an operation that held the
// value lock while calling the engine could deadlock against any thread
// giving back a reference to the same entry. The value lock itself is only
// ever held briefly, with no engine call inside.
//
// Thread safety: plain values behind the engine's reader-writer locks.
#pragma once

#include "client/cache/file/page.h"
#include "client/cache/file/whiteout.h"
#include "client/cache/inode_partition.h"
#include "client/cache/values.h"
#include "client/vfs/nonce.h"
#include "common/sync/blocking.h"
#include "common/types/inode_id.h"
#include "common/types/offsets.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tamsel_client::cache::file {

using kelvane_common::types::FileOffset;
using kelvane_common::bytes::range::Range;
using kelvane_common::types::InodeIdV1;
using page::CachedDataPage;

class DataKey {
 public:
  [[nodiscard]] static DataKey metadata() { return DataKey(std::nullopt); }
  [[nodiscard]] static DataKey page(FileOffset start) { return DataKey(start); }

  [[nodiscard]] bool is_metadata() const noexcept { return !page_.has_value(); }
  // The page start of a page key.
  [[nodiscard]] const std::optional<FileOffset>& page_start() const noexcept { return page_; }

  // "Metadata" or "Page(FileOffset(32768))"
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const DataKey&, const DataKey&) = default;

 private:
  explicit DataKey(std::optional<FileOffset> page) : page_(page) {}
  std::optional<FileOffset> page_;
};

// The state of a flush, frozen when it began.
struct FileDataFlushSnapshot {
  // The pages to send, each with the nonce of its last dirty write; pages
  // leave as their range is acknowledged.
  std::map<FileOffset, vfs::RequestNonce> dirty_pages;
  // Nothing at or beyond it is sent.
  std::uint64_t file_size = 0;
  // The file's Dirty whiteouts when the flush began.
  whiteout::WhiteoutCache::Map whiteouts;

  // "FileDataFlushSnapshot { dirty_pages: {..}, file_size: .., whiteouts: {..} }"
  [[nodiscard]] std::string debug_text() const;
};

class FileDataFlushState {
 public:
  enum class Kind : std::uint8_t { Idle, FlushingPendingWhiteouts, FlushingPendingPages };

  FileDataFlushState() = default;
  [[nodiscard]] static FileDataFlushState flushing_pending_whiteouts(FileDataFlushSnapshot snapshot) {
    return FileDataFlushState(Kind::FlushingPendingWhiteouts, std::move(snapshot));
  }
  [[nodiscard]] static FileDataFlushState flushing_pending_pages(FileDataFlushSnapshot snapshot) {
    return FileDataFlushState(Kind::FlushingPendingPages, std::move(snapshot));
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] bool is_idle() const noexcept { return kind_ == Kind::Idle; }
  // The snapshot of a flushing state, else nullptr.
  [[nodiscard]] FileDataFlushSnapshot* snapshot() noexcept { return snapshot_ ? &*snapshot_ : nullptr; }
  [[nodiscard]] const FileDataFlushSnapshot* snapshot() const noexcept { return snapshot_ ? &*snapshot_ : nullptr; }

  // "Idle", "FlushingPendingWhiteouts(FileDataFlushSnapshot { .. })", ...
  [[nodiscard]] std::string debug_text() const;

 private:
  FileDataFlushState(Kind kind, FileDataFlushSnapshot snapshot) : kind_(kind), snapshot_(std::move(snapshot)) {}

  Kind kind_ = Kind::Idle;
  std::optional<FileDataFlushSnapshot> snapshot_;
};

// Serializes the cache operations of one file (see the header comment).
struct FileOperationLock {
  struct Unit {};
  kelvane_common::sync::blocking::RwLock<Unit> lock;
};

struct BlockmapMetadata {
  explicit BlockmapMetadata(InodeIdV1 inode) : inode_id(inode) {}

  InodeIdV1 inode_id;
  std::map<FileOffset, vfs::RequestNonce> data_dirty;
  std::optional<std::uint64_t> current_file_size;
  whiteout::WhiteoutCache whiteout_cache;
  FileDataFlushState flush_state;
  // Set when the file's unsent data was to be discarded while a flush of it
  // was in flight: the end of that flush discards it.
  bool discard_when_flushed = false;
  std::shared_ptr<FileOperationLock> operation_lock = std::make_shared<FileOperationLock>();

  // Whether a whiteout the service has not been sent yet is recorded.
  [[nodiscard]] bool has_dirty_whiteouts() const;
  // Idle, no dirty page and no unsent whiteout: nothing would be lost.
  [[nodiscard]] bool is_evictable() const { return flush_state.is_idle() && data_dirty.empty() && !has_dirty_whiteouts(); }

  // "BlockmapMetadata { inode_id: .., data_dirty: {..}, current_file_size: ..,
  // whiteout_cache: .., flush_state: .. }"
  [[nodiscard]] std::string debug_text() const;
};

class DataEntry {
 public:
  DataEntry(CachedDataPage page) : value_(std::move(page)) {}          // NOLINT(google-explicit-constructor)
  DataEntry(BlockmapMetadata metadata) : value_(std::move(metadata)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] CachedDataPage* page() noexcept { return std::get_if<CachedDataPage>(&value_); }
  [[nodiscard]] const CachedDataPage* page() const noexcept { return std::get_if<CachedDataPage>(&value_); }
  [[nodiscard]] BlockmapMetadata* metadata() noexcept { return std::get_if<BlockmapMetadata>(&value_); }
  [[nodiscard]] const BlockmapMetadata* metadata() const noexcept { return std::get_if<BlockmapMetadata>(&value_); }

  [[nodiscard]] bool is_evictable() const;
  // A page replaces a cached page, except one still holding unflushed bytes
  // (Dirty or Flushing): its writer must write into it instead. A block map
  // is never replaced (its operation lock must stay the file's one lock).
  // Kinds that differ are a broken invariant.
  [[nodiscard]] bool can_overwrite(const DataEntry& cached) const;

  // "Page(CachedDataPage { .. })" or "Metadata(BlockmapMetadata { .. })"
  [[nodiscard]] std::string debug_text() const;

 private:
  std::variant<CachedDataPage, BlockmapMetadata> value_;
};

}  // namespace tamsel_client::cache::file

template <>
struct std::hash<tamsel_client::cache::file::DataKey> {
  std::size_t operator()(const tamsel_client::cache::file::DataKey& key) const noexcept {
    if (key.is_metadata()) return 0x6d657461ULL;
    return std::hash<std::uint64_t>{}(key.page_start()->value() + 1);
  }
};
