#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "client/operations/file_system.h"
#include "client/operations/testing/namespace_fixture.h"

namespace tamsel_client::operations {
namespace {

using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::InodeIdV1;
using testing::RequestCase;
using Kind = err::FileError::Kind;

const InodeIdV1 ROOT = InodeIdV1::ROOT;

class Unlink : public testing::NamespaceFixture {
 protected:
  Unlink() { delegate_root(); }

  kelvane_common::Result<void, err::FileError> unlink(InodeIdV1 parent, const std::string& name) {
    return run(file_system().unlink(parent, DirectoryEntryName(name), std::nullopt));
  }
  // The client's cached attributes of `inode`, loaded first.
  vfs::InodeAttributes attributes(std::uint64_t inode) {
    auto loaded = run(file_system().get_or_load_attributes(InodeIdV1(inode), std::nullopt));
    EXPECT_TRUE(loaded) << loaded.error().debug_text();
    return loaded->read()->attributes;
  }
  std::optional<std::uint64_t> unlinked_directory() { return server_entry(client_directory_, "unlinked"); }
  kelvane_common::Result<CreatedInode, err::FileError> create(InodeIdV1 parent, const std::string& name,
                                                              vfs::InodeType type = vfs::InodeType::File) {
    vfs::CreateInodeParams params;
    params.inode_type = type;
    params.mode = type == vfs::InodeType::Directory ? 0755 : 0644;
    return run(file_system().create(parent, name_of(name), params, std::nullopt));
  }
};

// Only a file found open needs the unlinked directory: any other unlink is
// decided without it, and does not make it.
TEST_F(Unlink, AMissingNameIsNoSuchFileAndMakesNoUnlinkedDirectory) {
  auto result = unlink(ROOT, "missing");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::NoSuchFile);
  EXPECT_FALSE(unlinked_directory());
}

// The last link of anything but an open regular file goes at once: a
// negative entry now, the inode gone from the server and the caches after
// the sync. The directory's change time moves; its modification time and
// link count do not.
TEST_F(Unlink, TheLastLinkOfEveryTypeIsRemovedAndCommitted) {
  struct Case {
    std::string name;
    std::uint64_t inode;
  };
  const std::vector<Case> cases = {
      {"file", model().make_file(1, "file", "data")},
      {"dir", model().make_directory(1, "dir")},
      {"link", model().make_symlink(1, "link", "file")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)attributes(c.inode);
    const auto before = attributes(1);
    clock().advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(unlink(ROOT, c.name));

    auto entry = cached_entry(ROOT, c.name);
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->is_positive());
    EXPECT_TRUE(entry->is_dirty());
    auto child = cached_metadata(InodeIdV1(c.inode));
    ASSERT_TRUE(child);
    EXPECT_EQ(child->attributes.nlink, 0u);
    EXPECT_TRUE(child->is_deleted);
    EXPECT_TRUE(child->validity.is_dirty()) << "no answer of the server's replaces the removal before its commit";
    const auto after = cached_metadata(ROOT)->attributes;
    EXPECT_NE(after.ctime, before.ctime);
    EXPECT_EQ(after.mtime, before.mtime);
    EXPECT_EQ(after.nlink, before.nlink);
    EXPECT_TRUE(server_entry(1, c.name)) << "nothing reaches the server before a sync";

    sync();
    // Gone: had its attributes been sent after the unlink, the server would
    // have made it again.
    EXPECT_FALSE(model().inode(c.inode));
    EXPECT_FALSE(cached_metadata(InodeIdV1(c.inode))) << "removed from the caches by the commit";
    expect_views_agree({{1, c.name}});
  }
}

TEST_F(Unlink, TheLastLinkDropsTheDelegationHeldOnTheInode) {
  const auto dir = model().make_directory(1, "dir");
  ASSERT_TRUE(run(service()->checkout(InodeIdV1(dir), false, std::nullopt)));
  delegation_manager()->note_active_delegation_from_server(InodeIdV1(dir));
  ASSERT_TRUE(unlink(ROOT, "dir"));
  EXPECT_FALSE(delegation_manager()->get_delegation_state(InodeIdV1(dir))) << "dropped when queued";
  sync();
  expect_views_agree({{1, "dir"}});
}

