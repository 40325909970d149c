// FakeExecutor: an executor for tests of the transaction manager.
//
// It records every batch it is given (the ids of the changes in each
// transaction, in order), checks that no two transactions that conflict on a
// key (one of them Strong) run at the same time across all processors, and
// fails on demand: a failure planned for the Nth batch (counted from 1 over
// all processors), or a broken invariant thrown there instead. With
// `yield_during_execute` each batch gives its thread away once while it
// holds its keys, so that concurrent batches overlap.
//
// Thread safety: copies share one state behind a mutex.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error/broken_invariant.h"
#include "common/result.h"
#include "common/tx/testing/test_transaction.h"

namespace kelvane_common::tx::testing {

struct FakeExecutorState {
  std::mutex mutex;
  std::vector<std::vector<int>> batches;      // guarded by mutex: change ids, per batch, in order
  std::vector<std::uint64_t> batch_numbers;   // guarded by mutex
  std::map<TransactionKey, int> strong_held;  // guarded by mutex
  std::map<TransactionKey, int> weak_held;    // guarded by mutex
  int conflicts = 0;                          // guarded by mutex
  std::uint64_t executed_batches = 0;         // guarded by mutex
  std::optional<std::uint64_t> fail_at_batch;        // guarded by mutex
  std::optional<std::uint64_t> throw_at_batch;       // guarded by mutex
  bool yield_during_execute = false;                 // guarded by mutex

  // Every change id executed, in execution order.
  std::vector<int> executed_ids() {
    std::lock_guard lock(mutex);
    std::vector<int> ids;
    for (const auto& batch : batches) ids.insert(ids.end(), batch.begin(), batch.end());
    return ids;
  }
};

class FakeExecutor {
 public:
  using Transaction = TestTransaction;
  using Error = std::string;

  explicit FakeExecutor(std::shared_ptr<FakeExecutorState> state = std::make_shared<FakeExecutorState>())
      : state_(std::move(state)) {}

  [[nodiscard]] std::string name() const { return "test_tx"; }
  [[nodiscard]] static std::string engine_error(std::string_view message) {
    return "engine: " + std::string(message);
  }

  asio::awaitable<Result<void, std::string>> execute(std::vector<TestTransaction> batch, std::uint64_t batch_num) {
    bool fail_here = false;
    bool throw_here = false;
    bool yield = false;
    {
      std::lock_guard lock(state_->mutex);
      ++state_->executed_batches;
      fail_here = state_->fail_at_batch == state_->executed_batches;
      throw_here = state_->throw_at_batch == state_->executed_batches;
      yield = state_->yield_during_execute;
      std::vector<int> ids;
      for (const TestTransaction& t : batch) {
        ids.insert(ids.end(), t.ids.begin(), t.ids.end());
        for (const auto& rel : t.relationships) {
          const bool clash = rel.is_strong()
                                 ? state_->strong_held[rel.key()] > 0 || state_->weak_held[rel.key()] > 0
                                 : state_->strong_held[rel.key()] > 0;
          if (clash) ++state_->conflicts;
        }
        for (const auto& rel : t.relationships) ++(rel.is_strong() ? state_->strong_held : state_->weak_held)[rel.key()];
      }
      state_->batches.push_back(std::move(ids));
      state_->batch_numbers.push_back(batch_num);
    }
    if (yield) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    {
      std::lock_guard lock(state_->mutex);
      for (const TestTransaction& t : batch) {
        for (const auto& rel : t.relationships) --(rel.is_strong() ? state_->strong_held : state_->weak_held)[rel.key()];
      }
    }
    if (throw_here) error::broken_invariant("planned for the test");
    if (fail_here) co_return fail(std::string("executor failed"));
    co_return Result<void, std::string>{};
  }

  [[nodiscard]] const std::shared_ptr<FakeExecutorState>& state() const { return state_; }

 private:
  std::shared_ptr<FakeExecutorState> state_;
};

}  // namespace kelvane_common::tx::testing
