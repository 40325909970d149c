// The library's own version, and the number under which this client release
// announces itself in the connection handshake.
#pragma once

#include <cstdint>
#include <string_view>

namespace tamsel_client::version {

inline constexpr std::string_view CLIENT_VERSION_TEXT = "0.8.6";

// encode_client_version of CLIENT_VERSION_TEXT: 806.
[[nodiscard]] std::uint32_t get_client_version();

}  // namespace tamsel_client::version
