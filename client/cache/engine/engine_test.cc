#include "client/cache/engine/engine.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/async/testing/run.h"
#include "common/log/log.h"
#include "common/time/clock.h"
#include "common/types/inode_id.h"

namespace tamsel_client::cache::engine {
namespace {

using kelvane_common::async::testing::drain;
using kelvane_common::async::testing::run_to_completion;
using kelvane_common::types::InodeIdV1;
using namespace std::chrono_literals;

// A value with a version number that only grows, and a dirty flag that pins it.
struct TestValue {
  int version = 0;
  bool dirty = false;

  [[nodiscard]] bool can_overwrite(const TestValue& cached) const { return version > cached.version; }
  [[nodiscard]] bool is_evictable() const { return !dirty; }
  [[nodiscard]] std::string debug_text() const {
    return fmt::format("TestValue {{ version: {}, dirty: {} }}", version, dirty);
  }
};

using Engine = CacheEngine<InodeIdV1, TestValue>;

InodeIdV1 id(std::uint64_t n) { return InodeIdV1(n); }

Engine make(std::size_t capacity) { return CacheEngineBuilder::build_hash_map<InodeIdV1, TestValue>(capacity).value(); }

EntryState state(std::uint64_t refs, std::uint64_t res, bool value, bool listed) { return {refs, res, value, listed}; }

// Inserts without reservation and drops the reference at once.
void put(const Engine& engine, std::uint64_t key, TestValue value) {
  auto result = engine.try_insert(id(key), value);
  ASSERT_FALSE(result.is_no_space());
}

class CacheEngineTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> task) {
    return run_to_completion(io_, std::move(task));
  }
  // Starts a task and leaves it waiting; `out` is set when it finishes.
  template <typename T>
  void start(asio::awaitable<T> task, std::optional<T>& out) {
    asio::co_spawn(io_, std::move(task), [&out](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(value));
    });
    drain(io_);
  }

  asio::io_context io_;
};

TEST_F(CacheEngineTest, ReservationFilledByInsertThenListedOnDrop) {
  auto engine = make(4);
  auto reservation = run(engine.reserve_one(id(1)));
  EXPECT_EQ(engine.entry_state(id(1)), state(0, 1, false, false));
  {
    auto result = engine.try_insert(id(1), TestValue{1}, std::move(reservation));
    ASSERT_TRUE(result.is<Engine::InsertResult::Inserted>()) << result.debug_text();
    EXPECT_EQ(engine.entry_state(id(1)), state(1, 0, true, false));
    EXPECT_EQ(result.ref()->read()->version, 1);
  }
  EXPECT_EQ(engine.entry_state(id(1)), state(0, 0, true, true));

  // Reserving a cached idle key takes it off the list; dropping it relists it at the tail.
  put(engine, 2, TestValue{1});
  EXPECT_EQ(engine.eviction_order(), (std::vector{id(1), id(2)}));
  {
    auto again = run(engine.reserve_one(id(1)));
    EXPECT_EQ(engine.entry_state(id(1)), state(0, 1, true, false));
    EXPECT_EQ(engine.eviction_order(), (std::vector{id(2)}));
  }
  EXPECT_EQ(engine.eviction_order(), (std::vector{id(2), id(1)}));

  // An unconsumed reservation for a new key leaves an empty, listed entry.
  { auto unused = run(engine.reserve_one(id(3))); }
  EXPECT_EQ(engine.entry_state(id(3)), state(0, 0, false, true));
  EXPECT_FALSE(engine.get(id(3)).has_value());
}

TEST_F(CacheEngineTest, DirtyValueStaysPinnedUntilCleanedThroughARef) {
  auto engine = make(4);
  put(engine, 1, TestValue{1, true});
  EXPECT_EQ(engine.entry_state(id(1)), state(0, 0, true, false));
  {
    auto ref = engine.get(id(1));
    ASSERT_TRUE(ref);
    ref->write()->dirty = false;
  }
  EXPECT_EQ(engine.entry_state(id(1)), state(0, 0, true, true));
}

