/*
 * Threads start on demand and end after idling for the timeout. post_work queues work and either
 * wakes an idle thread or starts a new one below the limit. Each thread takes work from the queue
 * front and runs it without the lock. A thread idle for idle_timeout moves its own entry from
 * running_ to ended_, to be joined outside the lock by the next post_work or by stop. stop marks
 * the pool stopped, takes the queue and every thread, wakes all waiters and joins.
 */
#include "common/async/blocking_pool.h"

#include <exception>

#include "common/log/log.h"

namespace kelvane_common::async {
namespace {
constexpr const char* TARGET = "kelvane_common::async";
}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::steady_clock::duration idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::post_work(std::unique_ptr<Work> work) {
  std::list<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    ended.splice(ended.end(), ended_);
    queue_.push_back(std::move(work));
    // Each queued item has an idle thread to take it: with 2 idle and 2 queued one is notified,
    // while with 1 idle and 2 queued a new thread starts if the limit allows.
    if (idle_ >= queue_.size()) {
      wake_.notify_one();
    } else if (running_.size() < max_threads_) {
      // The list entry is made first so the thread gets an iterator to its own entry; the thread
      // cannot use it before taking the mutex, which is held until the assignment is done.
      running_.emplace_back();
      auto self = std::prev(running_.end());
      try {
        *self = std::thread([this, self] { run_thread(self); });
      } catch (const std::system_error& e) {
        // The work waits for a thread that is already running, if any.
        running_.erase(self);
        KELVANE_LOG_ERROR(TARGET, "could not start a blocking thread: {}", e.what());
        // With no thread running, nothing would ever take the work just queued, so it is removed.
        if (running_.empty()) queue_.pop_back();
      }
    }
  }
  join_all(ended);
}

void BlockingPool::run_thread(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        work->run();
      } catch (const std::exception& e) {
        KELVANE_LOG_ERROR(TARGET, "blocking work threw: {}", e.what());
      } catch (...) {
        KELVANE_LOG_ERROR(TARGET, "blocking work threw a non-standard exception");
      }
      // The work is destroyed before the lock is taken again, so its destructor runs unlocked.
      work.reset();
      lock.lock();
      continue;
    }
    if (stopped_) return;  // stop joins this thread
    ++idle_;
    const bool woken = wake_.wait_for(lock, idle_timeout_, [this] { return stopped_ || !queue_.empty(); });
    --idle_;
    if (!woken) {
      // Idle for the whole timeout: end, and leave this thread to be joined.
      ended_.splice(ended_.end(), running_, self);
      return;
    }
  }
}

void BlockingPool::stop() noexcept {
  std::list<std::thread> all;
  std::deque<std::unique_ptr<Work>> discarded;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    discarded.swap(queue_);
    all.splice(all.end(), running_);
    all.splice(all.end(), ended_);
  }
  wake_.notify_all();
  // Queued work is destroyed here, after the lock is released, so its destructors never run under
  // mutex_.
  discarded.clear();
  join_all(all);
}

void BlockingPool::join_all(std::list<std::thread>& threads) noexcept {
  for (auto& thread : threads) {
    if (!thread.joinable()) continue;
    if (thread.get_id() == std::this_thread::get_id()) {
      // Only a pool stopped from its own work gets here; joining would
      // deadlock. The thread ends right after this work returns.
      KELVANE_LOG_ERROR(TARGET, "blocking pool stopped from one of its own threads");
      thread.detach();
      continue;
    }
    try {
      thread.join();
    } catch (const std::system_error& e) {
      KELVANE_LOG_ERROR(TARGET, "could not join a blocking thread: {}", e.what());
    }
  }
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

bool BlockingPool::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::size_t BlockingPool::idle_threads() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

}  // namespace kelvane_common::async
