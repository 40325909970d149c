// ServerReadOrder: whether an answer of the server may still go into the
// caches as clean state.
//
// A server answer is only as new as the moment it was asked for. Three
// events of this client make an answer asked before them unfit to be cached:
//   - a commit that changed an entry of a directory: an answer about that
//     directory's entries may not show it;
//   - a commit that removed an inode (its last link went): the commit took
//     it out of every cache, and an answer about it (its attributes, its
//     data, its entries) would put it back alive, to be decided on by a
//     change the server then refuses;
//   - a delegation granted to this client: other clients may have changed
//     anything before they gave it back, and under the delegation the caches
//     are trusted without asking. It outdates every earlier answer, of every
//     cache.
// `begin` gives a ticket before a question is sent. An install locks the
// order (`lock`), checks its ticket and inserts before letting go, and the
// events are noted under the same lock, so no event falls between a check
// and its insert. A cached entry may have been made clean and then evicted
// or dropped in between, so the cached value alone cannot tell.
//
// Directories and removed inodes are remembered up to MAX_DIRECTORIES each;
// past it they are forgotten all at once, and every earlier ticket then
// counts as outdated for every directory and inode.
//
// Lock order: the lock is taken before any engine lock, value lock or file
// operation lock of the caches, never while one of them is held; it is held
// only while one install or one event is applied, never across a wait.
//
// Threading: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "common/sync/blocking.h"
#include "common/types/inode_id.h"

namespace tamsel_client::cache {

// The point in this client's commits and grants at which a question was
// asked of the server (ServerReadOrder::begin).
struct ServerReadTicket {
  std::uint64_t events_seen = 0;
};

// The commits and grants so far; read and changed under ServerReadOrder's
// lock.
class ServerReadEvents {
 public:
  static constexpr std::size_t MAX_DIRECTORIES = 4096;

  // A commit of this client changed an entry of `directory`.
  void note_commit(kelvane_common::types::InodeIdV1 directory);
  // A commit of this client removed `inode`.
  void note_removal(kelvane_common::types::InodeIdV1 inode);
  // A delegation was granted to this client.
  void note_grant();

  // Whether an answer about the entries of `directory` asked at `ticket`
  // may predate a commit that changed one of them or removed the
  // directory, or a grant.
  [[nodiscard]] bool directory_changed_since(kelvane_common::types::InodeIdV1 directory,
                                             const ServerReadTicket& ticket) const;
  // Whether an answer about `inode` asked at `ticket` may predate a commit
  // that removed it, or a grant.
  [[nodiscard]] bool removed_since(kelvane_common::types::InodeIdV1 inode, const ServerReadTicket& ticket) const;
  // Whether an answer asked at `ticket` may predate a grant.
  [[nodiscard]] bool granted_since(const ServerReadTicket& ticket) const { return grant_floor_ > ticket.events_seen; }

  [[nodiscard]] ServerReadTicket ticket() const { return {events_}; }

 private:
  std::uint64_t events_ = 0;
  // The count of the last grant: every ticket below it is outdated.
  std::uint64_t grant_floor_ = 0;
  // The count when directories were last forgotten.
  std::uint64_t forgotten_floor_ = 0;
  std::unordered_map<kelvane_common::types::InodeIdV1, std::uint64_t> last_commit_;
  std::unordered_map<kelvane_common::types::InodeIdV1, std::uint64_t> removals_;
};

class ServerReadOrder {
 public:
  // Taken before the question is sent.
  [[nodiscard]] ServerReadTicket begin() const { return events_.lock()->ticket(); }
  // Held while an install checks its ticket and inserts, or an event is
  // noted.
  [[nodiscard]] kelvane_common::sync::blocking::MutexGuard<ServerReadEvents> lock() const { return events_.lock(); }

 private:
  kelvane_common::sync::blocking::Mutex<ServerReadEvents> events_;
};

}  // namespace tamsel_client::cache
