// BlockingPool: the threads that run blocking work (name resolution, HTTP
// calls, file I/O) for a Runtime.
//
// Threads start as work arrives: `post` hands the work to an idle thread
// when there is one, else starts a new thread while fewer than `max_threads`
// run, else queues it (first in, first out) for the next thread that comes
// free. A thread that finds no work for `idle_timeout` ends. So a process
// that never blocks pays for no thread, and a burst of up to `max_threads`
// blocking calls runs at once.
//
// Ended threads are joined (by the next `post` or by `stop`), never
// detached. `stop()` discards the queued work, waits for the work that is
// running and joins every thread; work posted afterwards is discarded.
//
// Threading: every member is safe from any thread, except that `stop` must
// not run on one of the pool's own threads (it would join itself).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace kelvane_common::async {

class BlockingPool {
 public:
  // One unit of work; move-only, run once.
  class Work {
   public:
    virtual ~Work() = default;
    virtual void run() = 0;
  };

  BlockingPool(std::size_t max_threads, std::chrono::steady_clock::duration idle_timeout);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <typename F>
  void post(F fn) {
    struct Fn final : Work {
      explicit Fn(F f) : f(std::move(f)) {}
      void run() override { f(); }
      F f;
    };
    post_work(std::make_unique<Fn>(std::move(fn)));
  }

  void stop() noexcept;

  [[nodiscard]] std::size_t max_threads() const { return max_threads_; }
  // Threads running now (working or idle), and those idle (for tests).
  [[nodiscard]] std::size_t threads() const;
  [[nodiscard]] std::size_t idle_threads() const;
  [[nodiscard]] bool stopped() const;

 private:
  void post_work(std::unique_ptr<Work> work);
  void run_thread(std::list<std::thread>::iterator self);
  // Joins the threads that have ended; call without the lock.
  static void join_all(std::list<std::thread>& threads) noexcept;

  const std::size_t max_threads_;
  const std::chrono::steady_clock::duration idle_timeout_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Work>> queue_;  // guarded by mutex_
  std::list<std::thread> running_;           // guarded by mutex_
  std::list<std::thread> ended_;             // guarded by mutex_: to be joined
  std::size_t idle_ = 0;                     // guarded by mutex_
  bool stopped_ = false;                     // guarded by mutex_
};

}  // namespace kelvane_common::async
