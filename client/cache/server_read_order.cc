#include "client/cache/server_read_order.h"

#include <algorithm>

namespace tamsel_client::cache {

void ServerReadEvents::LastEvents::note(kelvane_common::types::InodeIdV1 inode, std::uint64_t count) {
  if (last_.size() >= MAX_DIRECTORIES && !last_.contains(inode)) {
    last_.clear();
    forgotten_floor_ = count;
  }
  last_[inode] = count;
}

std::uint64_t ServerReadEvents::LastEvents::last(kelvane_common::types::InodeIdV1 inode) const {
  if (auto it = last_.find(inode); it != last_.end()) return std::max(forgotten_floor_, it->second);
  return forgotten_floor_;
}

void ServerReadEvents::note_commit(kelvane_common::types::InodeIdV1 directory) { commits_.note(directory, ++events_); }

void ServerReadEvents::note_removal(kelvane_common::types::InodeIdV1 inode) { removals_.note(inode, ++events_); }

void ServerReadEvents::note_grant() {
  ++events_;
  grant_floor_ = events_;
}

bool ServerReadEvents::directory_changed_since(kelvane_common::types::InodeIdV1 directory,
                                               const ServerReadTicket& ticket) const {
  return std::max({grant_floor_, commits_.last(directory), removals_.last(directory)}) > ticket.events_seen;
}

bool ServerReadEvents::inode_outdated_since(kelvane_common::types::InodeIdV1 inode,
                                            const ServerReadTicket& ticket) const {
  return std::max(grant_floor_, removals_.last(inode)) > ticket.events_seen;
}

}  // namespace tamsel_client::cache