TEST_F(CacheEngineTest, CloneAddsOneAndTheSecondDropListsOnce) {
  auto engine = make(4);
  auto first = std::move(engine.try_insert(id(1), TestValue{1})).take_ref();
  ASSERT_TRUE(first);
  {
    auto second = first->clone();
    EXPECT_EQ(engine.entry_state(id(1)), state(2, 0, true, false));
    first.reset();
    EXPECT_EQ(engine.entry_state(id(1)), state(1, 0, true, false));
  }
  EXPECT_EQ(engine.entry_state(id(1)), state(0, 0, true, true));
  EXPECT_EQ(engine.eviction_order(), (std::vector{id(1)}));
}

TEST_F(CacheEngineTest, FullEngineWithNothingEvictableAnswersNoSpaceEvenForAnExistingKey) {
  auto engine = make(2);
  auto a = engine.try_insert(id(1), TestValue{1});
  auto b = engine.try_insert(id(2), TestValue{1});
  auto sync = engine.request_sync_notified();
  EXPECT_FALSE(sync.is_signalled());
  auto result = engine.try_insert(id(1), TestValue{5});
  EXPECT_TRUE(result.is_no_space());
  EXPECT_EQ(result.debug_text(), "NoSpace");
  EXPECT_TRUE(sync.is_signalled());
  EXPECT_EQ(a.ref()->read()->version, 1);
  EXPECT_EQ(engine.entry_state(id(1)), state(1, 0, true, false));
  EXPECT_EQ(engine.len(), 2u);
}

TEST_F(CacheEngineTest, OverwriteFollowsTheVersionRuleAndConsumesTheReservation) {
  auto engine = make(4);
  put(engine, 1, TestValue{2});
  {
    auto reservation = run(engine.reserve_one(id(1)));
    auto rejected = engine.try_insert(id(1), TestValue{1}, std::move(reservation));
    ASSERT_TRUE(rejected.is<Engine::InsertResult::OverwriteRejected>());
    EXPECT_EQ(std::get<Engine::InsertResult::OverwriteRejected>(rejected.outcome()).rejected.version, 1);
    EXPECT_EQ(rejected.ref()->read()->version, 2);
    EXPECT_EQ(engine.entry_state(id(1)), state(1, 0, true, false));
  }
  {
    auto reservation = run(engine.reserve_one(id(1)));
    auto replaced = engine.try_insert(id(1), TestValue{3}, std::move(reservation));
    ASSERT_TRUE(replaced.is<Engine::InsertResult::Replaced>());
    EXPECT_EQ(engine.entry_state(id(1)), state(1, 0, true, false));
    EXPECT_EQ(replaced.debug_text(),
              "Replaced(CacheRef { key: InodeId(0x1), value: RwLock { data: TestValue { version: 3, dirty: false } } }, "
              "RwLock { data: TestValue { version: 3, dirty: false } })");
  }
  EXPECT_EQ(engine.entry_state(id(1)), state(0, 0, true, true));
}

TEST_F(CacheEngineTest, LookupOfAnUnfilledReservationHandsItBack) {
  auto engine = make(4);
  std::vector<Engine::Reservation> reservations;
  reservations.push_back(run(engine.reserve_one(id(1))));
  put(engine, 2, TestValue{1});
  reservations.push_back(run(engine.reserve_one(id(2))));
  auto answers = engine.get_many({id(1), id(2)}, std::move(reservations));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_FALSE(answers[0].ref);
  ASSERT_TRUE(answers[0].reservation);
  EXPECT_TRUE(answers[0].reservation->is_active());
  EXPECT_TRUE(answers[1].ref);
  EXPECT_FALSE(answers[1].reservation);
  EXPECT_EQ(engine.entry_state(id(1)), state(0, 1, false, false));
  EXPECT_EQ(engine.entry_state(id(2)), state(1, 0, true, false));
  auto filled = engine.try_insert(id(1), TestValue{1}, std::move(answers[0].reservation));
  EXPECT_TRUE(filled.is<Engine::InsertResult::Inserted>());
  EXPECT_EQ(engine.entry_state(id(1)), state(1, 0, true, false));
}

