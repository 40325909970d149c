#include "client/operations/attributes.h"

#include <utility>
#include <variant>

#include "common/error/broken_invariant.h"

namespace tamsel_client::operations {

namespace {

// The version rule keeps a Clean entry against an answer at the same journal
// nonce. The server has then confirmed the cached state, so the entry's
// expiration moves to the answer's; otherwise an expired entry of an inode
// that does not change would stay expired and send every later load to the
// server.
void extend_confirmed_validity(const cache::InodeMetadataRef& cached, const cache::CacheValidity& fetched) {
  const auto* answer = fetched.as_clean();
  if (answer == nullptr) return;
  auto value = cached.write();
  const auto* kept = value->validity.as_clean();
  if (kept == nullptr || !kept->journal_nonce || kept->journal_nonce != answer->journal_nonce) return;
  if (kept->expiration < answer->expiration) {
    value->validity = cache::CacheValidity::clean_until(answer->expiration, answer->journal_nonce);
  }
}

}  // namespace

asio::awaitable<kelvane_common::Result<cache::InodeMetadataRef, err::FileError>> get_or_load_attributes(
    const cache::Cache& cache, const service::TamselService& service, kelvane_common::types::InodeIdV1 inode,
    std::optional<kelvane_common::types::UnixUserV1> user) {
  if (auto cached = cache.get_inode_ref(inode)) co_return std::move(*cached);

  auto fetched = co_await service.get_attributes(inode, user);
  if (!fetched) co_return kelvane_common::fail(std::move(fetched).error());

  auto reservation = co_await cache.attribute_cache.reserve_one(inode);
  cache::InodeMetadata metadata;
  metadata.inode_type = fetched->attributes.inode_type;
  metadata.attributes = std::move(fetched->attributes);
  metadata.validity = cache::CacheValidity::clean(cache.expiry, fetched->journal_nonce);
  metadata.is_deleted = false;
  metadata.known_to_server = true;

  using Insert = cache::AttributeCache::InsertResult;
  const cache::CacheValidity fetched_validity = metadata.validity;
  auto inserted = cache.attribute_cache.try_insert(inode, std::move(metadata), std::move(reservation));
  if (inserted.is<Insert::Found>()) {
    kelvane_common::error::broken_invariant("internal error: entered unreachable code: try_insert cannot return Found");
  }
  if (inserted.is_no_space()) {
    kelvane_common::error::broken_invariant(
        "internal error: entered unreachable code: try_insert with reservation cannot return NoSpace");
  }
  // Inserted or Replaced: the new entry; OverwriteRejected: the entry the
  // version rule kept.
  if (const auto* rejected = std::get_if<Insert::OverwriteRejected>(&inserted.outcome())) {
    extend_confirmed_validity(rejected->ref, fetched_validity);
  }
  co_return std::move(*std::move(inserted).take_ref());
}

}  // namespace tamsel_client::operations