TEST_F(Unlink, ADirectoryWithAnEntryIsRefusedAndNothingChanges) {
  const auto dir = model().make_directory(1, "dir");
  model().make_file(dir, "inside");
  auto result = unlink(ROOT, "dir");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::DirectoryNotEmpty);
  auto entry = cached_entry(ROOT, "dir");
  ASSERT_TRUE(entry && entry->is_positive());
  EXPECT_FALSE(entry->is_dirty());
  sync();
  EXPECT_TRUE(server_entry(1, "dir"));
  expect_views_agree();
}

TEST_F(Unlink, OneOfTwoLinksLeavesTheFileWithOneLinkAndSendsItsAttributes) {
  const auto file = model().make_file(1, "a", "data");
  model().make_link(1, "b", file);
  ASSERT_EQ(attributes(file).nlink, 2u);
  ASSERT_TRUE(run(service()->checkout(InodeIdV1(file), false, std::nullopt)));
  delegation_manager()->note_active_delegation_from_server(InodeIdV1(file));

  ASSERT_TRUE(unlink(ROOT, "a"));
  auto child = cached_metadata(InodeIdV1(file));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->attributes.nlink, 1u);
  EXPECT_TRUE(child->validity.is_dirty());
  EXPECT_EQ(links_of(child->attributes), (std::vector<std::pair<std::uint64_t, std::string>>{{1, "b"}}));
  EXPECT_TRUE(delegation_manager()->get_delegation_state(InodeIdV1(file))) << "a file that keeps a link keeps it";

  sync();
  EXPECT_EQ(model().inode(file)->attributes.nlink(), 1u);
  EXPECT_FALSE(cached_metadata(InodeIdV1(file))->validity.is_dirty());
  expect_views_agree({{1, "a"}});
}

// The open handle keeps the file alive under a hidden name; the removed name
// is gone on both sides after the sync.
TEST_F(Unlink, TheLastLinkOfAnOpenFileMovesItIntoTheUnlinkedDirectory) {
  const auto file = model().make_file(1, "open", "data");
  (void)attributes(file);
  file_system().set_silly_rename_random_source([] { return 42; });
  const auto handle = file_system().file_handles()->open_file(InodeIdV1(file), 2, false);
  const auto renames_before = requests(RequestCase::REQUEST_DATA_NOT_SET);

  ASSERT_TRUE(unlink(ROOT, "open"));
  const auto unlinked = unlinked_directory();
  ASSERT_TRUE(unlinked);
  auto child = cached_metadata(InodeIdV1(file));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->attributes.nlink, 1u);
  ASSERT_EQ(child->attributes.backpointers.size(), 1u);
  const auto& hidden = child->attributes.backpointers[0];
  EXPECT_EQ(hidden.parent_inode_id, InodeIdV1(*unlinked));
  EXPECT_THAT(hidden.entry_name, ::testing::MatchesRegex(std::to_string(file) + "_[1-9][0-9]*_42"));
  auto hidden_entry = cached_entry(InodeIdV1(*unlinked), hidden.entry_name);
  ASSERT_TRUE(hidden_entry && hidden_entry->is_positive());
  EXPECT_EQ(hidden_entry->as_positive()->inode_id, InodeIdV1(file));
  EXPECT_TRUE(hidden_entry->is_dirty());
  EXPECT_FALSE(cached_entry(ROOT, "open")->is_positive());

  sync();
  EXPECT_GT(requests(RequestCase::REQUEST_DATA_NOT_SET), renames_before);
  EXPECT_EQ(server_entry(*unlinked, hidden.entry_name), file);
  EXPECT_EQ(model().inode(file)->bytes, "data");
  expect_views_agree({{1, "open"}});

  // Its last release deletes it from the unlinked directory.
  const std::string hidden_name = hidden.entry_name;
  ASSERT_TRUE(run(file_system().release_file(InodeIdV1(file), handle, std::nullopt)));
  sync();
  EXPECT_FALSE(server_entry(*unlinked, hidden_name));
  EXPECT_FALSE(cached_entry(InodeIdV1(*unlinked), hidden_name)->is_positive());
}