TEST_F(CacheEngineTest, InvalidValueIsReplacedAndTheLookupReferenceGivenBackOnce) {
  auto engine = make(4);
  put(engine, 1, TestValue{1});
  int produced = 0;
  auto produce = [&] {
    ++produced;
    return TestValue{2};
  };
  {
    auto found = engine.get_if_valid_or_insert(id(1), std::nullopt, produce,
                                               [](const TestValue& v) { return v.version >= 1; });
    EXPECT_TRUE(found.is<Engine::InsertResult::Found>());
    EXPECT_EQ(produced, 0);
    auto replaced = engine.get_if_valid_or_insert(id(1), std::nullopt, produce,
                                                  [](const TestValue& v) { return v.version >= 5; });
    EXPECT_TRUE(replaced.is<Engine::InsertResult::Replaced>()) << replaced.debug_text();
    EXPECT_EQ(produced, 1);
    EXPECT_EQ(engine.entry_state(id(1)), state(2, 0, true, false));
  }
  EXPECT_EQ(engine.entry_state(id(1)), state(0, 0, true, true));

  auto reservation = run(engine.reserve_one(id(7)));
  {
    auto built = engine.get_or_try_insert_with(id(7), std::move(reservation), produce);
    EXPECT_TRUE(built.is<Engine::InsertResult::Inserted>());
  }
  EXPECT_EQ(engine.entry_state(id(7)), state(0, 0, true, true));
}

TEST_F(CacheEngineTest, RemoveTakesValuesAndNeverLosesASlot) {
  auto engine = make(2);
  auto held = std::move(engine.try_insert(id(1), TestValue{1})).take_ref();
  auto removed = engine.remove(id(1));
  ASSERT_TRUE(removed);
  EXPECT_FALSE(engine.get(id(1)));
  EXPECT_EQ(held->read()->version, 1);
  held.reset();
  EXPECT_EQ(engine.entry_state(id(1)), state(0, 0, false, true));

  // An idle dirty entry loses its value; the empty entry stays but is evictable.
  put(engine, 2, TestValue{1, true});
  EXPECT_TRUE(engine.remove(id(2)));
  EXPECT_EQ(engine.entry_state(id(2)), state(0, 0, false, true));
  put(engine, 3, TestValue{1});
  put(engine, 4, TestValue{1});
  EXPECT_FALSE(engine.entry_state(id(2)));
  EXPECT_EQ(engine.len(), 2u);

  EXPECT_EQ(engine.remove_if(id(3), [](const TestValue&) { return false; }).kind,
            RemoveIfOutcome<TestValue>::Kind::Kept);
  EXPECT_EQ(engine.remove_if(id(9), [](const TestValue&) { return true; }).kind,
            RemoveIfOutcome<TestValue>::Kind::Absent);
  EXPECT_EQ(engine.remove_if(id(3), [](const TestValue&) { return true; }).kind,
            RemoveIfOutcome<TestValue>::Kind::Removed);
  EXPECT_FALSE(engine.entry_state(id(3)));
}

TEST_F(CacheEngineTest, InvalidateEvictableKeepsPinnedAndHeldEntries) {
  auto engine = make(8);
  EXPECT_TRUE(engine.invalidate_evictable().empty());
  put(engine, 1, TestValue{1});
  put(engine, 2, TestValue{1, true});
  auto held = engine.try_insert(id(3), TestValue{1});
  put(engine, 4, TestValue{1});
  EXPECT_EQ(engine.invalidate_evictable(), (std::vector{id(1), id(4)}));
  EXPECT_EQ(engine.len(), 2u);
  EXPECT_TRUE(engine.entry_state(id(2)));
  EXPECT_TRUE(engine.entry_state(id(3)));
}

TEST_F(CacheEngineTest, FullEngineEvictsTheLeastRecentlyReleased) {
  kelvane_common::log::Capture logs;
  auto engine = make(2);
  put(engine, 1, TestValue{1});
  put(engine, 2, TestValue{1});
  { auto touch = engine.get(id(1)); }  // 1 is now released after 2
  auto reservation = run(engine.reserve_one(id(3)));
  EXPECT_FALSE(engine.entry_state(id(2)));
  EXPECT_TRUE(engine.entry_state(id(1)));
  EXPECT_TRUE(logs.contains(
      "[CACHE DEBUG] Cache is full! len=2, capacity=2, on_lru=2. Attempting eviction for key=InodeId(0x3), value=None"));
  EXPECT_TRUE(logs.contains("[CACHE DEBUG] Successfully evicted 1 entry(ies), new storage len=1"));
  EXPECT_TRUE(logs.contains("Evicting entry InodeId(0x2) from cache"));

  // A key that already has an entry evicts nothing.
  logs.clear();
  auto again = run(engine.reserve_one(id(1)));
  EXPECT_EQ(engine.len(), 2u);
  EXPECT_FALSE(logs.contains("Cache is full"));
}

