// FileHandles: the table behind the handle numbers that JavaScript holds for
// open files and directories.
//
// Per inode it keeps a FileState: the handle counter, the open file handles
// with their access flags, the open directory handles with the listing
// snapshot each one reads its pages from, and what the last close of a file
// must do (return a delegation checked out for writing, delete an entry that
// was unlinked while open and moved aside under a hidden name).
//
// Invariants:
//   - Handle numbers are per inode: each inode counts from 1, its file and
//     directory handles share the one counter, and a number is never handed
//     out twice while the inode's entry exists. The same number may be valid
//     for two inodes at once.
//   - An inode has an entry while it has an open handle of either kind, and
//     after the last file handle closes until `remove_if_last_handle` (the
//     caller runs the cleanup first). `close_directory` removes the entry only
//     when neither directory nor file handles remain, so a file handle of an
//     inode that was also opened as a directory keeps its state (flags, the
//     check-in mark, a pending deletion) for its own release.
//   - `inode_type` is fixed by the open that created the entry.
//   - `pending_deletion` only moves NotRemoving -> Renamed (a later rename
//     replaces the place); `should_checkin_on_last_write_close` only moves
//     false -> true. A removed entry forgets both.
//
// Threading: every member is safe from any thread (the workers and the
// JavaScript thread). One mutex guards the whole table; every operation holds
// it for its short synchronous duration and never awaits under it.
// Snapshots are handed out shared: a listing may keep reading one after a
// later page replaced it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "client/err/file_error.h"
#include "common/result.h"
#include "common/sync/blocking.h"
#include "common/types/directory_entry_name.h"
#include "common/types/inode_id.h"
#include "common/types/value_text.h"

namespace tamsel_client::cache::directory {
// One listing of a directory, owned by the directory-entry cache; the table
// only keeps it alive for the handle that reads it.
struct DirectorySnapshot;
}  // namespace tamsel_client::cache::directory

namespace tamsel_client::handles {

// The number of one open handle of an inode.
class FileHandle {
 public:
  constexpr FileHandle() = default;
  constexpr explicit FileHandle(std::uint64_t value) : value_(value) {}

  [[nodiscard]] constexpr std::uint64_t value() const { return value_; }

  // "FileHandle(3)"
  [[nodiscard]] std::string debug_text() const;

  friend constexpr auto operator<=>(FileHandle, FileHandle) = default;

 private:
  std::uint64_t value_ = 0;
};

// Whether an inode's entry was created by a directory open or a file open.
enum class HandleType : std::uint8_t { Directory, NonDirectory };

// "Directory" or "NonDirectory".
[[nodiscard]] std::string debug_text(HandleType type);

// Where an inode that was unlinked while open now lives, if it was.
class PendingDeletionState {
 public:
  struct NotRemoving {
    friend bool operator==(const NotRemoving&, const NotRemoving&) = default;
  };
  struct Renamed {
    kelvane_common::types::InodeIdV1 parent_inode_id;
    kelvane_common::types::DirectoryEntryName renamed_name;
    friend bool operator==(const Renamed&, const Renamed&) = default;
  };

  PendingDeletionState() = default;
  PendingDeletionState(NotRemoving not_removing) : state_(not_removing) {}  // NOLINT(google-explicit-constructor)
  PendingDeletionState(Renamed renamed) : state_(std::move(renamed)) {}    // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool is_renamed() const { return std::holds_alternative<Renamed>(state_); }
  // The hidden place, else nullptr.
  [[nodiscard]] const Renamed* as_renamed() const { return std::get_if<Renamed>(&state_); }

  // "NotRemoving" or
  // `Renamed { parent_inode_id: InodeId(0x2), renamed_name: DirectoryEntryName(".x") }`
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const PendingDeletionState&, const PendingDeletionState&) = default;

 private:
  std::variant<NotRemoving, Renamed> state_;
};

// What the release of a file's last relevant handle must do: unlink the
// hidden entry when one is given, and check the delegation in when asked.
struct CloseFileCleanup {
  std::optional<PendingDeletionState::Renamed> deferred_unlink;
  bool checkin = false;

  // `CloseFileCleanup { deferred_unlink: None, checkin: true }`
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const CloseFileCleanup&, const CloseFileCleanup&) = default;
};

// A listing shared between the table and the pages that read it; null when
// a handle has none stored yet.
using SharedDirectorySnapshot = std::shared_ptr<const cache::directory::DirectorySnapshot>;

