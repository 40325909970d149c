// Stress of one engine from many threads: handles taken and given back on
// every thread, reservations waiting for slots freed on another thread, and
// fully-cached marks set while other threads evict.
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <latch>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/cache/engine/engine.h"
#include "common/async/testing/run.h"
#include "common/time/clock.h"
#include "common/types/directory_entry_name.h"
#include "common/types/inode_id.h"

namespace tamsel_client::cache::engine {
namespace {

using kelvane_common::async::testing::run_to_completion;
using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::InodeIdV1;

struct StressValue {
  std::uint64_t version = 0;
  bool dirty = false;
  [[nodiscard]] bool can_overwrite(const StressValue& cached) const { return version > cached.version; }
  [[nodiscard]] bool is_evictable() const { return !dirty; }
  [[nodiscard]] std::string debug_text() const { return fmt::format("StressValue({}, {})", version, dirty); }
};

using Engine = CacheEngine<InodeIdV1, StressValue>;

constexpr std::size_t CAPACITY = 16;
constexpr int WORKERS = 7;  // plus one thread that gives handed-off references back
constexpr int ITERATIONS = 3000;
constexpr std::uint64_t KEYS = 40;
// The releaser keeps this many references parked, so the engine runs full.
// Below it, parked references (at most 11) plus the partial reservations of
// the one multi-key reservation that may wait holding some (at most 3) leave
// a slot: waiting workers never all wait on each other.
constexpr std::size_t PARK_LIMIT = 12;

// References parked by the workers; the releaser cleans and drops them, so a
// worker waiting for a slot holds nothing and depends on another thread.
class Parking {
 public:
  void park(Engine::Ref ref) {
    {
      std::lock_guard lock(mutex_);
      refs_.push_back(std::move(ref));
    }
    ready_.notify_one();
  }
  // Empty once the workers are done and nothing is parked.
  std::optional<Engine::Ref> take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return refs_.size() >= PARK_LIMIT || done_; });
    if (refs_.empty()) return std::nullopt;
    auto ref = std::move(refs_.front());
    refs_.pop_front();
    return ref;
  }
  void finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Engine::Ref> refs_;
  bool done_ = false;
};