TEST_F(CacheEngineTest, ReservationOnAFullEngineAsksForASyncAndWaitsForASlot) {
  kelvane_common::log::Capture logs;
  auto engine = make(2);
  auto a = std::move(engine.try_insert(id(1), TestValue{1})).take_ref();
  auto b = std::move(engine.try_insert(id(2), TestValue{1, true})).take_ref();
  auto sync = engine.request_sync_notified();
  std::optional<Engine::Reservation> reserved;
  start(engine.reserve_one(id(3)), reserved);
  EXPECT_FALSE(reserved);
  EXPECT_TRUE(sync.is_signalled());
  EXPECT_TRUE(logs.contains(
      "[CACHE DEBUG] EVICTION FAILED! Still have 2 entries, 0 on LRU (nothing evictable). Waiting for sync/cleanup."));
  EXPECT_TRUE(logs.contains(
      "[CACHE DEBUG] Cache is full! len=2, capacity=2, on_lru=0. Eviction failed because of 0 reserved, 2 referenced, 2 "
      "unevictable, 2 total"));
  b.reset();  // the dirty entry is idle but pinned
  drain(io_);
  EXPECT_FALSE(reserved);
  a.reset();  // a clean entry frees a slot
  drain(io_);
  ASSERT_TRUE(reserved);
  EXPECT_FALSE(engine.entry_state(id(1)));
  EXPECT_EQ(engine.entry_state(id(3)), state(0, 1, false, false));
}

TEST_F(CacheEngineTest, TwoKeysWithOneFreeableSlotWaitHoldingTheFirst) {
  auto engine = make(3);
  put(engine, 1, TestValue{1});
  auto b = std::move(engine.try_insert(id(2), TestValue{1})).take_ref();
  auto c = std::move(engine.try_insert(id(3), TestValue{1})).take_ref();
  std::optional<kelvane_common::Result<std::vector<Engine::Reservation>, err::FileError>> reserved;
  start(engine.reserve_many({id(10), id(11)}), reserved);
  EXPECT_FALSE(reserved);
  EXPECT_EQ(engine.entry_state(id(10)), state(0, 1, false, false));
  b.reset();
  drain(io_);
  ASSERT_TRUE(reserved);
  ASSERT_TRUE(reserved->has_value());
  EXPECT_EQ((*reserved)->size(), 2u);
  EXPECT_EQ(engine.entry_state(id(11)), state(0, 1, false, false));
}

TEST_F(CacheEngineTest, MultiKeyReservations) {
  auto zero = CacheEngineBuilder::build_hash_map<InodeIdV1, TestValue>(0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind(), err::FileError::Kind::InvalidArguments);

  auto engine = make(3);
  auto empty = run(engine.reserve_many({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // More distinct keys than the engine holds can never be reserved.
  auto too_many = run(engine.reserve_many({id(1), id(2), id(3), id(4)}));
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().kind(), err::FileError::Kind::InvalidArguments);
  EXPECT_EQ(engine.len(), 0u);

  // A repeated key takes two reservations on one entry.
  auto repeated = run(engine.reserve_many({id(1), id(1), id(2), id(3)}));
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->size(), 4u);
  EXPECT_EQ(engine.entry_state(id(1)), state(0, 2, false, false));
}

TEST_F(CacheEngineTest, TryReserveManyTakesAllOrGivesBackWhatItTook) {
  auto engine = make(3);
  put(engine, 1, TestValue{1});
  auto pinned = std::move(engine.try_insert(id(2), TestValue{1})).take_ref();
  ASSERT_TRUE(pinned);

  // Room for both after evicting the idle entry: both reserved, no wait.
  auto taken = engine.try_reserve_many({id(10), id(11)});
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->size(), 2u);
  EXPECT_FALSE(engine.entry_state(id(1)));
  EXPECT_EQ(engine.entry_state(id(11)), state(0, 1, false, false));

  // Full with nothing evictable: nothing, and the key the pass reserved
  // before it ran out of room is given back.
  taken.reset();
  auto pinned_too = std::move(engine.try_insert(id(3), TestValue{1})).take_ref();
  auto pinned_three = std::move(engine.try_insert(id(4), TestValue{1})).take_ref();
  ASSERT_TRUE(pinned_too && pinned_three);
  EXPECT_FALSE(engine.try_reserve_many({id(2), id(12)}));
  EXPECT_EQ(engine.entry_state(id(2)), state(1, 0, true, false));
  EXPECT_FALSE(engine.entry_state(id(12)));
  EXPECT_EQ(engine.len(), 3u);

  EXPECT_TRUE(engine.try_reserve_many({}));
}

