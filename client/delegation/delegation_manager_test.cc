#include "client/delegation/delegation_manager.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/async/runtime.h"
#include "client/delegation/testing/checkout_flow.h"
#include "common/async/testing/run.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"

namespace tamsel_client::delegation {
namespace {

using kelvane_common::async::testing::drain;
using kelvane_common::types::InodeIdV1;
using Kind = err::FileError::Kind;
using State = DelegationState;
using Creation = DelegationManager::PendingCreation;

constexpr InodeIdV1 D{0x10};  // a delegated directory
constexpr InodeIdV1 X{0x11};  // inodes below it
constexpr InodeIdV1 Y{0x12};

// Starts a coroutine on `io` and keeps its outcome once it finished.
template <typename T>
struct Spawned {
  std::optional<T> value;
  std::exception_ptr failure;
  bool done = false;

  void start(asio::io_context& io, asio::awaitable<T> task) {
    asio::co_spawn(io, std::move(task), [this](std::exception_ptr e, T v) {
      failure = e;
      if (!e) value = std::move(v);
      done = true;
    });
  }
};

// begin_checkin_all as a task with a value, for Spawned.
asio::awaitable<bool> begin_checkin_all(std::shared_ptr<DelegationManager> manager, std::optional<InodeIdV1> kept) {
  co_await manager->begin_checkin_all(kept);
  co_return true;
}

// Lets the other tasks on the executor run before going on.
asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

using Loop = std::function<asio::awaitable<void>()>;

// Runs each loop as a task on the runtime, waits for all of them to end and
// stops the runtime. The wait is a generous guard against a hang, not a
// timing assumption: on a stall the runtime is stopped before the state the
// loops share goes out of scope, and the test fails, saying `progress()`.
void run_loops(kelvane_common::async::Runtime& runtime, std::initializer_list<const Loop*> loops,
               const std::function<std::string()>& progress) {
  std::vector<std::future<void>> done;
  for (const Loop* loop : loops) {
    auto finished = std::make_shared<std::promise<void>>();
    done.push_back(finished->get_future());
    kelvane_common::async::spawn(runtime.executor(), (*loop)(),
                                 [finished](kelvane_common::async::TaskResult<void> result) {
                                   EXPECT_TRUE(result.has_value());
                                   finished->set_value();
                                 });
  }
  for (auto& future : done) {
    if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      runtime.stop();
      FAIL() << "a loop stalled: " << progress();
    }
  }
  runtime.stop();
}

class DelegationManagerTest : public ::testing::Test {
 protected:
  // A manager holding an Active delegation on `inode`.
  std::shared_ptr<DelegationManager> with_active(InodeIdV1 inode) {
    auto manager = DelegationManager::create();
    manager->note_active_delegation_from_server(inode);
    return manager;
  }

  // Starts `task` and runs what is ready: the task has ended or waits.
  template <typename T>
  void start_and_drain(Spawned<T>& spawned, asio::awaitable<T> task) {
    spawned.start(io_, std::move(task));
    drain(io_);
  }

  // A checkout of `inode` that the service answers with `answers` (granted
  // at once unless said otherwise), run until it ends or waits.
  void start_checkout(Spawned<bool>& checkout, const std::shared_ptr<DelegationManager>& manager, InodeIdV1 inode,
                      testing::CheckoutCounters* counters,
                      std::shared_ptr<testing::ServerAnswers> answers = testing::ServerAnswers::always(true)) {
    start_and_drain(checkout, testing::checkout(manager, inode, std::move(answers), counters));
  }

  // Begins a checkin of the Active delegation on `inode` and its request to
  // give it back, run until it waits for the guards still out or is ready
  // for the service.
  void begin_server_checkin(DelegationManager& manager, InodeIdV1 inode, Spawned<bool>& prepare) {
    ASSERT_TRUE(manager.start_checkin(inode));
    start_and_drain(prepare, manager.prepare_for_server_checkin(inode));
  }

  // Asks to give back the delegation on `inode`, whose checkin has begun
  // with no guard out: it is CheckinInProgress afterwards.
  void prepare_checkin(DelegationManager& manager, InodeIdV1 inode) {
    Spawned<bool> prepared;
    start_and_drain(prepared, manager.prepare_for_server_checkin(inode));
    ASSERT_EQ(prepared.value, true);
  }

  // Takes the Active delegation on `inode`, with no guard out, to
  // CheckinInProgress.
  void to_checkin_in_progress(DelegationManager& manager, InodeIdV1 inode) {
    ASSERT_TRUE(manager.start_checkin(inode));
    prepare_checkin(manager, inode);
  }

  asio::io_context io_;
  kelvane_common::log::Capture log_;
};

TEST_F(DelegationManagerTest, GuardThroughThePathLookupCountsOnceAndPrints) {
  auto manager = with_active(D);
  {
    auto own = manager->try_get_delegation_guard(D);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->debug_text(), "DelegationGuard { inode_id: InodeId(0x10), .. }");
    const std::vector<InodeIdV1> path{X, Y, D};
    manager->try_cache_delegation_path(path, *own);
  }
  EXPECT_EQ(manager->delegation_references(D), 0u);
  EXPECT_EQ(manager->cached_covering_delegation(X), D);
  EXPECT_EQ(manager->path_lookup_len(), 3u);
  {
    auto through_lookup = manager->try_get_delegation_guard(X);
    ASSERT_TRUE(through_lookup);
    EXPECT_EQ(through_lookup->inode_id(), D);
    EXPECT_EQ(manager->delegation_references(D), 1u);
    DelegationGuard moved = std::move(*through_lookup);
    EXPECT_FALSE(through_lookup->holds());
    EXPECT_EQ(manager->delegation_references(D), 1u);
  }
  EXPECT_EQ(manager->delegation_references(D), 0u);
  // An inode neither cached nor delegated has no guard.
  EXPECT_FALSE(manager->try_get_delegation_guard(InodeIdV1{0x99}));
}

TEST_F(DelegationManagerTest, CheckinWaitsForTheOutstandingGuardAndRefusesNewOnes) {
  auto manager = with_active(D);
  auto guard = manager->try_get_delegation_guard(D);
  manager->try_cache_delegation_path(std::vector<InodeIdV1>{X}, *guard);
  ASSERT_TRUE(manager->start_checkin(D));
  EXPECT_EQ(manager->get_delegation_state(D), State::Removing);
  EXPECT_FALSE(manager->try_get_delegation_guard(D));
  EXPECT_FALSE(manager->try_get_delegation_guard(X));
  EXPECT_EQ(manager->cached_covering_delegation(X), std::nullopt);  // dropped by the refused lookup

  Spawned<bool> prepare;
  prepare.start(io_, manager->prepare_for_server_checkin(D));
  drain(io_);
  EXPECT_FALSE(prepare.done);
  EXPECT_EQ(manager->get_delegation_state(D), State::Removing);

  guard.reset();
  drain(io_);
  ASSERT_TRUE(prepare.done);
  EXPECT_EQ(prepare.value, true);
  EXPECT_EQ(manager->get_delegation_state(D), State::CheckinInProgress);
  EXPECT_TRUE(manager->try_delete_delegation(D));
  EXPECT_EQ(manager->get_delegation_state(D), std::nullopt);
}

