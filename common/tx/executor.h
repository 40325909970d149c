// The contracts between the parts of the keyed transaction engine.
//
// AsyncTransactionExecutor: what runs a batch of transactions.
//   - It is copied; every processor holds its own copy.
//   - `Transaction`: the transaction type it runs; `Error`: its failure,
//     copyable, which the engine passes on without looking inside.
//   - `name()`: the value of the `executor` label of the engine's metrics.
//   - `execute(batch, batch_num)`: runs the transactions of one batch (moved,
//     in the order the processor popped them); a failure is the executor's
//     signal to shut the processors down.
//   - `engine_error(message)`: the failure that stands for a stop of the
//     engine's own making (a broken invariant inside a batch, a processor
//     task that ended abnormally, the manager dropped), handed to the callers
//     waiting for transactions that will not run.
//
// TransactionQueuer (fulfilled by manager::OwnedQueueObject): places a ready
// transaction on a processor (`queue_transaction`), lists the pending
// transactions (`get_transactions`), and tells whether the processors shut
// down, with the failure that stopped them (`shutdown_error`).
//
// TransactionQueueStrategy (fulfilled by queue::manual::ManualQueueStrategy):
// what the processors tell the strategy: a transaction became ready
// (`mark_transaction_ready`), one completed (`mark_transaction_complete`), or
// the executor failed and nothing will complete any more
// (`fail_all_waiters`).
#pragma once

#include <asio/awaitable.hpp>

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/tx/transaction.h"

namespace kelvane_common::tx::executor {

template <typename E>
concept AsyncTransactionExecutor =
    std::copy_constructible<E> && transaction::CombineableTransaction<typename E::Transaction> &&
    std::copy_constructible<typename E::Error> &&
    requires(E& executor, const E& const_executor, std::vector<typename E::Transaction> batch, std::uint64_t batch_num,
             std::string_view message) {
      { const_executor.name() } -> std::convertible_to<std::string>;
      {
        executor.execute(std::move(batch), batch_num)
        } -> std::same_as<asio::awaitable<Result<void, typename E::Error>>>;
      { E::engine_error(message) } -> std::same_as<typename E::Error>;
    };

// Selects transactions for a sync.
template <typename T>
using TransactionPredicate = std::function<bool(const T&)>;

// The pending transactions a queuer lists: index and state, in submission
// order.
using TransactionStates = std::vector<std::pair<transaction::TransactionIndex, transaction::PendingTransactionState>>;

template <typename Q>
concept TransactionQueuer =
    std::copy_constructible<Q> && transaction::CombineableTransaction<typename Q::Transaction> &&
    requires(const Q& queuer, transaction::TransactionIndex index,
             std::optional<transaction::KeyRelationship<typename Q::Transaction::Key>> filter,
             TransactionPredicate<typename Q::Transaction> predicate) {
      typename Q::Error;
      { queuer.queue_transaction(index) } -> std::same_as<void>;
      { queuer.get_transactions(filter, predicate) } -> std::same_as<TransactionStates>;
      { queuer.shutdown_error() } -> std::same_as<std::optional<typename Q::Error>>;
    };

template <typename S>
concept TransactionQueueStrategy =
    std::copy_constructible<S> &&
    requires(const S& strategy, transaction::TransactionIndex index, const typename S::Error& failure) {
      { strategy.mark_transaction_ready(index) } -> std::same_as<void>;
      { strategy.mark_transaction_complete(index) } -> std::same_as<void>;
      { strategy.fail_all_waiters(failure) } -> std::same_as<void>;
    };

}  // namespace kelvane_common::tx::executor
