#include "client/cache/server_read_order.h"

#include <algorithm>

namespace tamsel_client::cache {

void ServerReadEvents::note_commit(kelvane_common::types::InodeIdV1 directory) {
  ++events_;
  if (last_commit_.size() >= MAX_DIRECTORIES && !last_commit_.contains(directory)) {
    last_commit_.clear();
    forgotten_floor_ = events_;
  }
  last_commit_[directory] = events_;
}

void ServerReadEvents::note_grant() {
  ++events_;
  outdated_floor_ = events_;
}

void ServerReadEvents::note_failed_commit() {
  ++events_;
  outdated_floor_ = events_;
}

bool ServerReadEvents::directory_changed_since(kelvane_common::types::InodeIdV1 directory,
                                               const ServerReadTicket& ticket) const {
  std::uint64_t last = std::max(forgotten_floor_, outdated_floor_);
  if (auto it = last_commit_.find(directory); it != last_commit_.end()) last = std::max(last, it->second);
  return last > ticket.events_seen;
}

}  // namespace tamsel_client::cache