TEST_F(DelegationManagerTest, CheckoutSquashesARemovingDelegation) {
  auto manager = with_active(D);
  auto guard = manager->try_get_delegation_guard(D);
  Spawned<bool> prepare;
  ASSERT_NO_FATAL_FAILURE(begin_server_checkin(*manager, D, prepare));

  Spawned<bool> checkout;
  testing::CheckoutCounters counters;
  start_checkout(checkout, manager, D, &counters);
  ASSERT_TRUE(checkout.done);
  EXPECT_EQ(checkout.value, true);
  EXPECT_EQ(counters.server_checkouts.load(), 0);
  EXPECT_EQ(manager->get_delegation_state(D), State::Active);
  ASSERT_TRUE(prepare.done);
  EXPECT_EQ(prepare.value, false);  // the checkin learns it was squashed
  Spawned<bool> again;
  again.start(io_, manager->squash_checkin(D));
  drain(io_);
  ASSERT_TRUE(again.done);
  EXPECT_EQ(again.value, false);  // only Removing squashes
  EXPECT_EQ(manager->delegation_references(D), 1u);
}

// An operation that found the delegation Removing took the server's road
// under a block guard; a checkout must not revive the delegation until that
// road is done, or local changes would be decided without its change.
TEST_F(DelegationManagerTest, ABlockGuardHoldsOffTheSquashOfACheckin) {
  auto manager = with_active(D);
  ASSERT_TRUE(manager->start_checkin(D));
  // Taken on a path without D: on one through it the operation would wait
  // for the checkin's end instead.
  auto blocked = manager->try_block_new_delegations(std::vector<InodeIdV1>{X});
  ASSERT_TRUE(blocked);
  ASSERT_EQ(blocked->kind(), DelegationCheckResult::Kind::Blocked);

  Spawned<bool> checkout;
  testing::CheckoutCounters counters;
  start_checkout(checkout, manager, D, &counters);
  EXPECT_FALSE(checkout.done);
  EXPECT_EQ(manager->get_delegation_state(D), State::Removing);
  EXPECT_FALSE(manager->try_get_delegation_guard(D));

  { auto dropped = std::move(blocked); }
  drain(io_);
  ASSERT_TRUE(checkout.done);
  EXPECT_EQ(checkout.value, true);
  EXPECT_EQ(counters.server_checkouts.load(), 0);
  EXPECT_EQ(manager->get_delegation_state(D), State::Active);
}

TEST_F(DelegationManagerTest, ServerGrantDuringCheckinInProgressKeepsTheDelegation) {
  auto manager = with_active(D);
  ASSERT_NO_FATAL_FAILURE(to_checkin_in_progress(*manager, D));

  manager->note_active_delegation_from_server(D);
  EXPECT_TRUE(log_.contains(
      "Server granted delegation for inode InodeId(0x10) while in CheckinInProgress state, aborting checkin"));
  EXPECT_EQ(manager->get_delegation_state(D), State::Active);
  EXPECT_FALSE(manager->try_delete_delegation(D));
  EXPECT_TRUE(log_.contains("try_delete_delegation: inode InodeId(0x10) is Active, keeping delegation (server "
                            "granted new delegation during checkin)"));
  EXPECT_EQ(manager->get_delegation_state(D), State::Active);
}

TEST_F(DelegationManagerTest, BlockingNewDelegations) {
  auto manager = DelegationManager::create();
  const std::vector<InodeIdV1> path{X, D, InodeIdV1::ROOT};

  // A Pending delegation on the path: try again later, nothing changed.
  Spawned<Creation> pending;
  pending.start(io_, manager->create_pending_delegation(D));
  drain(io_);
  ASSERT_EQ(pending.value, Creation::Created);
  auto refused = manager->try_block_new_delegations(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::ReadInconsistencyTryAgain);
  EXPECT_EQ(manager->guards_blocking_delegations(), 0u);

  // Removing and CheckinInProgress too: the checkin may still commit local
  // changes the server's road must not overtake.
  ASSERT_TRUE(manager->try_delete_delegation(D));
  manager->note_active_delegation_from_server(X);
  ASSERT_TRUE(manager->start_checkin(X));
  auto removing = manager->try_block_new_delegations(path);
  ASSERT_FALSE(removing);
  EXPECT_EQ(removing.error().kind(), Kind::ReadInconsistencyTryAgain);
  ASSERT_NO_FATAL_FAILURE(prepare_checkin(*manager, X));
  auto in_progress = manager->try_block_new_delegations(path);
  ASSERT_FALSE(in_progress);
  EXPECT_EQ(in_progress.error().kind(), Kind::ReadInconsistencyTryAgain);
  EXPECT_EQ(manager->guards_blocking_delegations(), 0u);

  // Once it is gone, an Active one further up decides.
  ASSERT_TRUE(manager->try_delete_delegation(X));
  manager->note_active_delegation_from_server(D);
  auto delegated = manager->try_block_new_delegations(path);
  ASSERT_TRUE(delegated);
  ASSERT_EQ(delegated->kind(), DelegationCheckResult::Kind::Delegated);
  EXPECT_EQ(delegated->guard()->inode_id(), D);
  EXPECT_EQ(manager->delegation_references(D), 1u);
}

