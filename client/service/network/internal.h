// Helpers shared by the client network's implementation files.
#pragma once

#include <string_view>

namespace tamsel_client::service::network::internal {

inline constexpr std::string_view LOG_TARGET = "tamsel_client::service::network";

}  // namespace tamsel_client::service::network::internal
