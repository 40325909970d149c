// Immutable subtrees. Nothing under an immutable inode changes any more, so
// its data may come from the disk's read endpoints: the first subtree this
// connection marks switches its reads there, and they stay there (clearing a
// mark does not switch them back, since other subtrees may still be
// immutable). The service decides both calls; no cache entry changes.
//
// What this client marked is remembered (immutable.h), so that its own
// changes inside a marked subtree are refused at the call; a mark reaches
// the service only after the changes queued before it are committed.

#include "client/operations/immutable.h"

#include <string_view>
#include <unordered_set>
#include <utility>

#include "client/operations/file_system.h"
#include "common/log/log.h"

namespace tamsel_client::operations {

namespace {
constexpr std::string_view LOG_TARGET = "tamsel_client::operations::immutable";
using kelvane_common::fail;
using kelvane_common::types::InodeIdV1;
using Kind = err::FileError::Kind;
}  // namespace

ImmutableSubtrees::Look ImmutableSubtrees::look() const {
  auto state = state_.read();
  return Look{state->generation, !state->marks.empty()};
}

kelvane_common::Result<void, err::FileError> ImmutableSubtrees::decide(const Hold& hold, const Ancestry& ancestry) {
  for (const InodeIdV1 inode : ancestry.inodes) {
    if (hold->marks.contains(inode)) return fail(err::FileError(Kind::ImmutableSubtreeConflict));
  }
  if (hold->generation != ancestry.generation) return fail(err::FileError(Kind::ReadInconsistencyTryAgain));
  return {};
}

void ImmutableSubtrees::add(InodeIdV1 inode) const {
  auto state = state_.write();
  ++state->marks[inode];
  ++state->generation;
}

void ImmutableSubtrees::remove_one(InodeIdV1 inode) const {
  auto state = state_.write();
  auto found = state->marks.find(inode);
  if (found != state->marks.end() && --found->second == 0) state->marks.erase(found);
}

void ImmutableSubtrees::clear(InodeIdV1 inode) const { (void)state_.write()->marks.erase(inode); }

asio::awaitable<kelvane_common::Result<ImmutableSubtrees::Ancestry, err::FileError>>
TamselFileSystem::immutable_ancestry(const cache::InodeMetadataRef& start) const {
  const ImmutableSubtrees::Look look = immutable_subtrees_.look();
  ImmutableSubtrees::Ancestry ancestry{look.generation, {}};
  if (!look.any_marks) co_return ancestry;

  std::unordered_set<InodeIdV1> seen{start.key()};
  ancestry.inodes.push_back(start.key());
  std::vector<InodeIdV1> parents;
  for (const auto& link : start.read()->attributes.backpointers) parents.push_back(link.parent_inode_id);
  for (InodeIdV1 current : parents) {
    // Directories above the inode have one parent each; the walk ends at
    // the root, at an inode without a parent, or where it has been.
    for (std::size_t depth = 0; depth < max_path_depth_ && seen.insert(current).second; ++depth) {
      ancestry.inodes.push_back(current);
      if (current == InodeIdV1::ROOT) break;
      auto loaded = co_await get_or_load_attributes(current, std::nullopt);
      if (!loaded) co_return fail(std::move(loaded).error());
      auto metadata = loaded->read();
      if (metadata->attributes.backpointers.empty()) break;
      current = metadata->attributes.backpointers.front().parent_inode_id;
    }
  }
  co_return ancestry;
}

asio::awaitable<kelvane_common::Result<void, err::FileError>> TamselFileSystem::set_immutable(InodeIdV1 inode) const {
  // From here this client's changes inside the subtree are refused, and the
  // ones that went ahead are queued: they are committed before the mark is
  // asked for, which the service would otherwise hold against them.
  immutable_subtrees_.add(inode);
  if (auto synced = co_await transaction_scheduler_->sync(std::nullopt, false); !synced) {
    immutable_subtrees_.remove_one(inode);
    co_return fail(std::move(synced).error());
  }
  auto marked = co_await service_.get().set_immutable(inode);
  if (!marked) {
    immutable_subtrees_.remove_one(inode);
    co_return marked;
  }
  // Copies of the sender share the one flag.
  leaderless::LeaderlessSender flag = leaderless_reads_;
  KELVANE_LOG_TRACE(LOG_TARGET, "Immutability set for inode {:?}, leaderless enabled: {}", inode, flag.borrow());
  leaderless::enable_leaderless_if_disabled(flag);
  co_return kelvane_common::Result<void, err::FileError>{};
}

asio::awaitable<kelvane_common::Result<void, err::FileError>> TamselFileSystem::set_mutable(InodeIdV1 inode) const {
  auto cleared = co_await service_.get().set_mutable(inode);
  if (cleared) immutable_subtrees_.clear(inode);
  co_return cleared;
}

}  // namespace tamsel_client::operations