// A hidden name that another file took over (a rename onto it clobbered the
// open file) is no longer the released file's: its last release leaves the
// newcomer alone, whether the rename was committed first or not.
TEST_F(Unlink, TheLastReleaseLeavesAHiddenNameThatAnotherFileTookOver) {
  // Seeded before the client lists the directory, which it then holds whole.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> files;
  for (const std::string suffix : {"", "-synced"}) {
    files.emplace_back(model().make_file(1, "open" + suffix, "old"), model().make_file(1, "other" + suffix, "keep me"));
  }
  for (const bool synced_before_release : {false, true}) {
    SCOPED_TRACE(synced_before_release);
    const std::string suffix = synced_before_release ? "-synced" : "";
    const auto [open, other] = files[synced_before_release ? 1 : 0];
    (void)attributes(open);
    (void)attributes(other);
    const auto handle = file_system().file_handles()->open_file(InodeIdV1(open), 2, false);
    ASSERT_TRUE(unlink(ROOT, "open" + suffix));
    const auto hidden = cached_metadata(InodeIdV1(open))->attributes.backpointers.at(0);

    auto renamed = run(file_system().rename(ROOT, name_of("other" + suffix), hidden.parent_inode_id,
                                            name_of(hidden.entry_name), std::nullopt));
    ASSERT_TRUE(renamed) << renamed.error().debug_text();
    if (synced_before_release) sync();
    auto released = run(file_system().release_file(InodeIdV1(open), handle, std::nullopt));
    ASSERT_TRUE(released) << released.error().debug_text();
    auto entry = cached_entry(hidden.parent_inode_id, hidden.entry_name);
    ASSERT_TRUE(entry && entry->is_positive());
    EXPECT_EQ(entry->as_positive()->inode_id, InodeIdV1(other));

    sync();
    EXPECT_EQ(server_entry(hidden.parent_inode_id.value(), hidden.entry_name), other);
    ASSERT_TRUE(model().inode(other));
    EXPECT_EQ(model().inode(other)->bytes, "keep me");
    EXPECT_FALSE(model().inode(open));
    expect_views_agree({{1, "open" + suffix}, {1, "other" + suffix}});
  }
}

// The emptiness of a directory is decided before the locks (here while its
// listing is held at the server); a name entered meanwhile makes the unlink
// decide again, and a create that comes after the unlink finds the
// directory gone. Either way the sync commits what the caches show.
TEST_F(Unlink, TheEmptinessOfADirectoryHoldsUnderTheLocksThatACreateInItTakes) {
  const auto dir = model().make_directory(1, "dir");
  const auto empty = model().make_directory(1, "empty");
  ASSERT_TRUE(run(file_system().lookup_inode(ROOT, name_of("dir"), std::nullopt))->attributes());
  // The unlinked directory is made before the listing is held.
  ASSERT_EQ(unlink(ROOT, "missing").error().kind(), Kind::NoSuchFile);
  server().add_fault(service::testing::FaultRule::on(RequestCase::kReadDirectory,
                                                     service::testing::Fault::of(service::testing::Fault::Kind::Hold)));
  auto unlinked = start(file_system().unlink(ROOT, name_of("dir"), std::nullopt));
  ASSERT_TRUE(service::testing::eventually([&] { return server().held() == 1; }));
  ASSERT_TRUE(create(InodeIdV1(dir), "x"));
  server().release_held();
  auto result = finish_over_short_waits(unlinked);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::DirectoryNotEmpty);
  sync();
  EXPECT_TRUE(server_entry(dir, "x"));

  ASSERT_TRUE(unlink(ROOT, "empty"));
  auto late = create(InodeIdV1(empty), "x");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), Kind::NoSuchFile);
  sync();
  EXPECT_FALSE(model().inode(empty));
  expect_views_agree({{1, "empty"}});
}