// The wait of an operation asked to try again by a checkin on its path ends
// with that checkin, however it ends; with no checkin under way there is
// nothing to wait for.
TEST_F(DelegationManagerTest, ACheckinEndWaitEndsWithTheCheckin) {
  struct Case {
    const char* name;
    bool to_server;  // CheckinInProgress before it ends
    std::function<void(DelegationManager&)> end;
  };
  const std::vector<Case> cases = {
      {"given back", true, [](DelegationManager& m) { EXPECT_TRUE(m.try_delete_delegation(D)); }},
      {"refused", true, [](DelegationManager& m) { EXPECT_TRUE(m.remove_after_failed_checkin(D)); }},
      {"granted again", true, [](DelegationManager& m) { m.note_active_delegation_from_server(D); }},
      {"removed while Removing", false, [](DelegationManager& m) { m.force_remove_delegation(D); }},
      {"kept by the server while Removing", false, [](DelegationManager& m) { m.note_active_delegation_from_server(D); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = with_active(D);
    const std::vector<InodeIdV1> path{X, D};
    EXPECT_FALSE(manager->checkin_end_wait(path));
    ASSERT_TRUE(manager->start_checkin(D));
    if (c.to_server) ASSERT_NO_FATAL_FAILURE(prepare_checkin(*manager, D));
    auto wait = manager->checkin_end_wait(path);
    ASSERT_TRUE(wait);
    Spawned<bool> waiting;
    waiting.start(io_, [](Notified notified) -> asio::awaitable<bool> {
      co_await notified.wait();
      co_return true;
    }(std::move(*wait)));
    drain(io_);
    EXPECT_FALSE(waiting.done);
    c.end(*manager);
    drain(io_);
    EXPECT_TRUE(waiting.done);
    EXPECT_FALSE(manager->checkin_end_wait(path));
  }
}

TEST_F(DelegationManagerTest, BlockGuardHoldsACheckoutOffUntilDropped) {
  auto manager = DelegationManager::create();
  auto blocked = manager->try_block_new_delegations(std::vector<InodeIdV1>{X, D});
  ASSERT_TRUE(blocked);
  ASSERT_EQ(blocked->kind(), DelegationCheckResult::Kind::Blocked);
  EXPECT_EQ(manager->guards_blocking_delegations(), 1u);
  auto second = manager->try_block_new_delegations(std::vector<InodeIdV1>{Y});
  EXPECT_EQ(manager->guards_blocking_delegations(), 2u);

  Spawned<bool> checkout;
  testing::CheckoutCounters counters;
  start_checkout(checkout, manager, D, &counters);
  EXPECT_FALSE(checkout.done);
  EXPECT_EQ(manager->get_delegation_state(D), std::nullopt);
  EXPECT_EQ(log_.count_containing("Waiting to create pending delegation for inode InodeId(0x10): iteration 0"), 1u);

  { auto dropped = std::move(second); }  // one of two block guards goes
  drain(io_);
  EXPECT_FALSE(checkout.done);

  auto block_guard = std::move(*blocked).into_block_guard();
  ASSERT_TRUE(block_guard);
  { auto emptied = std::move(blocked); }
  EXPECT_EQ(manager->guards_blocking_delegations(), 1u);  // the guard moved out still blocks
  block_guard.reset();
  EXPECT_EQ(manager->guards_blocking_delegations(), 0u);
  drain(io_);
  ASSERT_TRUE(checkout.done);
  EXPECT_EQ(checkout.value, true);
  EXPECT_EQ(counters.server_checkouts.load(), 1);
  EXPECT_EQ(manager->get_delegation_state(D), State::Active);
}

// A check-in of all waits for operations without a delegation to end, then
// holds off every new guard, block and delegation until it ends; the
// client's own directory is left as it is.
TEST_F(DelegationManagerTest, ACheckinOfAllHoldsEverythingOffUntilItEnds) {
  auto manager = with_active(D);
  manager->note_active_delegation_from_server(Y);
  auto blocked = manager->try_block_new_delegations(std::vector<InodeIdV1>{X});
  ASSERT_TRUE(blocked);
  ASSERT_EQ(blocked->kind(), DelegationCheckResult::Kind::Blocked);

  Spawned<bool> begun;
  begun.start(io_, begin_checkin_all(manager, Y));
  drain(io_);
  EXPECT_FALSE(begun.done) << "an operation without a delegation is still running";
  auto refused = manager->try_block_new_delegations(std::vector<InodeIdV1>{X});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::ReadInconsistencyTryAgain);
  { auto dropped = std::move(blocked); }
  drain(io_);
  ASSERT_TRUE(begun.done);
  EXPECT_EQ(manager->get_delegation_state(D), State::Removing);
  EXPECT_EQ(manager->get_delegation_state(Y), State::Active);
  EXPECT_FALSE(manager->try_get_delegation_guard(D));
  Spawned<bool> squashed;
  squashed.start(io_, manager->squash_checkin(D));
  drain(io_);
  ASSERT_TRUE(squashed.done);
  EXPECT_FALSE(*squashed.value) << "no checkout turns it back";

  Spawned<bool> checkout;
  testing::CheckoutCounters counters;
  start_checkout(checkout, manager, X, &counters);
  EXPECT_FALSE(checkout.done);
  EXPECT_EQ(counters.server_checkouts.load(), 0);

  // Ended before the service was asked: what was not given back is Active
  // again, and the checkout goes on.
  manager->end_checkin_all();
  drain(io_);
  EXPECT_EQ(manager->get_delegation_state(D), State::Active);
  ASSERT_TRUE(checkout.done);
  EXPECT_EQ(checkout.value, true);
  EXPECT_EQ(manager->get_delegation_state(X), State::Active);
  EXPECT_TRUE(manager->try_get_delegation_guard(D));
}

// The service takes back everything at each check-in of all: each request
// waits for the guards of every delegation being given back, whichever
// check-in of all (or checkin) began giving it back, and no checkout revives
// one meanwhile.
TEST_F(DelegationManagerTest, OverlappingCheckinsOfAllEachWaitForTheGuardsOfEverythingGivenBack) {
  constexpr InodeIdV1 K{0x20};  // the client's own directory, kept
  auto manager = with_active(D);
  manager->note_active_delegation_from_server(X);
  manager->note_active_delegation_from_server(K);
  auto on_d = manager->try_get_delegation_guard(D);
  auto on_x = manager->try_get_delegation_guard(X);
  ASSERT_TRUE(on_d && on_x);
  ASSERT_TRUE(manager->start_checkin(X));  // a checkin under way, waiting for its guard

  Spawned<bool> first;
  Spawned<bool> second;
  first.start(io_, begin_checkin_all(manager, K));
  second.start(io_, begin_checkin_all(manager, K));
  drain(io_);
  ASSERT_TRUE(first.done && second.done);
  for (InodeIdV1 inode : {D, X}) {
    Spawned<bool> squashed;
    squashed.start(io_, manager->squash_checkin(inode));
    drain(io_);
    EXPECT_EQ(squashed.value, false) << "a checkout revived " << inode.value();
  }

  Spawned<std::vector<InodeIdV1>> second_prepared;
  Spawned<std::vector<InodeIdV1>> first_prepared;
  second_prepared.start(io_, manager->prepare_for_server_checkin_all());
  first_prepared.start(io_, manager->prepare_for_server_checkin_all());
  drain(io_);
  on_d.reset();
  drain(io_);
  EXPECT_FALSE(second_prepared.done || first_prepared.done) << "a guard on the checkin's delegation is still out";
  on_x.reset();
  drain(io_);
  ASSERT_TRUE(second_prepared.done && first_prepared.done);
  std::vector<InodeIdV1> taken = *second_prepared.value;
  taken.insert(taken.end(), first_prepared.value->begin(), first_prepared.value->end());
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, (std::vector<InodeIdV1>{D, X})) << "each settled by exactly one of them";
  Spawned<bool> own_request;
  own_request.start(io_, manager->prepare_for_server_checkin(X));
  drain(io_);
  EXPECT_EQ(own_request.value, false) << "the checkin under way was taken over";

  manager->end_checkin_all();
  manager->end_checkin_all();
  EXPECT_EQ(manager->get_delegation_state(D), State::CheckinInProgress);
  EXPECT_EQ(manager->get_delegation_state(X), State::CheckinInProgress);
  EXPECT_EQ(manager->get_delegation_state(K), State::Active);
}