TEST(CacheEngineConcurrency, HandlesFromEightThreadsKeepTheCountsAndWakeEveryWaiter) {
  auto engine = CacheEngineBuilder::build_hash_map<InodeIdV1, StressValue>(CAPACITY).value();
  Parking parking;
  std::atomic<bool> over_capacity{false};
  std::atomic<std::uint64_t> version{1};
  std::atomic<int> waits_seen{0};

  std::thread releaser([&] {
    while (auto ref = parking.take()) {
      ref->write()->dirty = false;  // "the sync" cleans before giving back
    }
  });

  // Outlive every thread: a waker on another thread may still be inside a
  // worker's context when that worker's wait has already returned.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int w = 0; w < WORKERS; ++w) contexts.push_back(std::make_unique<asio::io_context>());
  std::vector<std::thread> workers;
  for (int w = 0; w < WORKERS; ++w) {
    workers.emplace_back([&, w] {
      asio::io_context& io = *contexts[w];
      std::mt19937_64 random(1000 + w);
      auto pick = [&] { return InodeIdV1(random() % KEYS); };
      for (int i = 0; i < ITERATIONS; ++i) {
        auto key = pick();
        switch (random() % 6) {
          case 0:
            if (auto ref = engine.get(key)) parking.park(std::move(*ref));
            break;
          case 1: {
            auto sync = engine.request_sync_notified();
            auto reservation = run_to_completion(io, engine.reserve_one(key));
            if (sync.is_signalled()) waits_seen.fetch_add(1, std::memory_order_relaxed);
            auto result = engine.try_insert(key, StressValue{version.fetch_add(1), random() % 2 == 0},
                                            std::move(reservation));
            if (auto ref = std::move(result).take_ref()) parking.park(std::move(*ref));
            break;
          }
          case 2: {
            auto result = engine.try_insert(key, StressValue{version.fetch_add(1), false});
            (void)result;  // dropped here, on this thread
            break;
          }
          case 3:
            (void)engine.remove(key);
            break;
          case 4: {
            auto reserved = run_to_completion(io, engine.reserve_many({key, pick(), pick()}));
            EXPECT_TRUE(reserved.has_value());
            break;
          }
          default:
            if (auto ref = engine.get(key)) {
              auto copy = ref->clone();
              parking.park(std::move(copy));
            }
            break;
        }
        if (engine.len() > CAPACITY) over_capacity = true;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  parking.finish();
  releaser.join();

  EXPECT_FALSE(over_capacity);
  EXPECT_LE(engine.len(), CAPACITY);
  for (std::uint64_t k = 0; k < KEYS; ++k) {
    auto state = engine.entry_state(InodeIdV1(k));
    if (!state) continue;
    EXPECT_EQ(state->references, 0u) << k;
    EXPECT_EQ(state->reservations, 0u) << k;
    // Idle and clean or empty: every entry is listed once its handles are back.
    EXPECT_TRUE(state->listed) << k;
  }
  // Informational: how often a reservation found the engine full of handles.
  ::testing::Test::RecordProperty("reservations_that_waited", waits_seen.load());
}

// A clean directory entry: always evictable.
struct ListedName {
  [[nodiscard]] bool can_overwrite(const ListedName&) const { return true; }
  [[nodiscard]] bool is_evictable() const { return true; }
  [[nodiscard]] std::string debug_text() const { return "ListedName"; }
};

// A listing marks its directory complete only if every name it put into the
// cache since its token is still there. Threads filling other directories
// evict the listed names, often the directory's whole partition, which the
// next listed name makes anew at generation 0.
TEST(CacheEngineConcurrency, AMarkedDirectoryHoldsEveryNameListedSinceItsToken) {
  using Key = InodePartition<DirectoryEntryName>;
  auto engine = CacheEngineBuilder::build_partitioned<DirectoryEntryName, ListedName>(8).value();
  constexpr InodeIdV1 DIRECTORY{1};
  constexpr int FILLERS = 3;
  constexpr int ROUNDS = 5000;
  constexpr int LISTED = 4;

  std::atomic<bool> done{false};
  // The listing leaves gaps in which the fillers insert a few names (at a
  // random step of most rounds); it waits for them blocking, never
  // yielding: on a busy core a yield gives a whole time slice away, and the
  // test took minutes. `filled` counts the fillers' names; a filler wakes
  // the listing once the count reaches `wake_at`.
  std::atomic<std::uint64_t> filled{0};
  std::atomic<std::uint64_t> wake_at{std::numeric_limits<std::uint64_t>::max()};
  std::mutex gap_mutex;
  std::condition_variable gap_over;
  std::vector<std::thread> fillers;
  for (int f = 0; f < FILLERS; ++f) {
    fillers.emplace_back([&, f] {
      for (std::uint64_t n = 0; !done.load(std::memory_order_relaxed); ++n) {
        // A new directory every few names: partitions are made and dropped too.
        const InodeIdV1 directory(1000 * (f + 1) + n / 3 % 1000);
        (void)engine.try_insert(Key{directory, DirectoryEntryName(std::to_string(n))}, {});
        if (filled.fetch_add(1) + 1 >= wake_at.load()) {
          std::lock_guard lock(gap_mutex);
          gap_over.notify_all();
        }
      }
    });
  }
  auto gap = [&](std::uint64_t names) {
    const std::uint64_t target = filled.load() + names;
    std::unique_lock lock(gap_mutex);
    wake_at = target;
    gap_over.wait(lock, [&] { return filled.load() >= target; });
    wake_at = std::numeric_limits<std::uint64_t>::max();
  };
  std::mt19937_64 random(11);

  const auto until = kelvane_common::time::now() + std::chrono::hours(1);
  int marked = 0;
  int marked_without_a_name = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    const auto token = engine.get_partition(DIRECTORY).token;
    bool inserted_all = true;
    const std::uint64_t gap_after = random() % (LISTED + 1);  // LISTED: no gap
    for (int i = 0; i < LISTED; ++i) {
      inserted_all = !engine.try_insert(Key{DIRECTORY, DirectoryEntryName(std::to_string(i))}, {}).is_no_space() &&
                     inserted_all;
      if (static_cast<std::uint64_t>(i) == gap_after) gap(1 + random() % 16);
    }
    if (inserted_all && engine.try_mark_partition_complete(DIRECTORY, until, token)) {
      ++marked;
      bool all_there = true;
      for (int i = 0; i < LISTED; ++i) {
        const auto state = engine.entry_state(Key{DIRECTORY, DirectoryEntryName(std::to_string(i))});
        all_there = all_there && state && state->has_value;
      }
      // Only this thread marks, and an eviction after the mark ends it: a
      // mark still standing over a missing name was set after its eviction.
      if (!all_there && engine.is_partition_fully_cached(DIRECTORY)) ++marked_without_a_name;
    }
    (void)engine.remove_partition(DIRECTORY);
  }
  done = true;
  for (auto& filler : fillers) filler.join();

  EXPECT_EQ(marked_without_a_name, 0);
  ::testing::Test::RecordProperty("marked", marked);
}

// A value that counts its live instances and notices a dirty one destroyed
// while the test runs: that would be a pinned entry evicted.
struct Watched {
  static inline std::atomic<int> live{0};
  static inline std::atomic<int> dirty_lost{0};
  static inline std::atomic<bool> tearing_down{false};

  std::uint64_t version = 0;
  bool dirty = false;
  Watched(std::uint64_t v, bool d) : version(v), dirty(d) { ++live; }
  Watched(Watched&& other) noexcept : version(other.version), dirty(std::exchange(other.dirty, false)) { ++live; }
  Watched& operator=(Watched&& other) noexcept {
    version = other.version;
    dirty = std::exchange(other.dirty, false);
    return *this;
  }
  ~Watched() {
    if (dirty && !tearing_down) ++dirty_lost;
    --live;
  }
  // Never replaced in place: a dirty value leaves only by being cleaned.
  [[nodiscard]] bool can_overwrite(const Watched&) const { return false; }
  [[nodiscard]] bool is_evictable() const { return !dirty; }
  [[nodiscard]] std::string debug_text() const { return fmt::format("Watched({}, {})", version, dirty); }
};

// Writers flip values between dirty and clean through their references
// while other threads take, clone and give back references to the same
// entries and insert new keys that evict. An entry is listed by what its
// last writer left, and a dirty value is never evicted.
TEST(CacheEngineConcurrency, EntriesAreListedByTheValueTheirLastWriterLeft) {
  using WatchedEngine = CacheEngine<InodeIdV1, Watched>;
  constexpr std::uint64_t HOT = 8;  // keys written and read by every thread
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 4000;
  {
    auto engine = CacheEngineBuilder::build_hash_map<InodeIdV1, Watched>(HOT + 4).value();
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937_64 random(7 + t);
        for (int i = 0; i < ROUNDS; ++i) {
          const InodeIdV1 key(random() % HOT);
          std::optional<WatchedEngine::Ref> ref = engine.get(key);
          if (!ref) ref = std::move(engine.try_insert(key, Watched(i, false))).take_ref();
          if (!ref) continue;  // full of dirty and held entries
          switch (random() % 4) {
            case 0:
              ref->write()->dirty = true;
              break;
            case 1:
              ref->write()->dirty = false;
              break;
            case 2: {
              auto copy = ref->clone();
              copy.write()->dirty = random() % 2 == 0;
              break;
            }
            default:
              // A cold key: evicts the least recently released entry.
              (void)engine.try_insert(InodeIdV1(HOT + random() % 64), Watched(i, false));
              break;
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(Watched::dirty_lost.load(), 0);
    for (std::uint64_t k = 0; k < HOT; ++k) {
      const auto state = engine.entry_state(InodeIdV1(k));
      if (!state) continue;
      EXPECT_EQ(state->references, 0u) << k;
      bool dirty = false;
      {
        auto ref = engine.get(InodeIdV1(k));
        ASSERT_TRUE(ref) << k;
        dirty = ref->read()->dirty;
      }
      EXPECT_EQ(state->listed, !dirty) << k;
    }
    Watched::tearing_down = true;
  }
  EXPECT_EQ(Watched::live.load(), 0);
  Watched::tearing_down = false;
}

// Every copy of the engine goes while threads still hold references and
// reservations; they give them back at once, and the last frees the engine.
TEST(CacheEngineConcurrency, HandlesGivenBackOnManyThreadsOutliveTheEngine) {
  using WatchedEngine = CacheEngine<InodeIdV1, Watched>;
  constexpr int THREADS = 8;
  constexpr int HANDLES = 64;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::vector<WatchedEngine::Ref>> refs(THREADS);
    std::vector<std::vector<WatchedEngine::Reservation>> reservations(THREADS);
    {
      auto engine = CacheEngineBuilder::build_hash_map<InodeIdV1, Watched>(THREADS * HANDLES * 2).value();
      asio::io_context io;
      for (int t = 0; t < THREADS; ++t) {
        for (int h = 0; h < HANDLES; ++h) {
          const InodeIdV1 key(static_cast<std::uint64_t>(h % 8));
          if (!engine.get(key)) (void)engine.try_insert(key, Watched(1, false));
          refs[t].push_back(std::move(*engine.get(key)));
          reservations[t].push_back(
              run_to_completion(io, engine.reserve_one(InodeIdV1(1000 + static_cast<std::uint64_t>(t * HANDLES + h)))));
        }
      }
    }
    std::latch ready(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        ready.arrive_and_wait();
        for (int h = 0; h < HANDLES; ++h) {
          auto copy = refs[t][h].clone();
          EXPECT_EQ(copy.read()->version, 1u);
          refs[t][h] = WatchedEngine::Ref();
          reservations[t][h] = WatchedEngine::Reservation();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(Watched::live.load(), 0) << "round " << round;
  }
}

// A value that names its key, in a text on the heap.
struct Labelled {
  std::uint64_t key = 0;
  std::string label;
  explicit Labelled(std::uint64_t k) : key(k), label(fmt::format("the value of key {}, long enough for the heap", k)) {}
  [[nodiscard]] bool can_overwrite(const Labelled&) const { return false; }
  [[nodiscard]] bool is_evictable() const { return true; }
  [[nodiscard]] std::string debug_text() const { return label; }
};

// Threads fill new keys on a small engine, so every insert evicts and the
// evicted values' cells carry new ones, while others read recent keys and
// keep some values as shared values past their eviction. Every read sees
// the value of the key it asked for.
TEST(CacheEngineConcurrency, ValuesInEvictedCellsNeverShowThroughOldHandles) {
  using LabelledEngine = CacheEngine<InodeIdV1, Labelled>;
  constexpr int THREADS = 6;
  constexpr std::uint64_t ROUNDS = 3000;
  auto engine = CacheEngineBuilder::build_hash_map<InodeIdV1, Labelled>(8).value();
  std::atomic<std::uint64_t> newest{0};
  std::atomic<int> wrong{0};
  auto check = [&](std::uint64_t key, const Labelled& value) {
    if (value.key != key || value.label != Labelled(key).label) ++wrong;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context io;
      std::mt19937_64 random(11 + t);
      std::deque<std::pair<std::uint64_t, SharedValue<Labelled>>> kept;
      for (std::uint64_t i = 0; i < ROUNDS; ++i) {
        const std::uint64_t key = 1 + i * THREADS + static_cast<std::uint64_t>(t);
        std::optional<LabelledEngine::Ref> ref;
        if (t % 2 == 0) {
          auto reservation = run_to_completion(io, engine.reserve_one(InodeIdV1(key)));
          ref = std::move(engine.try_insert(InodeIdV1(key), Labelled(key), std::move(reservation))).take_ref();
        } else {
          ref = std::move(engine.try_insert(InodeIdV1(key), Labelled(key))).take_ref();
        }
        if (!ref) continue;
        newest.store(key, std::memory_order_relaxed);
        check(key, *ref->read());
        if (random() % 4 == 0) kept.emplace_back(key, ref->value());
        if (kept.size() > 4) kept.pop_front();
        ref.reset();

        const std::uint64_t recent = newest.load(std::memory_order_relaxed) - random() % 12;
        if (auto found = engine.get(InodeIdV1(recent))) check(recent, *found->read());
        for (const auto& [k, value] : kept) check(k, *value->read());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(engine.len(), 8u);
}

}  // namespace
}  // namespace tamsel_client::cache::engine
