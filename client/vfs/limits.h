// Limits of a file on the disk, shared by the client, which refuses a change
// beyond them at the call, and the local file server, which refuses it in a
// commit: a change the client accepted and the server then refused would end
// the connection.
//
// Thread safety: constants.
#pragma once

#include <cstdint>

namespace tamsel_client::vfs {

// The largest size a file can have, in bytes (2^48, 256 TiB): every write
// must end at or before it, and no size may pass it.
inline constexpr std::uint64_t MAX_FILE_SIZE = std::uint64_t{1} << 48;

}  // namespace tamsel_client::vfs
