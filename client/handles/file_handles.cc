/*
 * Implements the per-inode handle table declared in the header. FileState hands out handle numbers
 * from its own counter and decides, when a file handle closes, whether that close owes a
 * delegation check-in, an unlink of the hidden entry, or both. FileHandles wraps a map from inode
 * to FileState in one mutex; each public method locks it, finds or creates the entry, and then
 * delegates to FileState or edits its maps directly. Entries are created only by the two open
 * methods and erased only by close_directory and remove_if_last_handle, so a caller can act on a
 * close_file decision before the entry goes.
 */
#include "client/handles/file_handles.h"

#include <algorithm>
#include <vector>

#include "common/debug/debug_text.h"

namespace tamsel_client::handles {

namespace {

using kelvane_common::debug::Record;
using kelvane_common::debug::Tuple;
using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::InodeIdV1;

// Missing inodes and missing directory handles are all reported with this one error kind.
err::FileError bad_file_handle() { return err::FileError(err::FileError::Kind::BadFileHandle); }

// `{k: v, k: v}` for already-formatted pairs.
std::string map_text(const std::vector<std::pair<std::string, std::string>>& items) {
  // Joins the pairs in the given order; an empty list gives `{}`, which is how the empty table
  // prints.
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : items) {
    if (!first) out += ", ";
    first = false;
    out += key;
    out += ": ";
    out += value;
  }
  out += "}";
  return out;
}

std::string renamed_text(const PendingDeletionState::Renamed& renamed) {
  return Record("Renamed")
      .field("parent_inode_id", renamed.parent_inode_id.debug_text())
      .field("renamed_name", renamed.renamed_name.debug_text())
      .finish();
}

}  // namespace

std::string FileHandle::debug_text() const { return Tuple("FileHandle").item(std::to_string(value_)).finish(); }

std::string debug_text(HandleType type) {
  switch (type) {
    case HandleType::Directory:
      return "Directory";
    case HandleType::NonDirectory:
      return "NonDirectory";
  }
  // Reached only for a value outside the two enumerators, which then prints as NonDirectory.
  return "NonDirectory";
}

std::string PendingDeletionState::debug_text() const {
  if (const auto* renamed = as_renamed()) return renamed_text(*renamed);
  return "NotRemoving";
}

std::string CloseFileCleanup::debug_text() const {
  return Record("CloseFileCleanup")
      .field("deferred_unlink", kelvane_common::debug::optional(deferred_unlink, renamed_text))
      .field("checkin", checkin ? "true" : "false")
      .finish();
}

FileHandle FileState::open_file(std::uint16_t flags) {
  // The counter only grows while the entry lives, and file and directory opens both draw from it,
  // so a new number never collides with an open handle of either kind of this inode.
  FileHandle handle(next_file_handle);
  open_file_handles.emplace(handle, flags);
  ++next_file_handle;
  return handle;
}

FileHandle FileState::open_directory() {
  FileHandle handle(next_file_handle);
  // A directory handle starts with a null snapshot; a listing stores one later through
  // get_or_update_directory_snapshot.
  open_directories.emplace(handle, nullptr);
  ++next_file_handle;
  return handle;
}

std::optional<CloseFileCleanup> FileState::close_file_should_cleanup(FileHandle handle) {
  auto closed = open_file_handles.find(handle);
  // An unknown or already closed handle changes nothing and owes no cleanup.
  if (closed == open_file_handles.end()) return std::nullopt;
  const std::uint16_t closed_flags = closed->second;
  // Erased before the writer scan, so the scan sees only the handles that remain.
  open_file_handles.erase(closed);

  // An entry made by a directory open never owes file cleanup, though the handle was still removed
  // above.
  if (inode_type == HandleType::Directory) return std::nullopt;
  // HANDLE_WRITE_BIT is 2, so flags 6 count as a writer and flags 4 do not.
  const bool writer_remains = std::any_of(open_file_handles.begin(), open_file_handles.end(),
                                          [](const auto& open) { return (open.second & HANDLE_WRITE_BIT) != 0; });
  if (writer_remains) return std::nullopt;

  // The hidden entry may go only when no handle at all can still read it.
  const PendingDeletionState::Renamed* renamed =
      open_file_handles.empty() ? pending_deletion.as_renamed() : nullptr;
  // The mark is not cleared here, so every write close that leaves no writer reports check-in.
  // Example: READ, READ and WRITE open with the mark set; closing the writer gives no unlink but a
  // check-in, because the readers still hold the hidden entry.
  if ((closed_flags & HANDLE_WRITE_BIT) != 0) {
    if (renamed != nullptr) return CloseFileCleanup{*renamed, should_checkin_on_last_write_close};
    if (should_checkin_on_last_write_close) return CloseFileCleanup{std::nullopt, true};
    return std::nullopt;
  }
  // A read close never checks in, even with the mark set; it only hands over the unlink, and only
  // as the very last handle.
  if (renamed != nullptr) return CloseFileCleanup{*renamed, false};
  return std::nullopt;
}

std::string FileState::debug_text() const {
  std::vector<std::pair<std::string, std::string>> directories;
  // std::map iterates in ascending handle order, so the text has a fixed order.
  for (const auto& [handle, snapshot] : open_directories) {
    directories.emplace_back(handle.debug_text(), snapshot != nullptr ? "Some(..)" : "None");
  }
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& [handle, flags] : open_file_handles) {
    files.emplace_back(handle.debug_text(), std::to_string(flags));
  }
  return Record("FileState")
      .field("next_file_handle", next_file_handle)
      .field("inode_type", handles::debug_text(inode_type))
      .field("open_directories", map_text(directories))
      .field("open_file_handles", map_text(files))
      .field("pending_deletion", pending_deletion.debug_text())
      .field("should_checkin_on_last_write_close", should_checkin_on_last_write_close ? "true" : "false")
      .finish();
}

