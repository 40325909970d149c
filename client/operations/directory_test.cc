/*
 * Tests directory listing at three levels: cursor text and its round trip, `cut_page` arithmetic
 * over a fixed five-entry list, and whole listings through `TamselFileSystem`. The server-backed
 * tests open a handle, ask for a first page (which snapshots the directory and loads attributes)
 * and then ask for cursor pages, counting server requests to show that later pages are cut from
 * the stored snapshot. The scripted-service tests put entries in the dirent cache without
 * attributes, so each entry needs a load. They then fail, gate or cancel those loads to check that
 * vanished entries are dropped, that errors surface only after every load ends, that at most 32
 * loads run at once, and that no load task outlives the call.
 */
#include "client/operations/directory.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <string>
#include <vector>

#include "client/operations/file_system.h"
#include "client/operations/permissions.h"
#include "client/operations/testing/file_system_fixture.h"
#include "client/operations/testing/namespace_fixture.h"
#include "client/operations/testing/scripted_service.h"
#include "common/async/testing/runtime_fixture.h"

namespace tamsel_client::operations {
namespace {

using err::FileError;
using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::InodeIdV1;
using kelvane_common::types::UnixUserV1;
using readdir::DirectoryCursor;
using testing::FileSystemModelOptions;
using testing::RequestCase;
using testing::ScriptedService;

// Turns entries into plain strings so a page can be compared with a vector of expected names by
// `EXPECT_EQ`.
std::vector<std::string> names_of(const std::vector<vfs::DirectoryEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.emplace_back(entry.name.bytes());
  return names;
}

// The largest accepted text, "18446744073709551615", is 2^64 - 1; the next value and any longer
// digit run are refused as out of range rather than wrapping.
TEST(DirectoryCursorTest, TextRules) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> index;  // none: InvalidArguments
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"++7", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"7x", std::nullopt},
      {"0x7", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    auto decoded = DirectoryCursor::decode(c.text);
    if (c.index) {
      ASSERT_TRUE(decoded) << '"' << c.text << '"';
      EXPECT_EQ(decoded->index(), *c.index) << '"' << c.text << '"';
      // The round trip compares cursors, not text: "+7" and "007" decode to 7 and encode back as
      // "7".
      EXPECT_EQ(DirectoryCursor::decode(decoded->encode()), decoded);
    } else {
      ASSERT_FALSE(decoded) << '"' << c.text << '"';
      EXPECT_EQ(decoded.error().kind(), FileError::Kind::InvalidArguments) << '"' << c.text << '"';
    }
  }
  // Encoding the maximum index gives the bare digits, with no sign and no padding.
  EXPECT_EQ(DirectoryCursor(std::numeric_limits<std::uint64_t>::max()).encode(), "18446744073709551615");
}

TEST(DirectoryCutPageTest, PagesOfFiveEntries) {
  cache::directory::SnapshotEntries entries;
  // Each entry's inode is 0x10 plus its position and its offset is 3 plus its position; attributes
  // are left empty because `cut_page` only copies entries.
  for (std::string name : {"a", "b", "c", "d", "e"}) {
    entries.push_back(vfs::DirectoryEntry{InodeIdV1(0x10 + entries.size()), DirectoryEntryName(name),
                                          kelvane_common::types::DirentOffset(3 + entries.size()), std::nullopt});
  }
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t cursor;
    std::uint64_t limit;
    std::vector<std::string> names;
    std::optional<std::string> next;
  };
  // Traced through `cut_page`: cursor 0, limit 2 gives [0, 2), and 0 + 2 < 5, so the next cursor
  // is "2". Cursor 9 clamps to 5, giving an empty page. Limit 0 at cursor 1 gives an empty page
  // whose next cursor repeats "1". At cursor 3 with limit MAX, the sum overflows, so the end
  // clamps to 5 and no next cursor is given.
  const std::vector<Case> cases = {
      {0, 2, {"a", "b"}, "2"},
      {2, 2, {"c", "d"}, "4"},
      {4, 2, {"e"}, std::nullopt},
      {3, 2, {"d", "e"}, std::nullopt},  // ends exactly at the last entry
      {9, 2, {}, std::nullopt},
      {1, 0, {}, "1"},
      {5, 0, {}, std::nullopt},
      {0, MAX, {"a", "b", "c", "d", "e"}, std::nullopt},
      {3, MAX, {"d", "e"}, std::nullopt},  // start + limit does not fit in 64 bits
      {MAX, MAX, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto page = readdir::cut_page(entries, c.cursor, c.limit);
    EXPECT_EQ(names_of(page.entries), c.names) << c.cursor << "/" << c.limit;
    EXPECT_EQ(page.next_cursor, c.next) << c.cursor << "/" << c.limit;
  }
}

