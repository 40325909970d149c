// Create: a new inode of any type, entered under a name in a directory.
//
// Two roads, chosen by the delegation walk on the parent's path:
//   - Under a covering delegation the client names the inode with an id the
//     server set aside for it, installs the directory entry and the new
//     attributes in the caches as dirty at a fresh request nonce, and queues
//     one Link transaction (holding the delegation guard) for the next sync.
//     No server request of its own; an existing name is decided under the
//     entry's write lock, so two local creates of one name cannot both win,
//     and so is a parent that an unlink or rename removed meanwhile
//     (NoSuchFile), under the parent's lock; a new name is noted with the
//     facade's EmptinessWatches there, so that a removal deciding the parent
//     is empty learns of it.
//   - Without one the create is carried out at the server at once
//     (`conditional_create`), with new delegations on the walked path blocked
//     until it ends; while a delegation on the path is being checked in, only
//     once that checkin has ended, since its sync may still commit a local
//     create of the same name. The answer is installed as clean cache entries
//     and every delegation the server issued with it is recorded. A refused
//     server create expires the name's clean entry, so that the placeholder
//     it put there is never taken for the server's answer.
// Whatever the server would refuse at the commit is refused first: a name no
// directory can hold, an over-long symbolic-link target, a parent that is
// not a directory.
// `create` retries a whole attempt that met a read inconsistency (a pending
// delegation on the path, or a checkin on it that has ended meanwhile) every
// CREATE_RETRY_DELAY, without limit; no other error is retried. `conditional_create` called on its own does not retry.
//
// A local create that finds the name taken gives back the attribute-cache
// entry it had installed for the new inode: that entry is dirty-like (never
// expiring, unknown to the server) and could never be evicted otherwise.
// Inode ids are consumed either way.
//
// Threading: the facade methods run on any runtime worker. Cache write locks
// are taken in LockId order through a LockSet and never held across a
// co_await; no cache handle is given back while they are held.
#pragma once

#include <chrono>
#include <cstdint>

#include "client/vfs/inode_attributes.h"
#include "common/time/clock.h"
#include "common/types/directory_entry_name.h"
#include "common/types/inode_id.h"

namespace tamsel_client::operations {

inline constexpr const char* CREATE_LOG_TARGET = "tamsel_client::operations::create";

// The wait before a create attempt is repeated after a read inconsistency.
inline constexpr kelvane_common::time::Duration CREATE_RETRY_DELAY = std::chrono::milliseconds(1);

// The set-group-ID bit a directory passes on to the directories made in it.
inline constexpr std::uint32_t MODE_SET_GROUP_ID = 02000;

// What a create answers: the new inode's id and its attributes.
struct CreatedInode {
  kelvane_common::types::InodeIdV1 inode_id;
  vfs::InodeAttributes attributes;
};

// A directory made in a set-group-ID directory takes the parent's group and
// keeps the bit; other types keep what the caller asked for.
void inherit_set_group_id(vfs::InodeAttributes& child, const vfs::InodeAttributes& parent);

}  // namespace tamsel_client::operations
