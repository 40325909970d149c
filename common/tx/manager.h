// TransactionManager: the running side of the keyed transaction engine.
//
// The manager owns a dependency list (common/tx/dependency.h) behind one
// mutex, a fixed set of processors that execute batches through their own
// copies of an executor, the queue object that places ready transactions on
// processors, and the manual queue strategy through which callers queue and
// wait for transactions. Nothing is executed until a caller asks for it:
// `add_transaction` only records (or merges) a transaction.
//
// Lifecycle: created, started once (`start` spawns one task per processor on
// the runtime), then alive as long as its owner. Its processors run until
// the shared shutdown signal is set by an executor failure (a broken
// invariant inside a batch counts as one). After the failure nothing runs
// any more, so nothing may keep what a transaction holds: the list is
// emptied (`stop_all`), and every transaction in it that had not started
// (waiting, ready, or queued on a processor, popped or not) is destroyed,
// outside every lock of the engine. Then every caller waiting in the
// strategy is released with the failure, every processor is woken so that
// each sees the signal and exits, and later callers get the failure at
// once; `add_transaction` hands a later transaction back instead of keeping
// it. The signal is read under the list's lock wherever the list is
// changed, and set before the list is emptied under that lock, so a
// transaction is either refused or in the list when it is emptied.
// Dropping the manager stops the processors the same way, with the
// executor's `engine_error("transaction manager dropped")`: a processor
// parked on its wake-up holds itself through the wait and would otherwise
// never be freed, and nobody could give it work any more.
//
// Metrics, all labelled `executor` = the executor's name: gauge
// "tx.manager.count" (+1 per live manager), gauge "tx.processor.tasks" (+1
// per running processor task), histograms "tx.processor.batch_size" and
// "tx.processor.transactions" (see processor.h).
//
// Lock order: the strategy's `waiters`, then the list, then a processor's
// queue; the list and a queue are never held together, and no lock is held
// across a co_await. The transactions dropped at shutdown are destroyed
// outside every lock of the engine: giving back what they hold may take
// other locks.
//
// Threading: every member is safe from any thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/runtime.h"
#include "common/async/watch.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"
#include "common/result.h"
#include "common/sync/blocking.h"
#include "common/tx/dependency.h"
#include "common/tx/executor.h"
#include "common/tx/processor.h"
#include "common/tx/queue/manual.h"
#include "common/tx/transaction.h"

namespace kelvane_common::tx::manager {

inline constexpr std::string_view MANAGER_TARGET = "kelvane_common::tx::manager";

// Picks a processor for a transaction: given the number of processors,
// returns one of 0..count-1. Called from any thread.
using ProcessorChooser = std::function<std::size_t(std::size_t count)>;

// Uniformly at random, from a generator of the calling thread.
[[nodiscard]] std::size_t choose_processor_at_random(std::size_t count);

// Counts a live manager: takes a number from a process-wide counter and
// raises "tx.manager.count" while it lives; its drop lowers the gauge and is
// reported to the transaction managers' leak-debugging tracker.
class ManagerCountGuard {
 public:
  explicit ManagerCountGuard(const std::string& executor_name);
  ~ManagerCountGuard();
  ManagerCountGuard(const ManagerCountGuard&) = delete;
  ManagerCountGuard& operator=(const ManagerCountGuard&) = delete;

  [[nodiscard]] std::uint64_t number() const { return number_; }

 private:
  std::uint64_t number_;
  metrics::Gauge gauge_;
};

// Held by a running processor task; raises "tx.processor.tasks" while it
// lives.
class ProcessorTaskGuard {
 public:
  explicit ProcessorTaskGuard(const std::string& executor_name);
  ~ProcessorTaskGuard();
  ProcessorTaskGuard(const ProcessorTaskGuard&) = delete;
  ProcessorTaskGuard& operator=(const ProcessorTaskGuard&) = delete;

