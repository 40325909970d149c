// How value types of this project print themselves.
//
// The convention, followed by every value type (identifiers, offsets, enums
// of results and kinds):
//   - `std::string debug_text() const` (a member) gives the debug form: the
//     form that shows in log lines, failure texts and inside other values'
//     debug forms. Enums and other types that cannot carry members give a
//     free function `std::string debug_text(T)` in their own namespace instead.
//     Debug forms are built with the helpers of common/debug/debug_text.h.
//   - Types that also have a display form (a text meant for people or for the
//     wire, such as "dsk-00000000000000ff") give `std::string to_string() const`.
//     Types without one have no `to_string()`.
//
// Including this header (every value type's header does) makes all such
// types formattable with fmt:
//   - `{:?}` gives the debug form;
//   - `{}` gives the display form, or the debug form when the type has none.
// A type that needs another formatter may still specialise fmt::formatter
// fully; a full specialisation wins over the one here. A value type that is
// also a range (begin/end) would meet fmt's range formatter as well: give
// such types an accessor (`bytes()`) instead of begin/end.
//
// Thread safety: pure functions.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <string>

namespace kelvane_common::types {

template <typename T>
concept HasMemberDebugText = requires(const T& value) {
  { value.debug_text() } -> std::convertible_to<std::string>;
};

template <typename T>
concept HasFreeDebugText = !HasMemberDebugText<T> && requires(const T& value) {
  { debug_text(value) } -> std::convertible_to<std::string>;
};

template <typename T>
concept HasDebugText = HasMemberDebugText<T> || HasFreeDebugText<T>;

template <typename T>
concept HasDisplayText = requires(const T& value) {
  { value.to_string() } -> std::convertible_to<std::string>;
};

// The debug form of any value that follows the convention.
template <HasDebugText T>
[[nodiscard]] std::string debug_text_of(const T& value) {
  if constexpr (HasMemberDebugText<T>) {
    return value.debug_text();
  } else {
    return debug_text(value);
  }
}

// The display form where the type has one, else the debug form.
template <HasDebugText T>
[[nodiscard]] std::string display_text_of(const T& value) {
  if constexpr (HasDisplayText<T>) {
    return value.to_string();
  } else {
    return debug_text_of(value);
  }
}

}  // namespace kelvane_common::types

template <typename T>
  requires kelvane_common::types::HasDebugText<T>
struct fmt::formatter<T, char> {
  bool debug = false;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') {
      throw fmt::format_error("value types take only {} or {:?}");
    }
    return it;
  }

  template <typename FormatContext>
  auto format(const T& value, FormatContext& ctx) const {
    const std::string text =
        debug ? kelvane_common::types::debug_text_of(value) : kelvane_common::types::display_text_of(value);
    return fmt::format_to(ctx.out(), "{}", text);
  }
};