TEST_F(CacheEngineTest, TwoMultiKeyWritersOnANearlyFullEngineBothFinishAfterASync) {
  auto engine = make(4);
  // Two dirty entries pinned until "the sync" cleans them; two free slots.
  std::vector<Engine::Ref> dirty;
  for (std::uint64_t k : {1, 2}) dirty.push_back(*std::move(engine.try_insert(id(k), TestValue{1, true})).take_ref());
  std::optional<kelvane_common::Result<std::vector<Engine::Reservation>, err::FileError>> first, second;
  start(engine.reserve_many({id(10), id(11), id(12)}), first);
  start(engine.reserve_many({id(20), id(21), id(22)}), second);
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  // The sync cleans the dirty entries and gives their references back.
  for (auto& ref : dirty) ref.write()->dirty = false;
  dirty.clear();
  drain(io_);
  ASSERT_TRUE(first);
  EXPECT_FALSE(second);
  first.reset();  // the first writer inserts and lets go
  drain(io_);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ((*second)->size(), 3u);
}

TEST_F(CacheEngineTest, BrokenInvariantsAbortTheOperation) {
  auto engine = make(4);
  auto check = [](auto&& operation, const std::string& message) {
    try {
      operation();
      ADD_FAILURE() << "expected: " << message;
    } catch (const kelvane_common::error::BrokenInvariant& e) {
      EXPECT_EQ(e.what(), message);
    }
  };
  {
    auto other = make(4);
    auto reservation = run(other.reserve_one(id(1)));
    check([&] { (void)other.try_insert(id(2), TestValue{1}, std::move(reservation)); },
          "Reservation key does not match key being inserted");
  }
  {
    auto other = make(4);
    auto reservation = run(other.reserve_one(id(1)));
    std::vector<Engine::Reservation> rs;
    rs.push_back(std::move(reservation));
    check([&] { (void)other.get_many({id(1), id(2)}, std::move(rs)); },
          "Number of reservations does not match number of keys");
  }
  {
    auto other = make(4);
    auto reservation = run(other.reserve_one(id(1)));
    std::vector<Engine::Reservation> rs;
    rs.push_back(std::move(reservation));
    check([&] { (void)other.get_many({id(2)}, std::move(rs)); },
          "Reservation key does not match key being retrieved: InodeId(0x1) != InodeId(0x2)");
  }
  // A reservation handed to another engine, which holds the same key: that
  // engine's counts are not touched, and the reservation goes back to its own.
  for (const bool lookup : {false, true}) {
    auto other = make(4);
    put(other, 1, TestValue{1});
    auto reservation = run(engine.reserve_one(id(1)));
    const std::string message = "Reservation for key InodeId(0x1) is not an active reservation of this cache engine";
    if (lookup) {
      std::vector<Engine::Reservation> rs;
      rs.push_back(std::move(reservation));
      check([&] { (void)other.get_many({id(1)}, std::move(rs)); }, message);
    } else {
      check([&] { (void)other.try_insert(id(1), TestValue{2}, std::move(reservation)); }, message);
    }
    EXPECT_EQ(engine.entry_state(id(1)), state(0, 0, false, true)) << lookup;
  }
}