// Check-ins of all that end without asking the service: only the last one
// to end settles what they marked. What was Active, or what a checkout asked
// to keep meanwhile, is Active again; a checkin's own delegation stays
// Removing for that checkin.
TEST_F(DelegationManagerTest, TheLastCheckinOfAllToEndRevivesWhatWasActiveOrAskedFor) {
  constexpr InodeIdV1 Z{0x13};
  auto manager = with_active(D);
  manager->note_active_delegation_from_server(X);
  manager->note_active_delegation_from_server(Z);
  ASSERT_TRUE(manager->start_checkin(X));
  ASSERT_TRUE(manager->start_checkin(Z));
  Spawned<bool> first;
  Spawned<bool> second;
  first.start(io_, begin_checkin_all(manager, std::nullopt));
  second.start(io_, begin_checkin_all(manager, std::nullopt));
  drain(io_);
  ASSERT_TRUE(first.done && second.done);
  Spawned<bool> squashed;
  squashed.start(io_, manager->squash_checkin(Z));
  drain(io_);
  EXPECT_EQ(squashed.value, false);

  manager->end_checkin_all();
  for (InodeIdV1 inode : {D, X, Z}) EXPECT_EQ(manager->get_delegation_state(inode), State::Removing);
  manager->end_checkin_all();
  EXPECT_EQ(manager->get_delegation_state(D), State::Active);
  EXPECT_EQ(manager->get_delegation_state(X), State::Removing);
  EXPECT_EQ(manager->get_delegation_state(Z), State::Active);
  Spawned<bool> squashed_after;
  squashed_after.start(io_, manager->squash_checkin(X));
  drain(io_);
  EXPECT_EQ(squashed_after.value, true) << "with no check-in of all under way a checkout revives it again";
}

// Unmounting stops new delegations for good, a creation already waiting on
// a block included, and asking for a guard afterwards is refused as a bug;
// the delegations already there can still be checked in.
TEST_F(DelegationManagerTest, UnmountingRefusesNewDelegationsAndGuards) {
  auto manager = with_active(D);
  auto blocked = manager->try_block_new_delegations(std::vector<InodeIdV1>{Y});
  ASSERT_TRUE(blocked);
  Spawned<Creation> waiting;
  waiting.start(io_, manager->create_pending_delegation(Y));
  drain(io_);
  EXPECT_FALSE(waiting.done);

  EXPECT_FALSE(manager->is_unmounting());
  manager->begin_unmount();
  EXPECT_TRUE(manager->is_unmounting());
  drain(io_);
  ASSERT_TRUE(waiting.done) << "the waiting creation must not wait for the block";
  EXPECT_EQ(waiting.value, Creation::Unmounting);
  Spawned<Creation> later;
  later.start(io_, manager->create_pending_delegation(X));
  drain(io_);
  EXPECT_EQ(later.value, Creation::Unmounting);
  EXPECT_EQ(manager->get_delegation_state(X), std::nullopt);
  EXPECT_EQ(manager->get_delegation_state(Y), std::nullopt);

  try {
    (void)manager->try_get_delegation_guard(D);
    FAIL() << "expected a broken invariant";
  } catch (const kelvane_common::error::BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "try_get_delegation_guard called for inode InodeId(0x10) after unmount started");
  }
  EXPECT_TRUE(manager->start_checkin(D));
  { auto dropped = std::move(blocked); }
  EXPECT_EQ(manager->guards_blocking_delegations(), 0u);
}

TEST_F(DelegationManagerTest, GetGuardByResult) {
  auto manager = with_active(D);
  {
    auto blocked = manager->try_block_new_delegations(std::vector<InodeIdV1>{X});
    ASSERT_TRUE(blocked);
    EXPECT_EQ(manager->guards_blocking_delegations(), 1u);
    auto outcome = std::move(*blocked).get_guard();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().debug_text(), "ServerError(\"Unexpected blocked delegations\")");
    EXPECT_EQ(manager->guards_blocking_delegations(), 0u);  // released by get_guard, not later
  }
  {
    auto outcome = DelegationCheckResult::no_delegation().get_guard();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), Kind::ReadOnly);
  }
  {
    auto delegated = manager->try_block_new_delegations(std::vector<InodeIdV1>{X, D});
    ASSERT_TRUE(delegated);
    auto outcome = std::move(*delegated).get_guard();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->inode_id(), D);
    EXPECT_EQ(manager->delegation_references(D), 1u);
  }
  EXPECT_EQ(manager->delegation_references(D), 0u);
}

TEST_F(DelegationManagerTest, PathLookupIsEmptiedWholesaleWhenABatchWouldOverflowIt) {
  auto manager = with_active(D);
  auto guard = manager->try_get_delegation_guard(D);
  std::vector<InodeIdV1> many;
  for (std::uint64_t i = 0; i < 9990; ++i) many.emplace_back(1000 + i);
  manager->try_cache_delegation_path(many, *guard);
  EXPECT_EQ(manager->path_lookup_len(), 9990u);

  std::vector<InodeIdV1> ten(many.begin(), many.begin() + 10);  // 9990 + 10 fits exactly
  manager->try_cache_delegation_path(ten, *guard);
  EXPECT_EQ(manager->path_lookup_len(), 9990u);

  std::vector<InodeIdV1> path;
  for (std::uint64_t i = 0; i < 20; ++i) path.emplace_back(50000 + i);
  manager->try_cache_delegation_path(path, *guard);
  EXPECT_EQ(manager->path_lookup_len(), 20u);
  for (InodeIdV1 inode : path) EXPECT_EQ(manager->cached_covering_delegation(inode), D);
  EXPECT_EQ(manager->cached_covering_delegation(many.back()), std::nullopt);
}

