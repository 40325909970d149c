// Immutable subtrees. Nothing under an immutable inode changes any more, so
// its data may come from the disk's read endpoints: the first subtree this
// connection marks switches its reads there, and they stay there (clearing a
// mark does not switch them back, since other subtrees may still be
// immutable). The service decides both calls; no cache entry changes.
//
// The marks this client knows of are remembered (immutable.h), so that its
// changes inside a marked subtree are refused at the call; a mark reaches
// the service only after the changes queued before it are committed. A
// refusal is confirmed with the service's list once per call, so that a
// mark cleared elsewhere stops refusing.

#include "client/operations/immutable.h"

#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "client/operations/file_system.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"

namespace tamsel_client::operations {

namespace {
constexpr std::string_view LOG_TARGET = "tamsel_client::operations::immutable";
using kelvane_common::fail;
using kelvane_common::types::InodeIdV1;
using Kind = err::FileError::Kind;

// Whether a mark that no longer refuses must stay: a listing in flight was
// ticketed before this client cleared it.
template <typename State, typename Mark>
bool still_needed(const State& state, const Mark& mark) {
  return mark.refuses() || (!state.listings.empty() && *state.listings.begin() < mark.own_event);
}

// Applies `change` to the mark of `inode` (made when missing), keeping the
// count of refusing marks and the generation, and forgets the mark when it
// is no longer needed.
template <typename State, typename Change>
void change_mark(State& state, InodeIdV1 inode, Change change) {
  const auto found = state.marks.try_emplace(inode).first;
  const bool refused = found->second.refuses();
  change(found->second);
  const bool refuses = found->second.refuses();
  if (refuses && !refused) {
    ++state.refusing;
    ++state.generation;
  } else if (refused && !refuses) {
    --state.refusing;
    ++state.withdrawn;
  }
  if (!still_needed(state, found->second)) state.marks.erase(found);
}

// Forgets the cleared marks no listing in flight needs any more.
template <typename State>
void forget_settled(State& state) {
  if (state.marks.size() == state.refusing) return;
  std::erase_if(state.marks, [&](const auto& entry) { return !still_needed(state, entry.second); });
}

}  // namespace

class ImmutableSubtrees::Listing final : public service::network::ImmutableSubtreeListing {
 public:
  Listing(std::shared_ptr<const ImmutableSubtrees> marks, std::uint64_t ticket, std::uint64_t answers_before)
      : marks_(std::move(marks)), ticket_(ticket), answers_before_(answers_before) {}
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  ~Listing() override {
    if (!answered_) marks_->abandon(ticket_);
  }

  void answered(std::span<const InodeIdV1> roots, bool complete) override {
    if (answered_) kelvane_common::error::broken_invariant("an immutable-subtree listing answered twice");
    answered_ = true;
    marks_->learn(ticket_, answers_before_, roots, complete);
  }

