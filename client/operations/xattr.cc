// Extended attributes: one attribute through its cache entry, and the list
// of an inode's names with the cached knowledge laid over the service's.
//
// A cached entry, positive or negative, answers a get for as long as it stays
// in the cache: entries carry no expiry, so an attribute another client
// creates after this one cached it as absent stays absent here until the
// entry is evicted, the inode leaves the cache, or a delegation is granted
// to this client (which drops every clean entry). An answer asked before
// such a grant is not cached: the attribute is asked for again.

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/operations/file_system.h"
#include "common/error/broken_invariant.h"

namespace tamsel_client::operations {

namespace {

using kelvane_common::fail;
using XattrKey = cache::InodePartition<cache::ExtendedAttributeName>;
using XattrRef = cache::ExtendedAttributeCache::Ref;
using XattrInsert = cache::ExtendedAttributeCache::InsertResult;

// The reference an insert under a held reservation yields: the new entry, or
// the one another task inserted for the key meanwhile.
XattrRef inserted_or_found(XattrInsert outcome) {
  if (outcome.is<XattrInsert::NoSpace>()) {
    kelvane_common::error::broken_invariant("get_or_insert_with cannot return NoSpace");
  }
  if (outcome.is<XattrInsert::Replaced>()) {
    kelvane_common::error::broken_invariant("get_or_insert_with cannot return Replaced");
  }
  if (outcome.is<XattrInsert::OverwriteRejected>()) {
    kelvane_common::error::broken_invariant("get_or_insert_with cannot return OverwriteRejected");
  }
  return *std::move(outcome).take_ref();
}

}  // namespace

asio::awaitable<kelvane_common::Result<XattrRef, err::FileError>> TamselFileSystem::get_extended_attribute(
    InodeIdV1 inode, std::string name, OptionalUser user) const {
  if (name.size() > MAX_EXTENDED_ATTRIBUTE_NAME) {
    co_return fail(err::FileError(err::FileError::Kind::AttributeTooLong));
  }
  const auto& engine = cache_.extended_attribute_cache;
  XattrKey key{inode, cache::ExtendedAttributeName(std::move(name))};
  for (;;) {
    if (auto cached = engine.get(key)) co_return std::move(*cached);

    auto reserved = co_await engine.reserve_many({key});
    if (!reserved) co_return fail(std::move(reserved).error());
    std::optional<cache::ExtendedAttributeCache::Reservation> reservation = std::move(reserved->front());

    std::optional<std::string> value;
    const cache::ServerReadTicket asked = cache_.begin_server_read();
    // An inode created here and not committed yet has no attributes at the
    // service, so there is nothing to ask.
    if (cache_.is_inode_known_to_server(inode)) {
      auto answer =
          co_await service_.get().get_extended_attribute(inode, std::string(key.key.bytes()), user);
      if (!answer) co_return fail(std::move(answer).error());
      value = std::move(*answer);
    }
    auto inserted = cache_.insert_server_extended_attribute(key, std::move(value), asked, std::move(reservation));
    if (inserted) co_return inserted_or_found(std::move(*inserted));
  }
}

asio::awaitable<kelvane_common::Result<std::set<std::string>, err::FileError>>
TamselFileSystem::list_extended_attributes(InodeIdV1 inode, OptionalUser user) const {
  std::set<std::string> names;
  if (cache_.is_inode_known_to_server(inode)) {
    auto listed = co_await service_.get().list_extended_attributes(inode, names, std::move(user));
    if (!listed) co_return fail(std::move(listed).error());
  }
  auto partition = cache_.extended_attribute_cache.get_partition(inode);
  for (const auto& entry : partition.entries) {
    auto value = entry.read();
    if (value->value) {
      names.insert(value->key);
    } else {
      names.erase(value->key);
    }
  }
  co_return names;
}

}  // namespace tamsel_client::operations
