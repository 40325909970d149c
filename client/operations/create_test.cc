/*
 * Tests for the create operation, run against a server model through a file-system fixture and, in
 * the last test, a scripted service. They cover both roads: under a delegation a create lands
 * dirty in the caches and reaches the server only at `sync`, and without one it is a server
 * request whose answer is cached clean. Other cases check the refusals made before any commit, the
 * retry loop while a delegation is pending, a late lookup answer racing a committed create,
 * set-group-ID inheritance, and delegations issued alongside a create. Results are read back
 * through cached entries, cached metadata, server entries and request counters.
 */
#include "client/operations/create.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "client/operations/file_system.h"
#include "client/operations/testing/file_system_fixture.h"
#include "client/operations/testing/scripted_service.h"
#include "common/async/testing/runtime_fixture.h"
#include "common/log/log.h"

namespace tamsel_client::operations {
namespace {

using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::InodeIdV1;
using kelvane_common::types::UnixUserV1;
using testing::RequestCase;
using Kind = err::FileError::Kind;
namespace fp = kelvane_common::proto::file_protocol;

// The model-side calls below name this same directory by the raw number 1.
const InodeIdV1 ROOT = InodeIdV1::ROOT;

// uid 5 and gid 6 are the defaults that the server-side checks after `sync` expect; only a
// symbolic link is given a target.
vfs::CreateInodeParams params(vfs::InodeType type, std::uint32_t mode, std::uint32_t uid = 5, std::uint32_t gid = 6,
                              std::optional<std::string> target = std::nullopt) {
  vfs::CreateInodeParams p;
  p.inode_type = type;
  p.uid = uid;
  p.gid = gid;
  p.mode = mode;
  p.symlink_target = std::move(target);
  return p;
}

DirectoryEntryName name_of(const std::string& name) { return DirectoryEntryName(name); }

// Creates without a user (std::nullopt) and runs the coroutine to its end, handing back its
// Result.
class CreateOverServer : public testing::FileSystemFixture {
 protected:
  kelvane_common::Result<CreatedInode, err::FileError> create(InodeIdV1 parent, const std::string& name,
                                                              vfs::CreateInodeParams p) {
    return run(file_system().create(parent, name_of(name), std::move(p), std::nullopt));
  }
};

TEST_F(CreateOverServer, UnderADelegationEveryTypeIsCachedDirtyThenCommittedAtSync) {
  // Covering the root sends every create below down the local road.
  delegate_root();
  const auto root_before = cached_metadata(ROOT);
  struct Case {
    std::string name;
    vfs::CreateInodeParams params;
    fp::InodeType wire_type;
    std::uint64_t size;
    std::uint32_t nlink;
  };
  // A directory starts at 4096 bytes with two links, and a symbolic link's size is its target's
  // length ("some/target" has 11 characters); the other types start at 0 bytes and one link.
  const std::vector<Case> cases = {
      {"file", params(vfs::InodeType::File, 0640), fp::File, 0, 1},
      {"dir", params(vfs::InodeType::Directory, 0750), fp::Directory, 4096, 2},
      {"link", params(vfs::InodeType::Symlink, 0777, 5, 6, "some/target"), fp::Symlink, 11, 1},
      {"fifo", params(vfs::InodeType::Fifo, 0600), fp::Fifo, 0, 1},
  };
  // The CreateInode count is taken before the loop, so that an unchanged count afterwards proves
  // no create went to the server.
  const auto creates_before = requests(RequestCase::kCreateInode);
  std::vector<InodeIdV1> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = create(ROOT, c.name, c.params);
    ASSERT_TRUE(created) << created.error().debug_text();
    ids.push_back(created->inode_id);
    EXPECT_EQ(created->attributes.inode_id, created->inode_id);
    EXPECT_EQ(created->attributes.size, c.size);
    EXPECT_EQ(created->attributes.nlink, c.nlink);

    auto entry = cached_entry(ROOT, c.name);
    ASSERT_TRUE(entry && entry->is_positive());
    EXPECT_EQ(entry->as_positive()->inode_id, created->inode_id);
    EXPECT_TRUE(entry->is_dirty());
    auto metadata = cached_metadata(created->inode_id);
    ASSERT_TRUE(metadata);
    EXPECT_TRUE(metadata->validity.is_dirty());
    EXPECT_FALSE(metadata->known_to_server);
    EXPECT_EQ(metadata->attributes, created->attributes);
    EXPECT_FALSE(model().inode(created->inode_id.value())) << "nothing reaches the server before a sync";
  }
  // Nonces strictly increase from one create to the next.
  for (std::size_t i = 1; i < ids.size(); ++i) {
    EXPECT_LT(*cached_entry(ROOT, cases[i - 1].name)->validity().dirty_nonce(),
              *cached_entry(ROOT, cases[i].name)->validity().dirty_nonce());
  }
  EXPECT_EQ(requests(RequestCase::kCreateInode), creates_before);
  EXPECT_EQ(cached_metadata(ROOT), root_before) << "the parent's cached attributes stay as they were";

