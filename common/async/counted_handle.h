// CountedHandle: the shared-state handle of the kit's channels (Channel,
// Watch, Broadcast), which count their live sender and receiver copies.
//
// A handle holds the shared state and counts itself in one of the state's
// counters (`Count`, its senders or its receivers) under the state's mutex:
// a copy counts one more, a moved-from handle counts nothing, and a handle
// that goes away counts one fewer. Right after that decrement, still under
// the lock, `State::handle_dropped_locked(Count)` says what the departure
// means (waking or failing waiters once the last sender is gone); what it
// returns is called after the lock is released, so no waiter resumes under
// it.
//
// Operations that must keep the state alive without counting as a handle
// (a wait in flight) take `shared()`.
//
// Threading: a handle is used by one task at a time; copies may live on any
// thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace kelvane_common::async::detail {

template <typename State, std::size_t State::*Count>
class CountedHandle {
 public:
  explicit CountedHandle(std::shared_ptr<State> state) : state_(std::move(state)) { add(); }
  CountedHandle(const CountedHandle& other) : state_(other.state_) { add(); }
  CountedHandle(CountedHandle&&) noexcept = default;
  CountedHandle& operator=(CountedHandle other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~CountedHandle() { drop(); }

  State* operator->() const { return state_.get(); }
  State& operator*() const { return *state_; }
  [[nodiscard]] State* get() const { return state_.get(); }
  // The state, not counted as a handle.
  [[nodiscard]] const std::shared_ptr<State>& shared() const { return state_; }

 private:
  void add() {
    std::lock_guard lock(state_->mutex);
    ++((*state_).*Count);
  }

  void drop() {
    if (!state_) return;
    auto after = [this] {
      std::lock_guard lock(state_->mutex);
      --((*state_).*Count);
      return state_->handle_dropped_locked(Count);
    }();
    after();
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

}  // namespace kelvane_common::async::detail
