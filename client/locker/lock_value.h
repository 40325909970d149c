// LockValue: one held cache-entry write lock, or nothing.
//
//   - InodeMetadata: the write guard of an inode's cached attributes (the
//     reader-writer lock inside the attribute-cache entry).
//   - DirectoryEntry: the write guard of a cached name of a directory (a
//     positive or negative DirectoryEntryValue of the directory-entry cache).
//   - Empty: holds nothing (an optional lock this call does not need).
// Dropping a LockValue releases its guard.
//
// The typed accessors refuse a value of the wrong kind with the broken
// invariant "Invalid lock value". Called on an rvalue they hand the guard
// over and leave the value Empty; called on an lvalue they lend it.
//
// Threading: a guard is a blocking lock held by the thread that took it. It
// is released on that thread and is never held across a co_await.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "client/cache/directory/directory_entry_cache.h"
#include "client/cache/engine/engine.h"
#include "client/cache/values.h"
#include "common/types/inode_id.h"

namespace tamsel_client::locker {

using InodeMetadataRef = cache::engine::CacheRef<kelvane_common::types::InodeIdV1, cache::InodeMetadata>;
using InodeMetadataWriteGuard = decltype(std::declval<const InodeMetadataRef&>().write());
using DirectoryEntryRef = cache::directory::DirectoryEntryCache::Ref;
using DirectoryEntryWriteGuard = decltype(std::declval<const DirectoryEntryRef&>().write());

// "internal error: entered unreachable code: Unknown lock name", raised by an
// operation's lock chooser for a name it does not know.
[[noreturn]] void unknown_lock_name();

class LockValue {
 public:
  struct Empty {};
  enum class Kind : std::uint8_t { InodeMetadata, DirectoryEntry, Empty };

  // Holds nothing.
  LockValue() = default;
  LockValue(LockValue&&) noexcept = default;
  LockValue& operator=(LockValue&&) = delete;  // a held guard is never swapped for another
  LockValue(const LockValue&) = delete;
  LockValue& operator=(const LockValue&) = delete;
  ~LockValue() = default;

  // Takes the write lock of the referenced attributes (blocks until free).
  [[nodiscard]] static LockValue from_metadata(const InodeMetadataRef& metadata) {
    return LockValue(metadata.write());
  }
  // The write lock of the referenced attributes, or Empty without a reference.
  [[nodiscard]] static LockValue from_optional_metadata(const std::optional<InodeMetadataRef>& metadata) {
    return metadata ? from_metadata(*metadata) : LockValue();
  }
  // Takes the write lock of the referenced directory entry (blocks until free).
  [[nodiscard]] static LockValue from_directory_entry(const DirectoryEntryRef& entry) {
    return LockValue(entry.write());
  }

  [[nodiscard]] Kind kind() const;

  // Releases the guard now; the value is Empty afterwards.
  void release() noexcept { value_.emplace<Empty>(); }

  // The InodeMetadata guard; any other kind is "Invalid lock value".
  [[nodiscard]] InodeMetadataWriteGuard inode_metadata() &&;
  [[nodiscard]] InodeMetadataWriteGuard& inode_metadata() &;
  // The InodeMetadata guard, or nothing for Empty.
  [[nodiscard]] std::optional<InodeMetadataWriteGuard> optional_inode_metadata() &&;
  // The same lent: the guard, or nullptr for Empty.
  [[nodiscard]] InodeMetadataWriteGuard* optional_inode_metadata() &;
  // The DirectoryEntry guard; any other kind is "Invalid lock value".
  [[nodiscard]] DirectoryEntryWriteGuard directory_entry() &&;
  [[nodiscard]] DirectoryEntryWriteGuard& directory_entry() &;

  // `InodeMetadata(InodeMetadata { .. })`, `DirectoryEntry(Positive(..))` or `Empty`.
  [[nodiscard]] std::string debug_text() const;

 private:
  template <typename Guard>
  explicit LockValue(Guard guard) : value_(std::in_place_type<Guard>, std::move(guard)) {}

  [[noreturn]] static void invalid_lock_value();

  std::variant<Empty, InodeMetadataWriteGuard, DirectoryEntryWriteGuard> value_;
};

}  // namespace tamsel_client::locker