// Until its commit, the unlink is known only to this client: the server
// still holds the inode. Emptying the caches must not let a later call load
// the server's view back and decide on it, here a create in a directory
// whose removal is acknowledged, which the commit after it would refuse.
TEST_F(Unlink, ARemovedInodeStaysRemovedInTheCachesUntilItsUnlinkCommits) {
  const auto dir = model().make_directory(1, "dir");
  const auto file = model().make_file(1, "file", "data");
  (void)attributes(dir);
  (void)attributes(file);
  ASSERT_TRUE(unlink(ROOT, "dir"));
  ASSERT_TRUE(unlink(ROOT, "file"));
  (void)cache().invalidate();

  for (const auto inode : {dir, file}) {
    auto kept = cached_metadata(InodeIdV1(inode));
    ASSERT_TRUE(kept) << inode << " is kept while its removal is pending";
    EXPECT_EQ(kept->attributes.nlink, 0u);
  }
  auto late = create(InodeIdV1(dir), "x");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), Kind::NoSuchFile);
  sync();
  EXPECT_FALSE(model().inode(dir));
  EXPECT_FALSE(model().inode(file));
  EXPECT_FALSE(cached_metadata(InodeIdV1(dir))) << "removed from the caches by the commit";
  expect_views_agree({{1, "dir"}, {1, "file"}});
}

// Until its commit, a removed directory is still alive at the server, and
// the server's view of it may be newer than what this client cached: the
// creates and unlinks this client committed inside it moved it on there
// without sending its attributes. A listing page that a lookup in its parent
// brings along carries that newer view, which must not bring it back: a
// change in it would be accepted and then refused at the commit, after the
// directory's removal.
TEST_F(Unlink, ARemovedDirectoryHoldsAgainstNewerServerAnswersUntilItsUnlinkCommits) {
  struct Case {
    std::string label;
    std::function<bool(InodeIdV1 removed)> change_in_it;  // true when accepted
  };
  const std::vector<Case> cases = {
      {"create", [&](InodeIdV1 removed) { return create(removed, "y").has_value(); }},
      {"rename into it",
       [&](InodeIdV1 removed) {
         (void)model().make_file(1, "moved");
         return run(file_system().rename(ROOT, name_of("moved"), removed, name_of("y"), std::nullopt)).has_value();
       }},
  };
  // Every lookup in the root asks the server for a page of its listing too.
  cache().set_directory_cache_expiry(ROOT, std::chrono::seconds(0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "dir_" + c.label;
    const auto dir = model().make_directory(1, name);
    ASSERT_TRUE(run(file_system().lookup_inode(ROOT, name_of(name), std::nullopt)));  // cached as it is now
    ASSERT_TRUE(create(InodeIdV1(dir), "x"));
    sync();
    ASSERT_TRUE(unlink(InodeIdV1(dir), "x"));
    sync();
    ASSERT_TRUE(unlink(ROOT, name));
    (void)cache().invalidate();  // the root's clean entries go; the removal's stay
    ASSERT_TRUE(run(file_system().lookup_inode(ROOT, name_of("absent"), std::nullopt)));

    EXPECT_FALSE(c.change_in_it(InodeIdV1(dir))) << "accepted in a directory whose removal is pending";
    sync();
    EXPECT_FALSE(model().inode(dir));
    expect_views_agree({{1, name}});
  }
}

// Only regular files are looked up in the table of open handles.
TEST_F(Unlink, AnOpenDirectoryIsRemovedDirectly) {
  const auto dir = model().make_directory(1, "dir");
  (void)file_system().file_handles()->open_file(InodeIdV1(dir), 2, false);
  ASSERT_TRUE(unlink(ROOT, "dir"));
  sync();
  EXPECT_FALSE(model().inode(dir));
  EXPECT_FALSE(unlinked_directory()) << "nothing was hidden";
}

// A name the cache says resolves to the directory itself ("." from a
// confused server, say) would lock the directory twice.
TEST_F(Unlink, ANameResolvingToItsOwnDirectoryIsRefused) {
  const auto dir = model().make_directory(1, "dir");
  (void)attributes(dir);
  ASSERT_TRUE(cache().dirent_cache
                  .insert(InodeIdV1(dir), name_of("self"), InodeIdV1(dir), cache::CacheStatus::clean())
                  .is<cache::directory::DirectoryEntryCache::InsertResult::Inserted>());
  auto result = unlink(InodeIdV1(dir), "self");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::InvalidArguments);
  EXPECT_EQ(cached_metadata(InodeIdV1(dir))->attributes.nlink, 2u);
}

