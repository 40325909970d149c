// Immutable subtrees. Nothing under an immutable inode changes any more, so
// its data may come from the disk's read endpoints: the first subtree this
// connection marks switches its reads there, and they stay there (clearing a
// mark does not switch them back, since other subtrees may still be
// immutable). The service decides both calls; no cache entry changes.

#include <string_view>

#include "client/operations/file_system.h"
#include "common/log/log.h"

namespace tamsel_client::operations {

namespace {
constexpr std::string_view LOG_TARGET = "tamsel_client::operations::immutable";
}  // namespace

asio::awaitable<kelvane_common::Result<void, err::FileError>> TamselFileSystem::set_immutable(InodeIdV1 inode) const {
  auto marked = co_await service_.get().set_immutable(inode);
  if (!marked) co_return marked;
  // Copies of the sender share the one flag.
  leaderless::LeaderlessSender flag = leaderless_reads_;
  KELVANE_LOG_TRACE(LOG_TARGET, "Immutability set for inode {:?}, leaderless enabled: {}", inode, flag.borrow());
  leaderless::enable_leaderless_if_disabled(flag);
  co_return kelvane_common::Result<void, err::FileError>{};
}

asio::awaitable<kelvane_common::Result<void, err::FileError>> TamselFileSystem::set_mutable(InodeIdV1 inode) const {
  co_return co_await service_.get().set_mutable(inode);
}

}  // namespace tamsel_client::operations
