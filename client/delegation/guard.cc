/*
 * Implements moving and giving back the two delegation guards, and taking a check result apart.
 * Each release moves the manager handle into a local before calling back, so a released or
 * moved-from guard does nothing when released again. Move assignment gives back what the target
 * held before taking the source's.
 */
#include "client/delegation/guard.h"

#include <fmt/format.h>

#include "client/delegation/delegation_manager.h"

namespace tamsel_client::delegation {

// Self-move is skipped: releasing first would give back the guard being kept.
DelegationGuard& DelegationGuard::operator=(DelegationGuard&& other) noexcept {
  if (this != &other) {
    release();
    manager_ = std::move(other.manager_);
    inode_id_ = other.inode_id_;
    generation_ = other.generation_;
    found_at_moves_ = other.found_at_moves_;
  }
  return *this;
}

bool DelegationWatch::being_given_back() const {
  return manager_->get_delegation_state(inode_id_) == DelegationState::Removing;
}

std::string DelegationGuard::debug_text() const { return fmt::format("DelegationGuard {{ inode_id: {:?}, .. }}", inode_id_); }

void DelegationGuard::release() noexcept {
  if (!manager_) return;
  // The manager may go with the last guard; drop the handle after the return.
  auto manager = std::move(manager_);
  manager->return_guard(inode_id_, generation_);
}

DelegationBlockGuard& DelegationBlockGuard::operator=(DelegationBlockGuard&& other) noexcept {
  if (this != &other) {
    release();
    manager_ = std::move(other.manager_);
  }
  return *this;
}

void DelegationBlockGuard::release() noexcept {
  if (!manager_) return;
  auto manager = std::move(manager_);
  manager->return_block_guard();
}

kelvane_common::Result<DelegationGuard, err::FileError> DelegationCheckResult::get_guard() && {
  switch (kind()) {
    case Kind::Delegated:
      // The variant keeps a moved-from guard, so dropping this result returns nothing twice.
      return std::get<DelegationGuard>(std::move(value_));
    case Kind::Blocked:
      // An operation that asks for a guard has no use for the block; lift it
      // now rather than with this result.
      value_.emplace<std::monostate>();
      return kelvane_common::fail(err::FileError::server_error("Unexpected blocked delegations"));
    case Kind::NoDelegation:
      break;
  }
  // NoDelegation breaks out of the switch and ends here as ReadOnly.
  return kelvane_common::fail(err::FileError(err::FileError::Kind::ReadOnly));
}

std::optional<DelegationBlockGuard> DelegationCheckResult::into_block_guard() && {
  // Only a Blocked result yields a guard; the moved-from guard left behind releases nothing.
  if (auto* block = std::get_if<DelegationBlockGuard>(&value_)) return std::move(*block);
  return std::nullopt;
}

}  // namespace tamsel_client::delegation
