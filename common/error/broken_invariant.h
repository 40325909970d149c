// BrokenInvariant: an internal rule of the system that did not hold.
//
// It is thrown, never returned: it aborts the one operation in which it
// happens. Every task boundary (a spawned coroutine, a JavaScript call)
// catches it and turns it into that operation's failure with its message.
// Bad input from a peer or from JavaScript is never a broken invariant; it is
// an ordinary error value.
//
// Lock poisoning needs to know, from a guard's destructor, whether the stack
// is being unwound by a broken invariant rather than by cancellation or an
// ordinary error. C++ cannot inspect the exception in flight there, so every
// BrokenInvariant object counts itself: each constructor (including the copy
// the runtime may make when throwing or catching by value) adds one to the
// live count of the thread it runs on, and the destructor takes one off the
// same counter, whichever thread it runs on (an exception_ptr may carry the
// object to another thread). `live_broken_invariants_on_this_thread` reads it.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace kelvane_common::error {

namespace detail {

// One per thread; shared with the objects counted on it, so that an object
// destroyed after its thread ended still finds its counter.
struct LiveCounter {
  std::atomic<std::int64_t> live{0};
};

inline const std::shared_ptr<LiveCounter>& this_thread_live_counter() {
  thread_local const std::shared_ptr<LiveCounter> counter = std::make_shared<LiveCounter>();
  return counter;
}

}  // namespace detail

class BrokenInvariant : public std::logic_error {
 public:
  explicit BrokenInvariant(const std::string& message)
      : std::logic_error(message), counter_(detail::this_thread_live_counter()) {
    counter_->live.fetch_add(1, std::memory_order_relaxed);
  }

  // Copies count on the thread that makes them. Must not throw (the runtime
  // copies exceptions): if the thread's counter cannot be created, the copy
  // counts on its source's counter.
  BrokenInvariant(const BrokenInvariant& other) noexcept : std::logic_error(other), counter_(copy_counter(other)) {
    counter_->live.fetch_add(1, std::memory_order_relaxed);
  }

  // Assignment changes the message only; each object keeps its own count.
  BrokenInvariant& operator=(const BrokenInvariant& other) noexcept {
    std::logic_error::operator=(other);
    return *this;
  }

  ~BrokenInvariant() override { counter_->live.fetch_sub(1, std::memory_order_relaxed); }

 private:
  static std::shared_ptr<detail::LiveCounter> copy_counter(const BrokenInvariant& other) noexcept {
    try {
      return detail::this_thread_live_counter();
    } catch (...) {
      return other.counter_;
    }
  }

  std::shared_ptr<detail::LiveCounter> counter_;  // never null
};

// The number of BrokenInvariant objects created on this thread that still
// exist: thrown and not yet caught, being handled, or kept in an
// exception_ptr.
[[nodiscard]] inline std::int64_t live_broken_invariants_on_this_thread() noexcept {
  try {
    return detail::this_thread_live_counter()->live.load(std::memory_order_relaxed);
  } catch (...) {
    return 0;  // the counter could not be created, so nothing counted on it
  }
}

// Throws BrokenInvariant with a formatted message. Cold and out of line, so
// that the formatting stays off the path of the check that calls it.
template <typename... Args>
[[noreturn, gnu::cold, gnu::noinline]] void broken_invariant(fmt::format_string<Args...> format, Args&&... args) {
  throw BrokenInvariant(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kelvane_common::error

// Checks an invariant; throws BrokenInvariant with the formatted message when
// it fails. A macro, so that the message arguments (often debug texts) are
// evaluated only when the check fails: a passing check costs the condition
// alone. The condition is evaluated exactly once.
//   KELVANE_ENSURE(count <= capacity, "{} over {}", count, key.debug_text());
#define KELVANE_ENSURE(condition, ...)                        \
  do {                                                        \
    if (!(condition)) [[unlikely]] {                          \
      ::kelvane_common::error::broken_invariant(__VA_ARGS__); \
    }                                                         \
  } while (false)
