// Oneshot: a channel for exactly one value, from one sender to one receiver.
//
// `make_oneshot<T>()` gives a move-only OneshotSender and OneshotReceiver.
// `send` stores the value and wakes the receiver; it gives the value back
// when the receiver is gone. Dropping the sender without sending closes the
// channel: the receiver then gets Errc::sender_dropped ("oneshot sender
// dropped"). A receive cancelled while waiting completes with
// operation_aborted and may be retried; the value stays until taken.
//
// `send_here` resumes a waiting receiver inside the call when the receiver's
// executor may run on this thread (PendingCompletion::complete_here): a
// sender that holds no lock and has nothing else to run saves the scheduler
// a hand-over with it.
//
// Threading: the two ends may live on different threads; each end is used by
// one task at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "common/async/error.h"
#include "common/async/wait_list.h"
#include "common/error/broken_invariant.h"
#include "common/result.h"

namespace kelvane_common::async {

namespace detail {
template <typename T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;        // guarded by mutex
  bool sender_done = false;      // sent or dropped; guarded by mutex
  bool receiver_gone = false;    // guarded by mutex
  bool taken = false;            // guarded by mutex
  WaitList waiters{make_error_code(Errc::sender_dropped)};  // guarded by mutex
};
}  // namespace detail

template <typename T>
class OneshotReceiver;

template <typename T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // Sends the value; gives it back when the receiver is gone. Sending twice
  // is impossible: send consumes the sender's right to send.
  [[nodiscard]] Result<void, T> send(T value) { return send_then(std::move(value), false); }
  // As `send`; a waiting receiver may run before this returns. Call it
  // holding no lock the receiver could take.
  [[nodiscard]] Result<void, T> send_here(T value) { return send_then(std::move(value), true); }

  // Whether the receiver has been dropped.
  [[nodiscard]] bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  Result<void, T> send_then(T value, bool resume_here) {
    KELVANE_ENSURE(state_ != nullptr, "oneshot sender used after send");
    auto state = std::move(state_);
    detail::WaitList::NodePtr woken;
    {
      std::lock_guard lock(state->mutex);
      state->sender_done = true;
      if (state->receiver_gone) return fail(std::move(value));
      state->value.emplace(std::move(value));
      woken = state->waiters.pop_front();
    }
    if (resume_here) {
      detail::wake_here(woken);
    } else {
      detail::wake(woken);
    }
    return {};
  }

  void close() {
    if (!state_) return;
    detail::WaitList::NodePtr woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_done = true;
      woken = state_->waiters.pop_front();
    }
    detail::wake(woken);
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  using Outcome = Result<T, std::error_code>;

  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  // Completes with (Result<T, error_code>): the value, Errc::sender_dropped,
  // or operation_aborted. A value already taken is a broken invariant.
  template <typename CompletionToken>
  auto async_receive(CompletionToken&& token) {
    using State = detail::OneshotState<T>;
    return detail::async_wait_then<Outcome>(
        state_, &State::waiters,
        [state = state_.get()]() -> std::optional<std::error_code> {
          if (!state->sender_done) return std::nullopt;
          return std::error_code{};
        },
        [state = state_](std::error_code error) -> Outcome {
          if (error) return fail(error);
          std::lock_guard lock(state->mutex);
          KELVANE_ENSURE(!state->taken, "oneshot value received twice");
          if (!state->value) return fail(make_error_code(Errc::sender_dropped));
          state->taken = true;
          T value = std::move(*state->value);
          state->value.reset();
          return value;
        },
        std::forward<CompletionToken>(token));
  }

  [[nodiscard]] asio::awaitable<Outcome> receive() { return async_receive(asio::use_awaitable); }

  // The value if it was sent; Errc::empty while the sender may still send,
  // Errc::sender_dropped when it will not.
  [[nodiscard]] Outcome try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      state_->taken = true;
      T value = std::move(*state_->value);
      state_->value.reset();
      return value;
    }
    return fail(make_error_code(state_->sender_done ? Errc::sender_dropped : Errc::empty));
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    std::optional<T> unreceived;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      unreceived = std::move(state_->value);
      state_->value.reset();
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace kelvane_common::async