class DirectoryListingOverServer : public testing::FileSystemFixture {
 protected:
  explicit DirectoryListingOverServer(FileSystemModelOptions options = {}) : FileSystemFixture(options) {}

  // Lists `directory` through the handle and drives the coroutine to completion; leaving out the
  // cursor asks for a first page.
  kelvane_common::Result<readdir::DirectoryPage, FileError> list(InodeIdV1 directory, handles::FileHandle handle,
                                                                 std::uint64_t limit,
                                                                 std::optional<std::string> cursor = std::nullopt) {
    return run(file_system().list_directory(directory, handle, limit, std::move(cursor), std::nullopt));
  }
};

// The files are made out of order, but pages come back as a, b, c, d, e. A cursor page therefore
// depends on the first page's ordering, not on creation order.
TEST_F(DirectoryListingOverServer, PagesComeFromTheSnapshotOfTheFirstPage) {
  const InodeIdV1 d(model().make_directory(1, "d"));
  for (std::string name : {"e", "c", "a", "d", "b"}) model().make_file(d.value(), name, "x");
  auto handle = run(file_system().open_directory(d, std::nullopt));
  ASSERT_TRUE(handle) << handle.error().debug_text();

  auto first = list(d, *handle, 2);
  ASSERT_TRUE(first) << first.error().debug_text();
  EXPECT_EQ(names_of(first->entries), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(first->next_cursor, "2");
  for (const auto& entry : first->entries) {
    // A first page fills every entry's attributes, so a caller never has to load them itself.
    ASSERT_TRUE(entry.attributes);
    EXPECT_EQ(entry.attributes->inode_id, entry.inode_id);
    EXPECT_EQ(entry.attributes->inode_type, vfs::InodeType::File);
  }
  // These counts after the first page form the baseline; every later page in this test must leave
  // both unchanged.
  const std::size_t reads = requests(RequestCase::kReadDirectory);
  const std::size_t loads = requests(RequestCase::kGetAttributes);

  // Later pages neither ask the server nor see what changed since.
  model().make_file(d.value(), "bb", "x");
  // "+2" decodes to the same cursor as "2", and the page still omits "bb", which the server gained
  // after the snapshot.
  auto second = list(d, *handle, 2, "+2");
  ASSERT_TRUE(second) << second.error().debug_text();
  EXPECT_EQ(names_of(second->entries), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(second->next_cursor, "4");
  auto last = list(d, *handle, 2, "4");
  ASSERT_TRUE(last);
  EXPECT_EQ(names_of(last->entries), (std::vector<std::string>{"e"}));
  EXPECT_EQ(last->next_cursor, std::nullopt);
  // A cursor past the end of the snapshot is not an error: it clamps to an empty final page.
  auto beyond = list(d, *handle, 2, "9");
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->entries.empty());
  EXPECT_EQ(beyond->next_cursor, std::nullopt);
  EXPECT_EQ(requests(RequestCase::kReadDirectory), reads);
  EXPECT_EQ(requests(RequestCase::kGetAttributes), loads);

  // A new first page takes a new snapshot.
  cache().dirent_cache.mark_directory_incomplete(d);
  auto again = list(d, *handle, 10);
  ASSERT_TRUE(again) << again.error().debug_text();
  EXPECT_EQ(names_of(again->entries), (std::vector<std::string>{"a", "b", "bb", "c", "d", "e"}));

  // Once the handle is closed, it is unknown: a cursor page and a second close both fail with
  // BadFileHandle.
  ASSERT_TRUE(file_system().close_directory(d, *handle));
  auto closed = list(d, *handle, 2, "2");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), FileError::Kind::BadFileHandle);
  EXPECT_EQ(file_system().close_directory(d, *handle).error().kind(), FileError::Kind::BadFileHandle);
}

