// The handles an operation holds on the delegation manager while it runs.
//
// DelegationGuard: proof that a delegation is in use. While it lives, the
// delegation's `references` counts it, and a checkin of that delegation waits
// (in Removing) until it is returned. Transactions carry guards until their
// changes are committed.
//
// DelegationBlockGuard: taken by an operation that found no delegation on its
// path and must not see one appear while it runs. While it lives, checkouts
// wait before they create a new delegation.
//
// DelegationCheckResult: what `try_block_new_delegations` and the permission
// walk found: a guard, a block guard, or no delegation.
//
// Both guards are move-only and give back what they hold when dropped, on
// any thread; a moved-from guard holds nothing. Dropping one takes the
// manager's lock, so a guard must never be dropped while that lock is held.
// Destructors never throw: a broken invariant met while giving a guard back
// is logged at error level.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "client/err/file_error.h"
#include "common/result.h"
#include "common/types/inode_id.h"

namespace tamsel_client::delegation {

class DelegationManager;

// A look at a guard's delegation that outlives the guard: a guard handed on
// with a queued change is no longer in the caller's hands.
class DelegationWatch {
 public:
  // Whether the delegation is being given back (Removing): its checkin waits
  // for every guard still out, and a queued change gives its guard back only
  // once a sync has committed it.
  [[nodiscard]] bool being_given_back() const;

 private:
  friend class DelegationGuard;
  DelegationWatch(std::shared_ptr<DelegationManager> manager, kelvane_common::types::InodeIdV1 inode_id) noexcept
      : manager_(std::move(manager)), inode_id_(inode_id) {}

  std::shared_ptr<DelegationManager> manager_;
  kelvane_common::types::InodeIdV1 inode_id_;
};

class DelegationGuard {
 public:
  DelegationGuard(DelegationGuard&& other) noexcept
      : manager_(std::move(other.manager_)),
        inode_id_(other.inode_id_),
        generation_(other.generation_),
        found_at_moves_(other.found_at_moves_) {}
  DelegationGuard& operator=(DelegationGuard&& other) noexcept;
  DelegationGuard(const DelegationGuard&) = delete;
  DelegationGuard& operator=(const DelegationGuard&) = delete;
  ~DelegationGuard() { release(); }

  // The inode of the delegation this guard holds.
  [[nodiscard]] kelvane_common::types::InodeIdV1 inode_id() const { return inode_id_; }
  // Whether it still holds its delegation (false once moved from).
  [[nodiscard]] bool holds() const { return manager_ != nullptr; }
  // A watch on the delegation it holds; none once moved from.
  [[nodiscard]] std::optional<DelegationWatch> watch() const {
    if (!manager_) return std::nullopt;
    return DelegationWatch(manager_, inode_id_);
  }

  // A guard found above the inode it was asked for (an ancestor's
  // delegation, reached by a walk or through the path lookup) covers that
  // inode only while it hangs where it did: the count of moves
  // (`DelegationManager::path_moves`) at which its place was read. None for
  // a guard that covers its inode wherever it lies (the inode's own
  // delegation, the root's).
  [[nodiscard]] std::optional<std::uint64_t> found_at_moves() const { return found_at_moves_; }
  // Records that the guard was found above its inode, whose place was read
  // at `moves`; the earliest count recorded stays.
  void note_found_above(std::uint64_t moves) {
    if (!found_at_moves_ || moves < *found_at_moves_) found_at_moves_ = moves;
  }

  // "DelegationGuard { inode_id: InodeId(0x2a), .. }"
  [[nodiscard]] std::string debug_text() const;

 private:
  friend class DelegationManager;
  DelegationGuard(std::shared_ptr<DelegationManager> manager, kelvane_common::types::InodeIdV1 inode_id,
                  std::uint64_t generation) noexcept
      : manager_(std::move(manager)), inode_id_(inode_id), generation_(generation) {}

  void release() noexcept;

  std::shared_ptr<DelegationManager> manager_;  // null once released or moved from
  kelvane_common::types::InodeIdV1 inode_id_;
  std::uint64_t generation_;  // of the delegation it counts in
  std::optional<std::uint64_t> found_at_moves_;
};

class DelegationBlockGuard {
 public:
  DelegationBlockGuard(DelegationBlockGuard&& other) noexcept : manager_(std::move(other.manager_)) {}
  DelegationBlockGuard& operator=(DelegationBlockGuard&& other) noexcept;
  DelegationBlockGuard(const DelegationBlockGuard&) = delete;
  DelegationBlockGuard& operator=(const DelegationBlockGuard&) = delete;
  ~DelegationBlockGuard() { release(); }

  [[nodiscard]] bool holds() const { return manager_ != nullptr; }

  // "DelegationBlockGuard { .. }"
  [[nodiscard]] std::string debug_text() const { return "DelegationBlockGuard { .. }"; }

 private:
  friend class DelegationManager;
  explicit DelegationBlockGuard(std::shared_ptr<DelegationManager> manager) noexcept : manager_(std::move(manager)) {}

  void release() noexcept;

  std::shared_ptr<DelegationManager> manager_;  // null once released or moved from
};

class DelegationCheckResult {
 public:
  enum class Kind : std::uint8_t { Delegated, Blocked, NoDelegation };

  [[nodiscard]] static DelegationCheckResult delegated(DelegationGuard guard) {
    return DelegationCheckResult(std::move(guard));
  }
  [[nodiscard]] static DelegationCheckResult blocked(DelegationBlockGuard guard) {
    return DelegationCheckResult(std::move(guard));
  }
  [[nodiscard]] static DelegationCheckResult no_delegation() { return DelegationCheckResult(std::monostate{}); }

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(value_.index()); }

  // The guard of a Delegated result, else nullptr.
  [[nodiscard]] const DelegationGuard* guard() const { return std::get_if<DelegationGuard>(&value_); }

  // Delegated: the guard. Blocked: the block guard is released and the error
  // is ServerError("Unexpected blocked delegations"). NoDelegation: ReadOnly.
  [[nodiscard]] kelvane_common::Result<DelegationGuard, err::FileError> get_guard() &&;

  // The block guard of a Blocked result (the result gives it up), else none.
  [[nodiscard]] std::optional<DelegationBlockGuard> into_block_guard() &&;

 private:
  template <typename T>
  explicit DelegationCheckResult(T value) : value_(std::move(value)) {}

  // In the order of Kind.
  std::variant<DelegationGuard, DelegationBlockGuard, std::monostate> value_;
};

}  // namespace tamsel_client::delegation
