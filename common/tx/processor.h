// Processor: one of the manager's workers, which executes batches of queued
// transactions through its own copy of the executor.
//
// A processor has a queue (a min-heap by submission index, so the earliest
// submitted transaction is taken first), a wake-up that remembers one signal
// given while the processor is not waiting (so a transaction queued between
// an empty pop and the wait is not missed), and the manager's shared list and
// shutdown signal. `run_batch` is its loop: pop up to `limit` entries, start
// them in the list, execute them, finish them in the list, and tell the
// strategy which waited transactions completed and which became ready.
//
// Shutdown: the manager's processors share one ShutdownSignal. An executor
// failure, or a broken invariant anywhere in a batch (which counts as one),
// sets it with the failure; every processor leaves its loop at its next pass.
// The manager then empties the list (see manager.h), under the list's lock,
// so a processor reads the signal under that lock before it starts the
// transactions of a batch it popped and before it finishes each transaction
// of a batch that ran (the queue object does the same before it queues
// one): once the signal is set it leaves the list alone (the entries are
// gone or about to be), and the indices still in its queue are never
// looked up.
//
// Locks: the list and the queue are never held together, and neither across
// a co_await (the list is released before `execute`).
//
// Threading: `enqueue` and `wake` are safe from any thread; `run_batch` is
// run by one task at a time (the processor's own).
#pragma once

#include <asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/async/notify.h"
#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"
#include "common/sync/blocking.h"
#include "common/tx/dependency.h"
#include "common/tx/executor.h"
#include "common/tx/transaction.h"

namespace kelvane_common::tx::processor {

using transaction::QueuedExecutable;
using transaction::TransactionIndex;

// The most transactions one batch holds.
inline constexpr std::size_t MAX_BATCH_SIZE = 5000;

inline constexpr std::string_view PROCESSOR_TARGET = "kelvane_common::tx::processor";
inline constexpr metrics::Metadata PROCESSOR_METADATA{PROCESSOR_TARGET, PROCESSOR_TARGET, log::Level::Info};

// The shutdown flag shared by a manager's processors, with the failure that
// set it. Set once, never cleared; the first failure is kept.
template <typename Error>
class ShutdownSignal {
 public:
  // Written with release order after the failure is stored, so a reader
  // that sees the flag (acquire) finds the failure.
  void trigger(Error failure) {
    {
      auto stored = failure_.lock();
      if (!*stored) stored->emplace(std::move(failure));
    }
    flag_.store(true, std::memory_order_release);
  }

  [[nodiscard]] bool is_set() const { return flag_.load(std::memory_order_acquire); }

  // The failure, once the flag is set.
  [[nodiscard]] std::optional<Error> failure() const {
    if (!is_set()) return std::nullopt;
    return *failure_.lock();
  }

 private:
  std::atomic<bool> flag_{false};
  sync::blocking::Mutex<std::optional<Error>> failure_;
};

template <executor::AsyncTransactionExecutor E>
class Processor {
 public:
  using Transaction = typename E::Transaction;
  using Error = typename E::Error;
  using List = sync::blocking::Mutex<dependency::TransactionList<Transaction>>;

  Processor(std::size_t number, std::shared_ptr<const List> list, std::shared_ptr<ShutdownSignal<Error>> shutdown,
            E executor)
      : number_(number),
        list_(std::move(list)),
        shutdown_(std::move(shutdown)),
        executor_(std::move(executor)),
        executor_name_(executor_.name()),
        batch_size_(metrics::register_histogram("tx.processor.batch_size", {{"executor", executor_name_}},
                                                PROCESSOR_METADATA)),
        transactions_(metrics::register_histogram("tx.processor.transactions", {{"executor", executor_name_}},
                                                  PROCESSOR_METADATA)) {}

  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  [[nodiscard]] std::size_t number() const { return number_; }
  [[nodiscard]] const std::string& executor_name() const { return executor_name_; }

  void enqueue(QueuedExecutable entry) { queue_.lock()->push(entry); }
  void wake() { wakeup_.notify_one(); }
  [[nodiscard]] std::size_t queued() const { return queue_.lock()->size(); }