TEST_F(CacheEngineTest, HandlesDroppedUnderAValueLockAreGivenBackWhenTheLastOneIsReleased) {
  auto engine = make(4);
  auto ref = std::move(engine.try_insert(id(1), TestValue{1})).take_ref();
  auto other = std::move(engine.try_insert(id(3), TestValue{1})).take_ref();
  auto clone = ref->clone();
  auto reservation = run(engine.reserve_one(id(2)));
  // Observed from another thread: this one may not take the engine lock.
  auto observe = [&](std::uint64_t key) {
    std::optional<EntryState> seen;
    std::thread([&] { seen = engine.entry_state(id(key)); }).join();
    return seen;
  };
  {
    auto outer = ref->write();
    {
      auto inner = other->read();  // another value of the same engine
    }
    clone = Engine::Ref();
    reservation = Engine::Reservation();
    // Giving them back now would take the engine lock under the value lock.
    EXPECT_EQ(observe(1)->references, 2u);
    EXPECT_EQ(observe(2)->reservations, 1u);
  }
  EXPECT_EQ(engine.entry_state(id(1))->references, 1u);
  const std::optional<EntryState> reserved = engine.entry_state(id(2));
  EXPECT_TRUE(!reserved || reserved->reservations == 0);
}

// Work that reads or removes values, asked for under a value lock (of any
// engine), runs once the thread has let go of its last one.
TEST_F(CacheEngineTest, WorkAskedForUnderValueLocksRunsWhenTheLastOneGoes) {
  auto engine = make(4);
  auto other_engine = make(4);
  auto ref = std::move(engine.try_insert(id(1), TestValue{1, true})).take_ref();
  auto other = std::move(other_engine.try_insert(id(1), TestValue{1})).take_ref();
  std::vector<InodeIdV1> removed;
  auto remove_dirty = [&] {
    removed = engine.remove_all_if([](const TestValue& value) { return value.dirty; });
  };
  {
    auto outer = ref->write();
    {
      auto inner = other->read();
      run_without_value_locks(remove_dirty);
    }
    EXPECT_TRUE(removed.empty());
  }
  EXPECT_EQ(removed, std::vector<InodeIdV1>{id(1)});
  // Held by `ref`, the entry keeps its slot without a value until let go.
  EXPECT_EQ(engine.entry_state(id(1)), state(1, 0, false, false));
  ref.reset();
  EXPECT_EQ(engine.entry_state(id(1)), state(0, 0, false, true));
  // With no lock held it runs at once; clean and idle dirty values alike.
  put(engine, 2, TestValue{1, false});
  put(engine, 3, TestValue{1, true});
  run_without_value_locks(remove_dirty);
  EXPECT_EQ(removed, std::vector<InodeIdV1>{id(3)});
  EXPECT_TRUE(engine.get(id(2)).has_value());
  EXPECT_FALSE(engine.get(id(3)).has_value());
  EXPECT_EQ(engine.keys_where([](const TestValue& value) { return value.version == 1; }),
            std::vector<InodeIdV1>{id(2)});
}

// TestValues that withdraw what they hold unsent: one puts back the value as
// its lock found it, the other only marks itself withdrawn.
struct PutBackValue : TestValue {
  void withdraw_unsent(const PutBackValue& shown) { *this = shown; }
};
struct MarkedValue : TestValue {
  bool withdrawn = false;
  void withdraw_unsent() {
    dirty = false;
    withdrawn = true;
  }
};
static_assert(WithdrawsToShown<PutBackValue> && !WithdrawsToShown<MarkedValue> && WithdrawsUnsent<MarkedValue>);

