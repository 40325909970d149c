#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/operations/file_system.h"
#include "client/operations/testing/namespace_fixture.h"
#include "common/log/log.h"

namespace tamsel_client::operations {
namespace {

using kelvane_common::types::InodeIdV1;
using service::testing::Fault;
using service::testing::FaultRule;
using testing::RequestCase;
using Kind = err::FileError::Kind;
using Links = std::vector<std::pair<std::uint64_t, std::string>>;

const InodeIdV1 ROOT = InodeIdV1::ROOT;

class Rename : public testing::NamespaceFixture {
 protected:
  Rename() { delegate_root(); }

  kelvane_common::Result<void, err::FileError> rename(std::uint64_t from, const std::string& from_name,
                                                      std::uint64_t to, const std::string& to_name) {
    return run(file_system().rename(InodeIdV1(from), name_of(from_name), InodeIdV1(to), name_of(to_name),
                                    std::nullopt));
  }
  vfs::InodeAttributes attributes(std::uint64_t inode) {
    auto loaded = run(file_system().get_or_load_attributes(InodeIdV1(inode), std::nullopt));
    EXPECT_TRUE(loaded) << loaded.error().debug_text();
    return loaded->read()->attributes;
  }
  // Whether any of these cached names or inodes is dirty.
  bool anything_dirty(const std::vector<std::pair<std::uint64_t, std::string>>& names,
                      const std::vector<std::uint64_t>& inodes) {
    for (const auto& [parent, name] : names) {
      if (auto entry = cached_entry(InodeIdV1(parent), name); entry && entry->is_dirty()) return true;
    }
    for (const auto inode : inodes) {
      if (auto metadata = cached_metadata(InodeIdV1(inode)); metadata && metadata->validity.is_dirty()) return true;
    }
    return false;
  }
};

TEST_F(Rename, WithinOneDirectoryToANewName) {
  const auto file = model().make_file(1, "a", "data");
  (void)attributes(file);
  const auto before = attributes(1);
  clock().advance(std::chrono::milliseconds(1));

  ASSERT_TRUE(rename(1, "a", 1, "b"));
  EXPECT_FALSE(cached_entry(ROOT, "a")->is_positive());
  EXPECT_TRUE(cached_entry(ROOT, "a")->is_dirty());
  auto b = cached_entry(ROOT, "b");
  ASSERT_TRUE(b && b->is_positive());
  EXPECT_EQ(b->as_positive()->inode_id, InodeIdV1(file));
  EXPECT_TRUE(b->is_dirty());
  const auto root = cached_metadata(ROOT)->attributes;
  EXPECT_NE(root.mtime, before.mtime);
  EXPECT_EQ(root.ctime, root.mtime);
  EXPECT_EQ(root.nlink, before.nlink);
  auto moved = cached_metadata(InodeIdV1(file));
  EXPECT_EQ(moved->attributes.nlink, 1u);
  EXPECT_EQ(moved->attributes.ctime, root.ctime);
  EXPECT_EQ(links_of(moved->attributes), (Links{{1, "b"}}));
  EXPECT_TRUE(server_entry(1, "a")) << "nothing reaches the server before a sync";

  sync();
  EXPECT_EQ(server_entry(1, "b"), file);
  EXPECT_EQ(model().inode(file)->bytes, "data");
  expect_views_agree({{1, "a"}});
}

// The replaced name's inode loses one link: with none left it is marked
// deleted (its attributes stay home) and leaves every cache at the commit.
TEST_F(Rename, OntoAnExistingFileReplacesIt) {
  struct Case {
    std::string label;
    bool second_link;
    std::uint64_t source = 0;
    std::uint64_t target = 0;
  };
  // Seeded before the client lists the directory, which it then holds whole.
  std::vector<Case> cases = {{"one", false}, {"two", true}};
  for (auto& c : cases) {
    c.source = model().make_file(1, "src-" + c.label, "new");
    c.target = model().make_file(1, "dst-" + c.label, "old");
    if (c.second_link) model().make_link(1, "other-" + c.label, c.target);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto source = c.source;
    const auto target = c.target;
    (void)attributes(source);
    (void)attributes(target);

    auto renamed = rename(1, "src-" + c.label, 1, "dst-" + c.label);
    ASSERT_TRUE(renamed) << renamed.error().debug_text();
    auto replaced = cached_metadata(InodeIdV1(target));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->is_deleted, !c.second_link);
    EXPECT_EQ(replaced->attributes.nlink, c.second_link ? 1u : 0u);

    sync();
    EXPECT_EQ(server_entry(1, "dst-" + c.label), source);
    if (c.second_link) {
      EXPECT_EQ(model().inode(target)->attributes.nlink(), 1u);
      EXPECT_EQ(server_entry(1, "other-" + c.label), target);
    } else {
      EXPECT_FALSE(model().inode(target));
      EXPECT_FALSE(cached_metadata(InodeIdV1(target))) << "gone from every cache after the commit";
    }
    expect_views_agree({{1, "src-" + c.label}});
  }
}

// A replaced file left without a link lives on while it is open, as an
// unlinked one does: it moves under a hidden name into the unlinked
// directory, takes writes, and its last release deletes it.
TEST_F(Rename, AReplacedOpenFileMovesIntoTheUnlinkedDirectoryUntilItsLastRelease) {
  const auto source = model().make_file(1, "src", "new");
  const auto target = model().make_file(1, "dst", "old");
  (void)attributes(source);
  (void)attributes(target);
  file_system().set_silly_rename_random_source([] { return 7; });
  const auto handle = file_system().file_handles()->open_file(InodeIdV1(target), 6, false);

  ASSERT_TRUE(rename(1, "src", 1, "dst"));
  const auto unlinked = server_entry(client_directory_, "unlinked");
  ASSERT_TRUE(unlinked);
  auto replaced = cached_metadata(InodeIdV1(target));
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(replaced->is_deleted);
  EXPECT_EQ(replaced->attributes.nlink, 1u);
  ASSERT_EQ(replaced->attributes.backpointers.size(), 1u);
  const std::string hidden = replaced->attributes.backpointers[0].entry_name;
  EXPECT_EQ(replaced->attributes.backpointers[0].parent_inode_id, InodeIdV1(*unlinked));
  EXPECT_THAT(hidden, ::testing::MatchesRegex(std::to_string(target) + "_[1-9][0-9]*_7"));
  const std::string data = "OLD";
  ASSERT_TRUE(run(file_system().write(InodeIdV1(target), kelvane_common::types::FileOffset(0),
                                      std::as_bytes(std::span(data)), std::nullopt)));

  sync();
  EXPECT_EQ(server_entry(1, "dst"), source);
  EXPECT_EQ(server_entry(*unlinked, hidden), target);
  EXPECT_EQ(model().inode(target)->bytes, "OLD");
  expect_views_agree({{1, "src"}});

  ASSERT_TRUE(run(file_system().release_file(InodeIdV1(target), handle, std::nullopt)));
  sync();
  EXPECT_FALSE(server_entry(*unlinked, hidden));
  EXPECT_FALSE(model().inode(target));
  expect_views_agree();
}

TEST_F(Rename, OntoADirectory) {
  const auto full = model().make_directory(1, "full");
  model().make_file(full, "inside");
  const auto empty = model().make_directory(1, "empty");
  const auto source = model().make_directory(1, "source");

  auto refused = rename(1, "source", 1, "full");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::DirectoryNotEmpty);
  EXPECT_FALSE(anything_dirty({{1, "source"}, {1, "full"}}, {1, source, full}));