FileHandle FileHandles::open_file(InodeIdV1 inode, std::uint16_t flags, bool checked_out_delegation) {
  auto table = handles_.lock();
  // try_emplace leaves an existing entry as it is, type included: a file opened after a directory
  // open stays in a Directory entry, whose file closes owe nothing.
  auto& state = table->try_emplace(inode, HandleType::NonDirectory).first->second;
  FileHandle handle = state.open_file(flags);
  // Only ever set, never cleared while the entry lives; a later open without a check-out leaves it
  // on.
  if (checked_out_delegation) state.should_checkin_on_last_write_close = true;
  return handle;
}

FileHandle FileHandles::open_directory(InodeIdV1 inode) {
  auto table = handles_.lock();
  return table->try_emplace(inode, HandleType::Directory).first->second.open_directory();
}

kelvane_common::Result<std::optional<CloseFileCleanup>, err::FileError> FileHandles::close_file(InodeIdV1 inode,
                                                                                               FileHandle handle) {
  auto table = handles_.lock();
  auto entry = table->find(inode);
  // An unknown handle of a known inode is not an error here, because FileState answers it with no
  // cleanup. This call never erases the entry, even after the last file handle.
  if (entry == table->end()) return kelvane_common::fail(bad_file_handle());
  return entry->second.close_file_should_cleanup(handle);
}

kelvane_common::Result<void, err::FileError> FileHandles::close_directory(InodeIdV1 inode, FileHandle handle) {
  // The snapshot is released after the table lock: its last owner may be
  // this handle, and freeing a listing is no work for under the lock.
  SharedDirectorySnapshot dropped;
  auto table = handles_.lock();
  auto entry = table->find(inode);
  if (entry == table->end()) return kelvane_common::fail(bad_file_handle());
  FileState& state = entry->second;
  auto directory = state.open_directories.find(handle);
  if (directory == state.open_directories.end()) return kelvane_common::fail(bad_file_handle());
  dropped = std::move(directory->second);
  state.open_directories.erase(directory);
  // Open file handles keep the entry: their release still needs its flags,
  // check-in mark and pending deletion.
  if (state.open_directories.empty() && state.open_file_handles.empty()) table->erase(entry);
  return {};
}

kelvane_common::Result<SharedDirectorySnapshot, err::FileError> FileHandles::get_or_update_directory_snapshot(
    InodeIdV1 inode, FileHandle handle, SharedDirectorySnapshot snapshot) {
  // Holds the old snapshot from the exchange below; its place ahead of the guard gives the same
  // release order as in close_directory.
  SharedDirectorySnapshot replaced;  // released after the table lock
  auto table = handles_.lock();
  auto entry = table->find(inode);
  if (entry == table->end()) return kelvane_common::fail(bad_file_handle());
  auto directory = entry->second.open_directories.find(handle);
  if (directory == entry->second.open_directories.end()) return kelvane_common::fail(bad_file_handle());
  // A null argument is a read: the stored pointer is copied out, and it is itself null when
  // nothing was stored yet.
  if (snapshot == nullptr) return directory->second;
  replaced = std::exchange(directory->second, snapshot);
  return snapshot;
}

bool FileHandles::mark_silly_renamed(InodeIdV1 inode, InodeIdV1 parent_inode_id, DirectoryEntryName renamed_name) {
  auto table = handles_.lock();
  auto entry = table->find(inode);
  // Only file handles count: an entry kept alive by directory handles alone is refused, because no
  // file close would ever do the unlink. A second accepted call replaces the first place.
  if (entry == table->end() || entry->second.open_file_handles.empty()) return false;
  entry->second.pending_deletion = PendingDeletionState::Renamed{parent_inode_id, std::move(renamed_name)};
  return true;
}

bool FileHandles::has_open_file_handles(InodeIdV1 inode) const {
  auto table = handles_.lock();
  auto entry = table->find(inode);
  // Directory handles are ignored, and an entry that outlived its last file close reports false.
  return entry != table->end() && !entry->second.open_file_handles.empty();
}

bool FileHandles::remove_if_last_handle(InodeIdV1 inode) {
  auto table = handles_.lock();
  auto entry = table->find(inode);
  if (entry == table->end()) return false;
  // Erasing forgets the pending deletion and the check-in mark, so this has to follow acting on
  // the last close_file decision.
  if (!entry->second.open_file_handles.empty() || !entry->second.open_directories.empty()) return false;
  table->erase(entry);
  return true;
}

std::string FileHandles::debug_text() const {
  auto data = handles_.debug_text([](const Table& table) {
    std::vector<const Table::value_type*> entries;
    entries.reserve(table.size());
    for (const auto& entry : table) entries.push_back(&entry);
    // The unordered_map has no stable order, so the entries are sorted by inode through pointers,
    // without copying FileStates, to give the ascending text the tests compare.
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    std::vector<std::pair<std::string, std::string>> items;
    items.reserve(entries.size());
    for (const auto* entry : entries) items.emplace_back(entry->first.debug_text(), entry->second.debug_text());
    return map_text(items);
  });
  return Record("FileHandles").field("handles", data).finish();
}

}  // namespace tamsel_client::handles