// A file with a name in a and one in b, each directory under a delegation
// of its own and nothing above them. A write found the file through a;
// once that name goes, only b covers it, and once b is given back a write
// is ReadOnly rather than accepted under a (whose commit the server would
// refuse: no delegation of this client above the file).
class UnlinkAcrossDelegations : public testing::AcrossDelegationsFixture {};

TEST_F(UnlinkAcrossDelegations, AFileKeptByAnotherNameLeavesTheDelegationItWasFoundUnder) {
  const auto a = model().make_directory(1, "a");
  const auto b = model().make_directory(1, "b");
  const auto file = model().make_file(a, "f", "data");
  model().make_link(b, "g", file);
  ASSERT_NO_FATAL_FAILURE(check_out_and_write_under_a(a, b, file));

  ASSERT_TRUE(run(file_system().unlink(InodeIdV1(a), name_of("f"), std::nullopt)));
  EXPECT_FALSE(covering(file));
  ASSERT_NO_FATAL_FAILURE(give_back_and_expect_writes_refused(b, file));
  EXPECT_EQ(server_entry(b, "g"), file);
  EXPECT_EQ(model().inode(file)->bytes, "more");
}

class UnlinkConcurrency : public Unlink {};

// Removing an empty directory (by unlink, or by a rename onto it) races a
// create in it: exactly one of them wins, and the sync commits the winner.
TEST_F(UnlinkConcurrency, AnEmptyDirectoryAndACreateInItNeverBothWin) {
  constexpr int ROUNDS = 60;
  std::vector<std::uint64_t> directories;
  for (int i = 0; i < ROUNDS; ++i) {
    directories.push_back(model().make_directory(1, "d" + std::to_string(i)));
    (void)model().make_directory(1, "s" + std::to_string(i));
  }
  for (int i = 0; i < ROUNDS; ++i) {
    for (const std::string prefix : {"d", "s"}) {
      ASSERT_TRUE(run(file_system().lookup_inode(ROOT, name_of(prefix + std::to_string(i)), std::nullopt))->attributes());
    }
  }
  vfs::CreateInodeParams params;
  params.mode = 0644;
  for (int i = 0; i < ROUNDS; ++i) {
    SCOPED_TRACE(i);
    const std::string name = "d" + std::to_string(i);
    auto removed = i % 2 == 0 ? start(file_system().unlink(ROOT, name_of(name), std::nullopt))
                              : start(file_system().rename(ROOT, name_of("s" + std::to_string(i)), ROOT,
                                                           name_of(name), std::nullopt));
    auto created = start(file_system().create(InodeIdV1(directories[i]), name_of("x"), params, std::nullopt));
    auto removal = finish_over_short_waits(removed);
    auto creation = finish_over_short_waits(created);
    ASSERT_NE(removal.has_value(), creation.has_value());
    if (removal) {
      EXPECT_EQ(creation.error().kind(), Kind::NoSuchFile);
    } else {
      EXPECT_EQ(removal.error().kind(), Kind::DirectoryNotEmpty);
    }
  }
  sync();
  expect_views_agree();
}