  ASSERT_TRUE(rename(1, "source", 1, "empty"));
  EXPECT_TRUE(cached_metadata(InodeIdV1(empty))->is_deleted);
  sync();
  EXPECT_EQ(server_entry(1, "empty"), source);
  EXPECT_FALSE(model().inode(empty));
  expect_views_agree({{1, "source"}});
}

// As rename(2): only a directory replaces a directory (a file onto one with
// entries is IsADirectory before its emptiness is looked at), and a
// directory replaces nothing else. Nothing changes, and what the caches
// still show commits.
TEST_F(Rename, AcrossTypesIsRefusedAsRename2Does) {
  const auto full = model().make_directory(1, "full");
  model().make_file(full, "inside");
  (void)model().make_directory(1, "empty");
  (void)model().make_directory(1, "dir");
  (void)model().make_file(1, "file", "data");
  (void)model().make_symlink(1, "link", "file");
  vfs::CreateInodeParams fifo;
  fifo.inode_type = vfs::InodeType::Fifo;
  fifo.mode = 0644;
  ASSERT_TRUE(run(file_system().create(ROOT, name_of("fifo"), fifo, std::nullopt)));
  struct Case {
    std::string source;
    std::string destination;
    Kind expected;
  };
  const std::vector<Case> cases = {
      {"file", "empty", Kind::IsADirectory},   {"file", "full", Kind::IsADirectory},
      {"link", "empty", Kind::IsADirectory},   {"fifo", "empty", Kind::IsADirectory},
      {"dir", "file", Kind::NotDirectory},     {"dir", "link", Kind::NotDirectory},
      {"dir", "fifo", Kind::NotDirectory},     {"dir", "full", Kind::DirectoryNotEmpty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.destination);
    const auto nonce_before = file_system().get_next_request_nonce();
    auto refused = rename(1, c.source, 1, c.destination);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), c.expected);
    EXPECT_EQ(file_system().get_next_request_nonce().value, nonce_before.value + 1) << "no change was made";
  }
  sync();
  expect_views_agree();
  ASSERT_TRUE(rename(1, "dir", 1, "empty"));
  ASSERT_TRUE(rename(1, "link", 1, "file"));
  sync();
  expect_views_agree({{1, "dir"}, {1, "link"}});
}

