#include "client/operations/checkout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "client/operations/file_system.h"
#include "client/operations/testing/file_system_fixture.h"
#include "client/operations/testing/namespace_fixture.h"
#include "client/fs_transaction/transaction.h"
#include "common/log/log.h"

namespace tamsel_client::operations {
namespace {

namespace fp = kelvane_common::proto::file_protocol;
using delegation::DelegationState;
using err::FileError;
using kelvane_common::types::InodeIdV1;
using kelvane_common::types::UnixUserV1;
using service::testing::Fault;
using service::testing::FaultRule;
using service::testing::eventually;
using testing::RequestCase;
using namespace std::chrono_literals;

constexpr UnixUserV1 USER{5, 5};
using Outcome = kelvane_common::Result<void, FileError>;

class CheckoutFixture : public testing::FileSystemFixture {
 protected:
  // The client id the server saw on the last checkout (call it after one of
  // this client's).
  std::uint64_t last_checkout_client_id() {
    const auto records = server().requests();
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (it->variant == RequestCase::kCheckoutInodeSubtree) return it->client_id;
    }
    ADD_FAILURE() << "no checkout reached the server";
    return 0;
  }

  std::optional<DelegationState> state(InodeIdV1 inode) { return delegation_manager()->get_delegation_state(inode); }

  Outcome finish(std::future<Outcome>& future) { return finish_over_short_waits(future); }

  // Checks `inode` out, takes a guard on its delegation and starts its
  // checkin, which then waits for that guard with the delegation Removing.
  void start_checkin_held_by_a_guard(InodeIdV1 inode, std::optional<delegation::DelegationGuard>& guard,
                                     std::future<Outcome>& checkin) {
    ASSERT_TRUE(run(file_system().checkout(inode, false, USER)));
    guard = delegation_manager()->try_get_delegation_guard(inode);
    ASSERT_TRUE(guard);
    checkin = start(file_system().checkin(inode, USER));
    ASSERT_TRUE(eventually([&] { return state(inode) == DelegationState::Removing; }));
  }

  // A create of the file `name` (mode 0644) in `parent`, to run or start.
  asio::awaitable<kelvane_common::Result<CreatedInode, FileError>> create_file(InodeIdV1 parent,
                                                                              const std::string& name) {
    vfs::CreateInodeParams params;
    params.mode = 0644;
    return file_system().create(parent, kelvane_common::types::DirectoryEntryName(name), params, std::nullopt);
  }

  // A change of an inode's mode under its delegation, in the two steps a
  // race can split apart: `take_guard` is the operation finding the
  // delegation Active, `queue` the change reaching the scheduler with that
  // guard, applied to the cache (not committed).
  struct ModeChange {
    InodeMetadataRef ref;
    delegation::DelegationGuard guard;
  };
  std::optional<ModeChange> take_guard(InodeIdV1 inode) {
    auto ref = run(file_system().get_or_load_attributes(inode, std::nullopt));
    auto guard = delegation_manager()->try_get_delegation_guard(inode);
    if (!ref || !guard) {
      ADD_FAILURE() << "no guard on " << inode.value();
      return std::nullopt;
    }
    return ModeChange{*std::move(ref), *std::move(guard)};
  }
  void queue(ModeChange change, std::uint32_t mode) {
    const auto nonce = file_system().get_next_request_nonce();
    vfs::InodeAttributes changed;
    {
      auto metadata = change.ref.write();
      metadata->attributes.mode = (metadata->attributes.mode & ~07777u) | mode;
      metadata->mark_dirty(nonce);
      changed = metadata->attributes;
    }
    auto transaction = FileSystemTransaction::empty(nonce).with_guard(std::move(change.guard));
    transaction.add_attributes(std::move(change.ref), changed);
    ASSERT_TRUE(file_system().transaction_scheduler()->queue_transaction(std::move(transaction), std::nullopt));
  }

  // The client's delegations, all Active, against the server's.
  void expect_held_as_the_server_says() {
    std::vector<std::uint64_t> held;
    for (const auto& [inode, state] : delegation_manager()->snapshot_delegations()) {
      EXPECT_EQ(state, DelegationState::Active) << inode.value();
      held.push_back(inode.value());
    }
    std::vector<std::uint64_t> granted;
    for (const auto& [inode, client] : model().delegations()) granted.push_back(inode);
    std::sort(granted.begin(), granted.end());
    EXPECT_EQ(held, granted);
  }

  kelvane_common::log::Capture log_;
};

class CheckoutTest : public CheckoutFixture {};

TEST_F(CheckoutTest, ACheckoutIsRecordedOnBothSidesAndAskedOnce) {
  const InodeIdV1 f(model().make_file(1, "f", "x"));

  auto taken = run(file_system().checkout(f, false, USER));
  ASSERT_TRUE(taken) << taken.error().debug_text();
  EXPECT_EQ(state(f), DelegationState::Active);
  using Held = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(model().delegations(), (Held{{f.value(), last_checkout_client_id()}}));

  // Held already: nothing is asked of the server.
  ASSERT_TRUE(run(file_system().checkout(f, false, USER)));
  ASSERT_TRUE(run(file_system().checkout(f, true, USER)));
  EXPECT_EQ(requests(RequestCase::kCheckoutInodeSubtree), 1u);
}

TEST_F(CheckoutTest, ARefusedCheckoutLeavesNoDelegationAndForceTakesIt) {
  const InodeIdV1 d(model().make_directory(1, "d"));
  const InodeIdV1 f(model().make_file(d.value(), "f"));
  auto other = make_client();
  ASSERT_TRUE(run(other.checkout(d, false, std::nullopt)));

  auto refused = run(file_system().checkout(f, false, USER));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), FileError::Kind::DelegationConflict);
  EXPECT_EQ(state(f), std::nullopt);

  auto missing = run(file_system().checkout(InodeIdV1(0x999), false, USER));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), FileError::Kind::NoSuchFile);
  EXPECT_EQ(state(InodeIdV1(0x999)), std::nullopt);

  // The refusal left nothing behind that would keep the next checkout from
  // asking again.
  auto forced = run(file_system().checkout(f, true, USER));
  ASSERT_TRUE(forced) << forced.error().debug_text();
  EXPECT_EQ(state(f), DelegationState::Active);
  using Held = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(model().delegations(), (Held{{f.value(), last_checkout_client_id()}}));
  other.close();
}

