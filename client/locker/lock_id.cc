/*
 * Defines how directory-entry lock keys compare, by parent inode id first and then by name bytes,
 * and gives each kind of LockId its debug text.
 */
#include "client/locker/lock_id.h"

#include <algorithm>

#include "common/debug/debug_text.h"

namespace tamsel_client::locker {

std::strong_ordering operator<=>(const LockId::DirectoryEntry& a, const LockId::DirectoryEntry& b) {
  // A nonzero parent comparison decides the order, so names are compared only for keys in the same
  // directory.
  if (auto by_parent = a.parent_inode_id <=> b.parent_inode_id; by_parent != 0) return by_parent;
  // Unsigned bytes whatever the signedness of char; a prefix sorts first.
  auto left = a.name.byte_span();
  auto right = b.name.byte_span();
  return std::lexicographical_compare_three_way(left.begin(), left.end(), right.begin(), right.end());
}

std::string LockId::debug_text() const {
  using kelvane_common::debug::Tuple;
  if (const auto* inode = std::get_if<Inode>(&key_)) {
    return Tuple("Inode").item(inode->inode_id.debug_text()).finish();
  }
  if (const auto* entry = std::get_if<DirectoryEntry>(&key_)) {
    return Tuple("DirectoryEntry").item(entry->parent_inode_id.debug_text()).item(entry->name.debug_text()).finish();
  }
  // This is reached only for the Nothing kind, the one alternative the two checks above leave.
  return "Nothing";
}

}  // namespace tamsel_client::locker
