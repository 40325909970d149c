// WaitList: the queue of waiters of a kit primitive whose waiters only need
// to be woken (they re-check the primitive's state themselves when they
// resume).
//
// A waiter is a node holding the completion handler of one `async_wait_until`
// (signature void(std::error_code)). The owner keeps the list next to its
// own state, under its own std::mutex, and wakes nodes by taking them off the
// list under that mutex and completing them after unlocking. A cancelled
// waiter leaves the list at once and completes with
// asio::error::operation_aborted; a waiter woken before the cancellation
// arrives completes with success instead, and re-checks.
//
// When the list is destroyed with waiters still queued (the owner's last
// handle went away) they complete with the error given at construction.
//
// Threading: WaitList itself is guarded by the owner's mutex; completions
// run on each waiter's own executor.
#pragma once

#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/error.hpp>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "common/async/pending_operation.h"
#include "common/result.h"

namespace kelvane_common::async::detail {

class WaitList {
 public:
  struct Node {
    bool queued = false;  // guarded by the owner's mutex
    std::list<std::shared_ptr<Node>>::iterator position;
    PendingCompletion<std::error_code> completion;
  };
  using NodePtr = std::shared_ptr<Node>;

  explicit WaitList(std::error_code on_destroy) : on_destroy_(on_destroy) {}
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList() {
    for (auto& node : nodes_) node->completion.complete(on_destroy_);
  }

  void push(const NodePtr& node) {
    node->queued = true;
    node->position = nodes_.insert(nodes_.end(), node);
  }
  // The oldest waiter, taken off the list; nullptr when none waits.
  NodePtr pop_front() {
    if (nodes_.empty()) return nullptr;
    NodePtr node = std::move(nodes_.front());
    nodes_.pop_front();
    node->queued = false;
    return node;
  }
  std::vector<NodePtr> take_all() {
    std::vector<NodePtr> all;
    all.reserve(nodes_.size());
    while (auto node = pop_front()) all.push_back(std::move(node));
    return all;
  }
  // Takes `node` off the list; false when it was no longer queued.
  bool remove(const NodePtr& node) {
    if (!node->queued) return false;
    nodes_.erase(node->position);
    node->queued = false;
    return true;
  }
  [[nodiscard]] bool empty() const { return nodes_.empty(); }
  [[nodiscard]] std::size_t size() const { return nodes_.size(); }

 private:
  std::error_code on_destroy_;
  std::list<NodePtr> nodes_;
};

// Completes taken nodes with `error` (success by default); call unlocked.
inline void wake(std::vector<WaitList::NodePtr>& nodes, std::error_code error = {}) {
  for (auto& node : nodes) node->completion.complete(error);
}
inline void wake(const WaitList::NodePtr& node, std::error_code error = {}) {
  if (node) node->completion.complete(error);
}
// As `wake`, resuming the waiter on this thread when its executor allows it
// (PendingCompletion::complete_here).
inline void wake_here(const WaitList::NodePtr& node, std::error_code error = {}) {
  if (node) node->completion.complete_here(error);
}

// For the CountedHandle of a state whose waiters only need waking: once its
// last sender is gone, every waiter is taken off, to be woken after the
// lock; each then sees the end when it re-checks.
template <typename State>
auto wake_all_after_last_sender_locked(State& state, std::size_t State::*count) {
  std::vector<WaitList::NodePtr> woken;
  if (count == &State::senders && state.senders == 0) woken = state.waiters.take_all();
  return [woken = std::move(woken)]() mutable { wake(woken); };
}

// Waits on `(state->*list)` until woken. `check` runs under `state->mutex`
// first: when it returns an error code (success included) the wait completes
// at once with it; when it returns nullopt the waiter is queued.
template <typename State, typename Check, typename CompletionToken>
auto async_wait_until(std::shared_ptr<State> state, WaitList State::*list, Check check, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(std::error_code)>(
      [state = std::move(state), list, check = std::move(check)](auto handler) mutable {
        auto node = std::make_shared<WaitList::Node>();
        on_cancel(handler, [weak_state = std::weak_ptr(state), weak_node = std::weak_ptr(node), list] {
          auto s = weak_state.lock();
          auto n = weak_node.lock();
          if (!s || !n) return;
          bool removed;
          {
            std::lock_guard lock(s->mutex);
            removed = ((*s).*list).remove(n);
          }
          if (removed) n->completion.complete(asio::error::operation_aborted);
        });
        node->completion = PendingCompletion<std::error_code>(std::move(handler));
        std::optional<std::error_code> now;
        {
          std::lock_guard lock(state->mutex);
          now = check();
          if (!now) ((*state).*list).push(node);
        }
        if (now) node->completion.complete(*now);
      },
      token);
}

// Waits like async_wait_until, then, on the waiter's own executor, calls
// `take(error)` (which locks what it needs; `error` is the wait's outcome) and
// completes with the Outcome it returns. Cancellation reaches the wait; once
// woken, the value is always taken and reported.
template <typename Outcome, typename State, typename Check, typename Take, typename CompletionToken>
auto async_wait_then(std::shared_ptr<State> state, WaitList State::*list, Check check, Take take,
                     CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(Outcome)>(
      [state = std::move(state), list, check = std::move(check), take = std::move(take)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        async_wait_until(state, list, std::move(check),
                         asio::bind_cancellation_slot(
                             slot, asio::bind_executor(executor, [h = std::move(handler), take = std::move(take)](
                                                                     std::error_code error) mutable {
                               std::move(h)(take(error));
                             })));
      },
      token);
}

}  // namespace kelvane_common::async::detail