  // `sync` commits the queued Link transactions; afterwards each name must exist at the server
  // with the asked attributes, and its cache entries must be clean and known to the server.
  sync();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(server_entry(1, cases[i].name), ids[i].value());
    auto inode = model().inode(ids[i].value());
    ASSERT_TRUE(inode);
    EXPECT_EQ(inode->attributes.inode_type(), cases[i].wire_type);
    EXPECT_EQ(inode->attributes.mode(), cases[i].params.mode);
    EXPECT_EQ(inode->attributes.uid(), 5u);
    EXPECT_EQ(inode->attributes.gid(), 6u);
    EXPECT_EQ(inode->attributes.size(), cases[i].size);
    EXPECT_FALSE(cached_entry(ROOT, cases[i].name)->is_dirty());
    auto metadata = cached_metadata(ids[i]);
    ASSERT_TRUE(metadata);
    EXPECT_TRUE(metadata->validity.is_clean());
    EXPECT_TRUE(metadata->known_to_server);
  }
  EXPECT_EQ(delegation_manager()->delegation_references(ROOT), 0u) << "the commit gave the guards back";
}

// The server takes entries only in directories; under a delegation the
// refusal would come at the commit and end the connection, so the call
// refuses first, on either road.
TEST_F(CreateOverServer, AParentThatIsNoDirectoryIsRefusedAtTheCall) {
  delegate_root();
  // Besides its type, the character device carries an rdev.
  vfs::CreateInodeParams device = params(vfs::InodeType::CharacterDevice, 0600);
  device.rdev = 0x0501;
  const std::vector<std::pair<std::string, vfs::CreateInodeParams>> parents = {
      {"file", params(vfs::InodeType::File, 0644)},
      {"link", params(vfs::InodeType::Symlink, 0777, 5, 6, "file")},
      {"fifo", params(vfs::InodeType::Fifo, 0600)},
      {"socket", params(vfs::InodeType::Socket, 0600)},
      {"device", device},
  };
  // Every parent created locally is a non-directory; one made directly in the server model is
  // added, so a non-directory the client learns of from the server is refused as well.
  std::vector<InodeIdV1> made;
  for (const auto& [name, p] : parents) {
    auto created = create(ROOT, name, p);
    ASSERT_TRUE(created) << created.error().debug_text();
    made.push_back(created->inode_id);
  }
  made.emplace_back(model().make_file(1, "at_server", "x"));
  for (const InodeIdV1 parent : made) {
    SCOPED_TRACE(parent.debug_text());
    auto inside = create(parent, "x", params(vfs::InodeType::File, 0644));
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error().kind(), Kind::NotDirectory);
    // The refusal leaves no dirent-cache entry for the name at all, positive or negative.
    EXPECT_FALSE(cache().dirent_cache.engine().get({parent, name_of("x")}));
  }
  // The five parents are still committed, so the refused calls disturbed none of the pending
  // transactions.
  sync();
  for (const auto& [name, p] : parents) EXPECT_TRUE(server_entry(1, name)) << name;
}

