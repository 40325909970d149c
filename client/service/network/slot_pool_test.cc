#include "client/service/network/slot_pool.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "common/async/runtime.h"
#include "common/async/testing/run.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"

namespace tamsel_client::service::network {
namespace {

using kelvane_common::async::testing::drain;
using kelvane_common::async::testing::run_to_completion;

// acquire()'s value through a default-constructible wrapper (as co_spawn needs).
asio::awaitable<std::optional<kelvane_common::Result<SlotGuard, err::FileError>>> acquire_one(
    std::shared_ptr<SlotPool> pool) {
  co_return co_await pool->acquire();
}

std::vector<std::uint32_t> numbers(const std::vector<SlotGuard>& guards) {
  std::vector<std::uint32_t> out;
  for (const auto& guard : guards) out.push_back(guard.slot());
  return out;
}

// One acquisition started on the test's io_context, observed as it goes.
struct Waiter {
  bool done = false;
  bool cancelled = false;
  std::optional<kelvane_common::Result<std::vector<SlotGuard>, err::FileError>> result;
  asio::cancellation_signal cancel;

  std::vector<std::uint32_t> slots() const { return result && *result ? numbers(**result) : std::vector<std::uint32_t>{}; }
};

class SlotPoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<Waiter> start(const std::shared_ptr<SlotPool>& pool, std::size_t min, std::size_t max) {
    auto waiter = std::make_shared<Waiter>();
    asio::co_spawn(io_, pool->acquire_range(min, max),
                   asio::bind_cancellation_slot(waiter->cancel.slot(), [waiter](std::exception_ptr error, auto value) {
                     waiter->done = true;
                     if (error) {
                       waiter->cancelled = true;
                     } else {
                       waiter->result.emplace(std::move(value));
                     }
                   }));
    drain(io_);
    return waiter;
  }

  std::vector<SlotGuard> take(const std::shared_ptr<SlotPool>& pool, std::size_t min, std::size_t max) {
    auto result = run_to_completion(io_, pool->acquire_range(min, max));
    EXPECT_TRUE(result.has_value());
    return result ? std::move(*result) : std::vector<SlotGuard>{};
  }

  asio::io_context io_;
};

TEST_F(SlotPoolTest, HandsOutLowestNumbersFirstAndReportsUsage) {
  auto pool = SlotPool::create(DEFAULT_SLOT_POOL_SIZE);
  auto a = *run_to_completion(io_, acquire_one(pool));
  auto b = *run_to_completion(io_, acquire_one(pool));
  auto c = *run_to_completion(io_, acquire_one(pool));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->slot(), 0u);
  EXPECT_EQ(b->slot(), 1u);
  EXPECT_EQ(c->slot(), 2u);
  EXPECT_EQ(pool->usage_snapshot(), (SlotUsage{3, 256}));
  { auto dropped = std::move(*b); }
  EXPECT_EQ(pool->usage_snapshot(), (SlotUsage{2, 256}));
  // The freed low number is reused before higher ones.
  auto d = *run_to_completion(io_, acquire_one(pool));
  EXPECT_EQ(d->slot(), 1u);
}

TEST_F(SlotPoolTest, RangeTakesWhatIsFreeUpToMaxOrWaitsForMin) {
  auto pool = SlotPool::create(6);
  auto held = take(pool, 2, 2);
  auto four = take(pool, 3, 5);
  EXPECT_EQ(numbers(four), (std::vector<std::uint32_t>{2, 3, 4, 5}));

  held.pop_back();  // frees 1: two free would not do for a minimum of 3
  auto waiter = start(pool, 3, 5);
  EXPECT_FALSE(waiter->done);
  four.pop_back();  // 5
  EXPECT_FALSE(waiter->done);
  four.pop_back();  // 4: three free now
  drain(io_);
  ASSERT_TRUE(waiter->done);
  EXPECT_EQ(waiter->slots(), (std::vector<std::uint32_t>{1, 4, 5}));
}

