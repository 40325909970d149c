/*
 * Tests the client file-system facade. They check the state it starts with, permission checks and
 * inode-id reservation against a scripted service, nonce uniqueness under threads, and that
 * closing a session commits queued changes before checking in. Against a modelled server, they
 * check remembered delegation paths and that invalid entry names are refused before any cache,
 * queue or request is touched. Most tests build the facade through make_file_system, which gives
 * it no transaction scheduler. The close-session test wires a real scheduler over the same cache
 * and service. Coroutines are driven to completion by the fixture's run().
 */
#include "client/operations/file_system.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/operations/testing/file_system_fixture.h"
#include "client/operations/testing/scripted_service.h"
#include "client/service/testing/unimplemented_service.h"
#include "client/transaction/scheduler.h"
#include "common/async/testing/runtime_fixture.h"

namespace tamsel_client::operations {
namespace {

using kelvane_common::types::InodeIdV1;
using kelvane_common::types::UnixUserV1;
using testing::RequestCase;
using testing::ScriptedService;

// The inode the scripted tests treat as the file named "f" directly under the root.
constexpr InodeIdV1 F{0x12};

// Each call gets its own client-directory cell unless the test passes one in, so that a test can
// write into the cell and watch the facade read it back.
std::shared_ptr<TamselFileSystem> make_file_system(const ScriptedService& service,
                                                   std::shared_ptr<ClientDirectory> client_directory =
                                                       std::make_shared<ClientDirectory>()) {
  // The build result is dereferenced unchecked, so an empty fresh cache is taken to always build.
  auto cache = cache::CacheBuilder{}.build(InodeIdV1::ROOT, filesystem_status::FileSystemStatus::create().first);
  // No scheduler is passed, so tests built this way must not reach any path that queues or commits
  // changes.
  return TamselFileSystem::create(*std::move(cache), service::OwnedTamselServiceClient::create(service), nullptr,
                                  delegation::DelegationManager::create(), leaderless::make_leaderless_flag().first,
                                  std::move(client_directory));
}

class TamselFileSystemTest : public kelvane_common::async::testing::RuntimeFixture {
 protected:
  // Shared by every test of this fixture; its request and call counters are how the tests prove
  // what the facade asked for.
  ScriptedService service_;
};

TEST_F(TamselFileSystemTest, ANewFacadeStartsEmptyAndAsksForNothing) {
  auto directory = std::make_shared<ClientDirectory>();
  auto fs = make_file_system(service_, directory);
  EXPECT_EQ(fs->max_path_depth(), 40u);
  // Compared as verbatim text, so any change to the debug formatting of the handle map breaks this
  // line.
  EXPECT_EQ(fs->file_handles()->debug_text(), "FileHandles { handles: Mutex { data: {} } }");
  EXPECT_TRUE(fs->inode_id_manager().ranges().empty());
  // Empty until something stores an inode into the shared cell, as the handshake does below.
  EXPECT_EQ(fs->client_directory(), std::nullopt);
  EXPECT_EQ(service_.requests(), 0);

  // Nonces begin at 1 and rise by one per call.
  EXPECT_EQ(fs->get_next_request_nonce(), vfs::RequestNonce{1});
  EXPECT_EQ(fs->get_next_request_nonce(), vfs::RequestNonce{2});

  // The handshake's store into the shared cell shows through.
  *directory->lock() = InodeIdV1(0x77);
  EXPECT_EQ(fs->client_directory(), InodeIdV1(0x77));
}

TEST_F(TamselFileSystemTest, ItsChecksAndIdsRunOverItsOwnPieces) {
  // F is mode 0600, owned by uid 5 and gid 5, so user 5 gets read and write, while user 6 falls to
  // the other-bits, which are 0.
  service_.put(testing::file_attributes(F, {{InodeIdV1::ROOT, "f"}}, 0600, 5, 5));
  auto fs = make_file_system(service_);
  EXPECT_TRUE(run(fs->check_access(F, ACCESS_READ | ACCESS_WRITE, UnixUserV1{5, 5})));
  EXPECT_EQ(run(fs->check_access(F, ACCESS_READ, UnixUserV1{6, 6})).error().kind(),
            err::FileError::Kind::InsufficientPermissions);
  {
    // Only one get-attributes call is expected in all, so the first check_access loaded F and
    // every later call here reuses the cached entry.
    auto f = run(fs->get_or_load_attributes(F, std::nullopt));
    ASSERT_TRUE(f);
    // With no delegation anywhere yet, a write evaluated on the snapshot comes back ReadOnly
    // rather than being allowed.
    EXPECT_EQ(run(fs->evaluate_permissions_on_snapshot(*f, ACCESS_WRITE, std::nullopt, false)).error().kind(),
              err::FileError::Kind::ReadOnly);
    // After a delegation is noted on the root, walking up from F to its parent, the root, finds
    // it.
    fs->delegation_manager()->note_active_delegation_from_server(InodeIdV1::ROOT);
    auto walked = run(fs->check_for_delegation_on_inode_path(*f, false));
    ASSERT_TRUE(walked);
    EXPECT_EQ(walked->kind(), delegation::DelegationCheckResult::Kind::Delegated);
  }
  EXPECT_EQ(service_.state().get_attributes_calls, 1);

  // The inode-id manager asks through its own clone of the service.
  EXPECT_EQ(run(fs->inode_id_manager().get_new_inode_id()), InodeIdV1(1000));
  EXPECT_EQ(service_.state().reserve_calls, 1);
}

// 8 threads drawing 5000 each must yield exactly 40000 distinct values spanning 1 to 40000, so no
// nonce is repeated or skipped.
TEST(TamselFileSystemConcurrency, NoncesStayUniqueAcrossThreads) {
  ScriptedService service;
  auto fs = make_file_system(service);
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 5000;
  std::vector<std::vector<std::uint64_t>> drawn(THREADS);
  {
    // The jthreads join when this block ends, so drawn is complete before it is read; each thread
    // writes only its own drawn[t], so no lock is needed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < PER_THREAD; ++i) drawn[t].push_back(fs->get_next_request_nonce().value);
      });
    }
  }
  std::set<std::uint64_t> all;
  for (const auto& values : drawn) {
    // Each thread sees its own nonces strictly increase.
    for (std::size_t i = 1; i < values.size(); ++i) EXPECT_LT(values[i - 1], values[i]);
    all.insert(values.begin(), values.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(THREADS * PER_THREAD));
}