TEST_F(DirectoryListingOverServer, HandleErrors) {
  const InodeIdV1 d(model().make_directory(1, "d"));
  model().make_file(d.value(), "a", "x");
  auto handle = run(file_system().open_directory(d, std::nullopt));
  ASSERT_TRUE(handle);

  // A cursor before any first page, and a cursor text that does not decode
  // (refused before anything else, even on an unknown handle).
  EXPECT_EQ(list(d, *handle, 2, "0").error().kind(), FileError::Kind::InvalidArguments);
  // Cursor text is checked before the handle: "7x" gives InvalidArguments even on the unknown
  // handle 999, while "0" on that handle gives BadFileHandle. Neither call reaches the server.
  EXPECT_EQ(list(d, handles::FileHandle(999), 2, "7x").error().kind(), FileError::Kind::InvalidArguments);
  EXPECT_EQ(list(d, handles::FileHandle(999), 2, "0").error().kind(), FileError::Kind::BadFileHandle);
  EXPECT_EQ(requests(RequestCase::kReadDirectory), 0u);

  // An unknown handle's first page reads the directory, then cannot store it.
  EXPECT_EQ(list(d, handles::FileHandle(999), 2).error().kind(), FileError::Kind::BadFileHandle);
  EXPECT_EQ(requests(RequestCase::kReadDirectory), 1u);
  // The unknown handle's failed store left the real handle without a snapshot, so a cursor on it
  // is still refused.
  EXPECT_EQ(list(d, *handle, 2, "0").error().kind(), FileError::Kind::InvalidArguments);

  // A missing directory fails the open; a regular file opens (no type check).
  EXPECT_EQ(run(file_system().open_directory(InodeIdV1(0x999), std::nullopt)).error().kind(),
            FileError::Kind::NoSuchFile);
  const InodeIdV1 f(model().make_file(1, "f", "x"));
  // Opening checks only that the inode exists; a regular file gets a handle.
  EXPECT_TRUE(run(file_system().open_directory(f, std::nullopt)));
}

