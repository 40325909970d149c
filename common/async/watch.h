// Watch: a versioned value with change notification.
//
// `make_watch<T>(initial)` gives a WatchSender and a WatchReceiver (both
// copyable). The value starts at version 0; every `send` replaces it and
// bumps the version, waking every receiver waiting in `changed()`. Each
// receiver copy remembers the version it has seen: `changed()` completes at
// once when a newer version exists, else waits for one; `borrow_and_update`
// reads the value and marks it seen, `borrow` only reads it. When the last
// sender copy is dropped the watch closes: `changed()` still reports a
// version not yet seen, and otherwise fails with Errc::watch_closed
// ("watch has no senders left").
//
// Threading: every member is safe from any thread; one receiver copy is used
// by one task at a time and must outlive its pending changed(). Values are copied out under the lock (keep T cheap
// to copy, or hold it through a shared_ptr).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/async/counted_handle.h"
#include "common/async/error.h"
#include "common/async/wait_list.h"
#include "common/result.h"

namespace kelvane_common::async {

namespace detail {
template <typename T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;                    // guarded by mutex
  std::uint64_t version = 0;  // guarded by mutex
  std::size_t senders = 0;    // guarded by mutex
  std::size_t receivers = 0;  // guarded by mutex
  WaitList waiters{make_error_code(Errc::watch_closed)};  // guarded by mutex

  auto handle_dropped_locked(std::size_t WatchState::*count) { return wake_all_after_last_sender_locked(*this, count); }
};
}  // namespace detail

template <typename T>
class WatchReceiver;

template <typename T>
class WatchSender {
 public:
  // Replaces the value and wakes the receivers (even if no receiver is left).
  void send(T value) {
    send_modify([&](T& current) { current = std::move(value); });
  }
  // Changes the value in place under the lock; `modify` must not block.
  void send_modify(const std::function<void(T&)>& modify) {
    std::vector<detail::WaitList::NodePtr> woken;
    {
      std::lock_guard lock(state_->mutex);
      modify(state_->value);
      ++state_->version;
      woken = state_->waiters.take_all();
    }
    detail::wake(woken);
  }

  [[nodiscard]] T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  [[nodiscard]] WatchReceiver<T> subscribe() const;
  [[nodiscard]] std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  using State = detail::WatchState<T>;
  explicit WatchSender(std::shared_ptr<State> state) : state_(std::move(state)) {}

  detail::CountedHandle<State, &State::senders> state_;
};

template <typename T>
class WatchReceiver {
 public:
  // Completes with (Result<void, error_code>) once a version newer than the
  // one seen exists (and marks it seen); Errc::watch_closed when no sender is
  // left and nothing new is there; operation_aborted when cancelled.
  template <typename CompletionToken>
  auto async_changed(CompletionToken&& token) {
    using State = detail::WatchState<T>;
    using Outcome = Result<void, std::error_code>;
    return detail::async_wait_then<Outcome>(
        state_.shared(), &State::waiters,
        [state = state_.get(), seen = seen_]() -> std::optional<std::error_code> {
          if (state->version != seen || state->senders == 0) return std::error_code{};
          return std::nullopt;
        },
        [state = state_.shared(), seen = &seen_](std::error_code error) -> Outcome {
          if (error && error != make_error_code(Errc::watch_closed)) return fail(error);
          std::lock_guard lock(state->mutex);
          if (state->version != *seen) {
            *seen = state->version;
            return {};
          }
          return fail(make_error_code(Errc::watch_closed));
        },
        std::forward<CompletionToken>(token));
  }

  [[nodiscard]] asio::awaitable<Result<void, std::error_code>> changed() { return async_changed(asio::use_awaitable); }

  [[nodiscard]] T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  [[nodiscard]] T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  [[nodiscard]] bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }
  // Whether every sender is gone.
  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
  }

 private:
  friend class WatchSender<T>;
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  using State = detail::WatchState<T>;
  WatchReceiver(std::shared_ptr<State> state, std::uint64_t seen) : state_(std::move(state)), seen_(seen) {}

  detail::CountedHandle<State, &State::receivers> state_;
  std::uint64_t seen_ = 0;  // the version this copy has seen; owned by its task
};

template <typename T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::uint64_t version;
  {
    std::lock_guard lock(state_->mutex);
    version = state_->version;
  }
  return WatchReceiver<T>(state_.shared(), version);
}

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace kelvane_common::async