// A question about a directory is asked of the server before the commit of
// its removal and answered after it, when the commit has taken the
// directory out of the caches. The answer must not put it back alive: a
// create in it would be accepted and then refused at the commit.
TEST_F(UnlinkConcurrency, AnAnswerAskedBeforeARemovalCommitsDoesNotBringTheInodeBack) {
  using service::testing::Fault;
  using service::testing::FaultRule;
  struct Road {
    std::string label;
    RequestCase asked;
    // Asks about the directory; what it returns waits for the answer.
    std::function<std::function<void()>(InodeIdV1 directory)> ask;
  };
  const std::vector<Road> roads = {
      {"an attribute load", RequestCase::kGetAttributes,
       [&](InodeIdV1 directory) -> std::function<void()> {
         auto loaded = std::make_shared<std::future<kelvane_common::Result<cache::InodeMetadataRef, err::FileError>>>(
             start(file_system().get_or_load_attributes(directory, std::nullopt)));
         return [this, loaded] { (void)finish_over_short_waits(*loaded); };
       }},
      {"a lookup's listing page", RequestCase::kLookupInode,
       [&](InodeIdV1) -> std::function<void()> {
         // Not answered from the cache or a recent listing: the lookup asks
         // the server and brings a page along.
         (void)cache().invalidate();
         cache().set_directory_cache_expiry(ROOT, std::chrono::seconds(0));
         auto looked_up = std::make_shared<std::future<kelvane_common::Result<lookup::LookupResult, err::FileError>>>(
             start(file_system().lookup_inode(ROOT, name_of("absent"), std::nullopt)));
         return [this, looked_up] { (void)finish_over_short_waits(*looked_up); };
       }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.label);
    const std::string name = "dir_" + std::to_string(&road - roads.data());
    const InodeIdV1 dir(model().make_directory(1, name));
    server().add_fault(FaultRule::on(road.asked, Fault::of(Fault::Kind::Hold)));
    const std::size_t asked_before = requests_seen(road.asked);
    const auto answered = road.ask(dir);
    ASSERT_TRUE(kelvane_common::async::testing::eventually([&] { return requests_seen(road.asked) == asked_before + 1; }));

    ASSERT_TRUE(unlink(ROOT, name));
    sync();
    ASSERT_EQ(server().release_held(), 1u);
    answered();

    auto late = create(dir, "y");
    ASSERT_FALSE(late) << "created in a removed directory";
    EXPECT_EQ(late.error().kind(), Kind::NoSuchFile);
    EXPECT_FALSE(cached_metadata(dir));
    sync();
    expect_views_agree({{1, name}});
  }
}

// The last release of a file and the unlink of its last name race: whichever
// ends last, the hidden entry (if the unlink made one) is gone after the
// sync, and so is the file.
TEST_F(UnlinkConcurrency, AFileReleasedWhileItIsUnlinkedLeavesNoHiddenEntry) {
  constexpr int ROUNDS = 300;
  constexpr int FILES = 8;
  constexpr int SYNC_EVERY = 50;
  ASSERT_EQ(unlink(ROOT, "warm-up").error().kind(), Kind::NoSuchFile);
  std::vector<InodeIdV1> files;
  for (int round = 0; round < ROUNDS; ++round) {
    std::vector<std::pair<InodeIdV1, handles::FileHandle>> opened;
    for (int i = 0; i < FILES; ++i) {
      auto created = create(ROOT, "f" + std::to_string(i));
      ASSERT_TRUE(created) << created.error().debug_text();
      auto handle = run(file_system().open_file(created->inode_id, 6, std::nullopt));
      ASSERT_TRUE(handle) << handle.error().debug_text();
      opened.emplace_back(created->inode_id, handle->file_handle);
      files.push_back(created->inode_id);
    }
    std::vector<std::future<kelvane_common::Result<void, err::FileError>>> racing;
    for (int i = 0; i < FILES; ++i) {
      racing.push_back(start(file_system().unlink(ROOT, name_of("f" + std::to_string(i)), std::nullopt)));
      racing.push_back(start(file_system().release_file(opened[i].first, opened[i].second, std::nullopt)));
    }
    for (auto& task : racing) {
      auto result = finish_over_short_waits(task);
      ASSERT_TRUE(result) << result.error().debug_text();
    }
    // Synced in parts: one sync of every round's changes takes longer than a
    // task may in a sanitizer build on a busy machine.
    if ((round + 1) % SYNC_EVERY == 0) sync();
  }
  sync();
  EXPECT_TRUE(model().inode(*unlinked_directory())->entries.empty());
  for (const InodeIdV1 file : files) EXPECT_FALSE(model().inode(file.value())) << file.debug_text();
  EXPECT_EQ(file_system().file_handles()->debug_text(), "FileHandles { handles: Mutex { data: {} } }");
  expect_views_agree();
}

}  // namespace
}  // namespace tamsel_client::operations
