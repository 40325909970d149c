// Channel: an unbounded multi-producer, multi-consumer queue of messages.
//
// `make_channel<T>()` gives a Sender and a Receiver. Both are copyable
// handles. `send` never waits; it fails, giving the message back, when every
// Receiver is gone or a receiver closed the channel. The channel closes for
// receivers when the last Sender copy is dropped (or `close()` is called):
// receivers first drain what was queued, then see Errc::channel_closed
// ("channel closed").
//
// A message goes to exactly one receiver. A waiting receiver is handed its
// message directly inside its completion, so a receive that is cancelled
// after the hand-over still reports the message (a race reports it too)
// instead of dropping it; a receive cancelled while still waiting leaves the
// queue of waiters at once with asio::error::operation_aborted. Receivers
// are served in arrival order.
//
// Threading: every member is safe from any thread. The internal lock is
// never held while a waiter resumes. Waiters still queued when the last
// handle goes away complete with Errc::channel_closed.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "common/async/counted_handle.h"
#include "common/async/error.h"
#include "common/async/pending_operation.h"
#include "common/result.h"

namespace kelvane_common::async {

namespace detail {

template <typename T>
struct ChannelState {
  using Outcome = Result<T, std::error_code>;
  struct Waiter {
    bool queued = false;  // guarded by mutex
    typename std::list<std::shared_ptr<Waiter>>::iterator position;
    PendingCompletion<Outcome> completion;
  };

  ~ChannelState() {
    for (auto& waiter : waiters) waiter->completion.complete(fail(make_error_code(Errc::channel_closed)));
  }

  // Takes the waiters off when no message can come any more; call locked.
  std::vector<std::shared_ptr<Waiter>> take_waiters_if_closed_locked() {
    std::vector<std::shared_ptr<Waiter>> taken;
    if (senders != 0 && !closed) return taken;
    for (auto& waiter : waiters) {
      waiter->queued = false;
      taken.push_back(std::move(waiter));
    }
    waiters.clear();
    return taken;
  }

  std::mutex mutex;
  std::deque<T> queue;                          // guarded by mutex
  std::list<std::shared_ptr<Waiter>> waiters;   // guarded by mutex; only while queue is empty
  std::size_t senders = 0;                      // guarded by mutex
  std::size_t receivers = 0;                    // guarded by mutex
  bool closed = false;                          // guarded by mutex

  // With the last sender gone, the waiters can expect nothing more: they
  // are failed after the lock.
  auto handle_dropped_locked(std::size_t ChannelState::*count);
};

template <typename T>
void fail_waiters(std::vector<std::shared_ptr<typename ChannelState<T>::Waiter>>& waiters) {
  for (auto& waiter : waiters) waiter->completion.complete(fail(make_error_code(Errc::channel_closed)));
}

template <typename T>
auto ChannelState<T>::handle_dropped_locked(std::size_t ChannelState::*count) {
  std::vector<std::shared_ptr<Waiter>> failed;
  if (count == &ChannelState::senders) failed = take_waiters_if_closed_locked();
  return [failed = std::move(failed)]() mutable { fail_waiters<T>(failed); };
}

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  // Queues `message`, or hands it to the oldest waiting receiver. Gives the
  // message back when the channel is closed or has no receiver.
  [[nodiscard]] Result<void, T> send(T message) {
    std::shared_ptr<typename State::Waiter> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed || state_->receivers == 0) return fail(std::move(message));
      if (state_->waiters.empty()) {
        state_->queue.push_back(std::move(message));
        return {};
      }
      waiter = std::move(state_->waiters.front());
      state_->waiters.pop_front();
      waiter->queued = false;
    }
    waiter->completion.complete(typename State::Outcome(std::move(message)));
    return {};
  }

  // Closes the channel for every handle: sends fail, receivers drain and stop.
  void close() {
    std::vector<std::shared_ptr<typename State::Waiter>> failed;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      failed = state_->take_waiters_if_closed_locked();
    }
    detail::fail_waiters<T>(failed);
  }

  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed || state_->receivers == 0;
  }

 private:
  using State = detail::ChannelState<T>;
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

  detail::CountedHandle<State, &State::senders> state_;
};

template <typename T>
class Receiver {
 public:
  using Outcome = Result<T, std::error_code>;

  // Completes with (Result<T, error_code>): the next message, or
  // Errc::channel_closed once closed and drained, or operation_aborted.
  template <typename CompletionToken>
  auto async_receive(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(Outcome)>(
        [state = state_.shared()](auto handler) {
          auto waiter = std::make_shared<typename State::Waiter>();
          detail::on_cancel(handler, [weak_state = std::weak_ptr(state), weak = std::weak_ptr(waiter)] {
            auto s = weak_state.lock();
            auto w = weak.lock();
            if (!s || !w) return;
            {
              std::lock_guard lock(s->mutex);
              if (!w->queued) return;
              s->waiters.erase(w->position);
              w->queued = false;
            }
            w->completion.complete(fail(std::error_code(asio::error::operation_aborted)));
          });
          waiter->completion = detail::PendingCompletion<Outcome>(std::move(handler));
          std::optional<Outcome> now;
          {
            std::lock_guard lock(state->mutex);
            if (!state->queue.empty()) {
              now.emplace(std::move(state->queue.front()));
              state->queue.pop_front();
            } else if (state->senders == 0 || state->closed) {
              now.emplace(fail(make_error_code(Errc::channel_closed)));
            } else {
              waiter->queued = true;
              waiter->position = state->waiters.insert(state->waiters.end(), waiter);
            }
          }
          if (now) waiter->completion.complete(std::move(*now));
        },
        token);
  }

  [[nodiscard]] asio::awaitable<Outcome> receive() { return async_receive(asio::use_awaitable); }

  // The next queued message without waiting: Errc::empty when none is
  // queued yet, Errc::channel_closed once closed and drained.
  [[nodiscard]] Outcome try_receive() {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) {
      T message = std::move(state_->queue.front());
      state_->queue.pop_front();
      return message;
    }
    if (state_->senders == 0 || state_->closed) return fail(make_error_code(Errc::channel_closed));
    return fail(make_error_code(Errc::empty));
  }

  // Closes the channel from the receiving side: later sends fail; what is
  // queued can still be received.
  void close() {
    std::vector<std::shared_ptr<typename State::Waiter>> failed;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      failed = state_->take_waiters_if_closed_locked();
    }
    detail::fail_waiters<T>(failed);
  }

  [[nodiscard]] std::size_t queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  using State = detail::ChannelState<T>;
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  detail::CountedHandle<State, &State::receivers> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kelvane_common::async