// With the default model options, the server's listing carries attributes, so this first page
// should need no GetAttributes request at all.
TEST_F(DirectoryListingOverServer, ListedAttributesNeedNoLoadAndTheCacheWinsOverThem) {
  const InodeIdV1 d(model().make_directory(1, "d"));
  std::vector<InodeIdV1> files;
  for (std::string name : {"a", "b", "c"}) files.emplace_back(model().make_file(d.value(), name, "xy"));
  auto handle = run(file_system().open_directory(d, std::nullopt));
  ASSERT_TRUE(handle) << handle.error().debug_text();
  // "b" as written here and not yet committed: the server's listing still
  // gives its old size.
  auto local = run(file_system().get_or_load_attributes(files[1], std::nullopt));
  ASSERT_TRUE(local) << local.error().debug_text();
  vfs::InodeAttributes written = local->read()->attributes;
  written.size = 4096;
  // Entering b's attributes as dirty, with size 4096, stands for a local write the server has not
  // seen. The listing's size of 2 for b must then lose to the cached value.
  ASSERT_TRUE(cache().insert_inode(files[1], written, cache::CacheValidity::dirty(vfs::RequestNonce{1}), true,
                                   vfs::InodeType::File, std::nullopt));
  const std::size_t loads = requests(RequestCase::kGetAttributes);

  auto page = list(d, *handle, 10);
  ASSERT_TRUE(page) << page.error().debug_text();
  ASSERT_EQ(names_of(page->entries), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(requests(RequestCase::kGetAttributes), loads) << "the listing carried every entry's attributes";
  for (std::size_t i = 0; i < page->entries.size(); ++i) {
    const auto& entry = page->entries[i];
    ASSERT_TRUE(entry.attributes) << entry.debug_text();
    EXPECT_EQ(entry.attributes->inode_id, files[i]);
    // Only b shows the cached size; a and c keep the listed size of 2 bytes ("xy").
    EXPECT_EQ(entry.attributes->size, i == 1 ? 4096u : 2u) << entry.debug_text();
  }
}

// Server pages hold 3 entries and carry no attributes. A listing of 8 names therefore takes
// several reads, and every entry needs its own attribute load.
class DirectoryListingOverSmallPages : public DirectoryListingOverServer {
 protected:
  DirectoryListingOverSmallPages()
      : DirectoryListingOverServer(FileSystemModelOptions{.directory_page_size = 3, .readdir_attributes = false}) {}
};

TEST_F(DirectoryListingOverSmallPages, AListingLongerThanAServerPageIsWholeWithAttributes) {
  const InodeIdV1 d(model().make_directory(1, "d"));
  std::vector<std::string> expected;
  for (int i = 0; i < 8; ++i) {
    expected.push_back("f" + std::to_string(i));
    // File i holds i bytes, so each entry's loaded size must equal its position in the page.
    model().make_file(d.value(), expected.back(), std::string(i, 'x'));
  }
  auto handle = run(file_system().open_directory(d, std::nullopt));
  ASSERT_TRUE(handle);
  auto page = list(d, *handle, 100);
  ASSERT_TRUE(page) << page.error().debug_text();
  EXPECT_EQ(names_of(page->entries), expected);
  EXPECT_EQ(page->next_cursor, std::nullopt);
  for (std::size_t i = 0; i < page->entries.size(); ++i) {
    const auto& entry = page->entries[i];
    ASSERT_TRUE(entry.attributes) << entry.debug_text();
    EXPECT_EQ(entry.attributes->inode_id, entry.inode_id);
    EXPECT_EQ(entry.attributes->size, i);
    // Offsets run from 3 across server pages, so the pieces of the listing join without gaps or
    // repeats.
    EXPECT_EQ(entry.offset.value(), i + 3);
  }
  // Eight entries in server pages of 3 take ceil(8 / 3) = 3 reads (3 + 3 + 2).
  EXPECT_EQ(requests(RequestCase::kReadDirectory), 3u);
}

TEST_F(DirectoryListingOverServer, ValidateDirectoryEmpty) {
  const InodeIdV1 empty(model().make_directory(1, "empty"));
  const InodeIdV1 full(model().make_directory(1, "full"));
  model().make_file(full.value(), "a", "x");
  const InodeIdV1 f(model().make_file(1, "f", "x"));
  // Loads the inode's attributes first, because `validate_directory_empty` takes the loaded
  // reference rather than an id.
  auto check = [&](InodeIdV1 inode) {
    auto ref = run(file_system().get_or_load_attributes(inode, std::nullopt));
    EXPECT_TRUE(ref);
    return run(file_system().validate_directory_empty(std::move(*ref), std::nullopt));
  };
  // With no inode given, the check passes; a regular file also passes, and only a directory that
  // holds a name fails with DirectoryNotEmpty.
  EXPECT_TRUE(run(file_system().validate_directory_empty(std::nullopt, std::nullopt)));
  EXPECT_TRUE(check(f));
  EXPECT_TRUE(check(empty));
  auto not_empty = check(full);
  ASSERT_FALSE(not_empty);
  EXPECT_EQ(not_empty.error().kind(), FileError::Kind::DirectoryNotEmpty);
}

// Entries of a directory the server does not know yet (listed from the cache
// alone, without attributes), over a scripted service that answers the
// attribute loads.
// A listing whose pages were asked for before a commit of this client
// changed the directory, and arrive after it (and after the committed
// entries left the cache): the caller gets the listing, but the cache does
// not take names from it that the commit removed.
class DirectoryListingRacingCommits : public testing::NamespaceFixture {
 protected:
  DirectoryListingRacingCommits() { delegate_root(); }
};

TEST_F(DirectoryListingRacingCommits, PagesAskedBeforeACommitDoNotBringBackANameItMoved) {
  const InodeIdV1 d(model().make_directory(1, "d"));
  const auto file = model().make_file(d.value(), "a", "x");
  auto handle = run(file_system().open_directory(d, std::nullopt));
  ASSERT_TRUE(handle) << handle.error().debug_text();
  // The Hold fault keeps the ReadDirectory reply back until `release_held`. The listing's request
  // is thus made before the rename and answered after it.
  server().add_fault(service::testing::FaultRule::on(
      RequestCase::kReadDirectory, service::testing::Fault::of(service::testing::Fault::Kind::Hold)));
  auto listing = start(file_system().list_directory(d, *handle, 10, std::nullopt, std::nullopt));
  // Waits until the server has seen the read; otherwise the rename could win the race and the
  // listing would simply ask after it.
  ASSERT_TRUE(
      kelvane_common::async::testing::eventually([&] { return requests_seen(RequestCase::kReadDirectory) == 1; }));

  ASSERT_TRUE(run(file_system().rename(d, name_of("a"), d, name_of("b"), std::nullopt)));
  sync();
  (void)cache().invalidate();
  ASSERT_EQ(server().release_held(), 1u);
  auto listed = finish_over_short_waits(listing);
  ASSERT_TRUE(listed) << listed.error().debug_text();

  // The old name may be absent or negative in the cache, but never positive.
  auto cached = cached_entry(d, "a");
  EXPECT_TRUE(!cached || !cached->is_positive()) << "the moved name came back from the older listing";
  // Refused at the call, not accepted and then refused by the server.
  auto unlinked = run(file_system().unlink(d, name_of("a"), std::nullopt));
  ASSERT_FALSE(unlinked);
  EXPECT_EQ(unlinked.error().kind(), FileError::Kind::NoSuchFile);
  sync();
  // After syncing, the server has the file under "b", so the rename was not undone by the late
  // listing.
  EXPECT_EQ(server_entry(d.value(), "b"), file);
  expect_views_agree();
}

class DirectoryAttributeLoads : public kelvane_common::async::testing::RuntimeFixture {
 protected:
  static constexpr InodeIdV1 D{0x20};

  DirectoryAttributeLoads() {
    auto cache = cache::CacheBuilder{}.build(InodeIdV1::ROOT, filesystem_status::FileSystemStatus::create().first);
    file_system_ = TamselFileSystem::create(*std::move(cache), service::OwnedTamselServiceClient::create(service_),
                                            nullptr, delegation::DelegationManager::create(),
                                            leaderless::make_leaderless_flag().first,
                                            std::make_shared<ClientDirectory>());
    // D is inserted with attributes that never expire, so opening and listing it never ask the
    // scripted service for D's own attributes.
    auto inserted =
        file_system_->cache().insert_inode(D, testing::directory_attributes(D, InodeIdV1::ROOT, "d", 0750, 5, 5),
                                           cache::CacheValidity::never_expires(), false, vfs::InodeType::Directory,
                                           std::nullopt);
    EXPECT_TRUE(inserted);
  }

  // Entries "e00", "e01", ... naming inodes 0x100, 0x101, ...
  std::vector<InodeIdV1> add_entries(std::size_t count) {
    std::vector<InodeIdV1> inodes;
    for (std::size_t i = 0; i < count; ++i) {
      const InodeIdV1 inode(0x100 + i);
      // Two-digit names keep name order equal to index order for up to 100 entries: "e09" sorts
      // before "e10".
      const std::string name = (i < 10 ? "e0" : "e") + std::to_string(i);
      // The service knows only each inode's attributes. The name itself goes into the dirent cache
      // alone, so the listing takes it from there without attributes and must load each.
      service_.put(testing::file_attributes(inode, {{D, name}}));
      (void)file_system_->cache().dirent_cache.insert(D, DirectoryEntryName(name), inode,
                                                      cache::CacheStatus::dirty(vfs::RequestNonce{1}));
      inodes.push_back(inode);
    }
    return inodes;
  }

  kelvane_common::Result<readdir::DirectoryPage, FileError> list(handles::FileHandle handle, std::uint64_t limit,
                                                                 std::optional<std::string> cursor = std::nullopt) {
    return run(file_system_->list_directory(D, handle, limit, std::move(cursor), std::nullopt));
  }

  ScriptedService service_;
  std::shared_ptr<TamselFileSystem> file_system_;
};

// Loads for entries 1 and 3 fail with NoSuchFile, so those entries drop out and the snapshot is
// e00, e02, e04. After a page of 1, the next cursor is "1" (0 + 1 < 3). Cursor 1 with limit 5 then
// gives the remaining two entries.
TEST_F(DirectoryAttributeLoads, EntriesGoneBeforeTheirAttributesLoadAreDropped) {
  const auto inodes = add_entries(5);
  service_.fail_attributes(inodes[1], FileError(FileError::Kind::NoSuchFile));
  service_.fail_attributes(inodes[3], FileError(FileError::Kind::NoSuchFile));
  const auto handle = run(file_system_->open_directory(D, std::nullopt));
  ASSERT_TRUE(handle);

  auto first = list(*handle, 1);
  ASSERT_TRUE(first) << first.error().debug_text();
  EXPECT_EQ(names_of(first->entries), (std::vector<std::string>{"e00"}));
  EXPECT_EQ(first->next_cursor, "1");
  auto rest = list(*handle, 5, "1");
  ASSERT_TRUE(rest);
  EXPECT_EQ(names_of(rest->entries), (std::vector<std::string>{"e02", "e04"}));
  for (const auto& entry : rest->entries) {
    ASSERT_TRUE(entry.attributes);
    EXPECT_EQ(entry.attributes->inode_id, entry.inode_id);
  }
}

// Inode 0's load fails with a server error while 39 other loads are started. The call reports
// ServerError, but only once all of them have ended.
TEST_F(DirectoryAttributeLoads, AnyOtherLoadErrorFailsTheCallAfterEveryLoadHasEnded) {
  const auto inodes = add_entries(40);
  service_.fail_attributes(inodes[0], FileError::server_error("disk on fire"));
  const auto handle = run(file_system_->open_directory(D, std::nullopt));
  ASSERT_TRUE(handle);
  auto before = list(*handle, 2);  // no snapshot stored: a cursor still finds none
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind(), FileError::Kind::ServerError);
  // Each load task holds the facade: none outlives the call.
  EXPECT_EQ(file_system_.use_count(), 1);
  // The failed first page stored nothing, so cursor "0" still finds no snapshot.
  EXPECT_EQ(list(*handle, 2, "0").error().kind(), FileError::Kind::InvalidArguments);

  // A failed first page leaves the snapshot the handle had.
  {
    std::lock_guard lock(service_.state().mutex);
    service_.state().attribute_errors.clear();
  }
  // With the errors cleared, this first page succeeds and stores a 40-entry snapshot.
  ASSERT_TRUE(list(*handle, 2));
  service_.fail_attributes(inodes[5], FileError::server_error("disk on fire"));
  (void)file_system_->cache().attribute_cache.remove(inodes[5]);
  EXPECT_FALSE(list(*handle, 2));
  // The failed first page kept the earlier snapshot, so cursor 38 still gives its last two
  // entries.
  auto kept = list(*handle, 2, "38");
  ASSERT_TRUE(kept);
  EXPECT_EQ(names_of(kept->entries), (std::vector<std::string>{"e38", "e39"}));
}