TEST_F(CreateOverServer, AnExistingNameUnderADelegationFailsAndLeavesNothingBehind) {
  // Three kinds of taken name follow: one known only to the server, one created locally and
  // committed ("local"), and one created locally and still pending ("dirty").
  const auto at_server = model().make_file(1, "server_only", "abc");
  delegate_root();
  auto local = create(ROOT, "local", params(vfs::InodeType::File, 0644));
  ASSERT_TRUE(local);
  sync();
  auto dirty_local = create(ROOT, "dirty", params(vfs::InodeType::File, 0644));
  ASSERT_TRUE(dirty_local);

  const auto journal_before = model().journal_position();
  for (const std::string name : {"server_only", "local", "dirty"}) {
    SCOPED_TRACE(name);
    // The failing create installs an attribute entry for its new inode before it finds the name
    // taken, so comparing the count before and after catches an entry left behind.
    const auto attribute_count = cache().attribute_cache.len();
    const auto entry_before = cached_entry(ROOT, name);
    auto again = create(ROOT, name, params(vfs::InodeType::Directory, 0755));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), Kind::FileExists);
    EXPECT_EQ(cache().attribute_cache.len(), attribute_count) << "the new inode's entry was given back";
    // Only a name that was cached beforehand is compared; the server-only name may have had no
    // entry.
    if (entry_before) EXPECT_EQ(cached_entry(ROOT, name), entry_before);
  }
  sync();
  // Only the one pending create ("dirty") was committed.
  EXPECT_EQ(model().journal_position().nonce(), journal_before.nonce() + 1);
  // The server's own file keeps its id and its contents.
  EXPECT_EQ(server_entry(1, "server_only"), at_server);
  EXPECT_EQ(model().inode(at_server)->bytes, "abc");
  EXPECT_EQ(server_entry(1, "dirty"), dirty_local->inode_id.value());
}

// The first name asked in a directory brings its listing along; a listing
// that holds all of it answers every later new name without the server.
TEST_F(CreateOverServer, UnderADelegationOnlyTheFirstNewNameOfADirectoryAsksTheServer) {
  const InodeIdV1 dir(model().make_directory(1, "d"));
  model().make_file(dir.value(), "old", "x");
  delegate_root();
  // Counts LookupInode requests, the requests through which the first new name of the directory
  // brings its listing along.
  const auto lookups = [&] { return requests(RequestCase::kLookupInode); };
  const auto before = lookups();
  for (int i = 0; i < 20; ++i) {
    auto created = create(dir, "f" + std::to_string(i), params(vfs::InodeType::File, 0644));
    ASSERT_TRUE(created) << created.error().debug_text();
  }
  // Twenty new names cost a single lookup in total.
  EXPECT_EQ(lookups(), before + 1);
  auto existing = create(dir, "old", params(vfs::InodeType::File, 0644));
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().kind(), Kind::FileExists) << "the listing named it";
  EXPECT_EQ(lookups(), before + 1);
  sync();
  EXPECT_TRUE(server_entry(dir.value(), "f19"));
}

TEST_F(CreateOverServer, WithoutADelegationTheServerCreatesAndAnsweredNamesCostNoRequest) {
  const auto creates = [&] { return requests(RequestCase::kCreateInode); };
  auto created = create(ROOT, "g", params(vfs::InodeType::File, 0600));
  ASSERT_TRUE(created) << created.error().debug_text();
  EXPECT_EQ(creates(), 1u);
  EXPECT_EQ(server_entry(1, "g"), created->inode_id.value());
  EXPECT_EQ(model().inode(created->inode_id.value())->attributes.mode(), 0600u);
  auto entry = cached_entry(ROOT, "g");
  ASSERT_TRUE(entry && entry->is_positive());
  EXPECT_TRUE(entry->validity().is_clean());
  auto metadata = cached_metadata(created->inode_id);
  ASSERT_TRUE(metadata);
  EXPECT_TRUE(metadata->known_to_server);
  ASSERT_TRUE(metadata->validity.as_clean());
  // A clean entry from a server answer records that answer's journal nonce.
  EXPECT_TRUE(metadata->validity.as_clean()->journal_nonce);
  EXPECT_EQ(delegation_manager()->guards_blocking_delegations(), 0u) << "the block guard ended with the create";

  // A cached positive entry answers without the server.
  auto again = create(ROOT, "g", params(vfs::InodeType::File, 0600));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::FileExists);
  EXPECT_EQ(creates(), 1u);

  // A name only the server knows is refused by the server.
  model().make_file(1, "h");
  auto refused = create(ROOT, "h", params(vfs::InodeType::File, 0600));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::FileExists);
  EXPECT_EQ(creates(), 2u);

  // That refusal leaves no answer of its own in the cache: a create under a
  // delegation taken afterwards learns from the server that the name is
  // taken, at the call rather than at the commit.
  ASSERT_TRUE(run(file_system().checkout(ROOT, false, std::nullopt)));
  auto local = create(ROOT, "h", params(vfs::InodeType::File, 0600));
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().kind(), Kind::FileExists);
  sync();
}

