/*
 * Tests the arena by driving allocate on an io_context with run_to_completion and drain, and once
 * on a multi-threaded Runtime. The cases cover a waiting allocate that is served in return order
 * with stale contents, the capacity check, single release, the reset callback, and a stress run
 * checking that leased items never exceed capacity.
 */
#include "common/allocator/arena.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <vector>

#include "common/async/runtime.h"
#include "common/async/testing/run.h"

namespace kelvane_common::allocator::arena {
namespace {

using async::testing::drain;
using async::testing::run_to_completion;
using Bytes = std::vector<std::uint8_t>;
using Guards = std::vector<ItemGuard<Bytes>>;

std::shared_ptr<ArenaAllocator<Bytes>> small_arena(std::uint64_t capacity) {
  // Each item is four zero bytes and the reset callback does nothing, so a reused buffer keeps
  // whatever its last holder wrote.
  return ArenaAllocator<Bytes>::create(capacity, [] { return Bytes(4, 0); }, [](Bytes&) {});
}

TEST(ArenaAllocatorTest, ThirdAllocateWaitsAndGetsTheFirstReturnedBufferWithItsContents) {
  asio::io_context io;
  auto arena = small_arena(2);
  auto first = run_to_completion(io, arena->allocate(1)).value();
  auto second = run_to_completion(io, arena->allocate(1)).value();
  first[0]->assign({1, 1, 1, 1});
  second[0]->assign({2, 2, 2, 2});

  std::optional<Guards> third;
  asio::co_spawn(
      io,
      [](std::shared_ptr<ArenaAllocator<Bytes>> arena, std::optional<Guards>& third) -> asio::awaitable<void> {
        auto guards = co_await arena->allocate(1);
        if (guards) third.emplace(std::move(guards).value());
      }(arena, third),
      [](std::exception_ptr) {});
  // drain runs the spawned coroutine until it waits on the semaphore; both permits are leased, so
  // third stays empty.
  drain(io);
  EXPECT_FALSE(third);
  EXPECT_EQ(arena->available(), 0u);

  // The free list is empty here, so second's buffer goes to its front ahead of first's, and the
  // waiting allocate takes {2, 2, 2, 2}.
  second.clear();  // returned first
  first.clear();
  drain(io);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->at(0).item(), (Bytes{2, 2, 2, 2}));
  EXPECT_EQ(third->at(0).debug_text(), "ItemGuard { item: Some([2, 2, 2, 2]) }");
  third.reset();
  // Dropping third returns its buffer and permit, so both counts are back to the capacity of 2.
  EXPECT_EQ(arena->available(), 2u);
  EXPECT_EQ(arena->free_items(), 2u);
}

TEST(ArenaAllocatorTest, MoreThanCapacityFailsAtOnceAndGuardsReleaseOnce) {
  asio::io_context io;
  auto arena = small_arena(2);
  try {
    (void)run_to_completion(io, arena->allocate(3));
    FAIL() << "allocate(3) succeeded";
  } catch (const error::BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "Attempted to allocate 3 items from an arena with capacity 2, which will never succeed");
  }
  auto guards = run_to_completion(io, arena->allocate(2)).value();
  ASSERT_EQ(guards.size(), 2u);
  EXPECT_EQ(arena->available(), 0u);
  guards[0].release();
  EXPECT_EQ(guards[0].debug_text(), "ItemGuard { item: None }");
  try {
    guards[0].release();
    FAIL() << "second release succeeded";
  } catch (const error::BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "ItemGuard::drop called on an ItemGuard multiple times");
  }
  // guards[0] gave up its arena pointer in release, so its destructor does nothing; only guards[1]
  // returns an item here.
  guards.clear();
  EXPECT_EQ(arena->available(), 2u);
  EXPECT_EQ(arena->free_items(), 2u);
}

TEST(ArenaAllocatorTest, ResetCallbackRunsOnEachHandedOutItem) {
  asio::io_context io;
  // The reset callback overwrites every byte with 9 as the item is handed out, replacing the zeros
  // from make.
  auto arena = ArenaAllocator<Bytes>::create(1, [] { return Bytes(2, 0); }, [](Bytes& b) { b.assign(b.size(), 9); });
  auto guards = run_to_completion(io, arena->allocate(1)).value();
  EXPECT_EQ(guards[0].item(), (Bytes{9, 9}));
}

TEST(ArenaAllocatorConcurrency, LeasesNeverExceedCapacityAndAllReturn) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
  auto arena = small_arena(3);
  std::atomic<int> leased{0};
  std::atomic<bool> over{false};
  {
    async::TaskSet tasks(runtime.executor());
    // 300 tasks on four workers alternately ask for 1 or 2 of the 3 items.
    for (int i = 0; i < 300; ++i) {
      tasks.spawn([](std::shared_ptr<ArenaAllocator<Bytes>> arena, std::uint64_t n, std::atomic<int>& leased,
                     std::atomic<bool>& over) -> asio::awaitable<void> {
        auto guards = co_await arena->allocate(n);
        if (!guards) co_return;
        // fetch_add yields the count before this lease, so adding n gives the items held now;
        // above 3 would mean more leased than capacity.
        if (leased.fetch_add(static_cast<int>(n)) + static_cast<int>(n) > 3) over = true;
        (*guards)[0]->at(0) += 1;
        leased.fetch_sub(static_cast<int>(n));
      }(arena, 1 + static_cast<std::uint64_t>(i % 2), leased, over));
    }
    std::promise<void> joined;
    // join completes once every spawned task has ended; the promise lets this thread wait for it,
    // up to 60 seconds.
    asio::co_spawn(runtime.executor(), tasks.join(), [&](std::exception_ptr) { joined.set_value(); });
    ASSERT_EQ(joined.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  EXPECT_FALSE(over);
  EXPECT_EQ(arena->available(), 3u);
  EXPECT_EQ(arena->free_items(), 3u);
}

}  // namespace
}  // namespace kelvane_common::allocator::arena
