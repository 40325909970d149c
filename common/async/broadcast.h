// Broadcast: a bounded channel in which every receiver sees every message.
//
// `make_broadcast<T>(capacity)` gives a BroadcastSender and a
// BroadcastReceiver (both copyable). The channel keeps the last `capacity`
// messages. A receiver starts with the messages sent after it subscribed
// (a copy starts where its original stands). A receiver that fell more than
// `capacity` messages behind gets one BroadcastError with kind Lagged and the
// number of messages it missed, then continues from the oldest message kept.
// When the last sender is dropped, receivers drain what they have not seen
// and then get kind Closed. `send` fails with Errc::no_receivers when no
// receiver exists (the message is dropped).
//
// Threading: every member is safe from any thread; one receiver copy is used
// by one task at a time and must outlive its pending receive. Messages are
// copied to each receiver.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "common/async/counted_handle.h"
#include "common/async/error.h"
#include "common/async/wait_list.h"
#include "common/error/broken_invariant.h"
#include "common/result.h"

namespace kelvane_common::async {

struct BroadcastError {
  enum class Kind { Lagged, Closed, Cancelled };
  Kind kind = Kind::Closed;
  std::uint64_t missed = 0;  // Lagged only

  [[nodiscard]] std::string message() const {
    switch (kind) {
      case Kind::Lagged:
        return "receiver lagged behind by " + std::to_string(missed) + " messages";
      case Kind::Closed:
        return "broadcast channel closed";
      case Kind::Cancelled:
        return "receive cancelled";
    }
    return "broadcast error";
  }
  friend bool operator==(const BroadcastError&, const BroadcastError&) = default;
};

namespace detail {
template <typename T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : capacity(capacity) {}
  const std::size_t capacity;
  std::mutex mutex;
  std::deque<T> kept;          // guarded by mutex; kept.front() has sequence `first`
  std::uint64_t first = 0;     // guarded by mutex
  std::uint64_t next = 0;      // guarded by mutex; sequence of the next message sent
  std::size_t senders = 0;     // guarded by mutex
  std::size_t receivers = 0;   // guarded by mutex
  WaitList waiters{make_error_code(Errc::broadcast_closed)};  // guarded by mutex

  auto handle_dropped_locked(std::size_t BroadcastState::*count) {
    return wake_all_after_last_sender_locked(*this, count);
  }
};
}  // namespace detail

template <typename T>
class BroadcastReceiver;

template <typename T>
class BroadcastSender {
 public:
  // Sends to every current receiver; returns how many there are.
  [[nodiscard]] Result<std::size_t, std::error_code> send(T message) {
    std::vector<detail::WaitList::NodePtr> woken;
    std::size_t receivers;
    std::optional<T> evicted;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      receivers = state_->receivers;
      if (receivers == 0) return fail(make_error_code(Errc::no_receivers));
      state_->kept.push_back(std::move(message));
      ++state_->next;
      if (state_->kept.size() > state_->capacity) {
        evicted.emplace(std::move(state_->kept.front()));
        state_->kept.pop_front();
        ++state_->first;
      }
      woken = state_->waiters.take_all();
    }
    detail::wake(woken);
    return receivers;
  }

  [[nodiscard]] BroadcastReceiver<T> subscribe() const;
  [[nodiscard]] std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  template <typename U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> make_broadcast(std::size_t capacity);
  using State = detail::BroadcastState<T>;
  explicit BroadcastSender(std::shared_ptr<State> state) : state_(std::move(state)) {}

  detail::CountedHandle<State, &State::senders> state_;
};

template <typename T>
class BroadcastReceiver {
 public:
  using Outcome = Result<T, BroadcastError>;

  // Completes with (Result<T, BroadcastError>).
  template <typename CompletionToken>
  auto async_receive(CompletionToken&& token) {
    using State = detail::BroadcastState<T>;
    return detail::async_wait_then<Outcome>(
        state_.shared(), &State::waiters,
        [state = state_.get(), next = next_]() -> std::optional<std::error_code> {
          if (next < state->next || state->senders == 0) return std::error_code{};
          return std::nullopt;
        },
        [state = state_.shared(), next = &next_](std::error_code error) -> Outcome {
          if (error == asio::error::operation_aborted) return fail(BroadcastError{BroadcastError::Kind::Cancelled, 0});
          std::lock_guard lock(state->mutex);
          return take_locked(*state, *next);
        },
        std::forward<CompletionToken>(token));
  }

  [[nodiscard]] asio::awaitable<Outcome> receive() { return async_receive(asio::use_awaitable); }

  // Like receive without waiting; nullopt when nothing new is there yet.
  [[nodiscard]] std::optional<Outcome> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (next_ >= state_->next && state_->senders != 0) return std::nullopt;
    return take_locked(*state_, next_);
  }

 private:
  friend class BroadcastSender<T>;
  template <typename U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> make_broadcast(std::size_t capacity);
  using State = detail::BroadcastState<T>;
  BroadcastReceiver(std::shared_ptr<State> state, std::uint64_t next) : state_(std::move(state)), next_(next) {}

  static Outcome take_locked(detail::BroadcastState<T>& state, std::uint64_t& next) {
    if (next < state.first) {
      std::uint64_t missed = state.first - next;
      next = state.first;
      return fail(BroadcastError{BroadcastError::Kind::Lagged, missed});
    }
    if (next < state.next) {
      T message = state.kept[static_cast<std::size_t>(next - state.first)];
      ++next;
      return message;
    }
    KELVANE_ENSURE(state.senders == 0, "broadcast receiver woken with nothing to receive");
    return fail(BroadcastError{BroadcastError::Kind::Closed, 0});
  }

  detail::CountedHandle<State, &State::receivers> state_;
  std::uint64_t next_ = 0;  // sequence this copy receives next; owned by its task
};

template <typename T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  std::uint64_t next;
  {
    std::lock_guard lock(state_->mutex);
    next = state_->next;
  }
  return BroadcastReceiver<T>(state_.shared(), next);
}

template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity) {
  KELVANE_ENSURE(capacity > 0, "broadcast capacity must be positive");
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  return {BroadcastSender<T>(state), BroadcastReceiver<T>(state, 0)};
}

}  // namespace kelvane_common::async
