/*
 * Decides which cached inodes stay trusted at a directory grant by walking each inode's cached
 * parents upward and remembering every decision. A Prover first marks each held inode, except the
 * granted one and the root, as Held. proven() then settles every inode of the parents map once,
 * and held() collects the Held inodes, the held delegations among them.
 */
#include "client/cache/grant_scope.h"

#include <cstdint>
#include <utility>

namespace tamsel_client::cache {

namespace {

using kelvane_common::types::InodeIdV1;

// Walking marks an inode on the chain being followed, so meeting it again is a loop and reads as
// not held.
enum class Place : std::uint8_t { Walking, Held, Unproven };

class Prover {
 public:
  Prover(const CachedParents& parents, InodeIdV1 granted, std::span<const InodeIdV1> held)
      : parents_(parents), granted_(granted) {
    for (const InodeIdV1 inode : held) {
      if (inode != granted && !inode.is_root()) places_[inode] = Place::Held;
    }
  }

  bool proven(InodeIdV1 inode, std::size_t depth) {
    // Reaching the granted directory, the root or the depth cap ends a chain unproven, and nothing
    // is recorded for that inode.
    if (inode == granted_ || inode.is_root() || depth >= MAX_PROVEN_DEPTH) return false;
    if (auto known = places_.find(inode); known != places_.end()) return known->second == Place::Held;
    const auto found = parents_.find(inode);
    // No entry, or an empty parent list (an orphan), places nothing.
    if (found == parents_.end() || found->second.empty()) {
      places_[inode] = Place::Unproven;
      return false;
    }
    // A chain that comes back here is a loop: unproven.
    places_[inode] = Place::Walking;
    // Every back-pointer must be proven, and the first failure settles the inode: a file with
    // parents 12 and 20 fails at 20, the granted directory.
    bool held = true;
    for (const InodeIdV1 parent : found->second) {
      if (!proven(parent, depth + 1)) {
        held = false;
        break;
      }
    }
    places_[inode] = held ? Place::Held : Place::Unproven;
    return held;
  }

  std::unordered_set<InodeIdV1> held() const {
    std::unordered_set<InodeIdV1> out;
    for (const auto& [inode, place] : places_) {
      if (place == Place::Held) out.insert(inode);
    }
    return out;
  }

 private:
  const CachedParents& parents_;
  InodeIdV1 granted_;
  std::unordered_map<InodeIdV1, Place> places_;
};

}  // namespace

std::unordered_set<InodeIdV1> inodes_under_held_delegations(const CachedParents& parents, InodeIdV1 granted,
                                                            std::span<const InodeIdV1> held) {
  if (held.empty()) return {};
  Prover prover(parents, granted, held);
  // Each inode of parents is decided from depth 0; one already settled on an earlier walk just
  // returns its recorded place.
  for (const auto& entry : parents) (void)prover.proven(entry.first, 0);
  return prover.held();
}

}  // namespace tamsel_client::cache
