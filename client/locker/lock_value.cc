/*
 * Implements LockValue's accessors over a variant that holds Empty, an inode-metadata write guard
 * or a directory-entry write guard. Each typed accessor finds its alternative with get_if and
 * raises a broken invariant on any other kind. The rvalue forms move the guard out and then
 * release, so the value ends Empty, while the lvalue forms only return a reference or pointer into
 * the variant.
 */
#include "client/locker/lock_value.h"

#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"

namespace tamsel_client::locker {

void unknown_lock_name() {
  // The header declares this noreturn, so broken_invariant must leave the call; the test catches a
  // BrokenInvariant that carries exactly this text.
  kelvane_common::error::broken_invariant("internal error: entered unreachable code: Unknown lock name");
}

void LockValue::invalid_lock_value() { kelvane_common::error::broken_invariant("Invalid lock value"); }

LockValue::Kind LockValue::kind() const {
  if (std::holds_alternative<InodeMetadataWriteGuard>(value_)) return Kind::InodeMetadata;
  if (std::holds_alternative<DirectoryEntryWriteGuard>(value_)) return Kind::DirectoryEntry;
  return Kind::Empty;
}

InodeMetadataWriteGuard LockValue::inode_metadata() && {
  auto* guard = std::get_if<InodeMetadataWriteGuard>(&value_);
  if (guard == nullptr) invalid_lock_value();
  // The guard is moved out before release() emplaces Empty over the moved-from guard. The test
  // shows the lock stays held by the returned guard until that guard is dropped.
  InodeMetadataWriteGuard taken = std::move(*guard);
  release();
  return taken;
}

InodeMetadataWriteGuard& LockValue::inode_metadata() & {
  auto* guard = std::get_if<InodeMetadataWriteGuard>(&value_);
  if (guard == nullptr) invalid_lock_value();
  return *guard;
}

std::optional<InodeMetadataWriteGuard> LockValue::optional_inode_metadata() && {
  auto* guard = std::get_if<InodeMetadataWriteGuard>(&value_);
  if (guard == nullptr) {
    // Empty is the only kind that means "nothing"; a DirectoryEntry value is still the wrong kind
    // and raises.
    if (!std::holds_alternative<Empty>(value_)) invalid_lock_value();
    return std::nullopt;
  }
  std::optional<InodeMetadataWriteGuard> taken(std::move(*guard));
  release();
  return taken;
}

InodeMetadataWriteGuard* LockValue::optional_inode_metadata() & {
  auto* guard = std::get_if<InodeMetadataWriteGuard>(&value_);
  if (guard == nullptr && !std::holds_alternative<Empty>(value_)) invalid_lock_value();
  return guard;
}

DirectoryEntryWriteGuard LockValue::directory_entry() && {
  auto* guard = std::get_if<DirectoryEntryWriteGuard>(&value_);
  if (guard == nullptr) invalid_lock_value();
  DirectoryEntryWriteGuard taken = std::move(*guard);
  release();
  return taken;
}

DirectoryEntryWriteGuard& LockValue::directory_entry() & {
  auto* guard = std::get_if<DirectoryEntryWriteGuard>(&value_);
  if (guard == nullptr) invalid_lock_value();
  return *guard;
}

std::string LockValue::debug_text() const {
  if (const auto* guard = std::get_if<InodeMetadataWriteGuard>(&value_)) {
    // (**guard) reaches the cached value behind the guard, and that value's own debug_text fills
    // the tuple.
    return kelvane_common::debug::Tuple("InodeMetadata").item((**guard).debug_text()).finish();
  }
  if (const auto* guard = std::get_if<DirectoryEntryWriteGuard>(&value_)) {
    return kelvane_common::debug::Tuple("DirectoryEntry").item((**guard).debug_text()).finish();
  }
  return "Empty";
}

}  // namespace tamsel_client::locker
