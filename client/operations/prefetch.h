// Prefetch: warming the caches for a list of paths before a program needs
// them.
//
// `TamselFileSystem::prefetch_paths` (file_system.h) resolves each given
// path from the root and reads a file whole into the file-data cache, or
// synchronises a directory's listing into the directory-entry cache, loads
// its entries' attributes and does the same for everything below it, to any
// depth. Below the given paths the walk goes by inode id; the path texts
// built on the way serve only the log. Symbolic links are followed only in
// the given paths; one met inside a prefetched directory is left alone, and
// so are devices, fifos and sockets. Nothing is changed on the server and no
// transaction is queued; no user is passed anywhere, so nothing checks a
// permission. A failure (a path that does not resolve, attributes that do
// not load, a listing that does not synchronise) is logged at warn and
// counted in "client.prefetch.paths_failed", and stops nothing else; a
// failed chunk read is not even that.
//
// Throttling: one counting semaphore of MAX_IN_FLIGHT permits per call,
// shared by every task of the call at every depth. A permit covers one path
// resolution, one directory's attribute load and listing, one entry's
// attribute load or one chunk read, so at most MAX_IN_FLIGHT of those run at
// once in a call. No task waits for a permit while it holds one: a path task
// and an entry task give theirs back before they go on, a directory gives
// its own back before it takes its entries' ones, and chunk and entry tasks
// receive theirs before they are spawned. Two calls do not throttle each
// other.
//
// Ownership and cancellation: each of `prefetch_paths`, `prefetch_file` and
// `prefetch_directory` owns the task set it spawns into and returns only
// after every task of it has ended. Abandoned (cancelled) itself, it cancels
// its tasks and still awaits them before the cancellation goes on to its
// own caller, so no task of a call outlives it. Each task holds shared
// handles to everything it touches.
//
// Threading: the tasks run on the runtime's workers, each on its own
// strand; the functions hold no lock across a wait.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "client/err/file_error.h"
#include "common/async/semaphore.h"
#include "common/result.h"
#include "common/types/inode_id.h"

namespace tamsel_client::operations {
class TamselFileSystem;
}

namespace tamsel_client::operations::prefetch {

inline constexpr const char* LOG_TARGET = "tamsel_client::operations::prefetch";
// Reads, listings and attribute loads one call runs at once.
inline constexpr std::size_t MAX_IN_FLIGHT = 32;
// The range of one chunk read: the largest the service's read accepts.
inline constexpr std::uint64_t CHUNK_SIZE = 1048576;

// Reads `inode` whole into the file-data cache in CHUNK_SIZE ranges, each
// under a permit of `semaphore`; holds no permit itself. The file's size as
// its cached attributes give it, or the error of loading them. Failed chunk
// reads are ignored; a chunk task that ends abnormally (a broken invariant)
// ends this call the same way.
[[nodiscard]] asio::awaitable<kelvane_common::Result<std::uint64_t, err::FileError>> prefetch_file(
    std::shared_ptr<const TamselFileSystem> file_system, kelvane_common::async::Semaphore semaphore,
    kelvane_common::types::InodeIdV1 inode);

// Synchronises the listing of directory `inode` (named `path` in the log)
// under a permit of `semaphore`, then prefetches every entry: files whole,
// directories recursively, anything else not at all. The error of loading
// the directory's attributes or of its listing; failures below it are
// logged and counted, not returned.
[[nodiscard]] asio::awaitable<kelvane_common::Result<void, err::FileError>> prefetch_directory(
    std::shared_ptr<const TamselFileSystem> file_system, kelvane_common::types::InodeIdV1 inode, std::string path,
    kelvane_common::async::Semaphore semaphore);

}  // namespace tamsel_client::operations::prefetch