// A file made here and not yet committed holds no names: moving a name into
// it is NotDirectory at the call, not a refused commit.
TEST_F(Rename, IntoAFileNotYetCommittedIsNotDirectory) {
  (void)model().make_file(1, "a", "data");
  vfs::CreateInodeParams file;
  file.inode_type = vfs::InodeType::File;
  file.mode = 0644;
  auto made = run(file_system().create(ROOT, name_of("new"), file, std::nullopt));
  ASSERT_TRUE(made) << made.error().debug_text();

  const auto nonce_before = file_system().get_next_request_nonce();
  auto refused = rename(1, "a", made->inode_id.value(), "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::NotDirectory);
  EXPECT_EQ(file_system().get_next_request_nonce().value, nonce_before.value + 1) << "no change was made";
  sync();
  EXPECT_TRUE(server_entry(1, "a"));
  expect_views_agree();
}

TEST_F(Rename, OntoTheSameInodeChangesNothing) {
  const auto file = model().make_file(1, "a");
  model().make_link(1, "b", file);
  const auto full = model().make_directory(1, "full");
  model().make_file(full, "inside");
  (void)attributes(file);
  const auto nonce_before = file_system().get_next_request_nonce();

  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{"a", "a"}, {"a", "b"}}) {
    SCOPED_TRACE(from + " -> " + to);
    ASSERT_TRUE(rename(1, from, 1, to));
  }
  EXPECT_EQ(file_system().get_next_request_nonce().value, nonce_before.value + 1) << "no change was made";
  EXPECT_FALSE(anything_dirty({{1, "a"}, {1, "b"}}, {1, file}));
  EXPECT_EQ(cached_metadata(InodeIdV1(file))->attributes.nlink, 2u);

  // The emptiness check comes first.
  auto itself = rename(1, "full", 1, "full");
  ASSERT_FALSE(itself);
  EXPECT_EQ(itself.error().kind(), Kind::DirectoryNotEmpty);
}

TEST_F(Rename, AMissingSource) {
  const auto full = model().make_directory(1, "full");
  model().make_file(full, "inside");
  struct Case {
    std::string destination;
    Kind expected;
  };
  for (const auto& c : std::vector<Case>{{"anywhere", Kind::NoSuchFile}, {"full", Kind::DirectoryNotEmpty}}) {
    SCOPED_TRACE(c.destination);
    auto result = rename(1, "missing", 1, c.destination);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.expected);
  }
}