TEST_F(CheckoutTest, NoCheckoutOnceUnmountingHasBegun) {
  const InodeIdV1 f(model().make_file(1, "f"));
  delegation_manager()->begin_unmount();
  auto refused = run(file_system().checkout(f, false, USER));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), FileError::Kind::ReadOnly);
  EXPECT_EQ(state(f), std::nullopt);
  EXPECT_EQ(requests(RequestCase::kCheckoutInodeSubtree), 0u);
}

TEST_F(CheckoutTest, CheckinCommitsTheQueuedChangeThenReturnsTheDelegation) {
  const InodeIdV1 f(model().make_file(1, "f", "x"));
  ASSERT_TRUE(run(file_system().checkout(f, false, USER)));

  // A change made under the delegation, queued but not yet synced.
  auto change = take_guard(f);
  ASSERT_TRUE(change);
  queue(*std::move(change), 0600u);

  auto returned = run(file_system().checkin(f, USER));
  ASSERT_TRUE(returned) << returned.error().debug_text();
  // The commit needed the delegation, so it reached the server before the
  // checkin did.
  EXPECT_EQ(model().inode(f.value())->attributes.mode() & 07777u, 0600u);
  EXPECT_TRUE(model().delegations().empty());
  EXPECT_EQ(state(f), std::nullopt);
  EXPECT_EQ(requests(RequestCase::kCheckinInodeSubtree), 1u);
}

TEST_F(CheckoutTest, CheckinOfADelegationThatIsNotActiveConflicts) {
  const InodeIdV1 f(model().make_file(1, "f"));
  const InodeIdV1 g(model().make_file(1, "g"));
  ASSERT_EQ(run(delegation_manager()->create_pending_delegation(g)),
            delegation::DelegationManager::PendingCreation::Created);

  for (auto inode : {f, g}) {
    auto refused = run(file_system().checkin(inode, USER));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), FileError::Kind::DelegationConflict);
  }
  EXPECT_EQ(state(f), std::nullopt);
  EXPECT_EQ(state(g), DelegationState::Pending);
  EXPECT_EQ(requests(RequestCase::kCheckinInodeSubtree), 0u);
}

