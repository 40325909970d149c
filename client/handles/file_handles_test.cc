/*
 * Checks FileState's last-close decisions through a table of cases, then checks FileHandles end to
 * end. The FileHandles tests cover per-inode numbering, errors for unknown inodes and handles, and
 * snapshot lifetimes. They also cover when entries go away, when a hidden place may be recorded,
 * the check-in mark that stays once set, the debug text forms, and distinct numbers under
 * concurrent opens. Snapshots are opaque markers whose weak pointers show when the table lets go
 * of them. Each test builds its own table.
 */
#include "client/handles/file_handles.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace tamsel_client::handles {
namespace {

using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::InodeIdV1;
using Kind = err::FileError::Kind;

// WRITE equals HANDLE_WRITE_BIT, and READ | WRITE is 6, the number the debug text shows for such a
// handle.
constexpr std::uint16_t READ = 4;
constexpr std::uint16_t WRITE = 2;
// INODE is larger than PARENT, so the sorted debug text lists PARENT first.
constexpr InodeIdV1 INODE{0x2a};
constexpr InodeIdV1 PARENT{0x7};

// The table never looks inside a snapshot, so the tests hand it opaque ones:
// a snapshot pointer that shares ownership of a marker whose lifetime shows
// when the table lets go.
struct Marker {
  SharedDirectorySnapshot snapshot;
  std::weak_ptr<int> alive;
};
Marker opaque_snapshot() {
  auto owner = std::make_shared<int>(0);
  // Never dereferenced: the table only copies, compares and drops the pointer.
  const auto* fake = reinterpret_cast<const cache::directory::DirectorySnapshot*>(owner.get());
  // The aliasing constructor makes the snapshot share ownership of the int while pointing at the
  // same address; the weak pointer expires once every copy of the snapshot is gone.
  return {SharedDirectorySnapshot(owner, fake), owner};
}

// The place each renamed case records, and expects back in the cleanup.
PendingDeletionState::Renamed hidden() { return {PARENT, DirectoryEntryName::from_text(".tamsel-hidden")}; }

TEST(FileState, LastCloseDecisions) {
  struct Case {
    const char* name;
    HandleType type;
    std::vector<std::uint16_t> opened;  // handle n+1 gets opened[n]
    bool checked_out;
    bool renamed;
    std::vector<std::uint64_t> closes;  // in order; the decision of the last one is checked
    std::optional<CloseFileCleanup> expected;
  } cases[] = {
      {"write close with check-out while readers stay", HandleType::NonDirectory, {READ, READ, WRITE}, true, false,
       {3}, CloseFileCleanup{std::nullopt, true}},
      {"readers closing after that decide nothing", HandleType::NonDirectory, {READ, READ, WRITE}, true, false,
       {3, 1, 2}, std::nullopt},
      {"write close without check-out", HandleType::NonDirectory, {WRITE}, false, false, {1}, std::nullopt},
      {"a writer remains", HandleType::NonDirectory, {WRITE, WRITE}, true, true, {1}, std::nullopt},
      {"read-only last close of a renamed file", HandleType::NonDirectory, {READ}, false, true, {1},
       CloseFileCleanup{hidden(), false}},
      {"read-only last close ignores the check-out mark", HandleType::NonDirectory, {READ}, true, true, {1},
       CloseFileCleanup{hidden(), false}},
      {"write last close of a renamed file with check-out", HandleType::NonDirectory, {READ | WRITE}, true, true,
       {1}, CloseFileCleanup{hidden(), true}},
      {"write last close of a renamed file without check-out", HandleType::NonDirectory, {WRITE}, false, true, {1},
       CloseFileCleanup{hidden(), false}},
      {"renamed, write closed while a reader stays: check-in only", HandleType::NonDirectory, {READ, WRITE}, true,
       true, {2}, CloseFileCleanup{std::nullopt, true}},
      {"renamed, then the last reader closes: the unlink", HandleType::NonDirectory, {READ, WRITE}, true, true,
       {2, 1}, CloseFileCleanup{hidden(), false}},
      {"renamed, read closed while a reader stays", HandleType::NonDirectory, {READ, READ}, false, true, {1},
       std::nullopt},
      {"entry made by a directory open", HandleType::Directory, {WRITE}, true, true, {1}, std::nullopt},
      {"unknown handle", HandleType::NonDirectory, {WRITE}, true, true, {9}, std::nullopt},
      {"a handle closed twice", HandleType::NonDirectory, {WRITE}, true, false, {1, 1}, std::nullopt},
  };
  // Traced first case: handles 1 and 2 read and 3 writes; closing 3 leaves no writer but two
  // handles, so there is no unlink, and the mark gives check-in. In "a writer remains", the other
  // writer blocks any decision even with the rename and the mark set.
  for (const auto& c : cases) {
    // Each case drives a bare FileState, so the rename and the mark are set directly, without
    // mark_silly_renamed's open-handle check.
    FileState state(c.type);
    // Handles come out numbered 1, 2, 3 and so on, in the order of the opened list.
    for (auto flags : c.opened) (void)state.open_file(flags);
    state.should_checkin_on_last_write_close = c.checked_out;
    if (c.renamed) state.pending_deletion = hidden();
    std::optional<CloseFileCleanup> decided;
    // Earlier decisions are overwritten; only the last close's result is compared.
    for (auto handle : c.closes) decided = state.close_file_should_cleanup(FileHandle(handle));
    EXPECT_EQ(decided, c.expected) << c.name << ": got " << (decided ? decided->debug_text() : "None");
  }
}

TEST(FileHandles, FileAndDirectoryHandlesShareOneCounterPerInode) {
  FileHandles table;
  // INODE's file and directory opens draw 1, 2 and 3 from one counter, while PARENT starts its own
  // counter at 1.
  EXPECT_EQ(table.open_file(INODE, READ, false), FileHandle(1));
  EXPECT_EQ(table.open_directory(INODE), FileHandle(2));
  EXPECT_EQ(table.open_directory(PARENT), FileHandle(1));
  EXPECT_EQ(table.open_file(INODE, WRITE, false), FileHandle(3));
  // The directory open kept the type set by the first open, and the counter stands one past the
  // last number given.
  EXPECT_NE(table.debug_text().find("InodeId(0x2a): FileState { next_file_handle: 4, inode_type: NonDirectory"),
            std::string::npos)
      << table.debug_text();
}

TEST(FileHandles, UnknownInodesAndHandles) {
  FileHandles table;
  // Every operation on an inode without an entry fails or answers false, and none creates an
  // entry.
  EXPECT_EQ(table.close_file(INODE, FileHandle(1)).error().kind(), Kind::BadFileHandle);
  EXPECT_EQ(table.close_directory(INODE, FileHandle(1)).error().kind(), Kind::BadFileHandle);
  EXPECT_EQ(table.get_or_update_directory_snapshot(INODE, FileHandle(1), nullptr).error().kind(),
            Kind::BadFileHandle);
  EXPECT_FALSE(table.mark_silly_renamed(INODE, PARENT, DirectoryEntryName::from_text("x")));
  EXPECT_FALSE(table.remove_if_last_handle(INODE));
  EXPECT_FALSE(table.has_open_file_handles(INODE));

  auto file = table.open_file(INODE, READ, false);
  // An unknown handle of a known inode succeeds with no cleanup, unlike a missing inode.
  auto unknown_file = table.close_file(INODE, FileHandle(7));
  ASSERT_TRUE(unknown_file.has_value());
  EXPECT_EQ(*unknown_file, std::nullopt);
  // A file handle is not a directory handle, and a refused snapshot is dropped.
  auto marker = opaque_snapshot();
  // Handle 1 is only in the file map, so directory operations reject it.
  EXPECT_EQ(table.close_directory(INODE, file).error().kind(), Kind::BadFileHandle);
  EXPECT_EQ(table.get_or_update_directory_snapshot(INODE, file, std::move(marker.snapshot)).error().kind(),
            Kind::BadFileHandle);
  // The argument was the refused snapshot's only owner, so nothing of it outlives the failed call.
  EXPECT_TRUE(marker.alive.expired());
  // The failed directory calls left the file handle open.
  EXPECT_TRUE(table.has_open_file_handles(INODE));
}

TEST(FileHandles, DirectorySnapshotsAreStoredReplacedAndReleased) {
  FileHandles table;
  auto handle = table.open_directory(INODE);
  // A fresh directory handle reads back null before any listing is stored.
  EXPECT_EQ(*table.get_or_update_directory_snapshot(INODE, handle, nullptr), nullptr);

  auto first = opaque_snapshot();
  auto stored = first.snapshot;
  // Storing returns the stored pointer itself, and the null read that follows returns it again.
  EXPECT_EQ(*table.get_or_update_directory_snapshot(INODE, handle, std::move(first.snapshot)), stored);
  EXPECT_EQ(*table.get_or_update_directory_snapshot(INODE, handle, nullptr), stored);
  EXPECT_NE(table.debug_text().find("open_directories: {FileHandle(1): Some(..)}"), std::string::npos);

  // A reader keeps a replaced snapshot alive; the table lets go of it.
  auto second = opaque_snapshot();
  auto newer = second.snapshot;
  EXPECT_EQ(*table.get_or_update_directory_snapshot(INODE, handle, std::move(second.snapshot)), newer);
  // The table swapped it out, but the local copy `stored` still owns it.
  EXPECT_FALSE(first.alive.expired());
  stored.reset();
  // With the local copy gone the marker expires, so the table held no reference after the
  // replacement.
  EXPECT_TRUE(first.alive.expired());

  newer.reset();
  ASSERT_TRUE(table.close_directory(INODE, handle).has_value());
  // `newer` was reset and `second.snapshot` was moved into the table, so the table held the last
  // copy, and closing the handle freed it.
  EXPECT_TRUE(second.alive.expired());
}

TEST(FileHandles, LastDirectoryCloseRemovesTheEntry) {
  FileHandles table;
  auto first = table.open_directory(INODE);
  auto second = table.open_directory(INODE);
  ASSERT_TRUE(table.close_directory(INODE, first).has_value());
  // Fails because the first close already removed this handle.
  EXPECT_EQ(table.close_directory(INODE, first).error().kind(), Kind::BadFileHandle);
  ASSERT_TRUE(table.close_directory(INODE, second).has_value());
  // Both directory handles are closed, so the entry is gone and the empty table prints as `{}`.
  EXPECT_EQ(table.debug_text(), "FileHandles { handles: Mutex { data: {} } }");
  // A new entry restarts its counter, so numbers repeat after a removal.
  EXPECT_EQ(table.open_directory(INODE), FileHandle(1));
}

// An inode open both as a file and as a directory keeps its entry while a
// file handle remains, so the file's release still finds its state.
TEST(FileHandles, DirectoryCloseKeepsTheEntryOfAnOpenFile) {
  FileHandles table;
  auto file = table.open_file(INODE, WRITE, true);
  auto directory = table.open_directory(INODE);
  // Accepted because a file handle is open; the directory handle alone would not be enough.
  ASSERT_TRUE(table.mark_silly_renamed(INODE, PARENT, DirectoryEntryName::from_text(".tamsel-hidden")));
  ASSERT_TRUE(table.close_directory(INODE, directory).has_value());
  // The remaining file handle keeps the entry after the directory close.
  EXPECT_FALSE(table.remove_if_last_handle(INODE));

  auto cleanup = table.close_file(INODE, file);
  ASSERT_TRUE(cleanup.has_value());
  // The last close was a write close: it owes the unlink of the hidden place, plus a check-in from
  // the mark set at open.
  EXPECT_EQ(*cleanup, (CloseFileCleanup{hidden(), true}));
  // The entry outlives the last close until the caller removes it.
  EXPECT_FALSE(table.has_open_file_handles(INODE));
  // The first call erases the entry that now has no handles; the second finds none.
  EXPECT_TRUE(table.remove_if_last_handle(INODE));
  EXPECT_FALSE(table.remove_if_last_handle(INODE));
  // Reopening after the removal starts a fresh entry at handle 1.
  EXPECT_EQ(table.open_file(INODE, READ, false), FileHandle(1));
}

// A hidden place is recorded only while a file handle is open: after the
// last close nobody would delete the hidden entry, so the unlink must not
// make one.
TEST(FileHandles, AHiddenPlaceIsRecordedOnlyWhileAFileHandleIsOpen) {
  FileHandles table;
  auto file = table.open_file(INODE, READ, false);
  (void)table.open_directory(INODE);
  // A read-only close without a rename owes nothing, and the directory handle keeps the entry.
  ASSERT_EQ(*table.close_file(INODE, file), std::nullopt);
  // The entry exists but has no file handle, so the place is refused and the state stays
  // NotRemoving.
  EXPECT_FALSE(table.mark_silly_renamed(INODE, PARENT, DirectoryEntryName::from_text(".tamsel-hidden")));
  EXPECT_NE(table.debug_text().find("pending_deletion: NotRemoving"), std::string::npos) << table.debug_text();

  // The surviving entry's counter goes on, so this is handle 3, not 1.
  auto reopened = table.open_file(INODE, READ, false);
  EXPECT_TRUE(table.mark_silly_renamed(INODE, PARENT, DirectoryEntryName::from_text(".tamsel-hidden")));
  // As the last handle, and a read-only one, its close gives the unlink without a check-in.
  EXPECT_EQ(*table.close_file(INODE, reopened), (CloseFileCleanup{hidden(), false}));
}

TEST(FileHandles, CheckInMarkStaysOnceSet) {
  FileHandles table;
  auto writer = table.open_file(INODE, WRITE, true);
  auto second_writer = table.open_file(INODE, WRITE, false);
  // The second writer remains, so this close decides nothing.
  EXPECT_EQ(*table.close_file(INODE, writer), std::nullopt);
  // The mark set by the first open outlives that handle and applies to the last writer, even
  // though that writer did not check out.
  EXPECT_EQ(*table.close_file(INODE, second_writer), (CloseFileCleanup{std::nullopt, true}));
}

TEST(FileHandles, DebugForms) {
  EXPECT_EQ(FileHandle(3).debug_text(), "FileHandle(3)");
  EXPECT_EQ(debug_text(HandleType::Directory), "Directory");
  EXPECT_EQ(debug_text(HandleType::NonDirectory), "NonDirectory");
  EXPECT_EQ(PendingDeletionState().debug_text(), "NotRemoving");
  EXPECT_EQ(PendingDeletionState(hidden()).debug_text(),
            R"(Renamed { parent_inode_id: InodeId(0x7), renamed_name: DirectoryEntryName(".tamsel-hidden") })");
  EXPECT_EQ(fmt::format("{:?}", CloseFileCleanup{std::nullopt, true}),
            "CloseFileCleanup { deferred_unlink: None, checkin: true }");

  FileHandles table;
  (void)table.open_file(INODE, READ | WRITE, true);
  (void)table.open_directory(INODE);
  (void)table.open_directory(PARENT);
  ASSERT_TRUE(table.mark_silly_renamed(INODE, PARENT, DirectoryEntryName::from_text(".tamsel-hidden")));
  // PARENT (0x7) prints before INODE (0x2a) because the text is sorted by inode, and PARENT keeps
  // the Directory type of its only open.
  EXPECT_EQ(table.debug_text(),
            "FileHandles { handles: Mutex { data: {"
            "InodeId(0x7): FileState { next_file_handle: 2, inode_type: Directory, "
            "open_directories: {FileHandle(1): None}, open_file_handles: {}, pending_deletion: NotRemoving, "
            "should_checkin_on_last_write_close: false }, "
            "InodeId(0x2a): FileState { next_file_handle: 3, inode_type: NonDirectory, "
            "open_directories: {FileHandle(2): None}, open_file_handles: {FileHandle(1): 6}, "
            "pending_deletion: Renamed { parent_inode_id: InodeId(0x7), "
            "renamed_name: DirectoryEntryName(\".tamsel-hidden\") }, "
            "should_checkin_on_last_write_close: true }} } }");
}

TEST(FileHandlesConcurrency, HandlesOfOneInodeStayDistinctAcrossThreads) {
  FileHandles table;
  constexpr int THREADS = 4;
  constexpr int OPENS = 200;
  std::vector<std::vector<FileHandle>> taken(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // Even iterations open files and odd ones open directories, all on one inode, so every number
    // comes from the same locked counter.
    threads.emplace_back([&, t] {
      for (int i = 0; i < OPENS; ++i) {
        taken[t].push_back(i % 2 == 0 ? table.open_file(INODE, READ, false) : table.open_directory(INODE));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<FileHandle> all;
  for (const auto& list : taken) all.insert(list.begin(), list.end());
  // 800 distinct numbers, counting from 1 with the largest at 800, means exactly 1 through 800
  // were handed out: none twice, none skipped.
  EXPECT_EQ(all.size(), std::size_t{THREADS * OPENS});
  EXPECT_EQ(*all.rbegin(), FileHandle(THREADS * OPENS));
}

}  // namespace
}  // namespace tamsel_client::handles
