// SharedAtomicWaiter: a countdown latch that wakes its waiter when the count
// of outstanding completions reaches zero, or when the work fails.
//
// The creator expects `count` completions, keeps one copy to wait on and
// hands copies to the parties that complete the work; every copy shares the
// count and one notification. The completion that brings the count to zero
// wakes the waiter once; when nobody waits yet the wake-up is stored, so a
// wait that begins after the count reached zero returns at once (as does a
// wait on a waiter created with zero). Completions beyond the initial count
// are a broken invariant of the caller.
//
// Failure path: when the work can no longer complete (the party that would
// complete it stopped), `fail` releases the waiter at once with a failure
// value the waiter does not look into. The first failure wins; a failure
// after the count reached zero changes nothing, and completions after a
// failure still count but cannot undo it. `wait` completes on either kind of
// release; `failure()` then says which. `failure_as<E>()` gives the failure
// back as the type it was given as.
//
// Threading: copies may be used from any thread. Marking uses one atomic
// read-modify-write (sequentially consistent) and never blocks; `fail` and
// `failure` take a small lock of their own.
#pragma once

#include <asio/awaitable.hpp>

#include <any>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/async/notify.h"
#include "common/error/broken_invariant.h"
#include "common/result.h"

namespace kelvane_common::waiter {

class SharedAtomicWaiter {
 public:
  explicit SharedAtomicWaiter(std::uint64_t count);

  // Counts one completion.
  void mark_complete();
  // Counts `n` completions at once; 0 does nothing.
  void batch_mark_complete(std::uint64_t n);

  // Releases the waiter without its outstanding completions, with `failure`.
  // Ignored when the count already reached zero or the waiter already failed.
  void fail(std::any failure);

  // Completes once the count is zero or the waiter failed; operation_aborted
  // when cancelled.
  [[nodiscard]] asio::awaitable<Result<void, std::error_code>> wait();

  // The failure given to `fail`, once it took effect.
  [[nodiscard]] std::optional<std::any> failure() const;

  // The failure as an `E`; a failure given as another type is a broken
  // invariant.
  template <typename E>
  [[nodiscard]] std::optional<E> failure_as() const {
    std::optional<std::any> stored = failure();
    if (!stored) return std::nullopt;
    const E* typed = std::any_cast<E>(&*stored);
    KELVANE_ENSURE(typed != nullptr, "SharedAtomicWaiter failure is not of the expected type");
    return *typed;
  }

  // Outstanding completions.
  [[nodiscard]] std::uint64_t count() const;

 private:
  struct State {
    explicit State(std::uint64_t count) : count(count) {}
    std::atomic<std::uint64_t> count;
    std::atomic<bool> failed{false};  // set once, under failure_mutex, after `failure`
    std::mutex failure_mutex;
    std::optional<std::any> failure;  // guarded by failure_mutex
  };

  static asio::awaitable<Result<void, std::error_code>> wait_on(std::shared_ptr<State> state, async::Notify notify);

  std::shared_ptr<State> state_;
  async::Notify notify_;
};

}  // namespace kelvane_common::waiter