// D has mode 0750, so only the third user, who matches neither owner nor group, is refused; no
// other right is checked at open.
TEST_F(DirectoryAttributeLoads, OpenChecksReadPermissionOnly) {
  EXPECT_TRUE(run(file_system_->open_directory(D, UnixUserV1{5, 5})));
  EXPECT_TRUE(run(file_system_->open_directory(D, UnixUserV1{6, 5})));
  EXPECT_EQ(run(file_system_->open_directory(D, UnixUserV1{6, 6})).error().kind(),
            FileError::Kind::InsufficientPermissions);
}

using DirectoryAttributeLoadsConcurrency = DirectoryAttributeLoads;

TEST_F(DirectoryAttributeLoadsConcurrency, AtMost32LoadsAreInFlight) {
  add_entries(40);
  const auto handle = run(file_system_->open_directory(D, std::nullopt));
  ASSERT_TRUE(handle);
  // With the gate closed, each attribute request waits inside the service, so the number waiting
  // equals the number of loads in flight.
  service_.state().attributes_gate.close();
  auto listing = start(file_system_->list_directory(D, *handle, 100, std::nullopt, std::nullopt));
  ASSERT_TRUE(kelvane_common::async::testing::eventually(
      [&] { return service_.state().attributes_gate.waiting() == 32; }));
  // Exactly 32 calls were made while 32 were waiting, so no 33rd load started before a slot freed.
  EXPECT_EQ(service_.state().get_attributes_calls.load(), 32);
  service_.state().attributes_gate.open();
  auto page = listing.get();
  ASSERT_TRUE(page) << page.error().debug_text();
  EXPECT_EQ(page->entries.size(), 40u);
  // Opening the gate lets the remaining 8 loads run, making 40 calls for 40 entries.
  EXPECT_EQ(service_.state().get_attributes_calls.load(), 40);
}

