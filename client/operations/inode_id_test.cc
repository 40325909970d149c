/*
 * Tests InodeRange stepping and the manager against a scripted service, whose reservations can be
 * held behind a gate or scripted one by one. The assertions expect unscripted grants of 1000 ids
 * starting at 1000, then at 2000. The fixture's run blocks for a coroutine's result and start
 * returns a future. eventually polls a condition, and advance_when_next_timer_is moves the fake
 * clock once a timer of that length is armed. The tests check that a refill is shared by
 * concurrent callers, starts at the low-water mark or when a range runs out, retries at one-second
 * steps, survives a cancelled caller, and never gives out an id twice.
 */
#include "client/operations/inode_id.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <vector>

#include "client/operations/testing/scripted_service.h"
#include "common/async/testing/runtime_fixture.h"
#include "common/log/log.h"

namespace tamsel_client::operations::inode_id {
namespace {

using namespace std::chrono_literals;
using kelvane_common::async::testing::eventually;
using kelvane_common::types::InodeIdV1;
using testing::ScriptedService;

TEST(InodeRange, HandsOutInOrderUntilEmpty) {
  // Starting at 7 with 2 ids gives 7 and 8, then nothing, leaving next 9 with 0 remaining.
  InodeRange range(7, 2);
  EXPECT_EQ(range.next(), 7u);
  EXPECT_EQ(range.next(), 8u);
  EXPECT_EQ(range.next(), std::nullopt);
  EXPECT_EQ(range, InodeRange(9, 0));
  EXPECT_EQ(range.debug_text(), "InodeRange { next: 9, remaining: 0 }");
}

class InodeIdManagerTest : public kelvane_common::async::testing::RuntimeFixture {
 protected:
  // service_ is declared before manager_, so the scripted service exists when the handle is made
  // over it.
  InodeIdManagerTest() : manager_(service::OwnedTamselServiceClient::create(service_)) {}

  // Takes `count` ids one after the other.
  std::vector<std::uint64_t> take(int count) {
    std::vector<std::uint64_t> ids;
    // Each id is awaited before the next call, so the stock is checked after every single take.
    for (int i = 0; i < count; ++i) ids.push_back(run(manager_.get_new_inode_id()).value());
    return ids;
  }