// Directories' link counts stay as they are; the moved directory keeps 2.
TEST_F(Rename, ADirectoryMovesToAnotherDirectory) {
  const auto from = model().make_directory(1, "from");
  const auto to = model().make_directory(1, "to");
  const auto moved = model().make_directory(from, "moved");
  model().make_file(moved, "kept");
  const auto from_before = attributes(from);
  const auto to_before = attributes(to);
  (void)attributes(moved);

  ASSERT_TRUE(rename(from, "moved", to, "here"));
  EXPECT_EQ(cached_metadata(InodeIdV1(from))->attributes.nlink, from_before.nlink);
  EXPECT_EQ(cached_metadata(InodeIdV1(to))->attributes.nlink, to_before.nlink);
  EXPECT_TRUE(cached_metadata(InodeIdV1(to))->validity.is_dirty());
  auto after = cached_metadata(InodeIdV1(moved));
  EXPECT_EQ(after->attributes.nlink, 2u);
  EXPECT_EQ(links_of(after->attributes), (Links{{to, "here"}}));

  sync();
  EXPECT_EQ(server_entry(to, "here"), moved);
  EXPECT_TRUE(model().inode(moved)->entries.size() == 1);
  expect_views_agree({{from, "moved"}});
}

// remove_link refuses a directory with more than two links; the refusal
// must leave every cached value as it was, the replaced (empty) directory
// included.
TEST_F(Rename, ADirectoryWithMoreThanTwoLinksIsRefusedWithNothingChanged) {
  auto options = model().options();
  options.count_subdirectory_links = true;  // a server that counts them
  model().set_options(options);
  const auto parent = model().make_directory(1, "parent");
  model().make_directory(parent, "child");
  const auto victim = model().make_directory(1, "victim");
  ASSERT_GT(attributes(parent).nlink, 2u);
  const auto victim_before = attributes(victim);

  auto result = rename(1, "parent", 1, "victim");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::ServerError) << result.error().debug_text();
  EXPECT_FALSE(anything_dirty({{1, "parent"}, {1, "victim"}}, {1, parent, victim}));
  auto victim_after = cached_metadata(InodeIdV1(victim));
  EXPECT_EQ(victim_after->attributes, victim_before);
  EXPECT_FALSE(victim_after->is_deleted);
  sync();
  expect_views_agree();
}

// Each would lock an inode twice or detach a subtree from the root.
TEST_F(Rename, IntoOrBelowItselfIsRefusedBeforeAnyLock) {
  const auto a = model().make_directory(1, "a");
  const auto b = model().make_directory(a, "b");
  const auto c = model().make_directory(b, "c");
  (void)attributes(c);
  ASSERT_TRUE(cache()
                  .dirent_cache.insert(InodeIdV1(b), name_of("self"), InodeIdV1(b), cache::CacheStatus::clean())
                  .is<cache::directory::DirectoryEntryCache::InsertResult::Inserted>());
  struct Case {
    std::string label;
    std::uint64_t from;
    std::string from_name;
    std::uint64_t to;
    std::string to_name;
  };
  const std::vector<Case> cases = {
      {"into itself", 1, "a", a, "x"},
      {"below itself", 1, "a", c, "x"},
      {"source names its directory", b, "self", 1, "x"},
      {"destination names its directory", a, "b", b, "self"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    auto result = rename(k.from, k.from_name, k.to, k.to_name);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Kind::InvalidArguments);
  }
  EXPECT_FALSE(anything_dirty({{1, "a"}, {a, "x"}, {c, "x"}}, {1, a, b, c}));
}

// The destination's ancestry is walked up to the root however deep it is;
// one that cannot be followed there (a loop, an ancestor without a parent)
// is refused rather than taken as safe.
TEST_F(Rename, BelowItselfIsRefusedAtAnyDepthAndABrokenAncestryToo) {
  const auto moved = model().make_directory(1, "moved");
  std::uint64_t deepest = moved;
  for (int level = 0; level < 45; ++level) deepest = model().make_directory(deepest, "l" + std::to_string(level));
  const auto y = model().make_directory(1, "y");
  const auto z = model().make_directory(y, "z");
  (void)attributes(z);
  const auto set_parent = [&](std::uint64_t inode, std::vector<vfs::InodeBackpointer> backpointers) {
    auto ref = cache().attribute_cache.get(InodeIdV1(inode));
    ASSERT_TRUE(ref);
    ref->write()->attributes.backpointers = std::move(backpointers);
  };

  auto deep = rename(1, "moved", deepest, "x");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind(), Kind::InvalidArguments);

  // As the cache shows it: y's parent is z, whose parent is y.
  set_parent(y, {{InodeIdV1(z), "y"}});
  auto looped = rename(1, "moved", z, "x");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind(), Kind::InvalidArguments);

  set_parent(y, {});
  auto orphaned = rename(1, "moved", z, "x");
  ASSERT_FALSE(orphaned);
  EXPECT_EQ(orphaned.error().kind(), Kind::InvalidArguments);

  EXPECT_FALSE(anything_dirty({{1, "moved"}, {deepest, "x"}, {z, "x"}}, {1, moved, deepest, y, z}));
  sync();
  EXPECT_EQ(server_entry(1, "moved"), moved);
}