TEST_F(SlotPoolTest, WaitersAreServedInArrivalOrderWithoutOvertaking) {
  auto pool = SlotPool::create(10);
  auto all = take(pool, 10, 10);
  auto needs_three = start(pool, 3, 3);
  auto needs_one = start(pool, 1, 1);
  all.pop_back();
  all.pop_back();
  drain(io_);
  // Two free: the front needs three, and the later caller may not pass it.
  EXPECT_FALSE(needs_three->done);
  EXPECT_FALSE(needs_one->done);
  EXPECT_EQ(pool->waiters(), 2u);
  all.clear();  // all ten back: both are served, in order
  drain(io_);
  EXPECT_EQ(needs_three->slots().size(), 3u);
  EXPECT_EQ(needs_one->slots().size(), 1u);
  EXPECT_EQ(pool->waiters(), 0u);
}

TEST_F(SlotPoolTest, DroppingManyGuardsServesSeveralWaitersInOrder) {
  auto pool = SlotPool::create(10);
  auto all = take(pool, 10, 10);
  std::vector<std::shared_ptr<Waiter>> waiters;
  for (int i = 0; i < 4; ++i) waiters.push_back(start(pool, 2, 2));
  all.clear();
  drain(io_);
  std::set<std::uint32_t> seen;
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    ASSERT_TRUE(waiters[i]->done) << i;
    auto slots = waiters[i]->slots();
    ASSERT_EQ(slots.size(), 2u);
    for (auto slot : slots) EXPECT_TRUE(seen.insert(slot).second) << "slot " << slot << " handed out twice";
  }
  // Arrival order: the first waiter got the lowest numbers.
  EXPECT_EQ(waiters[0]->slots(), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(pool->usage_snapshot().in_use, 8u);
}

TEST_F(SlotPoolTest, OnlyTheFirstResizeCounts) {
  kelvane_common::log::Capture logs;
  auto pool = SlotPool::create(256);
  pool->resize(128);
  EXPECT_EQ(pool->usage_snapshot(), (SlotUsage{0, 128}));
  pool->resize(128);
  EXPECT_FALSE(logs.contains("Ignore pool resize"));
  pool->resize(64);
  EXPECT_TRUE(logs.contains("Ignore pool resize from 128 to 64"));
  EXPECT_EQ(pool->usage_snapshot(), (SlotUsage{0, 128}));
}

TEST_F(SlotPoolTest, ACancelledWaiterLeaksNoSlotAndUnblocksThoseBehind) {
  auto pool = SlotPool::create(4);
  auto all = take(pool, 4, 4);
  auto front = start(pool, 3, 3);
  auto behind = start(pool, 1, 1);
  front->cancel.emit(asio::cancellation_type::terminal);
  drain(io_);
  ASSERT_TRUE(front->done);
  EXPECT_TRUE(front->cancelled);
  all.pop_back();
  drain(io_);
  ASSERT_TRUE(behind->done);
  EXPECT_EQ(behind->slots(), (std::vector<std::uint32_t>{3}));
  behind->result.reset();
  all.clear();
  EXPECT_EQ(pool->usage_snapshot().in_use, 0u);
  EXPECT_EQ(pool->waiters(), 0u);
}

TEST_F(SlotPoolTest, AGrantToAnAbandonedWaiterReturnsToThePool) {
  auto pool = SlotPool::create(2);
  auto all = take(pool, 2, 2);
  auto waiter = start(pool, 2, 2);
  all.clear();                                           // grants both to the waiter...
  waiter->cancel.emit(asio::cancellation_type::terminal);  // ...which gives up before it resumes
  drain(io_);
  ASSERT_TRUE(waiter->done);
  waiter->result.reset();
  EXPECT_EQ(pool->usage_snapshot().in_use, 0u);
  EXPECT_EQ(numbers(take(pool, 2, 2)), (std::vector<std::uint32_t>{0, 1}));
}

TEST_F(SlotPoolTest, ReleasingANumberTwiceKeepsItOnce) {
  auto pool = SlotPool::create(2);
  auto all = take(pool, 2, 2);
  all.clear();
  { SlotGuard stray(pool, 0); }
  EXPECT_EQ(pool->usage_snapshot(), (SlotUsage{0, 2}));
  EXPECT_EQ(numbers(take(pool, 1, 2)), (std::vector<std::uint32_t>{0, 1}));
}