// A change refused while it holds its locks: the values this thread holds
// locked exclusively now are withdrawn, each in its own way; a value changed
// under a lock let go before, or locked only for reading, stays as it is.
TEST_F(CacheEngineTest, ARefusalUnderHeldLocksWithdrawsTheValuesLockedExclusivelyNow) {
  auto put_back = CacheEngineBuilder::build_hash_map<InodeIdV1, PutBackValue>(4).value();
  auto marked = CacheEngineBuilder::build_hash_map<InodeIdV1, MarkedValue>(4).value();
  auto changed = std::move(put_back.try_insert(id(1), PutBackValue{{1, false}})).take_ref();
  auto earlier = std::move(put_back.try_insert(id(2), PutBackValue{{1, false}})).take_ref();
  auto marking = std::move(marked.try_insert(id(1), MarkedValue{})).take_ref();
  {
    auto value = earlier->write();
    value->version = 2;
    value->dirty = true;
  }
  {
    auto value = changed->write();
    auto mark = marking->write();
    auto read = earlier->read();
    value->version = 3;
    value->dirty = true;
    mark->dirty = true;
    withdraw_unsent_under_held_locks();
    EXPECT_EQ(value->version, 1);
    EXPECT_FALSE(value->dirty);
    EXPECT_TRUE(mark->withdrawn);
    EXPECT_FALSE(mark->dirty);
    EXPECT_EQ(read->version, 2);
  }
  // Nothing is withdrawn once the locks went.
  changed->write()->version = 4;
  withdraw_unsent_under_held_locks();
  EXPECT_EQ(changed->read()->version, 4);
  EXPECT_TRUE(earlier->read()->dirty);
}

// Counts its live instances, to tell when an engine has let go of its values.
struct Counted {
  static inline std::atomic<int> live{0};
  int version = 0;
  explicit Counted(int v) : version(v) { ++live; }
  Counted(const Counted& other) : version(other.version) { ++live; }
  Counted& operator=(const Counted&) = default;
  ~Counted() { --live; }
  [[nodiscard]] bool can_overwrite(const Counted& cached) const { return version > cached.version; }
  [[nodiscard]] bool is_evictable() const { return true; }
  [[nodiscard]] std::string debug_text() const { return fmt::format("Counted({})", version); }
};

TEST_F(CacheEngineTest, HandlesOutliveEveryCopyOfTheirEngine) {
  using CountedEngine = CacheEngine<InodeIdV1, Counted>;
  std::optional<CountedEngine::Ref> ref;
  std::optional<CountedEngine::Ref> of_removed;
  std::optional<CountedEngine::Reservation> reservation;
  {
    auto engine = CacheEngineBuilder::build_hash_map<InodeIdV1, Counted>(4).value();
    auto copy = engine;
    ref = std::move(engine.try_insert(id(1), Counted{1})).take_ref();
    of_removed = std::move(engine.try_insert(id(2), Counted{2})).take_ref();
    reservation = run(copy.reserve_one(id(3)));
    // Taken out while still read: it lives as long as its reference.
    ASSERT_TRUE(engine.remove(id(2)));
    ASSERT_FALSE(std::move(copy.try_insert(id(2), Counted{3})).take_ref()->is_released());
    EXPECT_EQ(Counted::live.load(), 3);
    EXPECT_EQ(of_removed->clone().read()->version, 2);
  }
  EXPECT_EQ(of_removed->read()->version, 2);
  of_removed.reset();
  EXPECT_EQ(Counted::live.load(), 2) << "the removed value goes with its last reference";
  reservation.reset();
  EXPECT_EQ(ref->read()->version, 1);
  EXPECT_EQ(ref->clone().read()->version, 1);
  ref.reset();
  EXPECT_EQ(Counted::live.load(), 0) << "the engine goes with its last handle";
}

// An operation aborted under the engine lock poisons it: handles can no
// longer be given back, yet the last of them still frees the engine.
TEST_F(CacheEngineTest, APoisonedEngineIsFreedByItsLastHandle) {
  using CountedEngine = CacheEngine<InodeIdV1, Counted>;
  std::optional<CountedEngine::Ref> ref;
  std::optional<CountedEngine::Reservation> reservation;
  {
    auto engine = CacheEngineBuilder::build_hash_map<InodeIdV1, Counted>(4).value();
    ref = std::move(engine.try_insert(id(1), Counted{1})).take_ref();
    reservation = run(engine.reserve_one(id(2)));
    EXPECT_THROW((void)engine.remove_if(id(1), [](const Counted&) -> bool {
      kelvane_common::error::broken_invariant("predicate failed");
    }),
                 kelvane_common::error::BrokenInvariant);
    EXPECT_THROW((void)engine.len(), kelvane_common::error::BrokenInvariant);
  }
  ref.reset();
  EXPECT_EQ(Counted::live.load(), 1);
  reservation.reset();
  EXPECT_EQ(Counted::live.load(), 0);
}