// Commits every batch or refuses every one, and answers checkin_all with a
// fixed count; both are counted.
class CommitService final : public service::testing::UnimplementedService {
 public:
  // Shared through a pointer because clone_box copies the service; the counters are atomic since
  // calls may run on executor threads.
  struct State {
    std::optional<err::FileError> refuse_commits;
    std::atomic<int> commits{0};
    std::atomic<int> checkins{0};
  };
  explicit CommitService(std::shared_ptr<State> state) : state_(std::move(state)) {}
  [[nodiscard]] std::unique_ptr<service::TamselService> clone_box() const override {
    return std::make_unique<CommitService>(*this);
  }
  service::ServiceResult<std::vector<vfs::JournalNonce>> commit_unconditional(
      std::vector<service::UnconditionalTransactionBatch>& batches, std::uint64_t) const override {
    ++state_->commits;
    if (state_->refuse_commits) co_return kelvane_common::fail(*state_->refuse_commits);
    // One journal nonce per batch, all the same value.
    co_return std::vector<vfs::JournalNonce>(batches.size(), vfs::JournalNonce{1, 1});
  }
  service::ServiceResult<std::uint32_t> checkin_all() const override {
    ++state_->checkins;
    // The fixed count lets the test tell that close_session returns the check-in's answer.
    co_return 3u;
  }

 private:
  std::shared_ptr<State> state_;
};

