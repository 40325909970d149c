// ManualQueueStrategy: runs transactions only when a caller asks for them,
// and lets that caller wait until they have run.
//
// `queue_and_wait_for_all_transactions` collects the pending transactions
// that match a key filter and a predicate, registers one countdown waiter for
// them in `waiters`, queues those already ReadyToQueue, and waits until each
// has completed. Candidates still WaitingForDependencies are queued by
// `mark_transaction_ready` when a processor reports them ready; Queued ones
// are already on a processor. A transaction another caller already waits for
// is skipped: this caller neither counts nor waits for it. A ready
// transaction that nobody waits for stays ReadyToQueue; so a filter or
// predicate that leaves out a predecessor of an included transaction makes
// the caller wait until somebody else queues that predecessor (with no
// filter and no predicate, every pending transaction is included).
//
// Failure: once the processors have shut down after an executor failure,
// nothing completes any more. `fail_all_waiters` (called by the processor
// that saw the failure, after setting the shutdown signal) releases every
// registered caller with the executor's failure, and a later call finds the
// shutdown signal under the same lock and returns that failure at once, so
// no caller waits for work that will never run.
//
// Locks: `waiters` is taken before the list and a processor's queue (both
// taken inside the queuer) and released before the caller waits.
//
// Threading: safe from any thread; copies share `waiters` and the queuer.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/result.h"
#include "common/sync/blocking.h"
#include "common/tx/executor.h"
#include "common/tx/transaction.h"
#include "common/waiter/shared_atomic_waiter.h"

namespace kelvane_common::tx::queue::manual {

inline constexpr std::string_view MANUAL_TARGET = "kelvane_common::tx::queue::manual";

template <executor::TransactionQueuer Q>
class ManualQueueStrategy {
 public:
  using Transaction = typename Q::Transaction;
  using Error = typename Q::Error;
  using Relationship = transaction::KeyRelationship<typename Transaction::Key>;
  using Predicate = executor::TransactionPredicate<Transaction>;

  explicit ManualQueueStrategy(Q queuer) : queuer_(std::move(queuer)), waiters_(std::make_shared<Waiters>()) {}

  // Queues every pending transaction that matches and waits for those this
  // call includes; returns their number, or the executor's failure once the
  // processors have shut down. A cancelled wait throws
  // std::system_error(operation_aborted).
  [[nodiscard]] asio::awaitable<Result<std::uint64_t, Error>> queue_and_wait_for_all_transactions(
      std::optional<Relationship> key_filter, Predicate predicate) const {
    return queue_and_wait(*this, std::move(key_filter), std::move(predicate));
  }

  // A processor found `index` ready: queue it when somebody waits for it.
  void mark_transaction_ready(transaction::TransactionIndex index) const {
    auto waiters = waiters_->lock();
    if (waiters->contains(index)) queuer_.queue_transaction(index);
  }

  // A processor completed `index`: count it on its caller's waiter.
  void mark_transaction_complete(transaction::TransactionIndex index) const {
    std::optional<waiter::SharedAtomicWaiter> completed;
    {
      auto waiters = waiters_->lock();
      auto it = waiters->find(index);
      if (it == waiters->end()) return;
      completed.emplace(std::move(it->second));
      waiters->erase(it);
    }
    completed->mark_complete();
  }

  // The processors stopped with `failure`: release every registered caller
  // with it.
  void fail_all_waiters(const Error& failure) const {
    auto waiters = waiters_->lock();
    for (auto& [index, registered] : *waiters) registered.fail(failure);
    waiters->clear();
  }

  // Transactions somebody waits for.
  [[nodiscard]] std::size_t waited_transactions() const { return waiters_->lock()->size(); }

  [[nodiscard]] const Q& queuer() const { return queuer_; }

 private:
  using Waiters = sync::blocking::Mutex<std::unordered_map<transaction::TransactionIndex, waiter::SharedAtomicWaiter>>;

  // A coroutine over a copy of the strategy, so the caller's handle need not
  // outlive the wait.
  static asio::awaitable<Result<std::uint64_t, Error>> queue_and_wait(ManualQueueStrategy self,
                                                                      std::optional<Relationship> key_filter,
                                                                      Predicate predicate) {
    std::map<transaction::PendingTransactionState, std::int32_t> stats;
    std::uint64_t queued = 0;
    std::uint64_t skipped = 0;
    std::uint64_t included = 0;
    std::optional<waiter::SharedAtomicWaiter> this_call;
    {
      auto waiters = self.waiters_->lock();
      // Checked under `waiters`: the failing processor sets the signal before
      // it takes this lock to release the callers, so a caller either sees
      // the signal here or is registered in time to be released.
      if (std::optional<Error> failure = self.queuer_.shutdown_error()) co_return fail(std::move(*failure));
      const executor::TransactionStates candidates = self.queuer_.get_transactions(key_filter, predicate);
      this_call.emplace(candidates.size());
      for (const auto& [index, state] : candidates) {
        ++stats[state];
        if (waiters->contains(index)) {
          ++skipped;
          continue;
        }
        waiters->emplace(index, *this_call);
        ++included;
        if (state == transaction::PendingTransactionState::ReadyToQueue) {
          self.queuer_.queue_transaction(index);
          ++queued;
        }
      }
    }
    // Those are waited for by the callers that registered them first.
    this_call->batch_mark_complete(skipped);
    if (included == 0) co_return std::uint64_t{0};

    KELVANE_LOG_TRACE(MANUAL_TARGET, "sync_internal: queued {} transactions (stats={}, skipped={}, included={})",
                      queued, stats_text(stats), skipped, included);
    Result<void, std::error_code> released = co_await this_call->wait();
    if (!released) throw std::system_error(released.error());
    if (std::optional<Error> failure = this_call->failure_as<Error>()) co_return fail(std::move(*failure));
    co_return included;
  }

  // "{ReadyToQueue: 3, Queued: 1}"
  static std::string stats_text(const std::map<transaction::PendingTransactionState, std::int32_t>& stats) {
    std::string out = "{";
    for (const auto& [state, count] : stats) {
      if (out.size() > 1) out += ", ";
      out += fmt::format("{}: {}", to_string(state), count);
    }
    return out + "}";
  }

  Q queuer_;
  std::shared_ptr<Waiters> waiters_;
};

}  // namespace kelvane_common::tx::queue::manual