TEST_F(CreateOverServer, WithoutWritePermissionNeitherRoadChangesAnything) {
  const InodeIdV1 dir(model().make_directory(1, "d"));  // root-owned, 0755
  // User 77 is neither the directory's owner nor in its group, and 0755 grants others no write.
  const UnixUserV1 stranger{77, 77};
  auto server_road = run(file_system().create(dir, name_of("x"), params(vfs::InodeType::File, 0644), stranger));
  ASSERT_FALSE(server_road);
  EXPECT_EQ(server_road.error().kind(), Kind::InsufficientPermissions);

  delegate_root();
  auto local_road = run(file_system().create(dir, name_of("x"), params(vfs::InodeType::File, 0644), stranger));
  ASSERT_FALSE(local_road);
  EXPECT_EQ(local_road.error().kind(), Kind::InsufficientPermissions);
  // No CreateInode request went out even on the server road, so the permission refusal came before
  // any request.
  EXPECT_EQ(requests(RequestCase::kCreateInode), 0u);
  EXPECT_FALSE(cached_entry(dir, "x") && cached_entry(dir, "x")->is_positive());
}

TEST_F(CreateOverServer, APendingDelegationOnThePathIsRetriedEveryMillisecond) {
  // While the root's delegation is pending, the delegation walk reports a read inconsistency on
  // each attempt.
  ASSERT_EQ(run(delegation_manager()->create_pending_delegation(ROOT)),
            delegation::DelegationManager::PendingCreation::Created);
  kelvane_common::log::Capture logs;
  // `start` runs the create in the background and gives back a future, so the test can step the
  // clock between attempts.
  auto pending = start(file_system().create(ROOT, name_of("p"), params(vfs::InodeType::File, 0644), std::nullopt));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(kelvane_common::async::testing::eventually([&] {
      return logs.contains(fmt::format("create: read inconsistency detected (attempt {}), retrying...", attempt));
    }));
    // Each retry waits for exactly the retry delay.
    ASSERT_TRUE(advance_when_next_timer_is(CREATE_RETRY_DELAY));
  }
  // The fourth attempt has failed too; the one after it finds the delegation.
  ASSERT_TRUE(kelvane_common::async::testing::eventually(
      [&] { return logs.contains("create: read inconsistency detected (attempt 4), retrying..."); }));
  // The delegation turns active before the fifth attempt's timer fires, so that attempt takes the
  // local road.
  delegation_manager()->set_delegation_active(ROOT);
  ASSERT_TRUE(advance_when_next_timer_is(CREATE_RETRY_DELAY));
  ASSERT_EQ(pending.wait_for(kelvane_common::async::testing::REAL_TIME_LIMIT), std::future_status::ready);
  // The first four attempts logged an inconsistency and the fifth succeeded.
  EXPECT_EQ(logs.count_containing("create: read inconsistency detected"), 4u);
  auto created = pending.get();
  ASSERT_TRUE(created) << created.error().debug_text();
  EXPECT_TRUE(cached_entry(ROOT, "p")->is_dirty()) << "the delegation, once active, covers the create";
  EXPECT_EQ(requests(RequestCase::kCreateInode), 0u);
}

