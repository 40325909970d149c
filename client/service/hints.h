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
// Thread safety: safe from any thread; the caches do their own locking.
// Hints of one call are applied in order.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include "client/cache/cache.h"
#include "common/proto/file_protocol.pb.h"

namespace tamsel_client::service::network {

using ResponseHintList = google::protobuf::RepeatedPtrField<kelvane_common::proto::file_protocol::ResponseHint>;

void process_response_hints(const cache::Cache& cache, const ResponseHintList& hints);

}  // namespace tamsel_client::service::network