// A moved file drops its own entry; a moved directory drops them all (the
// lookup cannot tell which inodes are below it); and a walk that began
// before any move records nothing, since it may have climbed the old place.
TEST_F(DelegationManagerTest, AMoveForgetsWhatItMayHaveMadeStale) {
  constexpr InodeIdV1 Z{0x13};
  auto manager = with_active(D);
  auto guard = manager->try_get_delegation_guard(D);
  const std::vector<InodeIdV1> path{X, Y, Z};
  manager->try_cache_delegation_path(path, *guard);

  const std::uint64_t walked_at = manager->path_moves();
  manager->forget_moved_path(manager->begin_moves(), X, false);
  EXPECT_EQ(manager->cached_covering_delegation(X), std::nullopt);
  EXPECT_EQ(manager->cached_covering_delegation(Y), D);
  EXPECT_EQ(manager->path_moves(), walked_at + 1);

  manager->try_cache_delegation_path(std::vector<InodeIdV1>{X}, *guard, walked_at);
  EXPECT_EQ(manager->cached_covering_delegation(X), std::nullopt) << "walked across the move";
  manager->try_cache_delegation_path(std::vector<InodeIdV1>{X}, *guard, manager->path_moves());
  EXPECT_EQ(manager->cached_covering_delegation(X), D);

  manager->forget_moved_path(manager->begin_moves(), Y, true);
  EXPECT_EQ(manager->path_lookup_len(), 0u);
  // The guard stays good; only the lookup changed.
  EXPECT_EQ(manager->delegation_references(D), 1u);
}

// A guard found above its inode covers it only until something moves; one
// found at its own inode covers it wherever it goes. Moves are noted only in
// a move's turn.
TEST_F(DelegationManagerTest, AGuardFoundAboveItsInodeCoversItUntilAMove) {
  auto manager = with_active(D);
  auto above = manager->try_get_delegation_guard(D);
  auto own = manager->try_get_delegation_guard(D);
  ASSERT_TRUE(above && own);
  above->note_found_above(manager->path_moves());
  above->note_found_above(manager->path_moves() + 5);  // the earliest stays
  {
    auto turn = manager->hold_places();
    EXPECT_TRUE(turn.covers(*above));
    EXPECT_TRUE(turn.covers(*own));
    EXPECT_THROW(manager->forget_moved_path(turn, X, false), kelvane_common::error::BrokenInvariant);
  }
  manager->forget_moved_path(manager->begin_moves(), X, false);
  auto turn = manager->hold_places();
  EXPECT_FALSE(turn.covers(*above));
  EXPECT_TRUE(turn.covers(*own));
  DelegationGuard moved = std::move(*above);
  EXPECT_FALSE(turn.covers(moved)) << "the place read travels with the guard";
}

TEST_F(DelegationManagerTest, LookupFallsThroughToTheInodesOwnActiveDelegation) {
  auto manager = with_active(D);
  manager->note_active_delegation_from_server(X);
  {
    auto guard = manager->try_get_delegation_guard(D);
    manager->try_cache_delegation_path(std::vector<InodeIdV1>{X}, *guard);
  }
  ASSERT_TRUE(manager->start_checkin(D));
  auto guard = manager->try_get_delegation_guard(X);
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->inode_id(), X);
  EXPECT_EQ(manager->delegation_references(X), 1u);
  EXPECT_EQ(manager->delegation_references(D), 0u);
  EXPECT_EQ(manager->cached_covering_delegation(X), std::nullopt);

  // A lookup entry naming a delegation that is gone stays, and the inode's
  // own delegation answers.
  auto own = manager->try_get_delegation_guard(X);
  manager->try_cache_delegation_path(std::vector<InodeIdV1>{Y}, *own);
  manager->force_remove_delegation(X);
  EXPECT_FALSE(manager->try_get_delegation_guard(Y));
  EXPECT_EQ(manager->cached_covering_delegation(Y), X);
}

TEST_F(DelegationManagerTest, ForceRemovalWithAGuardOutstanding) {
  auto manager = with_active(D);
  auto stale = manager->try_get_delegation_guard(D);
  manager->try_cache_delegation_path(std::vector<InodeIdV1>{D}, *stale);
  manager->force_remove_delegation(D);
  EXPECT_EQ(manager->get_delegation_state(D), std::nullopt);
  EXPECT_EQ(manager->cached_covering_delegation(D), std::nullopt);

  // A new delegation of the same inode is not charged for the old guard.
  manager->note_active_delegation_from_server(D);
  auto fresh = manager->try_get_delegation_guard(D);
  EXPECT_EQ(manager->delegation_references(D), 1u);
  stale.reset();
  EXPECT_TRUE(
      log_.contains("return_guard: delegation for inode InodeId(0x10) was force-removed while guard was outstanding"));
  EXPECT_EQ(manager->delegation_references(D), 1u);
  fresh.reset();
  EXPECT_EQ(manager->delegation_references(D), 0u);
  EXPECT_FALSE(log_.contains("no active references"));
}

TEST_F(DelegationManagerTest, SetDelegationActive) {
  auto manager = DelegationManager::create();
  manager->set_delegation_active(D);
  EXPECT_TRUE(log_.contains("set_delegation_active: delegation for inode InodeId(0x10) was force-removed during checkout"));

  Spawned<Creation> created;
  created.start(io_, manager->create_pending_delegation(D));
  drain(io_);
  ASSERT_EQ(created.value, Creation::Created);
  EXPECT_EQ(manager->get_delegation_state(D), State::Pending);
  manager->set_delegation_active(D);
  manager->set_delegation_active(D);  // Active stays Active
  EXPECT_EQ(manager->get_delegation_state(D), State::Active);

  ASSERT_TRUE(manager->start_checkin(D));
  try {
    manager->set_delegation_active(D);
    FAIL() << "expected a broken invariant";
  } catch (const kelvane_common::error::BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "Attempted to set delegation for inode InodeId(0x10) to active, but the delegation is Removing.");
  }
  // The table stays usable.
  EXPECT_EQ(manager->get_delegation_state(D), State::Removing);
}

TEST_F(DelegationManagerTest, StartCheckinNeedsAnActiveDelegation) {
  auto manager = with_active(D);
  ASSERT_TRUE(manager->start_checkin(D));
  for (InodeIdV1 inode : {D, X}) {
    auto again = manager->start_checkin(inode);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), Kind::DelegationConflict);
  }
}