  ScriptedService service_;
  InodeIdManager manager_;
  kelvane_common::log::Capture log_;
};

// Callers on several worker threads.
class InodeIdManagerConcurrency : public InodeIdManagerTest {};

TEST_F(InodeIdManagerConcurrency, ConcurrentFirstCallsShareOneReservationAndGetDistinctIds) {
  EXPECT_TRUE(manager_.ranges().empty());
  EXPECT_EQ(service_.requests(), 0);  // nothing at construction

  // With the gate closed the refill stalls inside reserve_inodes, so all eight callers find no
  // ranges and queue.
  service_.state().reserve_gate.close();
  std::vector<std::future<InodeIdV1>> waiting;
  for (int i = 0; i < 8; ++i) waiting.push_back(start(manager_.get_new_inode_id()));
  // Eight queued callers but only one stalled reservation shows that only the first caller spawned
  // a refill.
  ASSERT_TRUE(eventually([&] { return manager_.waiters() == 8 && service_.state().reserve_gate.waiting() == 1; }));
  EXPECT_TRUE(manager_.is_fetching());
  service_.state().reserve_gate.open();

  std::set<std::uint64_t> ids;
  for (auto& id : waiting) ids.insert(id.get().value());
  // One block from 1000 serves all eight; the order among callers is not fixed, hence a set.
  EXPECT_EQ(ids, (std::set<std::uint64_t>{1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007}));
  EXPECT_EQ(service_.state().reserve_calls, 1);
  EXPECT_FALSE(manager_.is_fetching());
  // 1000 - 8 = 992 ids remain, starting at 1008.
  EXPECT_EQ(manager_.ranges(), std::vector<InodeRange>{InodeRange(1008, 992)});
  EXPECT_EQ(manager_.wait_handles(), 0u);
}

TEST_F(InodeIdManagerTest, RefillStartsWhen249OrFewerRemain) {
  // The first call waits for the block at 1000 and takes 1000; 999 remain, above 249, so no refill
  // starts.
  take(1);  // the first refill, then 999 left
  // Hold the next refill so that the stock is seen as it stood.
  service_.state().reserve_gate.close();
  // 749 more takes leave 250 in the range and 1750 as the next id.
  take(749);
  EXPECT_EQ(manager_.ranges(), std::vector<InodeRange>{InodeRange(1750, 250)});
  EXPECT_FALSE(manager_.is_fetching());  // the 750th left 250
  EXPECT_EQ(service_.state().reserve_calls, 1);

  // Taking 1750 leaves 249, which is at LOW_WATER_MARK, so this call sets the flag and spawns a
  // refill.
  EXPECT_EQ(take(1), std::vector<std::uint64_t>{1750});  // the 751st leaves 249
  EXPECT_TRUE(manager_.is_fetching());
  ASSERT_TRUE(eventually([&] { return service_.state().reserve_calls == 2; }));
  // These take 1751 to 1755 while the flag stays set, so no second reservation is spawned.
  take(5);  // a running refill is not started twice
  EXPECT_EQ(service_.state().reserve_calls, 2);

  service_.state().reserve_gate.open();
  ASSERT_TRUE(eventually([&] { return !manager_.is_fetching(); }));
  // 250 - 1 - 5 = 244 remain from 1756, and the new block at 2000 is appended after them.
  EXPECT_EQ(manager_.ranges(), (std::vector<InodeRange>{InodeRange(1756, 244), InodeRange(2000, 1000)}));
}

TEST_F(InodeIdManagerTest, ARangeThatRunsOutStartsARefillAndTheNextRangeServes) {
  service_.script_reservation(service::ReservedInodes{50, 2});
  // A range of 2 from 50: taking 50 leaves 1, which is low, so the unscripted block at 1000 is
  // fetched.
  EXPECT_EQ(take(1), std::vector<std::uint64_t>{50});  // 1 left: low, refill from 1000
  ASSERT_TRUE(eventually([&] { return !manager_.is_fetching(); }));
  EXPECT_EQ(service_.state().reserve_calls, 2);
  // The first range runs out with 1000 ids in the second: a refill anyway.
  service_.state().reserve_gate.close();
  // Taking 51 empties the first range, which starts a refill even though 1000 ids remain; 1000
  // then leaves 999, and the flag is already set.
  EXPECT_EQ(take(2), (std::vector<std::uint64_t>{51, 1000}));
  EXPECT_TRUE(manager_.is_fetching());
  service_.state().reserve_gate.open();
  ASSERT_TRUE(eventually([&] { return !manager_.is_fetching(); }));
  EXPECT_EQ(service_.state().reserve_calls, 3);
}

TEST_F(InodeIdManagerTest, ARefusedReservationIsRetriedAfterExactlyOneSecond) {
  // The first attempt fails with a timeout, the second is a zero-id grant that checked_range
  // rejects, and the third gets the unscripted block.
  service_.script_reservation(kelvane_common::fail(err::FileError(err::FileError::Kind::Timeout)));
  // A range of no ids is refused like an error, not stored.
  service_.script_reservation(service::ReservedInodes{5, 0});
  auto id = start(manager_.get_new_inode_id());
  ASSERT_TRUE(eventually([&] { return service_.state().reserve_calls == 1; }));
  // The clock only moves once a one-second timer is armed, which pins the retry delay.
  ASSERT_TRUE(advance_when_next_timer_is(1s));
  ASSERT_TRUE(eventually([&] { return service_.state().reserve_calls == 2; }));
  EXPECT_TRUE(manager_.ranges().empty());
  ASSERT_TRUE(advance_when_next_timer_is(1s));
  EXPECT_EQ(id.get(), InodeIdV1(1000));
  EXPECT_EQ(service_.state().reserve_calls, 3);
  // One error line per refusal, each showing the error.
  EXPECT_EQ(log_.count_containing("Failed to reserve new inodes: Timeout, retrying..."), 1u);
  EXPECT_EQ(log_.count_containing("Failed to reserve new inodes: ServerError("), 1u);
}

TEST_F(InodeIdManagerConcurrency, ACancelledWaiterLeavesNothingBehind) {
  service_.state().reserve_gate.close();
  // The signal is emitted on the task's own strand.
  asio::any_io_executor strand = asio::make_strand(runtime().executor());
  asio::cancellation_signal cancel;
  std::promise<bool> finished;
  kelvane_common::async::spawn_on(
      strand, manager_.get_new_inode_id(),
      [&](kelvane_common::async::TaskResult<InodeIdV1> result) { finished.set_value(result.has_value()); },
      cancel.slot());
  ASSERT_TRUE(eventually([&] { return manager_.waiters() == 1; }));
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  // A cancelled wait completes with an error result rather than an id.
  EXPECT_FALSE(finished.get_future().get());
  EXPECT_EQ(manager_.waiters(), 0u);
  EXPECT_EQ(manager_.wait_handles(), 0u);

  // The refill it started goes on and serves the next caller.
  service_.state().reserve_gate.open();
  // The refill started by the cancelled caller still completes, so this call needs no second
  // reservation.
  EXPECT_EQ(run(manager_.get_new_inode_id()), InodeIdV1(1000));
  EXPECT_EQ(service_.state().reserve_calls, 1);
}

TEST_F(InodeIdManagerConcurrency, IdsStayUniqueAcrossThreads) {
  constexpr int TASKS = 16;
  constexpr int PER_TASK = 200;
  std::vector<std::future<std::vector<std::uint64_t>>> results;
  for (int t = 0; t < TASKS; ++t) {
    // manager is passed as a parameter rather than captured, since the coroutine frame keeps its
    // parameters while the temporary lambda, which would hold any captures, is destroyed at the
    // end of the full expression.
    results.push_back(start([](const InodeIdManager& manager) -> asio::awaitable<std::vector<std::uint64_t>> {
      std::vector<std::uint64_t> ids;
      for (int i = 0; i < PER_TASK; ++i) ids.push_back((co_await manager.get_new_inode_id()).value());
      co_return ids;
    }(manager_)));
  }
  std::set<std::uint64_t> all;
  for (auto& result : results) {
    // insert reports false for an id already seen, flagging a duplicate.
    for (auto id : result.get()) EXPECT_TRUE(all.insert(id).second) << id;
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(TASKS * PER_TASK));
  // 3200 ids: four blocks at least, and refills never overlap.
  EXPECT_GE(service_.state().reserve_calls, 4);
  EXPECT_LE(service_.state().reserve_calls, 5);
  // Lets any refill still running finish before the fixture is torn down.
  EXPECT_TRUE(eventually([&] { return !manager_.is_fetching(); }));
}

}  // namespace
}  // namespace tamsel_client::operations::inode_id