 private:
  const std::shared_ptr<const ImmutableSubtrees> marks_;
  const std::uint64_t ticket_;
  const std::uint64_t answers_before_;
  bool answered_ = false;
};

ImmutableSubtrees::Look ImmutableSubtrees::look() const {
  auto state = state_.read();
  return Look{state->generation, state->refusing > 0};
}

kelvane_common::Result<void, err::FileError> ImmutableSubtrees::decide(const Hold& hold, const Ancestry& ancestry) {
  for (const InodeIdV1 inode : ancestry.inodes) {
    if (auto found = hold->marks.find(inode); found != hold->marks.end() && found->second.refuses()) {
      return fail(err::FileError(Kind::ImmutableSubtreeConflict));
    }
  }
  if (hold->generation != ancestry.generation) return fail(err::FileError(Kind::ReadInconsistencyTryAgain));
  return {};
}

void ImmutableSubtrees::add(InodeIdV1 inode) const {
  auto state = state_.write();
  change_mark(*state, inode, [](Mark& mark) { ++mark.being_made; });
}

void ImmutableSubtrees::made(InodeIdV1 inode) const {
  auto state = state_.write();
  const std::uint64_t event = ++state->events;
  change_mark(*state, inode, [&](Mark& mark) {
    --mark.being_made;
    mark.held = true;
    mark.own_event = event;
  });
}

void ImmutableSubtrees::remove_one(InodeIdV1 inode) const {
  auto state = state_.write();
  if (!state->marks.contains(inode)) return;
  change_mark(*state, inode, [](Mark& mark) {
    if (mark.being_made > 0) --mark.being_made;
  });
}

void ImmutableSubtrees::clear(InodeIdV1 inode) const {
  auto state = state_.write();
  const std::uint64_t event = ++state->events;
  change_mark(*state, inode, [&](Mark& mark) {
    mark.held = false;
    mark.own_event = event;
  });
}

std::unique_ptr<service::network::ImmutableSubtreeListing> ImmutableSubtrees::begin_listing() {
  std::uint64_t ticket = 0;
  std::uint64_t answers = 0;
  {
    auto state = state_.write();
    ticket = state->events;
    answers = state->answers;
    state->listings.insert(ticket);
  }
  return std::make_unique<Listing>(shared_from_this(), ticket, answers);
}

std::vector<InodeIdV1> ImmutableSubtrees::refusing() const {
  auto state = state_.read();
  std::vector<InodeIdV1> roots;
  for (const auto& [inode, mark] : state->marks) {
    if (mark.refuses()) roots.push_back(inode);
  }
  return roots;
}

void ImmutableSubtrees::learn(std::uint64_t ticket, std::uint64_t answers_before, std::span<const InodeIdV1> roots,
                              bool complete) const {
  const std::unordered_set<InodeIdV1> listed(roots.begin(), roots.end());
  auto state = state_.write();
  state->listings.erase(state->listings.find(ticket));
  const std::uint64_t answer = ++state->answers;
  for (const InodeIdV1 inode : listed) {
    auto found = state->marks.find(inode);
    // Cleared by this client after the listing was asked for.
    if (found != state->marks.end() && found->second.own_event > ticket) continue;
    change_mark(*state, inode, [&](Mark& mark) {
      mark.held = true;
      mark.named_by_answer = answer;
    });
  }
  if (complete) {
    std::vector<InodeIdV1> gone;
    for (const auto& [inode, mark] : state->marks) {
      // A mark made by this client after the listing was asked for may not
      // be in it yet; nor may one another answer named since.
      if (mark.held && mark.own_event <= ticket && mark.named_by_answer <= answers_before &&
          !listed.contains(inode)) {
        gone.push_back(inode);
      }
    }
    for (const InodeIdV1 inode : gone) {
      change_mark(*state, inode, [](Mark& mark) { mark.held = false; });
      KELVANE_LOG_DEBUG(LOG_TARGET, "Immutable subtree {:?} was cleared elsewhere", inode);
    }
  }
  forget_settled(*state);
}

void ImmutableSubtrees::abandon(std::uint64_t ticket) const {
  auto state = state_.write();
  state->listings.erase(state->listings.find(ticket));
  forget_settled(*state);
}

asio::awaitable<kelvane_common::Result<ImmutableSubtrees::Ancestry, err::FileError>>
TamselFileSystem::immutable_ancestry(TouchedInodes touched) const {
  const ImmutableSubtrees::Look look = immutable_subtrees_->look();
  ImmutableSubtrees::Ancestry ancestry{look.generation, {}};
  if (!look.any_marks) co_return ancestry;

  // The service checks each touched inode along every one of its links (a
  // file's other names too), and each directory above along its one parent.
  std::unordered_set<InodeIdV1> seen;
  std::vector<InodeIdV1> parents;
  for (const cache::InodeMetadataRef* start : touched) {
    if (start == nullptr || !seen.insert(start->key()).second) continue;
    ancestry.inodes.push_back(start->key());
    // Read under the value's lock: a change may move a link meanwhile.
    auto value = start->read();
    for (const auto& link : value->attributes.backpointers) parents.push_back(link.parent_inode_id);
  }
  for (InodeIdV1 current : parents) {
    // The walk ends at the root, at an inode without a parent, where a walk
    // has been, or at a directory the service no longer has: a cached link
    // into a directory another client has since removed went with it, and
    // the service checks no such link.
    for (std::size_t depth = 0; depth < max_path_depth_ && seen.insert(current).second; ++depth) {
      ancestry.inodes.push_back(current);
      if (current == InodeIdV1::ROOT) break;
      auto loaded = co_await get_or_load_attributes(current, std::nullopt);
      if (!loaded && loaded.error().kind() == Kind::NoSuchFile) break;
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
  immutable_subtrees_->add(inode);
  if (auto synced = co_await transaction_scheduler_->sync(std::nullopt, false); !synced) {
    immutable_subtrees_->remove_one(inode);
    co_return fail(std::move(synced).error());
  }
  // Not across the sync: a clear must not wait for commits.
  auto turn = co_await own_mark_requests_.acquire(1);
  // Never closed: only an abandoned call goes without.
  if (!turn) throw std::system_error(turn.error());
  auto marked = co_await service_.get().set_immutable(inode);
  if (!marked) {
    // The service may have made the mark before its answer was lost (a
    // connection that failed, say): its list, asked in this turn, tells.
    // Without the list the mark keeps refusing, as one the service may
    // hold; a refused change asks for the list again.
    if (auto learned = co_await list_immutable_subtrees(); learned) {
      immutable_subtrees_->remove_one(inode);
    } else {
      KELVANE_LOG_DEBUG(LOG_TARGET, "Could not learn whether immutable subtree {:?} was made: {:?}", inode,
                        learned.error());
      immutable_subtrees_->made(inode);
    }
    co_return marked;
  }
  immutable_subtrees_->made(inode);
  turn->release();
  // Copies of the sender share the one flag.
  leaderless::LeaderlessSender flag = leaderless_reads_;
  KELVANE_LOG_TRACE(LOG_TARGET, "Immutability set for inode {:?}, leaderless enabled: {}", inode, flag.borrow());
  leaderless::enable_leaderless_if_disabled(flag);
  co_return kelvane_common::Result<void, err::FileError>{};
}

asio::awaitable<kelvane_common::Result<void, err::FileError>> TamselFileSystem::set_mutable(InodeIdV1 inode) const {
  auto turn = co_await own_mark_requests_.acquire(1);
  if (!turn) throw std::system_error(turn.error());
  // A clear whose answer was lost leaves the mark refusing: a refused
  // change asks for the service's list, which withdraws it.
  auto cleared = co_await service_.get().set_mutable(inode);
  if (cleared) immutable_subtrees_->clear(inode);
  co_return cleared;
}

asio::awaitable<kelvane_common::Result<std::vector<InodeIdV1>, err::FileError>>
TamselFileSystem::list_immutable_subtrees() const {
  // Two lists in flight at once may be served in either order, and a whole
  // list taken after a newer one would withdraw what the newer one learned
  // (or bring back what it withdrew): so lists take turns. A call that
  // waited answers with a list asked after it arrived, if one came.
  const std::uint64_t arrived = listing_rounds_.lock()->asked;
  auto turn = co_await listing_turn_.acquire(1);
  // Never closed: only an abandoned call goes without.
  if (!turn) throw std::system_error(turn.error());
  std::uint64_t number = 0;
  std::optional<std::vector<InodeIdV1>> answered_meanwhile;
  {
    auto rounds = listing_rounds_.lock();
    if (rounds->answered > arrived) {
      answered_meanwhile = rounds->roots;
    } else {
      number = ++rounds->asked;
    }
  }
  if (answered_meanwhile) co_return std::move(*answered_meanwhile);
  auto listing = immutable_subtrees_->begin_listing();
  auto listed = co_await service_.get().list_immutable_subtrees();
  if (!listed) co_return fail(std::move(listed).error());
  std::vector<InodeIdV1> roots;
  roots.reserve(listed->size());
  for (const auto& subtree : *listed) roots.emplace_back(subtree.inode_id());
  listing->answered(roots, true);
  {
    auto rounds = listing_rounds_.lock();
    rounds->answered = number;
    rounds->roots = roots;
  }
  co_return roots;
}

asio::awaitable<bool> TamselFileSystem::immutable_refusal_withdrawn(std::uint64_t withdrawn_before) const {
  if (auto learned = co_await list_immutable_subtrees(); !learned) {
    // The refusal stands on what the client last heard from the service,
    // unless another call heard more meanwhile.
    KELVANE_LOG_DEBUG(LOG_TARGET, "Could not confirm an immutable subtree with the service: {:?}", learned.error());
  }
  co_return immutable_subtrees_->withdrawn() != withdrawn_before;
}

}  // namespace tamsel_client::operations