// Replacing an empty directory holds to its emptiness under the locks a
// create in it takes (a name entered while its listing is held at the server
// makes the rename decide again), and a replaced directory takes no names
// afterwards, neither by create nor by rename.
TEST_F(Rename, TheEmptinessOfAReplacedDirectoryHoldsUnderTheLocksThatACreateInItTakes) {
  const auto source = model().make_directory(1, "source");
  const auto busy = model().make_directory(1, "busy");
  const auto replaced = model().make_directory(1, "replaced");
  const auto file = model().make_file(1, "file", "data");
  for (const std::string name : {"source", "busy", "replaced", "file"}) {
    ASSERT_TRUE(run(file_system().lookup_inode(ROOT, name_of(name), std::nullopt))->attributes());
  }
  vfs::CreateInodeParams params;
  params.mode = 0644;
  const auto create = [&](std::uint64_t parent) {
    return run(file_system().create(InodeIdV1(parent), name_of("x"), params, std::nullopt));
  };

  server().add_fault(FaultRule::on(RequestCase::kReadDirectory, Fault::of(Fault::Kind::Hold)));
  auto renamed = start(file_system().rename(ROOT, name_of("source"), ROOT, name_of("busy"), std::nullopt));
  ASSERT_TRUE(service::testing::eventually([&] { return server().held() == 1; }));
  ASSERT_TRUE(create(busy));
  server().release_held();
  auto result = finish_over_short_waits(renamed);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::DirectoryNotEmpty);

  ASSERT_TRUE(rename(1, "source", 1, "replaced"));
  auto late = create(replaced);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), Kind::NoSuchFile);
  auto moved_in = rename(1, "file", replaced, "x");
  ASSERT_FALSE(moved_in);
  EXPECT_EQ(moved_in.error().kind(), Kind::NoSuchFile);

  sync();
  EXPECT_TRUE(server_entry(busy, "x"));
  EXPECT_EQ(server_entry(1, "replaced"), source);
  EXPECT_FALSE(model().inode(replaced));
  EXPECT_EQ(server_entry(1, "file"), file);
  expect_views_agree({{1, "source"}});
}

// A local create takes the destination name while the rename waits on the
// server (for an ancestor's attributes): under its locks the rename finds a
// positive entry it has not locked the inode of, and starts over instead of
// failing, then replaces the new, empty directory.
TEST_F(Rename, ACreateRacingTheDestinationIsRetried) {
  // Listing the root caches top, not a.
  const auto top = model().make_directory(1, "top");
  const auto a = model().make_directory(top, "a");
  const auto b = model().make_directory(a, "b");
  const auto moved = model().make_directory(1, "moved");
  // Its own delegation: the walk for b stops at b, so a is not loaded yet.
  ASSERT_TRUE(run(service()->checkout(InodeIdV1(b), false, std::nullopt)));
  delegation_manager()->note_active_delegation_from_server(InodeIdV1(b));
  (void)attributes(b);
  (void)attributes(moved);
  ASSERT_TRUE(run(file_system().create(InodeIdV1(b), name_of("warm-up"), vfs::CreateInodeParams{}, std::nullopt)));

  kelvane_common::log::Capture logs;
  const auto loads_before = requests_seen(RequestCase::kGetAttributes);
  server().add_fault(FaultRule::on(RequestCase::kGetAttributes, Fault::delayed(std::chrono::seconds(2))));
  auto renamed = start(file_system().rename(ROOT, name_of("moved"), InodeIdV1(b), name_of("new"), std::nullopt));
  ASSERT_TRUE(service::testing::eventually([&] { return requests_seen(RequestCase::kGetAttributes) > loads_before; }));
  vfs::CreateInodeParams directory;
  directory.inode_type = vfs::InodeType::Directory;
  directory.mode = 0755;
  auto created = run(file_system().create(InodeIdV1(b), name_of("new"), directory, std::nullopt));
  ASSERT_TRUE(created) << created.error().debug_text();

  auto result = finish_over_short_waits(renamed, std::chrono::seconds(5));
  ASSERT_TRUE(result) << result.error().debug_text();
  EXPECT_TRUE(logs.contains("rename: read inconsistency detected (attempt 1), retrying..."));
  EXPECT_TRUE(cached_metadata(created->inode_id)->is_deleted);
  sync();
  EXPECT_EQ(server_entry(b, "new"), moved);
  EXPECT_FALSE(model().inode(created->inode_id.value()));
  expect_views_agree({{1, "moved"}});
}