TEST_F(DirectoryAttributeLoadsConcurrency, AnAbandonedListingEndsOnlyAfterItsLoads) {
  add_entries(40);
  const auto handle = run(file_system_->open_directory(D, std::nullopt));
  ASSERT_TRUE(handle);
  service_.state().attributes_gate.close();
  // The listing runs on a strand so that the cancellation signal can be emitted on that same
  // strand; asio's `cancellation_signal` is not safe to emit from another thread.
  auto strand = asio::make_strand(runtime().executor());
  asio::cancellation_signal abandon;
  std::promise<bool> ended;  // whether the call ended by its cancellation
  asio::co_spawn(strand, file_system_->list_directory(D, *handle, 100, std::nullopt, std::nullopt),
                 asio::bind_cancellation_slot(abandon.slot(), [&](std::exception_ptr failure, auto&&...) {
                   // The completion handler sets the promise from the strand; a non-null exception
                   // means the call ended by cancellation rather than with a result.
                   ended.set_value(failure != nullptr);
                 }));
  ASSERT_TRUE(kelvane_common::async::testing::eventually(
      [&] { return service_.state().attributes_gate.waiting() == 32; }));
  std::promise<void> emitted;
  asio::post(strand, [&] {
    abandon.emit(asio::cancellation_type::terminal);
    emitted.set_value();
  });
  // Waits until the signal has actually been emitted before timing how long the call takes to end.
  emitted.get_future().wait();
  auto outcome = ended.get_future();
  // The call must end within the real-time limit even though its 32 loads are still held at the
  // gate.
  ASSERT_EQ(outcome.wait_for(kelvane_common::async::testing::REAL_TIME_LIMIT), std::future_status::ready);
  EXPECT_TRUE(outcome.get());
  // Each load task holds the facade: none outlives the call.
  EXPECT_EQ(file_system_.use_count(), 1);
  // The gate opens only after the checks, which shows the call ended and released every load task
  // while those loads were still held.
  service_.state().attributes_gate.open();
}

}  // namespace
}  // namespace tamsel_client::operations
