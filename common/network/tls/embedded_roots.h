// The root certificate authorities compiled into the library: the only trust
// anchors of the client's TLS connections (the operating system's store is
// never consulted).
//
// The set is Mozilla's list of public web roots for server authentication,
// taken from the build machine's CA bundle when the library is built.
//
// Thread safety: immutable data, safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace kelvane_common::network::tls {

// One PEM-encoded certificate per entry.
[[nodiscard]] std::span<const std::string_view> embedded_root_certificates();

}  // namespace kelvane_common::network::tls
