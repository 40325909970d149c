// What a grant of a directory leaves trusted in the caches.
//
// A delegation of a directory covers a subtree the caches cannot trace from
// the top: an inode another client moved in before giving the delegation
// back still carries its old place, and the bytes of a file whose
// attributes left the cache carry none. So at such a grant the clean state
// of every cached inode goes, but for the inodes whose place proves them to
// lie under another delegation this client holds (an Active one, not the
// root's): each back-pointer, followed through the cached attributes, meets
// such a delegation before the granted directory, the root or an inode the
// caches do not place. While this client holds that delegation no other
// client changes anything under it, and its own grant stopped trusting what
// was learned before it; so those inodes are exactly where they say, and the
// new delegation covers none of them (or, for one nested below the granted
// directory, nothing another client could have changed).
//
// Thread safety: pure functions of their arguments.
#pragma once

#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/types/inode_id.h"

namespace tamsel_client::cache {

// Every cached inode's parents, one per back-pointer, as its cached
// attributes give them; an inode missing from it has no known place.
using CachedParents =
    std::unordered_map<kelvane_common::types::InodeIdV1, std::vector<kelvane_common::types::InodeIdV1>>;

// A walk up from an inode not yet decided goes no deeper than this: what it
// would have to walk further proves nothing (a corrupt ancestry, say).
inline constexpr std::size_t MAX_PROVEN_DEPTH = 256;

// The inodes of `parents` that every back-pointer places under one of
// `held` (the delegated inodes this client holds, besides `granted`) before
// it reaches `granted`, the root or an unplaced inode; and the delegated
// inodes of `held` themselves. The root and `granted` never count as held.
[[nodiscard]] std::unordered_set<kelvane_common::types::InodeIdV1> inodes_under_held_delegations(
    const CachedParents& parents, kelvane_common::types::InodeIdV1 granted,
    std::span<const kelvane_common::types::InodeIdV1> held);

}  // namespace tamsel_client::cache
