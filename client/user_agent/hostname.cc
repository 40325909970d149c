/*
 * Reads the local node name with uname(2) and turns its fixed-size, NUL-padded buffer into a UTF-8
 * string. When the call fails it logs a warning and falls back to "unknown".
 */
#include "client/user_agent/hostname.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/debug/debug_text.h"
#include "common/log/log.h"

namespace tamsel_client::user_agent {

namespace detail {
std::string hostname_from_node_name(std::string_view bytes) {
  // The caller passes the whole buffer, so the name ends at the first NUL; with no NUL every byte
  // is kept.
  auto end = bytes.find('\0');
  if (end != std::string_view::npos) bytes = bytes.substr(0, end);
  return kelvane_common::debug::lossy_utf8(bytes);
}
}  // namespace detail

std::string get_hostname() {
  struct utsname name {};
  if (::uname(&name) != 0) {
    // errno is read at once, before the logging call can change it.
    const int error = errno;
    KELVANE_LOG_WARN("tamsel_client::user_agent", "Failed to get hostname: {}", std::system_category().message(error));
    return "unknown";
  }
  return detail::hostname_from_node_name(std::string_view(name.nodename, sizeof(name.nodename)));
}

}  // namespace tamsel_client::user_agent
