#include "client/operations/attributes.h"

#include <utility>

#include "common/error/broken_invariant.h"

namespace tamsel_client::operations {

asio::awaitable<kelvane_common::Result<cache::InodeMetadataRef, err::FileError>> get_or_load_attributes(
    const cache::Cache& cache, const service::TamselService& service, kelvane_common::types::InodeIdV1 inode,
    std::optional<kelvane_common::types::UnixUserV1> user) {
  for (;;) {
    if (auto cached = cache.get_inode_ref(inode)) co_return std::move(*cached);

    const cache::ServerReadTicket asked = cache.begin_server_read();
    auto fetched = co_await service.get_attributes(inode, user);
    if (!fetched) co_return kelvane_common::fail(std::move(fetched).error());

    auto reservation = co_await cache.attribute_cache.reserve_one(inode);
    auto inserted = cache.insert_server_attributes(inode, std::move(fetched->attributes), fetched->journal_nonce, asked,
                                                   std::move(reservation));
    // Asked before a delegation was granted to this client: what others
    // changed before giving it back may be missing, so it is asked again.
    if (!inserted) continue;

    using Insert = cache::AttributeCache::InsertResult;
    if (inserted->is<Insert::Found>()) {
      kelvane_common::error::broken_invariant("internal error: entered unreachable code: try_insert cannot return Found");
    }
    if (inserted->is_no_space()) {
      kelvane_common::error::broken_invariant(
          "internal error: entered unreachable code: try_insert with reservation cannot return NoSpace");
    }
    // Inserted or Replaced: the new entry; OverwriteRejected: the entry the
    // version rule kept.
    co_return std::move(*std::move(*inserted).take_ref());
  }
}

}  // namespace tamsel_client::operations
