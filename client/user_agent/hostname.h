// The local host name the client reports to the file server in every
// connection handshake.
//
// Thread safety: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tamsel_client::user_agent {

// The node name of uname(2), read as UTF-8 with every invalid sequence
// replaced by U+FFFD (no trimming, no lower-casing). On failure logs
// "Failed to get hostname: {}" at warn level and gives "unknown". Never
// fails.
[[nodiscard]] std::string get_hostname();

namespace detail {
// The text form of a node name's bytes (up to its first NUL).
[[nodiscard]] std::string hostname_from_node_name(std::string_view bytes);
}  // namespace detail

}  // namespace tamsel_client::user_agent