TEST_F(CheckoutTest, CheckinWaitsForOutstandingGuards) {
  const InodeIdV1 f(model().make_file(1, "f"));
  std::optional<delegation::DelegationGuard> guard;
  std::future<Outcome> checkin;
  ASSERT_NO_FATAL_FAILURE(start_checkin_held_by_a_guard(f, guard, checkin));
  EXPECT_FALSE(delegation_manager()->try_get_delegation_guard(f));  // no new guards while it drains
  EXPECT_EQ(checkin.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(requests(RequestCase::kCheckinInodeSubtree), 0u);

  guard.reset();
  auto returned = finish(checkin);
  ASSERT_TRUE(returned) << returned.error().debug_text();
  EXPECT_EQ(requests(RequestCase::kCheckinInodeSubtree), 1u);
  EXPECT_TRUE(model().delegations().empty());
}

// A create in a directory whose checkin is under way takes the server's road
// only once the checkin has ended: before, the checkin may still commit a
// local create of the same name (its guard stands for one here), which the
// server would then refuse as a name already taken.
TEST_F(CheckoutTest, ACreateOnTheServerRoadWaitsForTheCheckinUnderWay) {
  const InodeIdV1 d(model().make_directory(1, "d"));
  std::optional<delegation::DelegationGuard> guard;
  std::future<Outcome> checkin;
  ASSERT_NO_FATAL_FAILURE(start_checkin_held_by_a_guard(d, guard, checkin));

  auto created = start(create_file(d, "x"));
  ASSERT_TRUE(eventually([&] {
    return log_.contains("Waiting for a checkin on the path to end before the server's road") ||
           created.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_EQ(created.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(requests(RequestCase::kCreateInode), 0u);

  guard.reset();
  ASSERT_TRUE(finish(checkin));
  auto made = finish_over_short_waits(created);
  ASSERT_TRUE(made) << made.error().debug_text();
  EXPECT_EQ(requests(RequestCase::kCheckinInodeSubtree), 1u);
  EXPECT_EQ(requests(RequestCase::kCreateInode), 1u);
  EXPECT_TRUE(server_entry(d.value(), "x"));
}

// A checkin whose sync fails never reached the service: the delegation is
// Active again, not left Removing for the creates that wait for its end.
TEST_F(CheckoutTest, ACheckinWhoseSyncFailsKeepsTheDelegationActive) {
  const InodeIdV1 d(model().make_directory(1, "d"));
  ASSERT_TRUE(run(file_system().checkout(d, false, USER)));
  ASSERT_TRUE(run(create_file(d, "x")));
  server().add_fault(FaultRule::on(RequestCase::REQUEST_DATA_NOT_SET, Fault::with_status(fp::InodeDelegationUnavailable)));
  auto refused = run(file_system().checkin(d, USER));
  ASSERT_FALSE(refused);
  EXPECT_EQ(state(d), DelegationState::Active);
  EXPECT_EQ(requests(RequestCase::kCheckinInodeSubtree), 0u);
}

TEST_F(CheckoutTest, ACheckoutBeforeTheServerCheckinSquashesIt) {
  const InodeIdV1 f(model().make_file(1, "f"));
  std::optional<delegation::DelegationGuard> guard;
  std::future<Outcome> checkin;
  ASSERT_NO_FATAL_FAILURE(start_checkin_held_by_a_guard(f, guard, checkin));

  ASSERT_TRUE(run(file_system().checkout(f, false, USER)));
  EXPECT_EQ(state(f), DelegationState::Active);
  guard.reset();

  ASSERT_TRUE(finish(checkin));
  EXPECT_EQ(requests(RequestCase::kCheckinInodeSubtree), 0u);
  EXPECT_EQ(requests(RequestCase::kCheckoutInodeSubtree), 1u);
  EXPECT_EQ(model().delegations().size(), 1u);
  EXPECT_EQ(state(f), DelegationState::Active);
  EXPECT_TRUE(log_.contains(fmt::format("Checkin for inode InodeId({:#x}) was squashed by concurrent checkout",
                                        f.value())));
}

TEST_F(CheckoutTest, ARefusedCheckinForgetsTheDelegationAndTheNextCheckoutAsksAgain) {
  const InodeIdV1 f(model().make_file(1, "f"));
  ASSERT_TRUE(run(file_system().checkout(f, false, USER)));
  server().add_fault(FaultRule::on(RequestCase::kCheckinInodeSubtree, Fault::with_status(fp::InodeDelegationUnavailable)));

  auto refused = run(file_system().checkin(f, USER));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), FileError::Kind::DelegationConflict);
  EXPECT_EQ(state(f), std::nullopt);
  EXPECT_FALSE(delegation_manager()->try_get_delegation_guard(f));

  auto again = run(file_system().checkout(f, false, USER));
  ASSERT_TRUE(again) << again.error().debug_text();
  EXPECT_EQ(requests(RequestCase::kCheckoutInodeSubtree), 2u);
  EXPECT_EQ(state(f), DelegationState::Active);
}

// The client directory keeps the delegation the mount gave it: its checkin
// is refused with nothing changed, and an open file unlinked later is moved
// into its unlinked directory and committed there.
class CheckinOfTheClientDirectoryTest : public testing::NamespaceFixture {
 protected:
  CheckinOfTheClientDirectoryTest() {
    // What the mount does for the directory it names.
    EXPECT_TRUE(run(service()->checkout(InodeIdV1(client_directory_), false, std::nullopt)));
    delegation_manager()->note_active_delegation_from_server(InodeIdV1(client_directory_));
  }
};

TEST_F(CheckinOfTheClientDirectoryTest, IsRefusedAndALaterUnlinkOfAnOpenFileCommits) {
  const InodeIdV1 client_directory(client_directory_);
  const InodeIdV1 dir(model().make_directory(1, "d"));
  const InodeIdV1 file(model().make_file(dir.value(), "f", "data"));
  ASSERT_TRUE(run(file_system().checkout(dir, false, std::nullopt)));
  const auto handle = file_system().file_handles()->open_file(file, 2, false);

  auto refused = run(file_system().checkin(client_directory, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), FileError::Kind::InvalidArguments);
  EXPECT_EQ(delegation_manager()->get_delegation_state(client_directory), DelegationState::Active);
  bool held_at_the_server = false;
  for (const auto& [inode, client] : model().delegations()) held_at_the_server |= inode == client_directory_;
  EXPECT_TRUE(held_at_the_server);

  ASSERT_TRUE(run(file_system().unlink(dir, name_of("f"), std::nullopt)));
  sync();
  const auto unlinked = server_entry(client_directory_, "unlinked");
  ASSERT_TRUE(unlinked);
  EXPECT_EQ(model().inode(*unlinked)->entries.size(), 1u);
  ASSERT_TRUE(run(file_system().release_file(file, handle, std::nullopt)));
  sync();
  EXPECT_TRUE(model().inode(*unlinked)->entries.empty());
  EXPECT_FALSE(model().inode(file.value()));
}

// A check-in of all delegations commits what is queued first, then gives
// everything back and forgets it: a later change is refused at the call,
// and a new checkout takes the delegation again.
TEST_F(CheckoutTest, CheckinAllCommitsQueuedChangesFirstAndForgetsWhatItGaveBack) {
  const InodeIdV1 d(model().make_directory(1, "d"));
  ASSERT_TRUE(run(file_system().checkout(d, false, std::nullopt)));
  auto created = run(create_file(d, "x"));
  ASSERT_TRUE(created) << created.error().debug_text();

  auto returned = run(file_system().checkin_all());
  ASSERT_TRUE(returned) << returned.error().debug_text();
  EXPECT_EQ(*returned, 1u);
  EXPECT_EQ(server_entry(d.value(), "x"), created->inode_id.value()) << "committed before the delegation went back";
  EXPECT_TRUE(model().delegations().empty());
  EXPECT_TRUE(delegation_manager()->snapshot_delegations().empty());

  const std::string data = "data";
  const auto write = [&] {
    return run(file_system().write(created->inode_id, kelvane_common::types::FileOffset(0),
                                   std::as_bytes(std::span(data)), std::nullopt));
  };
  auto refused = write();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), FileError::Kind::ReadOnly);
  sync();

  ASSERT_TRUE(run(file_system().checkout(d, false, std::nullopt)));
  ASSERT_TRUE(write());
  sync();
  EXPECT_EQ(model().inode(created->inode_id.value())->bytes, "data");
}

// What this client learned while it held no delegation, and what another
// client changed meanwhile: once a checkout is granted, the caches answer
// under it without asking the server, so nothing cached before the grant
// may decide. The fixture's client ("this client") and a second connection
// to the same server ("the other client").
class CheckoutGrantTest : public CheckoutFixture {
 protected:
  using DirectoryEntryName = kelvane_common::types::DirectoryEntryName;
  using FileOffset = kelvane_common::types::FileOffset;

  static std::vector<std::byte> bytes(const std::string& text) {
    const auto view = std::as_bytes(std::span(text));
    return {view.begin(), view.end()};
  }
  kelvane_common::Result<std::string, FileError> read(InodeIdV1 file, std::uint64_t length) {
    auto chain = run(file_system().read(file, FileOffset(0), length, cache::file::PopulationSource::UserRequest,
                                        std::nullopt));
    if (!chain) return kelvane_common::fail(chain.error());
    const auto data = chain->to_vector();
    return std::string(reinterpret_cast<const char*>(data.data()), data.size());
  }
  Outcome write(InodeIdV1 file, std::uint64_t offset, const std::string& text) {
    return run(file_system().write(file, FileOffset(offset), std::as_bytes(std::span(text)), std::nullopt));
  }
  kelvane_common::Result<CreatedInode, FileError> create(InodeIdV1 parent, const std::string& name) {
    return run(create_file(parent, name));
  }
  // The other client's write, made on the server's road (it holds no
  // delegation either).
  void write_elsewhere(service::network::ProtocolClientNetwork& other, InodeIdV1 file, std::uint64_t offset,
                       const std::string& text) {
    ASSERT_TRUE(run(other.conditional_write(file, offset, bytes(text), std::nullopt)));
  }
};

// A name cached as absent, a directory cached as fully listed, a file's size
// and bytes: the other client makes both names and writes over and past the
// old end. Under the delegation the creates are refused at the call (never
// taken locally and then refused by the commit), a read shows the other
// client's bytes, and a write past the end keeps them.
TEST_F(CheckoutGrantTest, WhatWasCachedBeforeTheGrantDecidesNothingAfterIt) {
  const InodeIdV1 d(model().make_directory(1, "d"));
  const InodeIdV1 f(model().make_file(d.value(), "f", std::string(10, 'a')));
  auto looked_up = run(file_system().lookup_inode(d, DirectoryEntryName(std::string("x")), std::nullopt));
  ASSERT_TRUE(looked_up && !looked_up->attributes().has_value());
  auto handle = run(file_system().open_directory(d, std::nullopt));
  ASSERT_TRUE(handle);
  ASSERT_TRUE(run(file_system().list_directory(d, *handle, 100, std::nullopt, std::nullopt)));
  ASSERT_TRUE(cache().dirent_cache.is_fully_cached(d));
  ASSERT_EQ(read(f, 10).value(), std::string(10, 'a'));

  auto other = make_client();
  (void)model().make_file(d.value(), "x");
  (void)model().make_file(d.value(), "y");
  write_elsewhere(other, f, 5, std::string(10, 'b'));

  ASSERT_TRUE(run(file_system().checkout(d, false, std::nullopt)));
  for (const char* name : {"x", "y"}) {
    auto created = create(d, name);
    ASSERT_FALSE(created) << name << " taken as free";
    EXPECT_EQ(created.error().kind(), FileError::Kind::FileExists) << name;
  }
  EXPECT_EQ(read(f, 15).value(), std::string(5, 'a') + std::string(10, 'b'));
  ASSERT_TRUE(write(f, 30, "c"));
  sync();
  EXPECT_EQ(model().inode(f.value())->bytes, std::string(5, 'a') + std::string(10, 'b') + std::string(15, '\0') + "c");
  other.close();
}

// An answer asked before the grant and received after it: the server
// answered before the other client's change, and the answer is held back
// until this client has checked the directory out. It may be the answer of
// the call that asked, but it is not cached, so it decides nothing under
// the delegation.
TEST_F(CheckoutGrantTest, AnAnswerAskedBeforeTheGrantIsNotCachedAfterIt) {
  struct Case {
    std::string label;
    RequestCase held;
    // Asks this client's question, which the server holds back.
    std::function<std::future<bool>(InodeIdV1 d, InodeIdV1 f)> ask;
    // The other client's change.
    std::function<void(service::network::ProtocolClientNetwork& other, InodeIdV1 d, InodeIdV1 f)> change;
    // Under the delegation, after the held answer arrived.
    std::function<void(InodeIdV1 d, InodeIdV1 f)> check;
    // Whether it is about the file alone, and so holds under a delegation
    // of the file as under one of its directory.
    bool about_the_file = false;
  };
  auto done = [](auto task) -> asio::awaitable<bool> { co_return static_cast<bool>(co_await std::move(task)); };
  const std::vector<Case> cases = {
      {"lookup", RequestCase::kLookupInode,
       [&](InodeIdV1 d, InodeIdV1) {
         return start(done(file_system().lookup_inode(d, DirectoryEntryName(std::string("x")), std::nullopt)));
       },
       [&](auto&, InodeIdV1 d, InodeIdV1) { (void)model().make_file(d.value(), "x"); },
       [&](InodeIdV1 d, InodeIdV1) {
         auto created = create(d, "x");
         ASSERT_FALSE(created) << "taken as free";
         EXPECT_EQ(created.error().kind(), FileError::Kind::FileExists);
       }},
      {"attributes", RequestCase::kGetAttributes,
       [&](InodeIdV1, InodeIdV1 f) { return start(done(file_system().get_or_load_attributes(f, std::nullopt))); },
       [&](auto& other, InodeIdV1, InodeIdV1 f) { write_elsewhere(other, f, 5, std::string(10, 'b')); },
       [&](InodeIdV1, InodeIdV1 f) {
         ASSERT_TRUE(write(f, 30, "c"));
         sync();
         EXPECT_EQ(model().inode(f.value())->bytes,
                   std::string(5, 'a') + std::string(10, 'b') + std::string(15, '\0') + "c");
       },
       true},
      {"read", RequestCase::kReadInode,
       [&](InodeIdV1, InodeIdV1 f) {
         return start(done(file_system().read(f, FileOffset(0), 10, cache::file::PopulationSource::UserRequest,
                                              std::nullopt)));
       },
       [&](auto& other, InodeIdV1, InodeIdV1 f) { write_elsewhere(other, f, 0, std::string(10, 'b')); },
       [&](InodeIdV1, InodeIdV1 f) { EXPECT_EQ(read(f, 10).value(), std::string(10, 'b')); },
       true},
  };
  auto other = make_client();
  for (const Case& c : cases) {
    for (const bool of_the_file : {false, true}) {
      if (of_the_file && !c.about_the_file) continue;
      const std::string label = c.label + (of_the_file ? ", the file checked out" : ", its directory checked out");
      SCOPED_TRACE(label);
      const InodeIdV1 d(model().make_directory(1, "d-" + label));
      const InodeIdV1 f(model().make_file(d.value(), "f", std::string(10, 'a')));
      server().add_fault(FaultRule::on(c.held, Fault::of(Fault::Kind::Hold)));
      auto asked = c.ask(d, f);
      ASSERT_TRUE(eventually([&] { return server().held() == 1; }));
      c.change(other, d, f);
      ASSERT_TRUE(run(file_system().checkout(of_the_file ? f : d, false, std::nullopt)));
      ASSERT_EQ(server().release_held(), 1u);
      EXPECT_TRUE(finish_over_short_waits(asked));
      c.check(d, f);
    }
  }
  other.close();
}

// A write open of a file no delegation covers checks the file out: its size
// and bytes cached before (the other client wrote over and past the old end
// meanwhile) decide nothing under the delegation, so a read shows the other
// client's bytes and a write past the end keeps them.
TEST_F(CheckoutGrantTest, AWriteOpenTrustsNothingCachedOfTheFileBefore) {
  const InodeIdV1 d(model().make_directory(1, "d"));
  const InodeIdV1 f(model().make_file(d.value(), "f", std::string(10, 'a')));
  ASSERT_EQ(read(f, 10).value(), std::string(10, 'a'));
  auto other = make_client();
  write_elsewhere(other, f, 5, std::string(10, 'b'));

  auto opened = run(file_system().open_file(f, 6, std::nullopt));
  ASSERT_TRUE(opened) << opened.error().debug_text();
  EXPECT_TRUE(opened->needs_checkin);
  EXPECT_EQ(read(f, 15).value(), std::string(5, 'a') + std::string(10, 'b'));
  ASSERT_TRUE(write(f, 30, "c"));
  sync();
  EXPECT_EQ(model().inode(f.value())->bytes, std::string(5, 'a') + std::string(10, 'b') + std::string(15, '\0') + "c");
  other.close();
}

// A grant covers nothing outside itself. A delegation of a file: what the
// caches hold of a directory (its listing, its entries, the attributes and
// bytes of its files) answers after a write open of a file elsewhere as
// before it, without a request to the server, whether or not the directory
// is checked out. A delegation of a directory elsewhere: the same for a
// directory this client holds checked out, whose place the cached
// attributes prove; but a file outside every delegation may have been moved
// in by another client, so its bytes are asked for again.
TEST_F(CheckoutGrantTest, AGrantElsewhereLeavesWhatTheCachesHoldAnswering) {
  struct Case {
    std::string label;
    bool work_held;
    bool directory_grant;
  };
  const std::vector<Case> cases = {
      {"a write open, nothing held", false, false},
      {"a write open, work held", true, false},
      {"a directory checkout, work held", true, true},
  };
  constexpr int FILES = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const InodeIdV1 work(model().make_directory(1, "work-" + c.label));
    for (int i = 0; i < FILES; ++i) (void)model().make_file(work.value(), "f" + std::to_string(i), "data");
    const InodeIdV1 elsewhere(model().make_directory(1, "other-" + c.label));
    const InodeIdV1 x(model().make_file(elsewhere.value(), "x", "x"));
    const InodeIdV1 loose(model().make_file(1, "loose-" + c.label, "loose"));
    if (c.work_held) ASSERT_TRUE(run(file_system().checkout(work, false, std::nullopt)));
    auto handle = run(file_system().open_directory(work, std::nullopt));
    ASSERT_TRUE(handle);
    ASSERT_TRUE(run(file_system().list_directory(work, *handle, 100, std::nullopt, std::nullopt)));
    auto pass = [&] {
      for (int i = 0; i < FILES; ++i) {
        auto found = run(file_system().lookup_inode(work, DirectoryEntryName("f" + std::to_string(i)), std::nullopt));
        ASSERT_TRUE(found && found->attributes());
        const InodeIdV1 file = found->attributes()->key();
        ASSERT_TRUE(run(file_system().get_or_load_attributes(file, std::nullopt)));
        ASSERT_EQ(read(file, 4).value(), "data");
      }
      auto missing = run(file_system().lookup_inode(work, DirectoryEntryName(std::string("none")), std::nullopt));
      ASSERT_TRUE(missing && !missing->attributes());
    };
    pass();
    ASSERT_EQ(read(loose, 5).value(), "loose");
    if (c.directory_grant) {
      ASSERT_TRUE(run(file_system().checkout(elsewhere, false, std::nullopt)));
    } else {
      auto opened = run(file_system().open_file(x, 2, std::nullopt));
      ASSERT_TRUE(opened) << opened.error().debug_text();
      ASSERT_TRUE(opened->needs_checkin);
    }
    const std::size_t asked = server().requests().size();
    pass();
    EXPECT_EQ(server().requests().size(), asked) << "the caches asked the server again";
    ASSERT_EQ(read(loose, 5).value(), "loose");
    if (c.directory_grant) {
      EXPECT_GT(server().requests().size(), asked) << "a file outside every delegation was trusted";
    } else {
      EXPECT_EQ(server().requests().size(), asked) << "the caches asked the server again";
    }
  }
}