// A change's error, if any.
using Outcome = std::optional<Kind>;
template <typename Result>
Outcome outcome(const Result& result) {
  if (result) return std::nullopt;
  return result.error().kind();
}

// Directories a and b each under a delegation of their own, nothing above
// them: which one covers an inode is a question of where it hangs.
class RenameAcrossDelegations : public testing::AcrossDelegationsFixture {};

// A write under a's delegation remembers a as covering the file (and, for
// a file below a moved directory, the directory too). Once the move is
// made, the next write must find b; and once b is given back, a write is
// ReadOnly: accepted under a, its commit would be refused (the server finds
// no delegation of this client above the file), which ends the connection.
TEST_F(RenameAcrossDelegations, AMovedInodeAndItsSubtreeLeaveTheDelegationTheyWereFoundUnder) {
  struct Case {
    const char* what;
    bool directory;
  };
  for (const Case& c : {Case{"a file", false}, Case{"a directory", true}}) {
    SCOPED_TRACE(c.what);
    const std::string tag = c.directory ? "dir" : "file";
    const auto a = model().make_directory(1, "a-" + tag);
    const auto b = model().make_directory(1, "b-" + tag);
    const auto sub = c.directory ? model().make_directory(a, "sub") : a;
    const auto file = model().make_file(sub, "f", "data");
    const auto moved = c.directory ? sub : file;
    const std::string moved_name = c.directory ? "sub" : "f";
    ASSERT_NO_FATAL_FAILURE(check_out_and_write_under_a(a, b, file));

    auto renamed = run(file_system().rename(InodeIdV1(a), name_of(moved_name), InodeIdV1(b), name_of(moved_name),
                                            std::nullopt));
    ASSERT_TRUE(renamed) << renamed.error().debug_text();
    EXPECT_FALSE(covering(moved));
    EXPECT_FALSE(covering(file));
    auto under_b = write(file);
    ASSERT_TRUE(under_b) << under_b.error().debug_text();
    EXPECT_EQ(covering(file), InodeIdV1(b));

    ASSERT_NO_FATAL_FAILURE(give_back_and_expect_writes_refused(b, file));
    EXPECT_EQ(model().inode(file)->bytes, "more");
    expect_views_agree({{a, moved_name}});
  }
}