 private:
  metrics::Gauge gauge_;
};

// Tells when one processor task has ended. Copies share the task.
class ProcessorJoinHandle {
 public:
  explicit ProcessorJoinHandle(async::WatchReceiver<bool> finished) : finished_(std::move(finished)) {}

  [[nodiscard]] bool is_finished() const { return finished_.borrow() || finished_.is_closed(); }
  // Completes once the task has ended (or its runtime dropped it).
  [[nodiscard]] asio::awaitable<void> join() const { return wait_for(finished_); }

 private:
  static asio::awaitable<void> wait_for(async::WatchReceiver<bool> finished);

  async::WatchReceiver<bool> finished_;
};

// The processors and the shared list; copies designate the same ones.
template <executor::AsyncTransactionExecutor E>
class OwnedQueueObject {
 public:
  using Transaction = typename E::Transaction;
  using Error = typename E::Error;
  using ProcessorT = processor::Processor<E>;
  using List = typename ProcessorT::List;
  using Relationship = transaction::KeyRelationship<typename Transaction::Key>;

  OwnedQueueObject(std::vector<std::shared_ptr<ProcessorT>> processors, std::shared_ptr<const List> list,
                   std::shared_ptr<processor::ShutdownSignal<Error>> shutdown, ProcessorChooser choose_processor)
      : shared_(std::make_shared<const Shared>(Shared{std::move(processors), std::move(list), std::move(shutdown),
                                                      std::move(choose_processor)})) {
    KELVANE_ENSURE(!shared_->processors.empty(), "a transaction manager needs at least one processor");
  }

  // Marks a ReadyToQueue transaction Queued and places it on a processor
  // chosen at random (before the transaction is looked at). A transaction
  // already Queued or Running is left alone (the list logs a warning).
  void queue_transaction(transaction::TransactionIndex index) const {
    const std::size_t count = shared_->processors.size();
    const std::size_t chosen = shared_->choose_processor(count);
    KELVANE_ENSURE(chosen < count, "processor chooser returned {} for {} processors", chosen, count);
    ProcessorT& target = *shared_->processors[chosen];
    KELVANE_LOG_TRACE(MANAGER_TARGET, "Queueing transaction: {} onto processor {}", index, target.number());
    std::optional<transaction::TransactionSubmissionIndex> submission;
    {
      auto list = shared_->list->lock();
      // Shut down: the list is emptied (or about to be), nothing runs.
      if (shared_->shutdown->is_set()) return;
      submission = list->set_transaction_queued(index);
    }
    if (!submission) return;
    target.enqueue(transaction::QueuedExecutable{index, *submission});
    target.wake();
  }

  // The transactions that have not started running, in submission order,
  // whose key set holds `key_filter` (when given) and that `predicate`
  // accepts.
  [[nodiscard]] executor::TransactionStates get_transactions(
      const std::optional<Relationship>& key_filter, const executor::TransactionPredicate<Transaction>& predicate) const {
    executor::TransactionStates found;
    auto list = shared_->list->lock();
    list->for_each_transaction([&](transaction::TransactionIndex index, const auto& entry) {
      if (!entry.executable) return;
      if (key_filter && !entry.affected_keys.contains(*key_filter)) return;
      if (predicate && !predicate(*entry.executable)) return;
      found.emplace_back(index, entry.state);
    });
    return found;
  }

  // The failure that shut the processors down, once they are.
  [[nodiscard]] std::optional<Error> shutdown_error() const { return shared_->shutdown->failure(); }
  [[nodiscard]] bool is_shut_down() const { return shared_->shutdown->is_set(); }

  [[nodiscard]] const std::vector<std::shared_ptr<ProcessorT>>& processors() const { return shared_->processors; }

