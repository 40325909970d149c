#include "common/async/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/async/runtime.h"

namespace kelvane_common::async {
namespace {

using namespace std::chrono_literals;

// Waits (boundedly) for a condition that other threads make true.
template <typename Done>
bool eventually(Done done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// Holds posted work until opened.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  bool open = false;

  void pass() {
    std::unique_lock lock(mutex);
    ++entered;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
  }
  bool wait_entered(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return entered >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(BlockingPoolConcurrency, ThreadsStartAsWorkArrivesUpToTheLimitAndIdleOnesEnd) {
  BlockingPool pool(3, 20ms);
  EXPECT_EQ(pool.threads(), 0u);
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    pool.post([&] {
      gate.pass();
      ++done;
    });
  }
  // Three run at once; the other two wait for a thread to come free.
  ASSERT_TRUE(gate.wait_entered(3));
  EXPECT_EQ(pool.threads(), 3u);
  gate.release();
  ASSERT_TRUE(eventually([&] { return done == 5; }));
  ASSERT_TRUE(eventually([&] { return pool.threads() == 0; }));
  // The pool starts again after its threads ended.
  pool.post([&] { ++done; });
  ASSERT_TRUE(eventually([&] { return done == 6; }));
  pool.stop();
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(BlockingPoolConcurrency, StopDiscardsQueuedWorkAndJoinsRunningWork) {
  BlockingPool pool(1, 10s);
  Gate gate;
  std::atomic<int> ran{0};
  pool.post([&] {
    gate.pass();
    ++ran;
  });
  pool.post([&] { ++ran; });  // queued behind the first
  ASSERT_TRUE(gate.wait_entered(1));
  std::thread stopper([&] { pool.stop(); });
  ASSERT_TRUE(eventually([&] { return pool.stopped(); }));
  gate.release();
  stopper.join();
  EXPECT_EQ(ran, 1);
  pool.post([&] { ++ran; });  // after stop: discarded
  EXPECT_EQ(ran, 1);
}

TEST(BlockingPoolConcurrency, ARuntimeStartsNoBlockingThreadUntilItBlocks) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  EXPECT_EQ(runtime.blocking_pool().threads(), 0u);
  EXPECT_EQ(runtime.blocking_pool().max_threads(), MAX_BLOCKING_THREADS);
}

}  // namespace
}  // namespace kelvane_common::async
