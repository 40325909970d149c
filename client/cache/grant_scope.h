// What a grant of a directory leaves trusted in the caches.
//
// A delegation of a directory covers a subtree the caches cannot trace from
// the top: an inode another client moved in before giving the delegation
// back still carries its old place, and the bytes of a file whose
// attributes left the cache carry none. So at such a grant the clean state
// of every cached inode goes, but for the inodes whose place proves them to
// lie under another delegation this client holds (not the root's): each
// back-pointer, followed through the cached attributes, meets such a
// delegation before the granted directory, the root or an inode the caches
// do not place. While this client holds that delegation no other client
// changes anything under it, moves into and out of it included; so those
// inodes are where their places say, and the new delegation covers none of
// them (or, for one nested below the granted directory, nothing another
// client could have changed).
//
// What each place of the proof rests on:
//   - The entry it comes from is one the cache would answer with: Dirty
//     (this client's own change, decided under a delegation that covers it),
//     NeverExpires (the root), or Clean before its expiration, read once for
//     the whole walk. A Clean entry past it keeps the place it had when it
//     was asked, which may have changed since, and the cache no longer
//     answers with it: above all one an earlier grant or failed commit
//     expired in place while a call held it. An entry marked deleted places
//     an inode on its way out. Neither places its inode, which is then
//     unproven and loses its clean state like any inode outside the held
//     delegations.
//   - The held delegations are the Active ones, listed once the service
//     granted the new one: none has reached the service's checkin, so this
//     client has held each since its own grant (but for one that another
//     client's forced checkout took back unannounced, which this client
//     learns only when a commit under it fails; that failure stops trusting
//     all clean state).
//     Each turned Active only once nothing learned before its own grant
//     could answer under it: a checkout notes its grant here
//     (Cache::note_delegation_granted) before its delegation turns Active,
//     and so does a server-checked create for a delegation its answer names
//     of an inode it did not make; a checkin squashed before it reached the
//     service, or left out of a check-in of all, never gave its delegation
//     back. Two turn Active on the service's word with no grant noted, both
//     over subtrees no other client ever changed: the client directory,
//     which the mount hands to this client as it makes it and which this
//     client never gives back, and the inode a server-checked create just
//     made, delegated in the commit that made it, when nothing could lie
//     under it yet.
//   - A live Clean place was true when it was asked, and what makes it true
//     now is that it was asked after the grant of the held delegation its
//     chain reaches: from that grant on only this client changes what lies
//     under it, and its own changes show as Dirty entries. Answers asked
//     before that grant and installed after it were refused (the
//     ServerReadOrder, server_read_order.h); entries installed before it
//     were dropped, or expired in place, at it, but for those spared as
//     proven under another delegation held then, which rest on the same
//     ground. So an entry asked before the grant being noted now, but
//     installed before it, is live and counts. A grant of a file refuses
//     only the earlier answers about that file; it covers no place (a file
//     is no parent) but its own, whose clean state went at its grant.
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