TEST_F(DelegationManagerTest, TryDeleteDelegationByState) {
  struct Case {
    std::optional<State> state;
    bool deleted;
    std::string log;
  };
  const std::vector<Case> cases{
      {State::CheckinInProgress, true, ""},
      {State::Pending, true, ""},
      {State::Active, false, "try_delete_delegation: inode InodeId(0x10) is Active, keeping delegation"},
      {State::Removing, false, "try_delete_delegation called for inode InodeId(0x10) in Removing state - this is a bug"},
      {std::nullopt, false, "try_delete_delegation: delegation for inode InodeId(0x10) was already force-removed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state ? debug_text(*c.state) : "none");
    log_.clear();
    auto manager = DelegationManager::create();
    if (c.state == State::Pending) {
      Spawned<Creation> created;
      created.start(io_, manager->create_pending_delegation(D));
      drain(io_);
    } else if (c.state) {
      manager->note_active_delegation_from_server(D);
      if (c.state != State::Active) ASSERT_TRUE(manager->start_checkin(D));
      if (c.state == State::CheckinInProgress) {
        Spawned<bool> prepare;
        prepare.start(io_, manager->prepare_for_server_checkin(D));
        drain(io_);
      }
    }
    ASSERT_EQ(manager->get_delegation_state(D), c.state);
    EXPECT_EQ(manager->try_delete_delegation(D), c.deleted);
    EXPECT_EQ(manager->get_delegation_state(D).has_value(), c.state.has_value() && !c.deleted);
    if (!c.log.empty()) EXPECT_TRUE(log_.contains(c.log));
  }
}

TEST_F(DelegationManagerTest, WaitingCheckoutsFollowTheDelegationOut) {
  // A checkout waiting on a Pending delegation whose own checkout fails
  // retries at the server; one waiting on a CheckinInProgress delegation
  // proceeds once the checkin finished.
  auto manager = DelegationManager::create();
  testing::CheckoutCounters first_counters, second_counters;
  auto first_answers = testing::ServerAnswers::held();
  Spawned<bool> first, second;
  start_checkout(first, manager, D, &first_counters, first_answers);
  EXPECT_EQ(manager->get_delegation_state(D), State::Pending);
  start_checkout(second, manager, D, &second_counters);
  EXPECT_FALSE(second.done);
  first_answers->answer(false);
  drain(io_);
  EXPECT_EQ(first.value, false);
  EXPECT_EQ(second.value, true);
  EXPECT_EQ(second_counters.server_checkouts.load(), 1);
  EXPECT_EQ(manager->get_delegation_state(D), State::Active);

  ASSERT_NO_FATAL_FAILURE(to_checkin_in_progress(*manager, D));
  Spawned<bool> third;
  testing::CheckoutCounters third_counters;
  start_checkout(third, manager, D, &third_counters);
  EXPECT_FALSE(third.done);
  EXPECT_TRUE(manager->try_delete_delegation(D));
  drain(io_);
  EXPECT_EQ(third.value, true);
  EXPECT_EQ(third_counters.server_checkouts.load(), 1);
}

TEST_F(DelegationManagerTest, CheckoutWaitingOnPendingIsWokenWhenItTurnsActive) {
  // The checkout that created the delegation may be overtaken between
  // set_delegation_active and notify_checkout_completed by a checkin that
  // takes the delegation out of the table; the waiter must not depend on the
  // second call.
  auto manager = DelegationManager::create();
  Spawned<Creation> created;
  created.start(io_, manager->create_pending_delegation(D));
  drain(io_);
  ASSERT_EQ(created.value, Creation::Created);
  Spawned<bool> waiting;
  start_checkout(waiting, manager, D, nullptr);
  EXPECT_FALSE(waiting.done);

  manager->set_delegation_active(D);
  Spawned<bool> prepare;
  ASSERT_NO_FATAL_FAILURE(begin_server_checkin(*manager, D, prepare));
  EXPECT_TRUE(waiting.done);
}

TEST_F(DelegationManagerTest, FailedCheckinRemovesTheDelegationAndReleasesAWaitingCheckout) {
  auto manager = with_active(D);
  {
    auto guard = manager->try_get_delegation_guard(D);
    manager->try_cache_delegation_path(std::vector<InodeIdV1>{D, X}, *guard);
  }
  ASSERT_NO_FATAL_FAILURE(to_checkin_in_progress(*manager, D));

  Spawned<bool> checkout;
  testing::CheckoutCounters counters;
  auto answers = testing::ServerAnswers::held();
  start_checkout(checkout, manager, D, &counters, answers);
  EXPECT_FALSE(checkout.done);

  // The service refused the checkin.
  EXPECT_TRUE(manager->remove_after_failed_checkin(D));
  EXPECT_TRUE(log_.contains("Removing delegation for inode InodeId(0x10) after a failed checkin"));
  EXPECT_EQ(manager->cached_covering_delegation(D), std::nullopt);
  drain(io_);
  EXPECT_EQ(counters.server_checkouts.load(), 1);  // asked the service again
  EXPECT_EQ(manager->get_delegation_state(D), State::Pending);
  answers->answer(true);
  drain(io_);
  EXPECT_EQ(checkout.value, true);
  EXPECT_EQ(manager->get_delegation_state(D), State::Active);
  auto guard = manager->try_get_delegation_guard(X);  // the old lookup entry serves the new delegation
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->inode_id(), D);
}

TEST_F(DelegationManagerTest, FailedCheckinKeepsADelegationThatIsNotCheckingIn) {
  auto manager = with_active(D);
  EXPECT_FALSE(manager->remove_after_failed_checkin(D));  // granted again meanwhile: Active
  EXPECT_EQ(manager->get_delegation_state(D), State::Active);
  EXPECT_FALSE(manager->remove_after_failed_checkin(X));
}

TEST_F(DelegationManagerTest, ServerGrantWakesWhatTheStateItLeavesWaitsFor) {
  // A checkout that waits on a Pending delegation, which the handshake then
  // reports as held, must not wait for the original checkout's answer for
  // ever even if that fails.
  auto manager = DelegationManager::create();
  auto held = testing::ServerAnswers::held();
  testing::CheckoutCounters first_counters, second_counters;
  Spawned<bool> first, second;
  start_checkout(first, manager, D, &first_counters, held);
  start_checkout(second, manager, D, &second_counters);
  manager->note_active_delegation_from_server(D);
  drain(io_);
  EXPECT_EQ(second.value, true);
  EXPECT_EQ(second_counters.server_checkouts.load(), 0);
  held->answer(false);  // the first checkout's delete keeps the Active delegation
  drain(io_);
  EXPECT_EQ(first.value, false);
  EXPECT_EQ(manager->get_delegation_state(D), State::Active);

  // From Removing: the checkin learns it was aborted.
  auto guard = manager->try_get_delegation_guard(D);
  Spawned<bool> prepare;
  ASSERT_NO_FATAL_FAILURE(begin_server_checkin(*manager, D, prepare));
  manager->note_active_delegation_from_server(D);
  drain(io_);
  EXPECT_EQ(prepare.value, false);
  EXPECT_TRUE(log_.contains("Server granted delegation for inode InodeId(0x10) while in Removing state, aborting checkin"));
}

