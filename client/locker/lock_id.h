// LockId: the key of one cache-entry write lock, in the one total order in
// which every changing operation takes its locks.
//
// Three kinds, ordered by kind first:
//   1. Inode: the write lock of an inode's cached attributes; by inode id.
//   2. DirectoryEntry: the write lock of a cached name in a directory; by
//      parent inode id, then by the name's bytes compared as unsigned bytes,
//      a name before every longer name it begins.
//   3. Nothing: an optional lock that this call does not need (the
//      attributes of a rename destination that does not exist); takes no
//      lock, and all of them are equal.
// So all attribute locks come before all directory-entry locks. An operation
// that takes its locks in ascending order cannot close a lock-order cycle
// with another one that does the same.
//
// Thread safety: a value type.
#pragma once

#include <compare>
#include <string>
#include <variant>

#include "common/types/directory_entry_name.h"
#include "common/types/inode_id.h"
#include "common/types/value_text.h"

namespace tamsel_client::locker {

class LockId {
 public:
  struct Inode {
    kelvane_common::types::InodeIdV1 inode_id;
    friend std::strong_ordering operator<=>(const Inode&, const Inode&) = default;
    friend bool operator==(const Inode&, const Inode&) = default;
  };
  struct DirectoryEntry {
    kelvane_common::types::InodeIdV1 parent_inode_id;
    kelvane_common::types::DirectoryEntryName name;
    friend std::strong_ordering operator<=>(const DirectoryEntry& a, const DirectoryEntry& b);
    friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
  };
  struct Nothing {
    friend std::strong_ordering operator<=>(const Nothing&, const Nothing&) = default;
    friend bool operator==(const Nothing&, const Nothing&) = default;
  };

  [[nodiscard]] static LockId inode(kelvane_common::types::InodeIdV1 inode_id) { return LockId(Inode{inode_id}); }
  [[nodiscard]] static LockId directory_entry(kelvane_common::types::InodeIdV1 parent_inode_id,
                                              kelvane_common::types::DirectoryEntryName name) {
    return LockId(DirectoryEntry{parent_inode_id, std::move(name)});
  }
  [[nodiscard]] static LockId nothing() { return LockId(Nothing{}); }

  [[nodiscard]] bool is_inode() const { return std::holds_alternative<Inode>(key_); }
  [[nodiscard]] bool is_directory_entry() const { return std::holds_alternative<DirectoryEntry>(key_); }
  [[nodiscard]] bool is_nothing() const { return std::holds_alternative<Nothing>(key_); }
  [[nodiscard]] const std::variant<Inode, DirectoryEntry, Nothing>& key() const { return key_; }

  // The total order above (kinds in declaration order, then their fields).
  [[nodiscard]] std::strong_ordering cmp(const LockId& other) const { return key_ <=> other.key_; }
  friend std::strong_ordering operator<=>(const LockId& a, const LockId& b) { return a.cmp(b); }
  friend bool operator==(const LockId&, const LockId&) = default;

  // `Inode(InodeId(0x7))`, `DirectoryEntry(InodeId(0x1), DirectoryEntryName("b"))`, `Nothing`.
  [[nodiscard]] std::string debug_text() const;

 private:
  template <typename T>
  explicit LockId(T key) : key_(std::move(key)) {}

  std::variant<Inode, DirectoryEntry, Nothing> key_;
};

}  // namespace tamsel_client::locker
