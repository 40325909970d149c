// Path resolution: the inode a slash-separated path names.
//
// `split_path` cuts a path at every "/", dropping empty pieces and ".";
// ".." stays an ordinary name (the server's directories hold no such entry
// unless one was made with that name), so resolution never steps to a
// parent on its own.
//
// `TamselFileSystem::resolve_path` (file_system.h) looks each component up
// in the directory reached so far, through the caches first, exactly as a
// single lookup does, and follows symbolic links wherever they occur: the
// target (from inode 1 when it starts with "/", else from the link's
// directory) followed by the components still to come becomes the new path.
// One count of links followed spans every restart: the 41st link of a
// resolution fails with TooManySymlinks. A missing component is NoSuchFile,
// a non-directory with components after it NotDirectory. Nothing is changed.
//
// Threading: plain functions; a resolution holds no lock across a wait.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel_client::operations::resolve {

inline constexpr const char* LOG_TARGET = "tamsel_client::operations::resolve";
// Links followed in one resolution; the next one fails.
inline constexpr std::uint32_t MAX_SYMLINKS = 40;

[[nodiscard]] std::vector<std::string> split_path(std::string_view path);

}  // namespace tamsel_client::operations::resolve
