// process_response_hints: applies the facts a file server pushes with a
// response (an inode's attributes, a directory entry, a piece of file data)
// to the client's caches.
//
// Hints are server data and each one stands alone: one that cannot be used is
// skipped (with a debug line where the server sent something malformed) and
// never affects the others or the response that carried it. Applying them
// never waits: attributes go through the server-attribute rule (never over a
// local change), file data only fills holes (never over bytes the user wrote
// and has not flushed) and skips pages a full cache cannot take.
//
// A hint is the server's state when the request was sent: it is applied as
// an answer asked at the ticket taken then (cache.h), so none of them goes in
// once a delegation was granted to this client since (what others changed
// before giving it back may be missing), and a directory entry not once a
// commit of this client changed an entry of its directory since.
//
// Thread safety: safe from any thread; the caches do their own locking.
// Hints of one call are applied in order.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <memory>
#include <utility>

#include "client/cache/cache.h"
#include "client/delegation/delegation_manager.h"
#include "client/service/network/seams.h"
#include "common/proto/file_protocol.pb.h"

namespace tamsel_client::service::network {

void process_response_hints(const cache::Cache& cache, const ResponseHints& hints, const cache::ServerReadTicket& sent);

// What the client network is given to reach the caches and the delegation
// manager (the network knows them only through these two interfaces).
class CacheResponseHints final : public ResponseHintProcessor {
 public:
  explicit CacheResponseHints(cache::Cache cache) : cache_(std::move(cache)) {}
  [[nodiscard]] ResponseHintTicket request_sent() override { return {cache_.begin_server_read().events_seen}; }
  void process_response_hints(const ResponseHints& hints, ResponseHintTicket sent) override {
    network::process_response_hints(cache_, hints, cache::ServerReadTicket{sent.value});
  }

 private:
  cache::Cache cache_;
};

class DelegationManagerRecorder final : public ServerDelegationRecorder {
 public:
  explicit DelegationManagerRecorder(std::shared_ptr<delegation::DelegationManager> manager)
      : manager_(std::move(manager)) {}
  void note_active_delegation_from_server(kelvane_common::types::InodeIdV1 inode) override {
    manager_->note_active_delegation_from_server(inode);
  }

 private:
  std::shared_ptr<delegation::DelegationManager> manager_;
};

}  // namespace tamsel_client::service::network
