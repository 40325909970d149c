// Captures the calling thread's stack as text, for the failure report of a
// file system that is marked failed.
//
// One frame per line, innermost first: "  #N <symbol>+0x<offset> [0x<address>]"
// with C++ symbols demangled; a frame without a symbol shows its object file
// and address. The text is never empty.
//
// Thread safety: safe from any thread. Not async-signal-safe (it allocates).
#pragma once

#include <string>
#include <string_view>

namespace tamsel_client::filesystem_status {

[[nodiscard]] std::string capture_backtrace();

namespace detail {
// One line of backtrace_symbols() output with its symbol demangled.
[[nodiscard]] std::string render_frame(std::string_view line);
}  // namespace detail

}  // namespace tamsel_client::filesystem_status