// A delegation of a directory covers its whole subtree, whatever of it the
// caches reached and however: a file two levels down, known through its
// parent's entries or through its inode alone, bytes of a file whose
// attributes left the cache, and a file the other client moved in from
// outside (the caches still place it there), also from a directory this
// client held checked out when it learned the file and has given back since.
// A directory this client holds elsewhere throughout spares none of it. The
// other client writes over and past the old end before the checkout of the
// top directory; under the delegation a read shows its bytes and a write
// past the end keeps them.
TEST_F(CheckoutGrantTest, StateInsideTheSubtreeLearnedBeforeTheGrantIsNotTrustedAfterIt) {
  struct Case {
    std::string label;
    // What this client learns of `target` (made in `outside`) before the
    // grant; then, for `moved_in`, the other client moves it into `below`.
    std::function<void(InodeIdV1 below, InodeIdV1 target)> learn;
    bool moved_in = false;
    // Whether the checks after the grant reach it by name first (an answer
    // that brings its attributes) or by its inode alone.
    bool by_name = true;
    // Whether `outside` is checked out while this client learns, and given
    // back before the move.
    bool outside_held_while_learned = false;
  };
  auto lookup_and_read = [&](InodeIdV1 parent, InodeIdV1 target) {
    auto found = run(file_system().lookup_inode(parent, DirectoryEntryName(std::string("g")), std::nullopt));
    ASSERT_TRUE(found && found->attributes());
    ASSERT_EQ(found->attributes()->key(), target);
    ASSERT_EQ(read(target, 10).value(), std::string(10, 'a'));
  };
  const std::vector<Case> cases = {
      {"two levels down", lookup_and_read},
      {"attributes by inode alone",
       [&](InodeIdV1, InodeIdV1 target) {
         ASSERT_TRUE(run(file_system().get_or_load_attributes(target, std::nullopt)));
       },
       false, false},
      {"bytes without attributes",
       [&](InodeIdV1 below, InodeIdV1 target) {
         lookup_and_read(below, target);
         ASSERT_TRUE(cache().attribute_cache.remove(target));
       }},
      {"moved in from outside", lookup_and_read, true},
      {"moved in from a directory given back", lookup_and_read, true, true, true},
  };
  const InodeIdV1 held(model().make_directory(1, "held"));
  ASSERT_TRUE(run(file_system().checkout(held, false, std::nullopt)));
  auto other = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const InodeIdV1 d(model().make_directory(1, "d-" + c.label));
    const InodeIdV1 below(model().make_directory(d.value(), "s"));
    const InodeIdV1 outside(model().make_directory(1, "e-" + c.label));
    const InodeIdV1 target(model().make_file((c.moved_in ? outside : below).value(), "g", std::string(10, 'a')));
    if (c.outside_held_while_learned) ASSERT_TRUE(run(file_system().checkout(outside, false, std::nullopt)));
    c.learn(c.moved_in ? outside : below, target);
    if (c.outside_held_while_learned) ASSERT_TRUE(run(file_system().checkin(outside, std::nullopt)));
    if (c.moved_in) {
      ASSERT_TRUE(run(other.conditional_rename(outside, DirectoryEntryName(std::string("g")), below,
                                               DirectoryEntryName(std::string("g")), std::nullopt)));
    }
    write_elsewhere(other, target, 5, std::string(10, 'b'));

    ASSERT_TRUE(run(file_system().checkout(d, false, std::nullopt)));
    if (c.by_name) {
      auto found = run(file_system().lookup_inode(below, DirectoryEntryName(std::string("g")), std::nullopt));
      ASSERT_TRUE(found && found->attributes());
      ASSERT_EQ(found->attributes()->key(), target);
    }
    EXPECT_EQ(read(target, 15).value(), std::string(5, 'a') + std::string(10, 'b'));
    ASSERT_TRUE(write(target, 30, "c"));
    sync();
    EXPECT_EQ(model().inode(target.value())->bytes,
              std::string(5, 'a') + std::string(10, 'b') + std::string(15, '\0') + "c");
  }
  other.close();
}