TEST_F(SlotPoolTest, CallerErrorsAreBrokenInvariantsBeforeALimitIsKnown) {
  auto pool = SlotPool::create(4);
  EXPECT_THROW(run_to_completion(io_, pool->acquire_range(3, 2)), kelvane_common::error::BrokenInvariant);
  try {
    (void)run_to_completion(io_, pool->acquire_range(5, 5));
    ADD_FAILURE() << "no abort";
  } catch (const kelvane_common::error::BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "min_count 5 is greater than total_slots 4");
  }
  // The pool is not poisoned by a caller's mistake.
  EXPECT_EQ(numbers(take(pool, 1, 1)), (std::vector<std::uint32_t>{0}));
}

// The first resize subtracts the slots held at that moment: the request
// that carried the first handshake still holds slot 0.
TEST_F(SlotPoolTest, FirstResizeKeepsHeldSlotsOutOfTheNewFreeSet) {
  auto pool = SlotPool::create(256);
  auto first = take(pool, 1, 1);  // slot 0, in flight across the handshake
  pool->resize(4);
  EXPECT_EQ(pool->usage_snapshot(), (SlotUsage{1, 4}));
  auto rest = take(pool, 1, 10);
  EXPECT_EQ(numbers(rest), (std::vector<std::uint32_t>{1, 2, 3}));
  auto waiter = start(pool, 1, 1);
  EXPECT_FALSE(waiter->done);
  first.clear();
  drain(io_);
  EXPECT_EQ(waiter->slots(), (std::vector<std::uint32_t>{0}));
}

// Held numbers at or above the new size still count against it, and are
// dropped when they come back.
TEST_F(SlotPoolTest, NumbersBeyondTheNewSizeCountUntilTheyReturnAndAreThenDropped) {
  auto pool = SlotPool::create(256);
  auto held = take(pool, 6, 6);  // 0..5
  pool->resize(4);               // four in flight beyond... 0-3 held, 4-5 beyond
  auto waiter = start(pool, 1, 1);
  EXPECT_FALSE(waiter->done);
  held.erase(held.begin() + 4);  // 4 comes back: dropped, still 5 in flight > 4
  drain(io_);
  EXPECT_FALSE(waiter->done);
  held.erase(held.begin() + 4);  // 5 back: four in flight, none free
  drain(io_);
  EXPECT_FALSE(waiter->done);
  held.erase(held.begin());  // 0 back: served
  drain(io_);
  EXPECT_EQ(waiter->slots(), (std::vector<std::uint32_t>{0}));
  waiter->result.reset();
  held.clear();
  EXPECT_EQ(pool->usage_snapshot(), (SlotUsage{0, 4}));
  EXPECT_EQ(numbers(take(pool, 1, 10)), (std::vector<std::uint32_t>{0, 1, 2, 3}));
}

TEST_F(SlotPoolTest, ALimitBelowAMinimumFailsInsteadOfWaitingForEver) {
  struct Case {
    std::size_t limit;
    std::size_t min;
    const char* text;
  };
  for (const Case& c : {Case{0, 1, "Request needs 1 slots but the server allows at most 0 concurrent operations"},
                        Case{1, 2, "Request needs 2 slots but the server allows at most 1 concurrent operations"}}) {
    auto pool = SlotPool::create(256);
    pool->resize(c.limit);
    auto result = run_to_completion(io_, pool->acquire_range(c.min, c.min));
    ASSERT_FALSE(result.has_value()) << c.limit;
    EXPECT_EQ(result.error(), err::FileError::server_error(c.text));
  }
}