class CreateConcurrency : public CreateOverServer {
 protected:
  // Counts every LookupInode record the service has seen, including one still parked by a Hold
  // fault.
  std::size_t lookups_seen() {
    std::size_t count = 0;
    for (const auto& record : server().requests()) count += record.variant == RequestCase::kLookupInode ? 1 : 0;
    return count;
  }
};

// A create asks the server whether its name is free; another create of the
// same name is made and committed before that answer comes back, and its
// entry may even have left the cache by then. The answer predates the
// commit: the first create must fail, not create the name a second time
// (which the next sync would have refused with FileExists).
TEST_F(CreateConcurrency, AnAnswerAskedBeforeACommitOfTheNameDoesNotCreateItAgain) {
  struct Case {
    std::string label;
    bool invalidate;  // the committed entry leaves the cache before the answer arrives
  };
  const std::vector<Case> cases = {{"cached", false}, {"invalidated", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Just checked out: no name of it is cached yet.
    const InodeIdV1 dir(model().make_directory(1, "d-" + c.label));
    // The directory is new and just checked out, so no name in it is cached and the late create
    // must ask the server.
    ASSERT_TRUE(run(file_system().checkout(dir, false, std::nullopt)));
    // The Hold fault parks the lookup, so its answer can be released only after the competing
    // create has committed.
    server().add_fault(service::testing::FaultRule::on(
        RequestCase::kLookupInode, service::testing::Fault::of(service::testing::Fault::Kind::Hold)));
    const auto lookups_before = lookups_seen();
    auto late = start(file_system().create(dir, name_of("x"), params(vfs::InodeType::File, 0644), std::nullopt));
    // Waits until the late create's lookup has reached the server and is held there.
    ASSERT_TRUE(kelvane_common::async::testing::eventually([&] { return lookups_seen() == lookups_before + 1; }));

    auto first = create(dir, "x", params(vfs::InodeType::File, 0644));
    ASSERT_TRUE(first) << first.error().debug_text();
    // Commits the competing create's "x" at the server before the held answer is released.
    sync();
    if (c.invalidate) (void)cache().invalidate();
    // Answers received later would otherwise be taken for the newer ones.
    clock().advance(std::chrono::seconds(1));
    // Exactly one request was held, the late create's lookup.
    ASSERT_EQ(server().release_held(), 1u);

    // Drives the late create to its end now that its answer has arrived.
    auto second = finish_over_short_waits(late);
    ASSERT_FALSE(second) << "created twice: " << second->inode_id.debug_text() << " after "
                         << first->inode_id.debug_text();
    EXPECT_EQ(second.error().kind(), Kind::FileExists);
    sync();
    // The server keeps the first create's inode under "x".
    EXPECT_EQ(server_entry(dir.value(), "x"), first->inode_id.value());
  }
}

TEST(CreateSetGroupId, OnlyDirectoriesInheritTheParentsGroup) {
  struct Case {
    vfs::InodeType type;
    std::uint32_t parent_mode;
    std::uint32_t want_mode;
    std::uint32_t want_gid;
  };
  // Worked cases, with the child always asking 0750 and gid 6 and the parent having gid 9. A
  // directory under 02775 becomes 02750 with gid 9; a directory under 0775 stays 0750 with gid 6;
  // a file or symbolic link under 02775 also stays 0750 with gid 6.
  const std::vector<Case> cases = {
      {vfs::InodeType::Directory, 02775, 02750, 9},
      {vfs::InodeType::Directory, 0775, 0750, 6},
      {vfs::InodeType::File, 02775, 0750, 6},
      {vfs::InodeType::Symlink, 02775, 0750, 6},
  };
  for (const auto& c : cases) {
    vfs::InodeAttributes parent;
    parent.mode = c.parent_mode;
    parent.gid = 9;
    vfs::InodeAttributes child;
    child.inode_type = c.type;
    child.mode = 0750;
    child.gid = 6;
    inherit_set_group_id(child, parent);
    EXPECT_EQ(child.mode, c.want_mode) << static_cast<int>(c.type) << " " << c.parent_mode;
    EXPECT_EQ(child.gid, c.want_gid) << static_cast<int>(c.type) << " " << c.parent_mode;
  }
}

// A server that answers creates with delegations, one of them unrelated.
class DelegatingService : public testing::ScriptedService {
 public:
  // Copies this service with its scripted state intact.
  [[nodiscard]] std::unique_ptr<service::TamselService> clone_box() const override {
    return std::make_unique<DelegatingService>(*this);
  }
  // Accepts every create whatever it is given, with no inode check and no name check.
  service::ServiceResult<service::CreateResult> conditional_create(InodeIdV1 parent, DirectoryEntryName name,
                                                                   InodeIdV1 new_inode, vfs::InodeAttributes attributes,
                                                                   service::OptionalUser user) const override {
    service::CreateResult result;
    // Issues one delegation for the new inode and one for 0x99, an inode the create did not name.
    result.delegations_issued = {new_inode.value(), 0x99};
    // The nonce the cached attributes of the new inode are later expected to carry.
    result.journal_nonce = vfs::JournalNonce{1, 42};
    co_return result;
  }
};

class CreateOverScriptedServer : public kelvane_common::async::testing::RuntimeFixture {};

TEST_F(CreateOverScriptedServer, EveryIssuedDelegationIsRecordedAndUnrelatedOnesAreReported) {
  DelegatingService service;
  // Root attributes with mode 0777, so the permission check on the parent passes for any user.
  service.put(testing::directory_attributes(ROOT, ROOT, "", 0777));
  auto cache = cache::CacheBuilder{}.build(ROOT, filesystem_status::FileSystemStatus::create().first);
  auto fs = TamselFileSystem::create(*cache, service::OwnedTamselServiceClient::create(service), nullptr,
                                     delegation::DelegationManager::create(), leaderless::make_leaderless_flag().first,
                                     std::make_shared<ClientDirectory>());
  // Cached before the create, under the unrelated inode.
  const InodeIdV1 under_unrelated(0x9A);
  (void)cache->insert_inode(under_unrelated, testing::file_attributes(under_unrelated, {{InodeIdV1(0x99), "f"}}, 0644),
                            cache::CacheValidity::clean(std::chrono::hours(1), std::nullopt), true,
                            vfs::InodeType::File, std::nullopt);
  kelvane_common::log::Capture logs;
  auto attributes = params(vfs::InodeType::Directory, 0755).to_attributes(ROOT, name_of("d"));
  // `conditional_create` is called directly, so there is no delegation walk and no retry.
  auto created = run(fs->conditional_create(ROOT, name_of("d"), attributes, std::nullopt));
  ASSERT_TRUE(created) << created.error().debug_text();
  // Both issued delegations are recorded as active, the unrelated one included.
  EXPECT_EQ(fs->delegation_manager()->get_delegation_state(created->inode_id), delegation::DelegationState::Active);
  EXPECT_EQ(fs->delegation_manager()->get_delegation_state(InodeIdV1(0x99)), delegation::DelegationState::Active);
  // Only the unrelated inode is reported; the delegation for the created inode is expected.
  EXPECT_EQ(logs.count_containing("Server issued us a delegation for unrelated inode"), 1u);
  EXPECT_TRUE(logs.contains(fmt::format(
      "Server issued us a delegation for unrelated inode InodeId(0x99) during conditional operation for inode {}",
      created->inode_id)));
  // Another client may have held the unrelated inode: what was cached before
  // its grant no longer answers.
  EXPECT_FALSE(cache->get_inode_ref(under_unrelated).has_value());
  auto metadata = cache->attribute_cache.get(created->inode_id);
  ASSERT_TRUE(metadata);
  // The new inode's clean attribute entry carries the journal nonce from the scripted answer.
  EXPECT_EQ(metadata->read()->validity.as_clean()->journal_nonce, (vfs::JournalNonce{1, 42}));
}

}  // namespace
}  // namespace tamsel_client::operations