// A change that took its guard before a check-in of all began and reaches
// the scheduler only after that check-in's sync: no request giving
// delegations back reaches the service before the change is committed,
// whatever overlaps the check-in (a second one; a checkin of the same
// delegation with a checkout asking for it back). Afterwards the client
// believes it holds exactly what the server says, and a change under what
// it holds commits.
TEST_F(CheckoutTest, AChangeQueuedAfterACheckinOfAllBeganIsCommittedBeforeAnythingGoesBack) {
  struct Case {
    const char* name;
    bool individual_checkin;  // else a second check-in of all
  };
  const Case cases[] = {{"a second check-in of all", false}, {"a checkin and a checkout", true}};
  constexpr std::string_view WAITING = "Check-in of all delegations waits for";
  std::uint32_t mode = 0600;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InodeIdV1 d(model().make_directory(1, c.individual_checkin ? "checked-in" : "second"));
    ASSERT_TRUE(run(file_system().checkout(d, false, std::nullopt)));
    auto change = take_guard(d);
    ASSERT_TRUE(change);
    const auto checkins_of_all = requests(RequestCase::kCheckinAllDelegations);
    const auto checkouts = requests(RequestCase::kCheckoutInodeSubtree);
    log_.clear();

    // Each step once the one before has gone as far as it goes while the
    // guard is out; a check-in of all waits for it (or, wrongly, a request
    // went to the service).
    const auto waiting_for_the_guard = [&](std::size_t waiting) {
      return eventually([&] {
        return log_.count_containing(WAITING) >= waiting ||
               requests(RequestCase::kCheckinAllDelegations) > checkins_of_all;
      });
    };
    std::vector<std::future<Outcome>> others;
    if (c.individual_checkin) {
      others.push_back(start(file_system().checkin(d, std::nullopt)));
      ASSERT_TRUE(eventually([&] { return state(d) == DelegationState::Removing; }));
    }
    auto first = start(file_system().checkin_all());
    ASSERT_TRUE(waiting_for_the_guard(1));
    std::optional<std::future<kelvane_common::Result<std::uint32_t, FileError>>> second;
    if (c.individual_checkin) {
      others.push_back(start(file_system().checkout(d, false, std::nullopt)));
    } else {
      second = start(file_system().checkin_all());
      ASSERT_TRUE(waiting_for_the_guard(2));
    }
    EXPECT_EQ(requests(RequestCase::kCheckinAllDelegations), checkins_of_all)
        << "delegations went back with a change under one still to commit";

    queue(*std::move(change), ++mode);
    sync();
    EXPECT_EQ(model().inode(d.value())->attributes.mode() & 07777u, mode);
    auto returned = finish_over_short_waits(first);
    EXPECT_TRUE(returned) << returned.error().debug_text();
    if (second) {
      auto also_returned = finish_over_short_waits(*second);
      EXPECT_TRUE(also_returned) << also_returned.error().debug_text();
    }
    for (auto& other : others) {
      auto done = finish(other);
      EXPECT_TRUE(done) << done.error().debug_text();
    }
    if (c.individual_checkin) {
      EXPECT_EQ(requests(RequestCase::kCheckoutInodeSubtree), checkouts + 1) << "asked again after the check-in";
      EXPECT_EQ(state(d), DelegationState::Active);
    }
    expect_held_as_the_server_says();

    auto created = run(create_file(d, "after"));
    ASSERT_TRUE(created) << created.error().debug_text();
    sync();
    EXPECT_TRUE(server_entry(d.value(), "after"));
  }
}

