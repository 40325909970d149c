#include "client/cache/server_read_order.h"

#include <algorithm>

namespace tamsel_client::cache {

namespace {

using kelvane_common::types::InodeIdV1;

// Records `inode` at `event` in `events`, which is emptied first when full
// (`forgotten_floor` then outdates every earlier ticket).
void remember(std::unordered_map<InodeIdV1, std::uint64_t>& events, InodeIdV1 inode, std::uint64_t event,
              std::uint64_t& forgotten_floor) {
  if (events.size() >= ServerReadEvents::MAX_DIRECTORIES && !events.contains(inode)) {
    events.clear();
    forgotten_floor = event;
  }
  events[inode] = event;
}

std::uint64_t last_of(const std::unordered_map<InodeIdV1, std::uint64_t>& events, InodeIdV1 inode) {
  auto it = events.find(inode);
  return it == events.end() ? 0 : it->second;
}

}  // namespace

void ServerReadEvents::note_commit(InodeIdV1 directory) {
  ++events_;
  remember(last_commit_, directory, events_, forgotten_floor_);
}

void ServerReadEvents::note_removal(InodeIdV1 inode) {
  ++events_;
  remember(removals_, inode, events_, forgotten_floor_);
}

void ServerReadEvents::note_grant() {
  ++events_;
  grant_floor_ = events_;
}

bool ServerReadEvents::directory_changed_since(InodeIdV1 directory, const ServerReadTicket& ticket) const {
  const std::uint64_t last = std::max({forgotten_floor_, grant_floor_, last_of(last_commit_, directory),
                                       last_of(removals_, directory)});
  return last > ticket.events_seen;
}

bool ServerReadEvents::removed_since(InodeIdV1 inode, const ServerReadTicket& ticket) const {
  return std::max({forgotten_floor_, grant_floor_, last_of(removals_, inode)}) > ticket.events_seen;
}

}  // namespace tamsel_client::cache
