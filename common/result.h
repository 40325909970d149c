// Result<T, E>: the value of an operation that can fail, or its error.
//
// Every fallible function of the project returns one, with the layer's own
// error type (NetworkError in the transport, FileError in the client).
#pragma once

#include <tl/expected.hpp>

namespace kelvane_common {

template <typename T, typename E>
using Result = tl::expected<T, E>;

template <typename E>
using Unexpected = tl::unexpected<E>;

// Shorthand for building the error side: `return fail(NetworkError{...});`
template <typename E>
[[nodiscard]] tl::unexpected<std::decay_t<E>> fail(E&& error) {
  return tl::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace kelvane_common