TEST_F(SlotPoolTest, WaitersQueuedBeforeTheFirstResizeAreServedInOrderOrFailed) {
  auto pool = SlotPool::create(4);
  auto all = take(pool, 4, 4);
  auto two = start(pool, 2, 2);
  auto three = start(pool, 3, 3);
  auto one = start(pool, 1, 1);
  pool->resize(2);  // all four held, beyond the new limit: nothing free yet
  drain(io_);
  EXPECT_FALSE(two->done);
  ASSERT_TRUE(three->done);  // can never be served: out of reach
  ASSERT_TRUE(three->result.has_value());
  EXPECT_EQ(three->result->error(),
            err::FileError::server_error("Request needs 3 slots but the server allows at most 2 concurrent operations"));
  EXPECT_FALSE(one->done);
  all.clear();
  drain(io_);
  EXPECT_EQ(two->slots(), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_FALSE(one->done);
  two->result.reset();
  drain(io_);
  EXPECT_EQ(one->slots(), (std::vector<std::uint32_t>{0}));
}

TEST_F(SlotPoolTest, AHugeLimitIsClampedWithAWarning) {
  kelvane_common::log::Capture logs;
  auto pool = SlotPool::create(256);
  pool->resize(4294967295u);
  EXPECT_EQ(pool->usage_snapshot(), (SlotUsage{0, MAX_SERVER_SLOTS}));
  EXPECT_TRUE(logs.contains("Server allows 4294967295 concurrent operations; using at most 65536"));
  pool->resize(4294967295u);  // the same announcement again: silent
  EXPECT_EQ(logs.count_containing("4294967295"), 1u);
}

// Many tasks on a multi-threaded runtime take and return slots while the
// first resize shrinks the pool and some tasks are cancelled: no number is
// ever held twice, no number at or above the new limit is handed out after
// the resize, and nothing leaks.
TEST(SlotPoolConcurrency, ManyTasksNeverShareASlotAcrossAResize) {
  kelvane_common::async::Runtime runtime({4, 1});
  auto pool = SlotPool::create(256);
  struct Shared {
    std::mutex mutex;
    std::set<std::uint32_t> held;  // recorded after acquiring, erased before dropping
    bool resized = false;
    bool shared_slot = false;   // one number held twice
    bool beyond_limit = false;  // a number at or above the limit taken after the resize
  };
  constexpr std::size_t LIMIT = 8;
  auto shared = std::make_shared<Shared>();
  auto worker = [](std::shared_ptr<SlotPool> pool, std::shared_ptr<Shared> shared, int t,
                   int rounds) -> asio::awaitable<void> {
    for (int round = 0; rounds < 0 || round < rounds; ++round) {
      bool after_resize;
      {
        std::lock_guard lock(shared->mutex);
        after_resize = shared->resized;
      }
      auto guards = co_await pool->acquire_range(1, 1 + (t % 2));
      if (!guards) co_return;
      {
        std::lock_guard lock(shared->mutex);
        for (const auto& guard : *guards) {
          if (!shared->held.insert(guard.slot()).second) shared->shared_slot = true;
          if (after_resize && guard.slot() >= LIMIT) shared->beyond_limit = true;
        }
      }
      // Forgets the numbers before the guards return them, also when a
      // cancellation unwinds the task here.
      struct Forget {
        Shared& shared;
        const std::vector<SlotGuard>& guards;
        ~Forget() {
          std::lock_guard lock(shared.mutex);
          for (const auto& guard : guards) shared.held.erase(guard.slot());
        }
      } forget{*shared, *guards};
      co_await asio::post(asio::use_awaitable);
    }
  };
  std::atomic<int> finished{0};
  constexpr int TASKS = 64;
  for (int t = 0; t < TASKS; ++t) {
    kelvane_common::async::spawn(runtime.executor(), worker(pool, shared, t, 50),
                                 [&finished](kelvane_common::async::TaskResult<void>) { finished.fetch_add(1); });
  }
  kelvane_common::async::TaskSet endless(runtime.executor());
  for (int t = 0; t < 8; ++t) endless.spawn(worker(pool, shared, t, -1));
  {
    std::lock_guard lock(shared->mutex);
    pool->resize(LIMIT);
    shared->resized = true;
  }
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (finished.load() < TASKS && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(finished.load(), TASKS);
  endless.cancel_all();
  while (endless.size() > 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(endless.size(), 0u);
  {
    std::lock_guard lock(shared->mutex);
    EXPECT_FALSE(shared->shared_slot);
    EXPECT_FALSE(shared->beyond_limit);
  }
  EXPECT_EQ(pool->usage_snapshot(), (SlotUsage{0, LIMIT}));
  EXPECT_EQ(pool->waiters(), 0u);
  runtime.stop();
}

}  // namespace
}  // namespace tamsel_client::service::network