// The session's close over the client's own scheduler and executors, with a
// change queued straight on the scheduler as an operation would.
TEST_F(TamselFileSystemTest, CloseSessionChecksInOnlyAfterEveryQueuedChangeIsCommitted) {
  struct Case {
    const char* label;
    std::optional<err::FileError> refusal;
  };
  // One success and two refusals of different kinds; each refusal must reach the caller unchanged.
  const std::vector<Case> cases = {
      {"the commit is acknowledged", std::nullopt},
      {"the server refuses the commit", err::FileError::server_error("commit refused by the disk")},
      {"the disk is read-only", err::FileError(err::FileError::Kind::DelegationConflict)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto state = std::make_shared<CommitService::State>();
    state->refuse_commits = c.refusal;
    const CommitService service(state);
    auto status = filesystem_status::FileSystemStatus::create().first;
    auto cache = *cache::CacheBuilder{}.build(InodeIdV1::ROOT, status);
    // The scheduler shares the facade's cache, status and service, so the change queued on it is
    // the one close_session has to commit.
    auto scheduler = transaction::TransactionScheduler::create(
        runtime().executor(), cache, service::OwnedTamselServiceClient::create(service), status, 2,
        kelvane_common::types::FileSystemId(0x2a));
    auto fs = TamselFileSystem::create(cache, service::OwnedTamselServiceClient::create(service), scheduler,
                                       delegation::DelegationManager::create(),
                                       leaderless::make_leaderless_flag().first, std::make_shared<ClientDirectory>());

    cache::InodeMetadata metadata;
    metadata.attributes.inode_id = F;
    // The entry is marked dirty with the same tag as the transaction below, as an operation would
    // leave it.
    metadata.validity = cache::CacheValidity::dirty({1});
    // The result is taken unchecked, relying on F being absent from the fresh cache.
    auto ref = *std::move(cache.attribute_cache.try_insert(F, metadata)).take_ref();
    FileSystemTransaction change = FileSystemTransaction::empty({1});
    vfs::InodeAttributes attributes;
    attributes.inode_id = F;
    attributes.size = 10;
    change.add_attributes(std::move(ref), attributes);
    // Queued only; nothing is committed until close_session syncs.
    ASSERT_TRUE(scheduler->queue_transaction(std::move(change), std::nullopt));

    auto closed = run(fs->close_session());
    // Exactly one commit attempt in every case, whether it is accepted or refused.
    EXPECT_EQ(state->commits, 1);
    if (!c.refusal) {
      ASSERT_TRUE(closed) << closed.error().debug_text();
      EXPECT_EQ(*closed, 3u);
      EXPECT_EQ(state->checkins, 1);
    } else {
      ASSERT_FALSE(closed);
      EXPECT_EQ(closed.error().debug_text(), c.refusal->debug_text());
      EXPECT_EQ(state->checkins, 0);  // no delegation is given back while changes are not committed
      // A sync of its own sees the same failure, and close still asks nothing.
      auto synced = run(scheduler->sync(std::nullopt, false));
      ASSERT_FALSE(synced);
      EXPECT_EQ(synced.error().debug_text(), c.refusal->debug_text());
      EXPECT_FALSE(run(fs->close_session()));
      EXPECT_EQ(state->checkins, 0);
    }
    // The scheduler's loop and processors end once its last handle goes;
    // they must be over before the runtime stops.
    fs.reset();
    scheduler.reset();
    // Waits until the test holds the only reference to the file data cache, meaning the
    // scheduler's background work has let go of it.
    ASSERT_TRUE(kelvane_common::async::testing::eventually([&] { return cache.file_data_cache.use_count() == 1; }));
  }
}

class TamselFileSystemOverServer : public testing::FileSystemFixture {};

TEST_F(TamselFileSystemOverServer, ARememberedDelegationPathSavesTheNextWalkItsRequests) {
  // Builds root(1)/a/b/f in the model server.
  const InodeIdV1 a(model().make_directory(1, "a"));
  const InodeIdV1 b(model().make_directory(a.value(), "b"));
  const InodeIdV1 f(model().make_file(b.value(), "f", "x"));
  // The delegation sits on a, two levels above f.
  delegation_manager()->note_active_delegation_from_server(a);

  auto loaded = run(file_system().get_or_load_attributes(f, std::nullopt));
  ASSERT_TRUE(loaded) << loaded.error().debug_text();
  {
    auto checked = run(file_system().evaluate_permissions_on_snapshot(*loaded, ACCESS_WRITE, std::nullopt, false));
    ASSERT_TRUE(checked) << checked.error().debug_text();
    ASSERT_EQ(checked->kind(), delegation::DelegationCheckResult::Kind::Delegated);
    // The guard names a, where the walk found the delegation.
    EXPECT_EQ(checked->guard()->inode_id(), a);
  }
  EXPECT_EQ(requests(RequestCase::kGetAttributes), 2u);  // f, then b
  // Once the guard's scope has ended, no reference on a's delegation is left.
  EXPECT_EQ(delegation_manager()->delegation_references(a), 0u);

  // Without b in the cache, only the remembered path avoids a request.
  (void)cache().attribute_cache.remove(b);
  auto again = run(file_system().evaluate_permissions_on_snapshot(*loaded, ACCESS_WRITE, std::nullopt, false));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind(), delegation::DelegationCheckResult::Kind::Delegated);
  // Still two requests: the walk used the remembered path instead of loading b.
  EXPECT_EQ(requests(RequestCase::kGetAttributes), 2u);
}