// A value whose text lives on the heap (a freed one is caught by the address
// sanitizer) and that counts its live instances, movable without failure.
struct Named {
  static inline std::atomic<int> live{0};
  std::string name;
  explicit Named(std::string n) : name(std::move(n)) { ++live; }
  Named(Named&& other) noexcept : name(std::move(other.name)) { ++live; }
  Named& operator=(Named&&) noexcept = default;
  ~Named() { --live; }
  [[nodiscard]] bool can_overwrite(const Named&) const { return true; }
  [[nodiscard]] bool is_evictable() const { return true; }
  [[nodiscard]] std::string debug_text() const { return fmt::format("Named({})", name); }
};

std::string long_name(int n) { return fmt::format("value number {} with a text too long to sit inline", n); }

// An evicted value goes at once; its cell may carry the next value, but a
// cell that was handed out as a shared value keeps what it held.
TEST_F(CacheEngineTest, EvictedValuesGoAndASharedValueIsNeverReused) {
  using NamedEngine = CacheEngine<InodeIdV1, Named>;
  {
    auto engine = CacheEngineBuilder::build_hash_map<InodeIdV1, Named>(2).value();
    (void)engine.try_insert(id(1), Named(long_name(1)));
    SharedValue<Named> shared;
    {
      auto ref = std::move(engine.try_insert(id(2), Named(long_name(2)))).take_ref();
      shared = ref->value();
    }
    EXPECT_EQ(Named::live.load(), 2);

    // Through a reservation and without one, each evicting the oldest. Key
    // 2's value outlives its entry (evicted by key 4) through `shared`.
    for (int n = 3; n < 9; ++n) {
      const int apart = n >= 4 ? 1 : 0;
      std::optional<NamedEngine::Ref> ref;
      if (n % 2 == 1) {
        auto reservation = run(engine.reserve_one(id(n)));
        EXPECT_EQ(Named::live.load(), 1 + apart) << "evicted at the reservation, key " << n;
        ref = std::move(engine.try_insert(id(n), Named(long_name(n)), std::move(reservation))).take_ref();
      } else {
        ref = std::move(engine.try_insert(id(n), Named(long_name(n)))).take_ref();
      }
      ASSERT_TRUE(ref) << n;
      EXPECT_EQ(ref->read()->name, long_name(n));
      EXPECT_EQ(engine.get(id(n - 1))->read()->name, long_name(n - 1));
      EXPECT_FALSE(engine.get(id(n - 2)).has_value());
      EXPECT_EQ(shared->read()->name, long_name(2)) << "after key " << n;
      EXPECT_EQ(Named::live.load(), 2 + apart) << "two cached and the shared one, key " << n;
    }
    shared.reset();
    EXPECT_EQ(Named::live.load(), 2);

    // An eviction whose reservation is given back unused leaves nothing
    // behind but the cached values.
    { auto unused = run(engine.reserve_one(id(100))); }
    EXPECT_EQ(Named::live.load(), 1);
  }
  EXPECT_EQ(Named::live.load(), 0);
}

// The first pass runs when the reservation is asked for; an awaitable that is
// never awaited gives its reservation back.
TEST_F(CacheEngineTest, AReservationNeverAwaitedIsGivenBack) {
  auto engine = make(2);
  {
    auto pending = engine.reserve_one(id(1));
    EXPECT_EQ(engine.entry_state(id(1)), state(0, 1, false, false));
  }
  EXPECT_EQ(engine.entry_state(id(1)), state(0, 0, false, true));
}

#ifndef NDEBUG
TEST_F(CacheEngineTest, DebugBuildsCatchTheEngineLockedUnderAValueLock) {
  auto engine = make(4);
  auto ref = std::move(engine.try_insert(id(1), TestValue{1})).take_ref();
  auto guard = ref->write();
  try {
    (void)engine.len();
    ADD_FAILURE() << "the engine was locked under a value lock";
  } catch (const kelvane_common::error::BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "Cache engine locked while this thread holds a value lock of the same engine");
  }
}
#endif

}  // namespace
}  // namespace tamsel_client::cache::engine