// A change that found its guard above its inode (through the path lookup
// here) and is held back before its locks while a rename takes the inode's
// directory (or the file itself) from a to b; the rename is committed and b
// given back before the change goes on. Queued under a's delegation, the
// change would be refused at its commit (nothing above the inode is this
// client's any more), which ends the connection: it must walk again from
// the new place, and find no delegation (create: the server's road).
TEST_F(RenameAcrossDelegations, AChangeThatFoundItsGuardBeforeAMoveWalksAgain) {
  using Change = std::function<asio::awaitable<Outcome>(TamselFileSystem&, InodeIdV1 p, InodeIdV1 f)>;
  struct Case {
    const char* what;
    bool file_moves;  // else its directory p does
    bool starts_at_file;  // the change walks from f, else from p
    Change change;
    Outcome expected;
  };
  const Change write_more = [](TamselFileSystem& fs, InodeIdV1, InodeIdV1 f) -> asio::awaitable<Outcome> {
    const std::string data = "more";
    co_return outcome(co_await fs.write(f, kelvane_common::types::FileOffset(0), std::as_bytes(std::span(data)),
                                        std::nullopt));
  };
  const Case cases[] = {
      {"write", false, true, write_more, Kind::ReadOnly},
      {"write, the file itself moving", true, true, write_more, Kind::ReadOnly},
      {"setattr", false, true,
       [](TamselFileSystem& fs, InodeIdV1, InodeIdV1 f) -> asio::awaitable<Outcome> {
         co_return outcome(co_await fs.setattr(f, 0600, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                               std::nullopt, std::nullopt, kelvane_common::types::UnixUserV1{0, 0}));
       },
       Kind::ReadOnly},
      {"create", false, false,
       [](TamselFileSystem& fs, InodeIdV1 p, InodeIdV1) -> asio::awaitable<Outcome> {
         vfs::CreateInodeParams params;
         params.inode_type = vfs::InodeType::File;
         params.mode = 0644;
         co_return outcome(co_await fs.create(p, name_of("new"), params, std::nullopt));
       },
       std::nullopt},
      {"unlink", false, false,
       [](TamselFileSystem& fs, InodeIdV1 p, InodeIdV1) -> asio::awaitable<Outcome> {
         co_return outcome(co_await fs.unlink(p, name_of("g"), std::nullopt));
       },
       Kind::ReadOnly},
      {"rename", false, false,
       [](TamselFileSystem& fs, InodeIdV1 p, InodeIdV1) -> asio::awaitable<Outcome> {
         co_return outcome(co_await fs.rename(p, name_of("g"), p, name_of("h"), std::nullopt));
       },
       Kind::ReadOnly},
  };
  // With a mark held, every change looks up where it lies after its walk,
  // loading the ancestors the cache does not hold: that load is held back.
  ASSERT_TRUE(run(file_system().set_immutable(InodeIdV1(model().make_directory(1, "marked")))));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(n++);
    const auto a = model().make_directory(1, "a" + tag);
    const auto b = model().make_directory(1, "b" + tag);
    const auto p = model().make_directory(a, "p");
    const auto f = model().make_file(p, "f", "data");
    model().make_file(p, "g", "data");
    checkout(a);
    checkout(b);
    const InodeIdV1 start_at(c.starts_at_file ? f : p);
    {
      auto loaded = run(file_system().get_or_load_attributes(start_at, std::nullopt));
      ASSERT_TRUE(loaded);
      ASSERT_TRUE(run(file_system().check_for_delegation_on_inode_path(*loaded, false)));
    }
    ASSERT_EQ(covering(start_at.value()), InodeIdV1(a));
    (void)cache().invalidate();
    ASSERT_TRUE(run(file_system().get_or_load_attributes(start_at, std::nullopt)));

    server().add_fault(FaultRule::on(RequestCase::kGetAttributes, Fault::of(Fault::Kind::Hold)));
    auto changed = start(c.change(file_system(), InodeIdV1(p), InodeIdV1(f)));
    ASSERT_TRUE(service::testing::eventually([&] { return server().held() == 1; }));
    auto moved = c.file_moves
                     ? run(file_system().rename(InodeIdV1(p), name_of("f"), InodeIdV1(b), name_of("f"), std::nullopt))
                     : run(file_system().rename(InodeIdV1(a), name_of("p"), InodeIdV1(b), name_of("p"), std::nullopt));
    ASSERT_TRUE(moved) << moved.error().debug_text();
    sync();
    auto returned = run(file_system().checkin(InodeIdV1(b), std::nullopt));
    ASSERT_TRUE(returned) << returned.error().debug_text();
    ASSERT_EQ(server().release_held(), 1u);

    EXPECT_EQ(finish_over_short_waits(changed), c.expected);
    sync();
    expect_views_agree();
  }
}

class RenameConcurrency : public Rename {};

