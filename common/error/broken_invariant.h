// BrokenInvariant: an internal rule of the system that did not hold.
//
// It is thrown, never returned: it aborts the one operation in which it
// happens. Every task boundary (a spawned coroutine, a JavaScript call)
// catches it and turns it into that operation's failure with its message.
// Bad input from a peer or from JavaScript is never a broken invariant; it is
// an ordinary error value.
#pragma once

#include <fmt/format.h>

#include <stdexcept>
#include <string>

namespace kelvane_common::error {

class BrokenInvariant : public std::logic_error {
 public:
  explicit BrokenInvariant(const std::string& message) : std::logic_error(message) {}
};

// Throws BrokenInvariant with a formatted message.
template <typename... Args>
[[noreturn]] void broken_invariant(fmt::format_string<Args...> format, Args&&... args) {
  throw BrokenInvariant(fmt::format(format, std::forward<Args>(args)...));
}

// Checks an invariant; throws BrokenInvariant with the message when it fails.
template <typename... Args>
void ensure(bool condition, fmt::format_string<Args...> format, Args&&... args) {
  if (!condition) [[unlikely]] {
    broken_invariant(format, std::forward<Args>(args)...);
  }
}

}  // namespace kelvane_common::error
