// SharedAtomicWaiter: a countdown latch that wakes its waiter when the count
// of outstanding completions reaches zero.
//
// The creator expects `count` completions, keeps one copy to wait on and
// hands copies to the parties that complete the work; every copy shares the
// count and one notification. The completion that brings the count to zero
// wakes the waiter once; when nobody waits yet the wake-up is stored, so a
// wait that begins after the count reached zero returns at once (as does a
// wait on a waiter created with zero). Completions beyond the initial count
// are a broken invariant of the caller.
//
// Threading: copies may be used from any thread. Marking uses one atomic
// read-modify-write (sequentially consistent) and never blocks.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <system_error>

#include "common/async/notify.h"
#include "common/result.h"

namespace kelvane_common::waiter {

class SharedAtomicWaiter {
 public:
  explicit SharedAtomicWaiter(std::uint64_t count);

  // Counts one completion.
  void mark_complete();
  // Counts `n` completions at once; 0 does nothing.
  void batch_mark_complete(std::uint64_t n);

  // Completes once the count is zero; operation_aborted when cancelled.
  [[nodiscard]] asio::awaitable<Result<void, std::error_code>> wait();

  // Outstanding completions.
  [[nodiscard]] std::uint64_t count() const;

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> count_;
  async::Notify notify_;
};

}  // namespace kelvane_common::waiter