TEST_F(DelegationManagerTest, ForceRemovalWakesTheWaitersOfItsState) {
  // Removing: the checkin waiting for guards gives up.
  auto manager = with_active(D);
  auto guard = manager->try_get_delegation_guard(D);
  Spawned<bool> prepare;
  ASSERT_NO_FATAL_FAILURE(begin_server_checkin(*manager, D, prepare));
  manager->force_remove_delegation(D);
  drain(io_);
  EXPECT_EQ(prepare.value, false);

  // Pending: a waiting checkout goes to the server itself.
  auto held = testing::ServerAnswers::held();
  testing::CheckoutCounters first_counters, second_counters;
  Spawned<bool> first, second;
  start_checkout(first, manager, X, &first_counters, held);
  start_checkout(second, manager, X, &second_counters);
  manager->force_remove_delegation(X);
  drain(io_);
  EXPECT_EQ(second.value, true);
  EXPECT_EQ(second_counters.server_checkouts.load(), 1);
  held->answer(true);  // the first checkout finds its delegation replaced: Active stays Active
  drain(io_);
  EXPECT_EQ(first.value, true);
  EXPECT_EQ(manager->get_delegation_state(X), State::Active);
}

TEST_F(DelegationManagerTest, SnapshotsReadWithoutChanging) {
  auto manager = with_active(Y);
  manager->note_active_delegation_from_server(D);
  ASSERT_TRUE(manager->start_checkin(Y));
  const std::vector<std::pair<InodeIdV1, State>> expected{{D, State::Active}, {Y, State::Removing}};
  EXPECT_EQ(manager->snapshot_delegations(), expected);
  auto snapshot = manager->get_delegation_snapshot(Y);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->state, State::Removing);
  EXPECT_FALSE(manager->get_delegation_snapshot(X));
  EXPECT_EQ(fmt::format("{}", State::CheckinInProgress), "CheckinInProgress");
  EXPECT_EQ(fmt::format("{}", State::Pending), "Pending");
}