class CheckoutConcurrency : public CheckoutFixture {};

// A change whose guard was taken before a check-in of all delegations began,
// but which was queued only after that check-in's sync had run, is still
// committed before the delegations go back.
TEST_F(CheckoutConcurrency, ACheckinOfAllCommitsAChangeQueuedAfterItsSync) {
  const InodeIdV1 d(model().make_directory(1, "d"));
  const InodeIdV1 early(model().make_file(d.value(), "early"));
  const InodeIdV1 late(model().make_file(d.value(), "late"));
  ASSERT_TRUE(run(file_system().checkout(d, false, std::nullopt)));
  // The guards a change takes before it reaches the queue.
  auto early_guard = delegation_manager()->try_get_delegation_guard(d);
  auto late_guard = delegation_manager()->try_get_delegation_guard(d);
  ASSERT_TRUE(early_guard && late_guard);
  const auto queue_mode = [&](InodeIdV1 inode, std::uint32_t mode, delegation::DelegationGuard guard) {
    auto ref = run(file_system().get_or_load_attributes(inode, std::nullopt));
    ASSERT_TRUE(ref);
    queue(ModeChange{*std::move(ref), std::move(guard)}, mode);
  };
  queue_mode(early, 0600u, *std::move(early_guard));

  auto checked_in = start(file_system().checkin_all());
  // The early change reaching the server shows that the check-in's sync has
  // taken what it waits for: the late one is queued behind it.
  ASSERT_TRUE(eventually([&] { return (model().inode(early.value())->attributes.mode() & 07777u) == 0600u; }));
  queue_mode(late, 0640u, *std::move(late_guard));

  auto returned = finish_over_short_waits(checked_in);
  ASSERT_TRUE(returned) << returned.error().debug_text();
  EXPECT_EQ(model().inode(late.value())->attributes.mode() & 07777u, 0640u) << "committed before the checkin";
  EXPECT_TRUE(model().delegations().empty());
  EXPECT_TRUE(delegation_manager()->snapshot_delegations().empty());
}