  // One processor's task: runs its loop, and when its own executor failed,
  // releases every waiting caller and wakes the other processors so that
  // they see the shutdown signal.
  template <executor::TransactionQueueStrategy S>
  static asio::awaitable<void> run(OwnedQueueObject self, S strategy, std::shared_ptr<ProcessorT> processor) {
    ProcessorTaskGuard guard(processor->executor_name());
    std::optional<Error> failure = co_await processor->run_batch(strategy, processor::MAX_BATCH_SIZE);
    if (failure) self.stop_all(strategy, *failure);
    KELVANE_LOG_ERROR(MANAGER_TARGET, "Transaction processor {} exited", processor->number());
  }

  // Sets the shutdown signal (the first failure is kept), drops every
  // transaction that has not started, releases every waiting caller and
  // wakes every processor. The caller holds no engine lock.
  template <executor::TransactionQueueStrategy S>
  void stop_all(const S& strategy, const Error& failure) const {
    shared_->shutdown->trigger(failure);
    drop_pending();
    strategy.fail_all_waiters(failure);
    for (const auto& p : shared_->processors) p->wake();
  }

 private:
  // Empties the list once the signal is set. What was dropped is destroyed
  // after the list's lock is released, before the waiting callers are
  // released: a caller that hears of the failure finds what those
  // transactions held given back.
  void drop_pending() const {
    std::vector<Transaction> dropped = shared_->list->lock()->drain();
    if (dropped.empty()) return;
    KELVANE_LOG_INFO(MANAGER_TARGET, "Dropping {} transactions that will never run: the processors shut down",
                     dropped.size());
    dropped.clear();
  }

  struct Shared {
    std::vector<std::shared_ptr<ProcessorT>> processors;  // in number order
    std::shared_ptr<const List> list;
    std::shared_ptr<processor::ShutdownSignal<Error>> shutdown;
    ProcessorChooser choose_processor;
  };

  std::shared_ptr<const Shared> shared_;
};

template <executor::AsyncTransactionExecutor E>
class TransactionManager {
 public:
  using Transaction = typename E::Transaction;
  using Error = typename E::Error;
  using QueueObject = OwnedQueueObject<E>;
  using Strategy = queue::manual::ManualQueueStrategy<QueueObject>;
  using List = typename QueueObject::List;

  // An empty list, `processor_count` processors (at least one) each with its
  // own copy of `executor`, the queue object and the strategy over them.
  TransactionManager(const E& executor, std::size_t processor_count,
                     ProcessorChooser choose_processor = choose_processor_at_random)
      : list_(std::make_shared<List>()),
        shutdown_(std::make_shared<processor::ShutdownSignal<Error>>()),
        queue_object_(make_processors(executor, processor_count, list_, shutdown_), list_, shutdown_,
                      std::move(choose_processor)),
        strategy_(queue_object_),
        count_guard_(executor.name()) {}

  // Stops the processors (see the header comment).
  ~TransactionManager() {
    try {
      queue_object_.stop_all(strategy_, E::engine_error("transaction manager dropped"));
    } catch (const std::exception& e) {
      KELVANE_LOG_ERROR(MANAGER_TARGET, "could not stop the processors of transaction manager {}: {}", number(),
                        e.what());
    }
  }

  TransactionManager(const TransactionManager&) = delete;
  TransactionManager& operator=(const TransactionManager&) = delete;

  // Spawns one task per processor on `runtime_executor`. A second call is a
  // broken invariant (checked before anything is spawned).
  void start(const asio::any_io_executor& runtime_executor) {
    std::optional<sync::blocking::MutexGuard<std::vector<ProcessorJoinHandle>>> handles(handles_.lock());
    if (!(*handles)->empty()) {
      handles.reset();  // thrown unlocked: a misuse must not poison the handles
      error::broken_invariant("TransactionManager::start() called multiple times");
    }
    for (const auto& p : queue_object_.processors()) {
      auto [sender, receiver] = async::make_watch<bool>(false);
      (*handles)->emplace_back(std::move(receiver));
      async::spawn(runtime_executor, QueueObject::run(queue_object_, strategy_, p),
                   [self = queue_object_, strategy = strategy_, p, sender = std::move(sender)](
                       async::TaskResult<void> ended) mutable {
                     if (!ended) {
                       // Thrown out of the loop: nothing will run on this
                       // processor any more, so nobody may keep waiting.
                       KELVANE_LOG_ERROR(MANAGER_TARGET, "Transaction processor {} exited: {}", p->number(),
                                         ended.error().debug_text());
                       self.stop_all(strategy, E::engine_error(ended.error().message));
                     }
                     sender.send(true);
                   });
    }
  }

