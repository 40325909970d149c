/*
 * Implements the event counts behind server read tickets. Every event bumps one shared count and
 * either records it per directory or inode in a bounded map, or raises a floor that outdates all
 * earlier tickets. A check compares the largest relevant count against the count the ticket saw.
 */
#include "client/cache/server_read_order.h"

#include <algorithm>

namespace tamsel_client::cache {

void ServerReadEvents::LastEvents::note(kelvane_common::types::InodeIdV1 inode, std::uint64_t count) {
  // Only an inode not yet remembered can overflow the map. Clearing everything and raising the
  // floor to this count makes every forgotten inode look changed at this count, erring toward
  // outdated.
  if (last_.size() >= MAX_REMEMBERED && !last_.contains(inode)) {
    last_.clear();
    forgotten_floor_ = count;
  }
  last_[inode] = count;
}

std::uint64_t ServerReadEvents::LastEvents::last(kelvane_common::types::InodeIdV1 inode) const {
  // An unremembered inode reports the floor: after a clear at count 5000, a ticket taken at 4000
  // counts as changed for every inode.
  if (auto it = last_.find(inode); it != last_.end()) return std::max(forgotten_floor_, it->second);
  return forgotten_floor_;
}

void ServerReadEvents::note_commit(kelvane_common::types::InodeIdV1 directory) {
  entry_commits_.note(directory, ++events_);
}

void ServerReadEvents::note_inode_commit(kelvane_common::types::InodeIdV1 inode) {
  inode_commits_.note(inode, ++events_);
}

// A grant raises the floor to the new count, outdating every ticket taken before it.
void ServerReadEvents::note_grant() {
  ++events_;
  outdated_floor_ = events_;
}

void ServerReadEvents::note_inode_grant(kelvane_common::types::InodeIdV1 inode) {
  inode_grants_.note(inode, ++events_);
}

void ServerReadEvents::note_failed_commit() {
  ++events_;
  outdated_floor_ = events_;
}

bool ServerReadEvents::directory_changed_since(kelvane_common::types::InodeIdV1 directory,
                                               const ServerReadTicket& ticket) const {
  return std::max(outdated_floor_, entry_commits_.last(directory)) > ticket.events_seen;
}

bool ServerReadEvents::inode_changed_since(kelvane_common::types::InodeIdV1 inode,
                                           const ServerReadTicket& ticket) const {
  // An answer about an inode is outdated by a commit of that inode, a grant of it, or the floor.
  return std::max({outdated_floor_, inode_commits_.last(inode), inode_grants_.last(inode)}) > ticket.events_seen;
}

}  // namespace tamsel_client::cache
