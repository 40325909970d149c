// Attribute loading: the one way the file-system operations obtain an
// inode's attributes.
//
// `get_or_load_attributes` answers from the attribute cache when it holds a
// usable entry (anything but a Clean entry whose expiration has passed:
// Dirty and never-expiring entries are always usable). Otherwise it asks the
// service, reserves a slot for the inode, and installs the answer (Clean for
// the cache's expiry, at the answer's journal nonce, known to the server)
// under the reservation. The version rule of the cached values decides what
// stays: the caller gets a reference to the new entry when it was inserted
// or replaced an older one, and to the cached entry when the rule kept it
// (a local change not committed yet, or a newer server state); the fetched
// attributes are then dropped. A kept Clean entry at the answer's own journal
// nonce is the state the server just confirmed: it takes the answer's
// expiration, so that an unchanged inode is not asked for again on every
// load once its entry expired.
//
// Server errors come back unchanged; the cache is not touched and nothing
// negative is remembered, so the next call asks again. A reserved insert that
// reports Found or no space is a broken invariant.
//
// Concurrency: loads of one inode may race; each asks the server and inserts
// under its own reservation, and all of them end on the one cache entry. No
// lock is held while the server is asked.
//
// Arguments are borrowed: await the call at once.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>

#include "client/cache/cache.h"
#include "client/err/file_error.h"
#include "client/service/tamsel_service.h"
#include "common/result.h"
#include "common/types/inode_id.h"
#include "common/types/unix_user.h"

namespace tamsel_client::operations {

// A reference to the inode's cached metadata, loaded from the service when
// the cache holds no usable entry. `user` is passed to the service so that it
// may check the caller's rights.
[[nodiscard]] asio::awaitable<kelvane_common::Result<cache::InodeMetadataRef, err::FileError>> get_or_load_attributes(
    const cache::Cache& cache, const service::TamselService& service, kelvane_common::types::InodeIdV1 inode,
    std::optional<kelvane_common::types::UnixUserV1> user);

}  // namespace tamsel_client::operations
