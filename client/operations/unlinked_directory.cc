// Where a regular file unlinked while open waits for its last close: the
// directory "unlinked" inside this client's client directory, found (or made)
// at the server on first use and never removed by the client.
#include <optional>
#include <string>
#include <utility>

#include "client/operations/file_system.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "common/types/directory_entry_name.h"

namespace tamsel_client::operations {

namespace {

using kelvane_common::fail;
using kelvane_common::Result;
using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::InodeIdV1;
using Kind = err::FileError::Kind;

constexpr const char* LOG_TARGET = "tamsel_client::operations";
constexpr const char* UNLINKED_DIRECTORY_NAME = "unlinked";
constexpr std::uint32_t NEW_DIRECTORY_MODE = 0755;
constexpr std::uint64_t NEW_DIRECTORY_SIZE = 4096;
constexpr std::uint32_t LOW_16_BITS = 0xffff;

// What a lookup found: the inode, nothing, or the lookup's error.
Result<std::optional<InodeIdV1>, err::FileError> found_inode(Result<lookup::LookupResult, err::FileError> looked_up) {
  if (!looked_up) {
    if (looked_up.error().kind() == Kind::NoSuchFile) return std::optional<InodeIdV1>();
    return fail(std::move(looked_up).error());
  }
  if (!looked_up->is_found()) return std::optional<InodeIdV1>();
  return std::optional<InodeIdV1>(looked_up->unwrap_attributes().key());
}

vfs::InodeAttributes new_directory_attributes(InodeIdV1 parent, const std::string& name,
                                              const TamselFileSystem::OptionalUser& user) {
  const vfs::Timestamp now = vfs::Timestamp::now();
  vfs::InodeAttributes attributes;
  attributes.inode_type = vfs::InodeType::Directory;
  attributes.mode = NEW_DIRECTORY_MODE;
  attributes.size = NEW_DIRECTORY_SIZE;
  attributes.nlink = 2;
  attributes.uid = user ? (user->uid & LOW_16_BITS) : 0;
  attributes.gid = user ? (user->gid & LOW_16_BITS) : 0;
  attributes.btime = now;
  attributes.ctime = now;
  attributes.atime = now;
  attributes.mtime = now;
  attributes.backpointers.push_back(vfs::InodeBackpointer{parent, name});
  return attributes;
}

}  // namespace

asio::awaitable<Result<InodeIdV1, err::FileError>> TamselFileSystem::get_dangling_unlinks_directory() const {
  const std::optional<InodeIdV1> client_directory = *client_directory_->lock();
  // An unlink can run before the first handshake has finished, or against a
  // server that names no client directory: that is a failed call, not a
  // broken client.
  if (!client_directory) {
    co_return fail(err::FileError::generic_failure("no client directory known for this connection"));
  }
  co_return co_await create_or_lookup_directory(*client_directory, UNLINKED_DIRECTORY_NAME, std::nullopt);
}

asio::awaitable<Result<InodeIdV1, err::FileError>> TamselFileSystem::create_or_lookup_directory(
    InodeIdV1 parent, std::string name, OptionalUser user) const {
  const DirectoryEntryName entry_name(name);
  auto found = found_inode(co_await lookup_inode(parent, entry_name, user));
  if (!found) co_return fail(std::move(found).error());
  if (*found) co_return **found;

  auto created = co_await conditional_create(parent, entry_name, new_directory_attributes(parent, name, user), user);
  if (created) co_return created->inode_id;
  if (created.error().kind() != Kind::FileExists) co_return fail(std::move(created).error());

  // Someone else made it meanwhile. A cached absence would hide it from the
  // second lookup, and so would the parent's fully-cached mark.
  if (auto cached = cache_.dirent_cache.lookup(parent, entry_name)) {
    auto value = cached->write();
    if (!value->is_positive() && !value->is_dirty()) value->expire_if_clean();
  }
  cache_.dirent_cache.mark_directory_incomplete(parent);
  KELVANE_LOG_DEBUG(LOG_TARGET, "create_or_lookup_directory: {:?} in {} already exists, looking it up again",
                    entry_name, parent);
  auto again = found_inode(co_await lookup_inode(parent, entry_name, user));
  if (!again) co_return fail(std::move(again).error());
  if (!*again) co_return fail(err::FileError(Kind::NoSuchFile));
  co_return **again;
}

asio::awaitable<Result<TamselFileSystem::HiddenPlace, err::FileError>> TamselFileSystem::prepare_hidden_place(
    InodeIdV1 inode) const {
  auto directory = co_await get_dangling_unlinks_directory();
  if (!directory) co_return fail(std::move(directory).error());
  auto directory_ref = co_await get_or_load_attributes(*directory, std::nullopt);
  if (!directory_ref) co_return fail(std::move(directory_ref).error());
  auto ancestry = co_await immutable_ancestry(*directory_ref);
  if (!ancestry) co_return fail(std::move(ancestry).error());

  DirectoryEntryName name = make_silly_rename_name_raw(inode);
  auto reservation = co_await cache_.dirent_cache.reserve_entry(*directory, name);
  auto inserted =
      cache_.dirent_cache.insert_no_entry(*directory, name, cache::CacheStatus::clean(), std::move(reservation));
  if (!inserted.is<cache::directory::DirectoryEntryCache::InsertResult::Inserted>()) {
    kelvane_common::error::broken_invariant("inserting a unique directory entry with a reservation should always succeed");
  }
  co_return HiddenPlace{*directory, std::move(name), *std::move(inserted).take_ref(), std::move(*ancestry)};
}

Result<bool, err::FileError> TamselFileSystem::hide_if_open(const ImmutableSubtrees::Hold& marks, InodeIdV1 inode,
                                                            const std::optional<HiddenPlace>& place,
                                                            vfs::InodeAttributes& attributes,
                                                            vfs::Timestamp now) const {
  if (!place) {
    if (file_handles_->has_open_file_handles(inode)) return fail(err::FileError(Kind::ReadInconsistencyTryAgain));
    return false;
  }
  vfs::InodeAttributes hidden = attributes;
  if (auto linked = hidden.add_link(place->directory, place->name, now); !linked) {
    return fail(std::move(linked).error());
  }
  if (auto decided = ImmutableSubtrees::decide(marks, place->ancestry); !decided) {
    // The marks cannot change while held: a file still open here would be
    // moved where the service refuses it.
    if (file_handles_->has_open_file_handles(inode)) return fail(std::move(decided).error());
    return false;
  }
  // Whether the file is still open and the record of its hidden place are
  // one step of the handle table: either its last release comes later and
  // removes the hidden name, or it has passed and the file is removed here.
  if (!file_handles_->mark_silly_renamed(inode, place->directory, place->name)) return false;
  attributes = std::move(hidden);
  return true;
}

}  // namespace tamsel_client::operations