// Access bits of a file handle, as given at open.
inline constexpr std::uint16_t HANDLE_WRITE_BIT = 2;

// The handles and last-close duties of one inode.
struct FileState {
  std::uint64_t next_file_handle = 1;
  HandleType inode_type = HandleType::NonDirectory;
  std::map<FileHandle, SharedDirectorySnapshot> open_directories;  // null until a listing stores one
  std::map<FileHandle, std::uint16_t> open_file_handles;  // handle -> access flags
  PendingDeletionState pending_deletion;
  bool should_checkin_on_last_write_close = false;

  explicit FileState(HandleType type) : inode_type(type) {}

  // Allocates the next number for a file handle with these flags.
  FileHandle open_file(std::uint16_t flags);
  // Allocates the next number for a directory handle without a snapshot.
  FileHandle open_directory();

  // Removes a file handle and decides what its close must do; nothing when
  // the handle was not open, when the entry is a directory's, or when a
  // writer remains.
  [[nodiscard]] std::optional<CloseFileCleanup> close_file_should_cleanup(FileHandle handle);

  // `FileState { next_file_handle: 3, inode_type: NonDirectory,
  // open_directories: {FileHandle(2): None}, open_file_handles: {FileHandle(1): 4},
  // pending_deletion: NotRemoving, should_checkin_on_last_write_close: false }`
  // (a stored snapshot prints as `Some(..)`).
  [[nodiscard]] std::string debug_text() const;
};

class FileHandles {
 public:
  using InodeIdV1 = kelvane_common::types::InodeIdV1;
  using DirectoryEntryName = kelvane_common::types::DirectoryEntryName;

  FileHandles() = default;
  FileHandles(const FileHandles&) = delete;
  FileHandles& operator=(const FileHandles&) = delete;

  // Creates the entry (NonDirectory) if missing; records the flags; marks
  // the inode for check-in at its last write close when this open checked a
  // delegation out.
  [[nodiscard]] FileHandle open_file(InodeIdV1 inode, std::uint16_t flags, bool checked_out_delegation);
  // Creates the entry (Directory) if missing; the handle has no snapshot yet.
  [[nodiscard]] FileHandle open_directory(InodeIdV1 inode);

  // BadFileHandle for an inode without entry; otherwise the close decision
  // (an unknown handle of a known inode decides nothing). The entry stays.
  [[nodiscard]] kelvane_common::Result<std::optional<CloseFileCleanup>, err::FileError> close_file(InodeIdV1 inode,
                                                                                                  FileHandle handle);
  // BadFileHandle for an inode without entry or an unknown directory handle.
  // Drops the handle and its snapshot; the entry goes once no handle of
  // either kind remains.
  [[nodiscard]] kelvane_common::Result<void, err::FileError> close_directory(InodeIdV1 inode, FileHandle handle);

  // BadFileHandle for an inode without entry or an unknown directory handle
  // (a given snapshot is then dropped). With a snapshot (not null): stores it
  // in place of an older one and returns it. Without: the stored one, or null
  // when none was stored yet.
  [[nodiscard]] kelvane_common::Result<SharedDirectorySnapshot, err::FileError> get_or_update_directory_snapshot(
      InodeIdV1 inode, FileHandle handle, SharedDirectorySnapshot snapshot);

  // Records where the unlinked, still-open inode now lives. False (and no
  // change) when the inode has no open file handle: its last close has
  // passed already and will not delete the hidden entry, so the caller must
  // not hide it. Checked and recorded under one lock, so the last close
  // either comes after and sees the record, or came before and this says no.
  [[nodiscard]] bool mark_silly_renamed(InodeIdV1 inode, InodeIdV1 parent_inode_id, DirectoryEntryName renamed_name);

  [[nodiscard]] bool has_open_file_handles(InodeIdV1 inode) const;

  // Removes the entry when it has no handle of either kind; true if removed.
  bool remove_if_last_handle(InodeIdV1 inode);

  // `FileHandles { handles: Mutex { data: {InodeId(0x2): FileState { .. }} } }`,
  // inodes in ascending order.
  [[nodiscard]] std::string debug_text() const;

 private:
  using Table = std::unordered_map<InodeIdV1, FileState>;

  kelvane_common::sync::blocking::Mutex<Table> handles_;
};

}  // namespace tamsel_client::handles