  // Records `transaction`: merged into a pending one or appended. Nothing
  // is queued here. Once the processors have shut down it is handed back
  // unchanged (nothing would ever run it); the caller destroys it outside
  // the engine's locks.
  [[nodiscard]] Result<dependency::AddTransactionOutcome, Transaction> add_transaction(Transaction transaction) {
    auto list = list_->lock();
    // Read under the list's lock: a shutdown set after this point empties
    // the list only once this transaction is in it.
    if (shutdown_->is_set()) {
      KELVANE_LOG_TRACE(MANAGER_TARGET, "add_transaction: refused, the processors shut down");
      return fail(std::move(transaction));
    }
    const dependency::AddTransactionOutcome outcome = list->add_transaction(std::move(transaction));
    if (outcome.kind == dependency::AddTransactionOutcome::Kind::Combined) {
      KELVANE_LOG_TRACE(MANAGER_TARGET, "add_transaction {}: combined", outcome.index);
    } else if (outcome.kind == dependency::AddTransactionOutcome::Kind::Created) {
      KELVANE_LOG_TRACE(MANAGER_TARGET, "add_transaction {}: created with state={}", outcome.index,
                        to_string(outcome.state));
    } else {
      error::broken_invariant("add_transaction ensures that the transaction is added");
    }
    return outcome;
  }

  // True once an executor failure has stopped the processors.
  [[nodiscard]] bool is_shut_down() const { return shutdown_->is_set(); }
  [[nodiscard]] std::optional<Error> shutdown_error() const { return shutdown_->failure(); }

  [[nodiscard]] const Strategy& queue_strategy() const { return strategy_; }
  [[nodiscard]] const QueueObject& queue_object() const { return queue_object_; }
  [[nodiscard]] std::uint64_t number() const { return count_guard_.number(); }

  // The processor tasks, empty until `start`.
  [[nodiscard]] std::vector<ProcessorJoinHandle> processor_handles() const { return *handles_.lock(); }

  // Calls `fn(const TransactionList&)` under the list's lock, for
  // diagnostics and tests.
  template <typename F>
  decltype(auto) inspect_list(F&& fn) const {
    auto list = list_->lock();
    return std::forward<F>(fn)(std::as_const(*list));
  }

 private:
  static std::vector<std::shared_ptr<typename QueueObject::ProcessorT>> make_processors(
      const E& executor, std::size_t count, const std::shared_ptr<List>& list,
      const std::shared_ptr<processor::ShutdownSignal<Error>>& shutdown) {
    std::vector<std::shared_ptr<typename QueueObject::ProcessorT>> processors;
    processors.reserve(count);
    for (std::size_t number = 0; number < count; ++number) {
      processors.push_back(std::make_shared<typename QueueObject::ProcessorT>(number, list, shutdown, executor));
    }
    return processors;
  }

  // Fixed after construction.
  const std::shared_ptr<List> list_;
  const std::shared_ptr<processor::ShutdownSignal<Error>> shutdown_;
  const QueueObject queue_object_;
  const Strategy strategy_;

  sync::blocking::Mutex<std::vector<ProcessorJoinHandle>> handles_;  // empty until start
  ManagerCountGuard count_guard_;
};

}  // namespace kelvane_common::tx::manager