// Guards, block guards, checkins (some of them failing) and checkouts race on
// one inode across worker threads. A lost wake-up stalls a loop (caught by
// the generous time limit); a guard seen on a delegation past Removing, or a
// count left above zero, is a broken accounting. Every loop runs its rounds
// and then goes on until each kind of step (guard, checkin, failed checkin,
// server checkout, block) has succeeded at least once: which of them a given
// interleaving allows is up to the scheduler (on two cores the guard loops
// can finish all their rounds while the delegation is gone), so coverage
// comes from the run, not from a favourable schedule.
TEST(DelegationManagerConcurrency, GuardsCheckinsAndCheckoutsOnOneInode) {
  constexpr int ROUNDS = 1500;
  kelvane_common::async::Runtime runtime(kelvane_common::async::RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
  auto manager = DelegationManager::create();
  manager->note_active_delegation_from_server(D);
  std::atomic<int> violations{0};
  std::atomic<int> guards_taken{0};
  std::atomic<int> checkins{0};
  std::atomic<int> failed_checkins{0};
  std::atomic<int> blocks{0};
  testing::CheckoutCounters counters;
  const std::array<InodeIdV1, 1> path{D};

  auto go_on = [&](int round) {
    return round < ROUNDS || guards_taken.load() == 0 || checkins.load() == 0 || failed_checkins.load() == 0 ||
           counters.server_checkouts.load() == 0 || blocks.load() == 0;
  };
  std::function<asio::awaitable<void>()> guard_loop = [&]() -> asio::awaitable<void> {
    for (int round = 0; go_on(round); ++round) {
      auto guard = manager->try_get_delegation_guard(X);
      if (!guard) {
        guard = manager->try_get_delegation_guard(D);
        if (guard) manager->try_cache_delegation_path(std::array<InodeIdV1, 1>{X}, *guard);
      }
      if (guard) {
        ++guards_taken;
        auto state = manager->get_delegation_state(D);
        if (state != State::Active && state != State::Removing) ++violations;
      }
      co_await yield();  // held across a suspension, as a write holds it
    }
  };
  std::function<asio::awaitable<void>()> checkin_loop = [&]() -> asio::awaitable<void> {
    for (int round = 0; go_on(round); ++round) {
      if (manager->start_checkin(D) && co_await manager->prepare_for_server_checkin(D)) {
        if (manager->delegation_references(D) != 0u) ++violations;
        co_await yield();  // at the service
        if (round % 4 == 0) {
          if (manager->remove_after_failed_checkin(D)) ++failed_checkins;
        } else if (manager->try_delete_delegation(D)) {
          ++checkins;
        }
      }
      co_await yield();
    }
  };
  std::function<asio::awaitable<void>()> checkout_loop = [&]() -> asio::awaitable<void> {
    auto server = testing::ServerAnswers::always(true);
    for (int round = 0; go_on(round); ++round) {
      if (!co_await testing::checkout(manager, D, server, &counters)) ++violations;
      co_await yield();
    }
  };
  std::function<asio::awaitable<void>()> block_loop = [&]() -> asio::awaitable<void> {
    for (int round = 0; go_on(round); ++round) {
      auto result = manager->try_block_new_delegations(path);
      if (result && result->kind() == DelegationCheckResult::Kind::Blocked) ++blocks;
      co_await yield();
    }
  };

  const auto progress = [&] {
    return fmt::format("guards {}, checkins {}, failed checkins {}, server checkouts {}, blocks {}",
                       guards_taken.load(), checkins.load(), failed_checkins.load(),
                       counters.server_checkouts.load(), blocks.load());
  };
  ASSERT_NO_FATAL_FAILURE(run_loops(
      runtime, {&guard_loop, &guard_loop, &checkin_loop, &checkin_loop, &checkout_loop, &checkout_loop, &block_loop},
      progress));

  EXPECT_EQ(violations.load(), 0);
  EXPECT_GT(guards_taken.load(), 0);
  EXPECT_GT(checkins.load(), 0);
  EXPECT_GT(failed_checkins.load(), 0);
  EXPECT_GT(counters.server_checkouts.load(), 0);
  EXPECT_GT(blocks.load(), 0);
  EXPECT_EQ(manager->guards_blocking_delegations(), 0u);
  auto state = manager->get_delegation_state(D);
  if (state) {
    EXPECT_EQ(*state, State::Active);
    EXPECT_EQ(manager->delegation_references(D), 0u);
  }
  fmt::print("{}\n", progress());
}

// What the service counts as this client's delegations, as the flows tell
// it: a checkout's grant adds one, a checkin takes it back, a check-in of
// all takes back all but the kept one. Safe from any thread.
class ServiceHeld {
 public:
  explicit ServiceHeld(std::set<InodeIdV1> held) : held_(std::move(held)) {}
  void grant(InodeIdV1 inode) {
    std::lock_guard lock(mutex_);
    held_.insert(inode);
  }
  void take(InodeIdV1 inode) {
    std::lock_guard lock(mutex_);
    held_.erase(inode);
  }
  void take_all_but(InodeIdV1 kept) {
    std::lock_guard lock(mutex_);
    std::erase_if(held_, [&](InodeIdV1 inode) { return inode != kept; });
  }
  bool holds(InodeIdV1 inode) {
    std::lock_guard lock(mutex_);
    return held_.contains(inode);
  }

 private:
  std::mutex mutex_;
  std::set<InodeIdV1> held_;
};

// Guards (changes that commit while they hold them), checkins, overlapping
// check-ins of all, checkouts and blocks on two delegations and the kept
// one, against a model of what the service holds: a guard held while the
// service no longer counts its delegation as this client's stands for a
// change the service would refuse at the commit. Some checkins and check-ins
// of all give up after their sync, as when it fails. Every loop goes on
// until each kind of step has happened at least once (coverage comes from
// the run); every delegation left is Active and held by the service.
TEST(DelegationManagerConcurrency, NoGuardOutlivesTheServiceHoldingItsDelegation) {
  constexpr int ROUNDS = 4000;
  constexpr InodeIdV1 K{0x20};  // the client's own directory
  constexpr std::array<InodeIdV1, 2> GIVEN_BACK{D, Y};
  kelvane_common::async::Runtime runtime(kelvane_common::async::RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
  auto manager = DelegationManager::create();
  ServiceHeld service({D, Y, K});
  for (InodeIdV1 inode : {D, Y, K}) manager->note_active_delegation_from_server(inode);
  std::atomic<int> violations{0};
  std::atomic<int> guards_taken{0};
  std::atomic<int> checkins{0};
  std::atomic<int> checkins_of_all{0};
  std::atomic<int> abandoned{0};
  testing::CheckoutCounters counters;

  auto go_on = [&](int round) {
    return round < ROUNDS || guards_taken.load() == 0 || checkins.load() == 0 || checkins_of_all.load() < 2 ||
           abandoned.load() == 0 || counters.server_checkouts.load() == 0;
  };
  std::function<asio::awaitable<void>()> guard_loop = [&]() -> asio::awaitable<void> {
    const std::array<InodeIdV1, 3> inodes{D, Y, K};
    for (int round = 0; go_on(round); ++round) {
      const InodeIdV1 inode = inodes[static_cast<std::size_t>(round) % inodes.size()];
      auto guard = manager->try_get_delegation_guard(inode);
      if (!guard) {
        co_await yield();
        continue;
      }
      ++guards_taken;
      // The change is made and queued, and waits for a sync.
      for (int step = 0; step < 1 + round % 4; ++step) co_await yield();
      if (!service.holds(inode)) ++violations;  // its commit, before the guard goes
    }
  };
  std::function<asio::awaitable<void>()> checkin_loop = [&]() -> asio::awaitable<void> {
    for (int round = 0; go_on(round); ++round) {
      const InodeIdV1 inode = GIVEN_BACK[static_cast<std::size_t>(round) % GIVEN_BACK.size()];
      if (manager->start_checkin(inode)) {
        co_await yield();  // the sync
        if (round % 5 == 0) {
          (void)co_await manager->squash_checkin(inode);  // the sync failed
        } else if (co_await manager->prepare_for_server_checkin(inode)) {
          if (manager->delegation_references(inode) != 0u) ++violations;
          service.take(inode);  // a refused checkin may have been taken too
          co_await yield();
          if (round % 4 == 0) {
            (void)manager->remove_after_failed_checkin(inode);
          } else {
            (void)manager->try_delete_delegation(inode);
          }
          ++checkins;
        }
      }
      co_await yield();
    }
  };
  std::function<asio::awaitable<void>()> checkin_all_loop = [&]() -> asio::awaitable<void> {
    for (int round = 0; go_on(round); ++round) {
      co_await manager->begin_checkin_all(K);
      co_await yield();  // the sync
      if (round % 5 == 0) {
        ++abandoned;  // the sync failed
      } else {
        const auto taken = co_await manager->prepare_for_server_checkin_all();
        for (InodeIdV1 inode : taken) {
          if (manager->delegation_references(inode) != 0u) ++violations;
        }
        service.take_all_but(K);
        co_await yield();
        for (InodeIdV1 inode : taken) (void)manager->try_delete_delegation(inode);
        ++checkins_of_all;
      }
      manager->end_checkin_all();
      // Room for the other flows between two check-ins of all.
      for (int step = 0; step < 1 + round % 8; ++step) co_await yield();
    }
  };
  std::function<asio::awaitable<void>()> checkout_loop = [&]() -> asio::awaitable<void> {
    auto server = testing::ServerAnswers::granting([&](InodeIdV1 inode) { service.grant(inode); });
    for (int round = 0; go_on(round); ++round) {
      const InodeIdV1 inode = GIVEN_BACK[static_cast<std::size_t>(round) % GIVEN_BACK.size()];
      if (!co_await testing::checkout(manager, inode, server, &counters)) ++violations;
      co_await yield();
    }
  };
  std::function<asio::awaitable<void>()> block_loop = [&]() -> asio::awaitable<void> {
    const std::array<InodeIdV1, 1> path{X};
    for (int round = 0; go_on(round); ++round) {
      auto result = manager->try_block_new_delegations(path);
      co_await yield();  // the server's road
    }
  };

  ASSERT_NO_FATAL_FAILURE(run_loops(runtime,
                                    {&guard_loop, &guard_loop, &checkin_loop, &checkin_all_loop, &checkin_all_loop,
                                     &checkout_loop, &checkout_loop, &block_loop},
                                    [&] {
                                      return fmt::format(
                                          "guards {}, checkins {}, check-ins of all {}, abandoned {}, server "
                                          "checkouts {}",
                                          guards_taken.load(), checkins.load(), checkins_of_all.load(),
                                          abandoned.load(), counters.server_checkouts.load());
                                    }));

  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(manager->guards_blocking_delegations(), 0u);
  for (const auto& [inode, state] : manager->snapshot_delegations()) {
    EXPECT_EQ(state, State::Active) << inode.value();
    EXPECT_TRUE(service.holds(inode)) << inode.value();
    EXPECT_EQ(manager->delegation_references(inode), 0u);
  }
  fmt::print("guards {}, checkins {}, check-ins of all {} (abandoned {}), server checkouts {}\n", guards_taken.load(),
             checkins.load(), checkins_of_all.load(), abandoned.load(), counters.server_checkouts.load());
}

}  // namespace
}  // namespace tamsel_client::delegation
