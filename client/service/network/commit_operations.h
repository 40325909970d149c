// The data side of a commit: how a data transaction's chain buffer becomes
// a request attachment, and the CRC-64 that travels with it.
//
// A flush hands the commit chain buffers of page snapshots and zero runs.
// `freeze_attachment` turns one into the frozen chain the encoder may hold
// until its write completes: snapshot views and zero runs are shared as
// they are (no copy); any other piece (a view of a buffer that is not a
// snapshot, a shared byte string) is copied once, so that no byte can change
// between its checksum and its write. A chain with gaps is a broken
// invariant of the data path: the server would read the bytes of the next
// attachment in their place.
//
// `attachment_crc64` is CRC-64/XZ (ECMA-182, reflected, started from 0) over
// the attachment's bytes in order; zero runs are fed from the one shared
// block of zeros in steps of at most 1 MiB, never allocated.
//
// Thread safety: pure functions over values owned by the caller.
#pragma once

#include <cstdint>

#include "common/bytes/chain.h"
#include "common/network/raw/message.h"

namespace tamsel_client::service::network {

[[nodiscard]] kelvane_common::network::raw::FrozenChain freeze_attachment(
    const kelvane_common::bytes::chain::ChainBuffer& chain);

[[nodiscard]] std::uint64_t attachment_crc64(const kelvane_common::network::raw::FrozenChain& chain);

}  // namespace tamsel_client::service::network