TEST_F(TamselFileSystemOverServer, IdsAndMissingInodesComeFromTheServer) {
  const auto first = run(file_system().inode_id_manager().get_new_inode_id());
  const auto second = run(file_system().inode_id_manager().get_new_inode_id());
  // Both ids come from one reservation, issued in sequence.
  EXPECT_EQ(second.value(), first.value() + 1);
  EXPECT_EQ(requests(RequestCase::kReserveInodeIds), 1u);

  auto missing = run(file_system().check_access(InodeIdV1(0x999), ACCESS_READ, UnixUserV1{5, 5}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), err::FileError::Kind::NoSuchFile);
  // A failed lookup leaves no cache entry behind, not even a negative one.
  EXPECT_EQ(cache().attribute_cache.entry_state(InodeIdV1(0x999)), std::nullopt);
}

// Names no directory can hold, and over-long link targets, are refused by
// every operation that takes them before anything is cached, queued or sent:
// a queued one would be refused at the commit and end the connection, and a
// 4 MiB name sent in a lookup would never be answered.
TEST_F(TamselFileSystemOverServer, EveryNameTakingOperationRefusesANameNoDirectoryCanHold) {
  using kelvane_common::types::DirectoryEntryName;
  using kelvane_common::types::MAX_DIRECTORY_ENTRY_NAME_LENGTH;
  using kelvane_common::types::MAX_SYMLINK_TARGET_LENGTH;
  using Kind = err::FileError::Kind;
  ASSERT_TRUE(model().make_file(1, "f", "x"));
  // With the root delegated, creates and renames are handled locally and only reach the server at
  // the sync below.
  delegate_root();
  vfs::CreateInodeParams file;
  file.mode = 0644;
  auto& fs = file_system();
  const auto d = [](const std::string& bytes) { return DirectoryEntryName(bytes); };
  // Each of these is invalid for its own reason: empty, dot, dot-dot, containing a slash, only a
  // slash, containing a NUL byte, one byte over the limit, or 4 MiB long.
  const std::vector<std::string> names = {
      "",  ".", "..", "a/b", "/", std::string("a\0b", 3), std::string(MAX_DIRECTORY_ENTRY_NAME_LENGTH + 1, 'x'),
      std::string(std::size_t{4} << 20, 'x'),
  };
  struct Operation {
    std::string label;
    std::function<kelvane_common::Result<void, err::FileError>(const DirectoryEntryName&)> call;
  };
  // Drops any success value, so every operation fits the same signature and only the error is
  // compared.
  const auto done = [](auto result) -> kelvane_common::Result<void, err::FileError> {
    if (!result) return kelvane_common::fail(std::move(result).error());
    return {};
  };
  const std::vector<Operation> operations = {
      {"lookup_inode", [&](const auto& name) { return done(run(fs.lookup_inode(InodeIdV1::ROOT, name, std::nullopt))); }},
      {"create", [&](const auto& name) { return done(run(fs.create(InodeIdV1::ROOT, name, file, std::nullopt))); }},
      {"conditional_create",
       [&](const auto& name) {
         // The attributes are built from the same bad name, so the name is refused even when it
         // arrives inside the attributes.
         return done(run(fs.conditional_create(InodeIdV1::ROOT, name, vfs::CreateInodeParams(file).to_attributes(
                                                                          InodeIdV1::ROOT, name),
                                               std::nullopt)));
       }},
      {"unlink", [&](const auto& name) { return run(fs.unlink(InodeIdV1::ROOT, name, std::nullopt)); }},
      {"rename source", [&](const auto& name) {
         // The bad name is the source here; the destination "g" is valid.
         return run(fs.rename(InodeIdV1::ROOT, name, InodeIdV1::ROOT, d("g"), std::nullopt));
       }},
      {"rename destination", [&](const auto& name) {
         // The bad name is the destination here; the source "f" exists.
         return run(fs.rename(InodeIdV1::ROOT, d("f"), InodeIdV1::ROOT, name, std::nullopt));
       }},
  };
  // Snapshot of the request log, so the refusals can be shown to send nothing at all.
  const auto requests_before = server().requests().size();
  for (const auto& operation : operations) {
    for (const auto& name : names) {
      SCOPED_TRACE(operation.label + " of a name of " + std::to_string(name.size()) + " bytes");
      auto result = operation.call(d(name));
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), Kind::InvalidArguments);
      // No directory entry for the refused name reached the cache.
      EXPECT_FALSE(cache().dirent_cache.engine().get({InodeIdV1::ROOT, d(name)}));
    }
  }
  vfs::CreateInodeParams link = file;
  link.inode_type = vfs::InodeType::Symlink;
  // One byte over the symlink-target limit.
  link.symlink_target = std::string(MAX_SYMLINK_TARGET_LENGTH + 1, 't');
  auto too_long = run(fs.create(InodeIdV1::ROOT, d("link"), link, std::nullopt));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), Kind::InvalidArguments);
  EXPECT_FALSE(cache().dirent_cache.engine().get({InodeIdV1::ROOT, d("link")}));
  EXPECT_EQ(server().requests().size(), requests_before) << "nothing was asked of the server";

  // The longest of each is taken, and committed.
  const std::string longest(MAX_DIRECTORY_ENTRY_NAME_LENGTH, 'x');
  // A name exactly at the limit is accepted.
  ASSERT_TRUE(run(fs.create(InodeIdV1::ROOT, d(longest), file, std::nullopt)));
  link.symlink_target = std::string(MAX_SYMLINK_TARGET_LENGTH, 't');
  ASSERT_TRUE(run(fs.create(InodeIdV1::ROOT, d("link"), link, std::nullopt)));
  // The target differs from longest only in its first byte, so the rename does not collide with
  // the file just created.
  ASSERT_TRUE(run(fs.rename(InodeIdV1::ROOT, d("f"), InodeIdV1::ROOT, d(std::string(longest).replace(0, 1, "y")),
                            std::nullopt)));
  // Commits the queued creates and rename, so their entries can be checked on the server.
  sync();
  EXPECT_TRUE(server_entry(1, longest));
  EXPECT_TRUE(server_entry(1, "link"));
}

}  // namespace
}  // namespace tamsel_client::operations
