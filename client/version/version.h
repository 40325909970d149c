// The library's own version.
#pragma once

#include <string_view>

namespace tamsel_client::version {

inline constexpr std::string_view CLIENT_VERSION_TEXT = "0.8.6";

}  // namespace tamsel_client::version