  // The processor's loop: runs batches of at most `limit` transactions until
  // the shutdown signal is seen (nothing returned) or this processor's batch
  // fails (the failure returned, after setting the signal). A cancelled wait
  // for work ends it with std::system_error.
  template <executor::TransactionQueueStrategy S>
  asio::awaitable<std::optional<Error>> run_batch(S strategy, std::size_t limit) {
    std::uint64_t batch_num = 0;
    for (;;) {
      if (shutdown_->is_set()) {
        KELVANE_LOG_INFO(PROCESSOR_TARGET, "Processor {} shutting down in response to shutdown signal", number_);
        co_return std::nullopt;
      }
      // Counted on every pass, so executed batches may skip numbers.
      ++batch_num;
      std::vector<QueuedExecutable> popped = pop(limit);
      if (popped.empty()) {
        KELVANE_LOG_TRACE(PROCESSOR_TARGET, "Processor {} waiting for a new transaction", number_);
        auto woken = co_await wakeup_.notified();
        if (!woken) throw std::system_error(woken.error());
        continue;
      }
      batch_size_.record(static_cast<double>(popped.size()));
      KELVANE_LOG_TRACE(PROCESSOR_TARGET,
                        "Processor {} accumulated a batch of {} new transactions: {} in batchnum={}", number_,
                        popped.size(), indices_text(popped), batch_num);

      std::optional<Error> failure;
      try {
        failure = co_await execute_batch(strategy, popped, batch_num);
      } catch (const error::BrokenInvariant& broken) {
        KELVANE_LOG_ERROR(PROCESSOR_TARGET, "Processor {} batchnum={} broke an invariant: {}", number_, batch_num,
                          broken.what());
        failure = E::engine_error(broken.what());
      }
      if (failure) {
        KELVANE_LOG_ERROR(PROCESSOR_TARGET, "Executor signaled shutdown, shutting down all processors");
        shutdown_->trigger(*failure);
        co_return failure;
      }
    }
  }

 private:
  using Queue = std::priority_queue<QueuedExecutable, std::vector<QueuedExecutable>, QueuedExecutable::LaterFirst>;

  std::vector<QueuedExecutable> pop(std::size_t limit) {
    std::vector<QueuedExecutable> popped;
    auto queue = queue_.lock();
    popped.reserve(std::min(limit, queue->size()));
    while (popped.size() < limit && !queue->empty()) {
      popped.push_back(queue->top());
      queue->pop();
    }
    return popped;
  }

  // Starts, executes and finishes one batch; the executor's failure, if any.
  template <executor::TransactionQueueStrategy S>
  asio::awaitable<std::optional<Error>> execute_batch(const S& strategy, const std::vector<QueuedExecutable>& popped,
                                                      std::uint64_t batch_num) {
    std::vector<Transaction> transactions;
    transactions.reserve(popped.size());
    std::size_t in_list = 0;
    {
      auto list = list_->lock();
      // Shut down since the pop: the list dropped these, or is about to.
      if (shutdown_->is_set()) co_return std::nullopt;
      for (const QueuedExecutable& entry : popped) transactions.push_back(list->start_transaction(entry.index));
      in_list = list->size();
    }
    transactions_.record(static_cast<double>(in_list));
    if (log::enabled(log::Level::Trace, PROCESSOR_TARGET)) {
      const std::string texts =
          debug::list(transactions, [](const Transaction& t) { return types::debug_text_of(t); });
      KELVANE_LOG_TRACE(PROCESSOR_TARGET, "Executing {} transactions: {} in batchnum={}", transactions.size(), texts,
                        batch_num);
      KELVANE_LOG_TRACE(PROCESSOR_TARGET, "Executing {} transactions in a batch: {}", transactions.size(), texts);
    }

    Result<void, Error> executed = co_await executor_.execute(std::move(transactions), batch_num);
    if (!executed) co_return std::move(executed.error());

    std::vector<TransactionIndex> newly_ready;
    for (const QueuedExecutable& entry : popped) {
      KELVANE_LOG_TRACE(PROCESSOR_TARGET, "Finished transaction: {} in batchnum={}", entry.index, batch_num);
      // Completion is counted before the transaction leaves the list, so a
      // woken sync may still find it there for a moment.
      strategy.mark_transaction_complete(entry.index);
      auto list = list_->lock();
      // Another processor failed meanwhile: its shutdown empties the list.
      if (shutdown_->is_set()) co_return std::nullopt;
      auto ready = list->finish_transaction(entry.index);
      newly_ready.insert(newly_ready.end(), ready.begin(), ready.end());
    }
    KELVANE_LOG_TRACE(PROCESSOR_TARGET, "batchnum={} completed successfully. Marking {} newly ready transactions ready",
                      batch_num, newly_ready.size());
    for (TransactionIndex index : newly_ready) strategy.mark_transaction_ready(index);
    co_return std::nullopt;
  }

  static std::string indices_text(const std::vector<QueuedExecutable>& entries) {
    return debug::list(entries, [](const QueuedExecutable& e) { return e.index.debug_text(); });
  }

  // Fixed after construction.
  const std::size_t number_;
  const std::shared_ptr<const List> list_;
  const std::shared_ptr<ShutdownSignal<Error>> shutdown_;
  E executor_;  // used by the processor's task only
  const std::string executor_name_;
  const metrics::Histogram batch_size_;
  const metrics::Histogram transactions_;

  async::Notify wakeup_;
  sync::blocking::Mutex<Queue> queue_;  // lowest submission index on top
};

}  // namespace kelvane_common::tx::processor
