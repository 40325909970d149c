// ServerReadOrder: whether an answer of the server may still go into the
// caches as clean state.
//
// A server answer is only as new as the moment it was asked for. Four
// events of this client make an answer asked before them unfit to be cached:
//   - a commit that changed an entry of a directory: an answer about that
//     directory's entries may not show it;
//   - a commit that changed an inode (its attributes, its size or its
//     bytes) or removed it: an answer about that inode's attributes or data
//     may not show it. Once the commit's entries turn clean they may be
//     evicted (a removal's commit drops them at once), and such an answer
//     would then bring back an older size, older bytes (which the next
//     flush of the file would send again, since a flush sends a page's
//     clean bytes beside its dirty ones) or a removed inode as existing;
//   - a delegation granted to this client: other clients may have changed
//     anything it covers before they gave it back, and under the delegation
//     the caches are trusted without asking. A delegation of a directory
//     outdates every earlier answer, of every cache (what lies below the
//     directory cannot be told from an answer); one of any other inode
//     covers that inode alone, and outdates the earlier answers about its
//     attributes and data only;
//   - a commit of this client that failed once all of it has ended: parts
//     of it may have gone through without marking any cached value (the
//     later data of a file whose attributes travelled in a refused part), so
//     it outdates every earlier answer too.
// `begin` gives a ticket before a question is sent. An install locks the
// order (`lock`), checks its ticket and inserts before letting go, and the
// events are noted under the same lock, so no event falls between a check
// and its insert. A cached entry may have been made clean and then evicted
// or dropped in between, so the cached value alone cannot tell.
//
// Directories and inodes are remembered up to MAX_REMEMBERED each; past it
// they are forgotten all at once, and every earlier ticket then counts as
// outdated for every directory (inode).
//
// Lock order: the lock is taken before any engine lock, value lock or file
// operation lock of the caches, never while one of them is held; it is held
// only while one install or one event is applied, never across a wait.
//
// Threading: safe from any thread.
#pragma once

#include <algorithm>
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
  static constexpr std::size_t MAX_REMEMBERED = 4096;

  // A commit of this client changed an entry of `directory`.
  void note_commit(kelvane_common::types::InodeIdV1 directory);
  // A commit of this client changed `inode` (its attributes or its data) or
  // removed it.
  void note_inode_commit(kelvane_common::types::InodeIdV1 inode);
  // A delegation was granted to this client, of a directory or of an inode
  // of unknown type.
  void note_grant();
  // A delegation of `inode`, which is not a directory, was granted to this
  // client: it covers that inode alone.
  void note_inode_grant(kelvane_common::types::InodeIdV1 inode);
  // A commit of this client failed, and every part of it has ended.
  void note_failed_commit();

  // Whether an answer about the entries of `directory` asked at `ticket`
  // may predate a commit that changed one of them, or a grant (or a failed
  // commit).
  [[nodiscard]] bool directory_changed_since(kelvane_common::types::InodeIdV1 directory,
                                             const ServerReadTicket& ticket) const;
  // Whether an answer about the attributes or data of `inode` asked at
  // `ticket` may predate a commit that changed or removed it, or a grant (or
  // a failed commit).
  [[nodiscard]] bool inode_changed_since(kelvane_common::types::InodeIdV1 inode, const ServerReadTicket& ticket) const;
  // Whether an answer asked at `ticket` may predate a grant of a directory
  // (or a failed commit).
  [[nodiscard]] bool outdated_since(const ServerReadTicket& ticket) const {
    return outdated_floor_ > ticket.events_seen;
  }
  // Whether what was learned of `inode` at `ticket` may predate a grant
  // covering it: one of a directory, or of `inode` itself (or a failed
  // commit).
  [[nodiscard]] bool granted_since(kelvane_common::types::InodeIdV1 inode, const ServerReadTicket& ticket) const {
    return std::max(outdated_floor_, inode_grants_.last(inode)) > ticket.events_seen;
  }

  [[nodiscard]] ServerReadTicket ticket() const { return {events_}; }

 private:
  // The count of the last event of each inode, bounded: past
  // MAX_REMEMBERED all are forgotten and the count then is the floor.
  class LastEvents {
   public:
    void note(kelvane_common::types::InodeIdV1 inode, std::uint64_t count);
    [[nodiscard]] std::uint64_t last(kelvane_common::types::InodeIdV1 inode) const;

   private:
    std::uint64_t forgotten_floor_ = 0;
    std::unordered_map<kelvane_common::types::InodeIdV1, std::uint64_t> last_;
  };

  std::uint64_t events_ = 0;
  // The count of the last grant or failed commit: every ticket below it is
  // outdated.
  std::uint64_t outdated_floor_ = 0;
  LastEvents entry_commits_;
  LastEvents inode_commits_;
  // Grants of inodes that are not directories (`note_inode_grant`).
  LastEvents inode_grants_;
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