// Changes, a checkout and a check-in of all delegations at once: every
// change is either refused at the call or committed by the next sync, and
// the client believes it holds exactly what the server says it holds.
TEST_F(CheckoutConcurrency, ChangesRacingACheckinOfAllAreCommittedOrRefusedAtTheCall) {
  constexpr int ROUNDS = 25;
  constexpr int WRITES = 4;
  constexpr int CREATES = 2;
  const InodeIdV1 d(model().make_directory(1, "d"));
  const InodeIdV1 f(model().make_file(d.value(), "f"));
  const std::string data(5000, 'w');
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(run(file_system().checkout(d, false, std::nullopt)));
    auto checked_in = start(file_system().checkin_all());
    std::vector<std::future<Outcome>> writes;
    for (int i = 0; i < WRITES; ++i) {
      writes.push_back(start(file_system().write(f, kelvane_common::types::FileOffset(i * 1000),
                                                 std::as_bytes(std::span(data)), std::nullopt)));
    }
    std::vector<std::future<kelvane_common::Result<CreatedInode, FileError>>> creates;
    for (int i = 0; i < CREATES; ++i) {
      creates.push_back(start(create_file(d, "c" + std::to_string(round) + "-" + std::to_string(i))));
    }
    auto checked_out = start(file_system().checkout(d, false, std::nullopt));

    // A change that took its guard before the delegation turned Removing and
    // reached the scheduler after the check-in's sync is committed by the
    // next pass of the sync loop, which the check-in waits for: the clock
    // may pass the sync interval.
    auto returned = finish_over_short_waits(checked_in, transaction::SYNC_INTERVAL);
    ASSERT_TRUE(returned) << returned.error().debug_text();
    for (auto& write : writes) {
      auto written = finish_over_short_waits(write);
      if (!written) EXPECT_EQ(written.error().kind(), FileError::Kind::ReadOnly);
    }
    for (int i = 0; i < CREATES; ++i) {
      auto created = finish_over_short_waits(creates[i]);
      ASSERT_TRUE(created) << created.error().debug_text();
    }
    auto taken = finish_over_short_waits(checked_out);
    ASSERT_TRUE(taken) << taken.error().debug_text();
    sync();
    for (int i = 0; i < CREATES; ++i) {
      EXPECT_TRUE(server_entry(d.value(), "c" + std::to_string(round) + "-" + std::to_string(i)));
    }
    expect_held_as_the_server_says();
  }
}

TEST_F(CheckoutConcurrency, CheckoutsOfOneInodeShareOneRequest) {
  const InodeIdV1 f(model().make_file(1, "f"));
  // The grant is held back until the clock moves, so the others find it Pending.
  server().add_fault(FaultRule::on(RequestCase::kCheckoutInodeSubtree, Fault::delayed(300ms)));

  std::vector<std::future<Outcome>> checkouts;
  checkouts.push_back(start(file_system().checkout(f, false, USER)));
  ASSERT_TRUE(eventually([&] { return requests(RequestCase::kCheckoutInodeSubtree) == 1; }));
  for (int i = 0; i < 7; ++i) checkouts.push_back(start(file_system().checkout(f, false, std::nullopt)));
  for (auto& checkout : checkouts) {
    auto taken = finish(checkout);
    EXPECT_TRUE(taken) << taken.error().debug_text();
  }
  EXPECT_EQ(requests(RequestCase::kCheckoutInodeSubtree), 1u);
  EXPECT_EQ(state(f), DelegationState::Active);
  EXPECT_EQ(delegation_manager()->delegation_references(f), 0u);
}

TEST_F(CheckoutConcurrency, ACheckoutDuringTheServerCheckinWaitsForItThenAsksAgain) {
  const InodeIdV1 f(model().make_file(1, "f"));
  ASSERT_TRUE(run(file_system().checkout(f, false, USER)));
  server().add_fault(FaultRule::on(RequestCase::kCheckinInodeSubtree, Fault::delayed(300ms)));

  auto checkin = start(file_system().checkin(f, USER));
  ASSERT_TRUE(eventually([&] { return requests(RequestCase::kCheckinInodeSubtree) == 1; }));
  EXPECT_EQ(state(f), DelegationState::CheckinInProgress);
  auto checkout = start(file_system().checkout(f, false, USER));

  ASSERT_TRUE(finish(checkin));
  auto taken = finish(checkout);
  ASSERT_TRUE(taken) << taken.error().debug_text();
  EXPECT_EQ(requests(RequestCase::kCheckoutInodeSubtree), 2u);
  EXPECT_EQ(state(f), DelegationState::Active);
  EXPECT_EQ(model().delegations().size(), 1u);
}