// Two directories each moved into the other's subtree at once: each walk
// alone finds its move safe, together they would make a loop cut off from
// the root. Each walk reads the other moved directory's parent and then
// waits for the server (the grandparent is not cached), so without turns
// both would pass. Exactly one wins; the sync commits it.
TEST_F(RenameConcurrency, CrossingDirectoryMovesNeverBothWin) {
  constexpr int ROUNDS = 20;
  // top/middle/moved/inside, twice per round.
  struct Side {
    std::uint64_t top = 0;
    std::uint64_t middle = 0;
    std::uint64_t inside = 0;
  };
  std::vector<std::pair<Side, Side>> rounds;
  const auto side = [&](const std::string& name) {
    Side made;
    made.top = model().make_directory(1, name);
    made.middle = model().make_directory(made.top, "middle");
    made.inside = model().make_directory(model().make_directory(made.middle, "moved"), "inside");
    return made;
  };
  for (int i = 0; i < ROUNDS; ++i) rounds.emplace_back(side("a" + std::to_string(i)), side("b" + std::to_string(i)));
  for (const auto& [a, b] : rounds) {
    for (const Side& s : {a, b}) {
      auto inode = ROOT;
      for (const std::string name : {"", "middle", "moved", "inside"}) {
        if (name.empty()) {
          inode = InodeIdV1(s.top);
          continue;
        }
        auto found = run(file_system().lookup_inode(inode, name_of(name), std::nullopt));
        ASSERT_TRUE(found && found->attributes()) << name;
        inode = found->attributes()->key();
      }
      (void)cache().attribute_cache.remove(InodeIdV1(s.top));
    }
  }
  for (const auto& [a, b] : rounds) {
    SCOPED_TRACE(a.top);
    auto a_moved = start(file_system().rename(InodeIdV1(a.middle), name_of("moved"), InodeIdV1(b.inside),
                                              name_of("a"), std::nullopt));
    auto b_moved = start(file_system().rename(InodeIdV1(b.middle), name_of("moved"), InodeIdV1(a.inside),
                                              name_of("b"), std::nullopt));
    auto first = finish_over_short_waits(a_moved);
    auto second = finish_over_short_waits(b_moved);
    ASSERT_NE(first.has_value(), second.has_value())
        << (first ? std::string("ok") : first.error().debug_text()) << " / "
        << (second ? std::string("ok") : second.error().debug_text());
    EXPECT_EQ((first ? second : first).error().kind(), Kind::InvalidArguments);
  }
  sync();
  expect_views_agree();
}

// A rename answers from what its two lookups found only when one moment
// shows both names so. Here its source lookup has found the name and waits
// for the inode's attributes while other calls move the name away and put
// something at the destination; the destination lookup then finds what they
// left. No moment had the source and that destination together: the source
// was gone first, and the rename must say so. Before, one inode under both
// names (the name moved onto the destination by another rename: three
// renames of one job name onto one claim, and two of them "won") answered
// success, and a directory at the destination answered IsADirectory.
TEST_F(RenameConcurrency, AnAnswerFromTheLookupsAloneHoldsAtOneMoment) {
  vfs::CreateInodeParams directory;
  directory.inode_type = vfs::InodeType::Directory;
  directory.mode = 0755;
  struct Case {
    std::string label;
    // What other calls do while the rename waits, in its directory.
    std::function<void(std::uint64_t directory)> meanwhile;
  };
  const std::vector<Case> cases = {
      {"another rename moved the name onto the destination",
       [&](std::uint64_t p) { ASSERT_TRUE(rename(p, "c", p, "a")); }},
      {"the name went and a directory took the destination",
       [&](std::uint64_t p) {
         ASSERT_TRUE(rename(p, "c", p, "z"));
         ASSERT_TRUE(run(file_system().create(InodeIdV1(p), name_of("a"), directory, std::nullopt)));
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    const auto p = model().make_directory(1, "case" + std::to_string(i));
    const auto moved = model().make_file(p, "c");
    ASSERT_TRUE(run(file_system().lookup_inode(InodeIdV1(p), name_of("c"), std::nullopt))->attributes());
    // The name stays cached, its inode's attributes do not.
    (void)cache().attribute_cache.remove(InodeIdV1(moved));
    ASSERT_FALSE(cached_metadata(InodeIdV1(moved)));
    server().add_fault(FaultRule::on_some(
        RequestCase::kGetAttributes,
        [moved](const auto& request) { return request.get_attributes().inode_location().inode_id() == moved; },
        Fault::of(Fault::Kind::Hold)));

    auto late = start(file_system().rename(InodeIdV1(p), name_of("c"), InodeIdV1(p), name_of("a"), std::nullopt));
    ASSERT_TRUE(service::testing::eventually([&] { return server().held() == 1; }));
    c.meanwhile(p);
    ASSERT_EQ(server().release_held(), 1u);
    EXPECT_EQ(outcome(finish_over_short_waits(late)), Kind::NoSuchFile);
  }
  sync();
  expect_views_agree();
}

}  // namespace
}  // namespace tamsel_client::operations