TEST_F(CheckoutConcurrency, ACheckoutWaitsWhileNewDelegationsAreBlocked) {
  const InodeIdV1 f(model().make_file(1, "f"));
  const std::vector<InodeIdV1> path{f};
  auto blocked = delegation_manager()->try_block_new_delegations(path);
  ASSERT_TRUE(blocked);
  auto block = std::move(*blocked).into_block_guard();
  ASSERT_TRUE(block);

  auto checkout = start(file_system().checkout(f, false, USER));
  ASSERT_TRUE(eventually([&] {
    return log_.contains(
        fmt::format("Waiting to create pending delegation for inode InodeId({:#x}): iteration 0", f.value()));
  }));
  EXPECT_EQ(state(f), std::nullopt);
  EXPECT_EQ(requests(RequestCase::kCheckoutInodeSubtree), 0u);

  block.reset();
  auto taken = finish(checkout);
  ASSERT_TRUE(taken) << taken.error().debug_text();
  EXPECT_EQ(state(f), DelegationState::Active);
  EXPECT_EQ(requests(RequestCase::kCheckoutInodeSubtree), 1u);
}

// A directory `p` moves from a delegated directory into `to`, whose
// delegation is being given back, while a write to a file inside `p`,
// queued just before the move under the delegation `p` came from, is still
// to commit. The two share no key, so the processors may commit the move
// first, and its commit returns the last guard on `to`. Were `to` given
// back then, the write would reach the server with its file under a
// delegation the server no longer counts as this client's: refused, which
// ends the session. The move's walk is held at its first lookup (after it
// took its guards) until the check-in waits for them; the server answers the
// write's commit Overloaded until the check-in has either asked the service
// or shown that it syncs first.
class CheckinAfterAMoveTest : public testing::NamespaceFixture {
 protected:
  CheckinAfterAMoveTest() : NamespaceFixture(true, {}, testing::processors_taking_turns()) {
    // What the mount does for the directory it names.
    EXPECT_TRUE(run(service()->checkout(InodeIdV1(client_directory_), false, std::nullopt)));
    delegation_manager()->note_active_delegation_from_server(InodeIdV1(client_directory_));
  }

  bool held_at_the_server(InodeIdV1 inode) {
    for (const auto& [held, client] : model().delegations()) {
      if (held == inode.value()) return true;
    }
    return false;
  }

  kelvane_common::log::Capture log_;
};

TEST_F(CheckinAfterAMoveTest, AChangeQueuedBeforeTheMoveIsCommittedBeforeTheDelegationGoesBack) {
  struct Case {
    const char* name;
    // A check-in of all, `p` coming from the client directory, which stays
    // checked out; else a checkin of `to`, `p` coming from another
    // delegated directory.
    bool of_all;
  };
  const auto as_outcome = [](auto task) -> asio::awaitable<Outcome> {
    auto done = co_await std::move(task);
    if (!done) co_return kelvane_common::fail(done.error());
    co_return Outcome{};
  };
  const std::string data = "new";
  for (const Case& c : {Case{"checkin", false}, Case{"check-in of all", true}}) {
    SCOPED_TRACE(c.name);
    const std::string tag = c.of_all ? "-all" : "-one";
    const InodeIdV1 from = c.of_all ? InodeIdV1(client_directory_) : InodeIdV1(model().make_directory(1, "from" + tag));
    const InodeIdV1 to(model().make_directory(1, "to" + tag));
    const InodeIdV1 moved(model().make_directory(from.value(), "p" + tag));
    const InodeIdV1 file(model().make_file(moved.value(), "f", "old"));
    if (!c.of_all) ASSERT_TRUE(run(file_system().checkout(from, false, std::nullopt)));
    ASSERT_TRUE(run(file_system().checkout(to, false, std::nullopt)));
    const RequestCase checkin_request =
        c.of_all ? RequestCase::kCheckinAllDelegations : RequestCase::kCheckinInodeSubtree;
    const auto checkins = requests(checkin_request);
    log_.clear();

    server().add_fault(FaultRule::on(RequestCase::kLookupInode, Fault::of(Fault::Kind::Hold)));
    auto renamed = start(file_system().rename(from, name_of("p" + tag), to, name_of("p" + tag), std::nullopt));
    ASSERT_TRUE(eventually([&] { return server().held() == 1; }));
    EXPECT_EQ(delegation_manager()->delegation_references(to), 1u) << "the move holds its guard";

    auto checked_in =
        c.of_all ? start(as_outcome(file_system().checkin_all())) : start(file_system().checkin(to, std::nullopt));
    const std::string waiting = c.of_all ? std::string("Check-in of all delegations waits for 1 guards")
                                         : fmt::format("Checkin of inode InodeId({:#x}) waits for 1 guards", to.value());
    ASSERT_TRUE(eventually([&] { return log_.contains(waiting); }));

    server().add_fault(FaultRule::on_some(
        RequestCase::REQUEST_DATA_NOT_SET,
        [](const fp::RequestOperation& request) {
          return std::none_of(request.commands().begin(), request.commands().end(),
                              [](const auto& command) { return command.has_rename_inode(); });
        },
        Fault::with_status(fp::Overloaded), 1000));
    ASSERT_TRUE(run(file_system().write(file, kelvane_common::types::FileOffset(0), std::as_bytes(std::span(data)),
                                        std::nullopt)));
    ASSERT_EQ(server().release_held(), 1u);
    auto moved_done = finish_over_short_waits(renamed);
    ASSERT_TRUE(moved_done) << moved_done.error().debug_text();

    // The move's commit returns the last guard on `to`.
    ASSERT_TRUE(eventually([&] {
      return log_.contains("syncs what was queued before") || requests(checkin_request) > checkins;
    }));
    EXPECT_EQ(server_entry(to.value(), "p" + tag), moved.value());
    EXPECT_EQ(requests(checkin_request), checkins) << "given back before the write was committed";

    server().clear_faults();
    auto returned = finish_over_short_waits(checked_in);
    ASSERT_TRUE(returned) << returned.error().debug_text();
    auto synced = start(file_system().transaction_scheduler()->sync(std::nullopt, false));
    auto synced_result = finish_over_short_waits(synced);
    ASSERT_TRUE(synced_result) << synced_result.error().debug_text();
    EXPECT_EQ(model().inode(file.value())->bytes, data);
    EXPECT_FALSE(held_at_the_server(to));
    if (!c.of_all) EXPECT_TRUE(held_at_the_server(from)) << "not given back";
  }
}

}  // namespace
}  // namespace tamsel_client::operations
