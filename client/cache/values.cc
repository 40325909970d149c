/*
 * Implements how cached values are judged: building Clean expirations, the withdrawn state, the
 * precedence rule that decides whether an incoming value may replace a cached one, and merging of
 * dirty nonces. It also produces the debug text for validity, status, inode metadata and extended
 * attribute entries.
 */
#include "client/cache/values.h"

#include <chrono>

#include "common/context/deadline.h"
#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"

namespace tamsel_client::cache {

namespace debug = kelvane_common::debug;
namespace time = kelvane_common::time;

// The expiration is now plus the time to live, added with saturation so a huge time to live cannot
// wrap around.
CacheValidity CacheValidity::clean(time::Duration time_to_live, std::optional<vfs::JournalNonce> journal_nonce) {
  return Clean{kelvane_common::context::saturating_add(time::now(), time_to_live), journal_nonce};
}

// Expired since the clock's start, not since now: a reader that took its
// instant before it waited for the withdrawing change's lock (a listing's
// gather instant) must not find it still valid then.
CacheValidity CacheValidity::withdrawn() { return Clean{time::Instant{}, std::nullopt}; }

std::optional<vfs::RequestNonce> CacheValidity::dirty_nonce() const {
  if (const auto* dirty = std::get_if<Dirty>(&state_)) return dirty->nonce;
  return std::nullopt;
}

// Incoming Dirty replaces anything but a Dirty with an equal or higher nonce; equal nonces do not
// overwrite.
bool CacheValidity::can_overwrite(const CacheValidity& cached) const {
  if (const auto* incoming_dirty = std::get_if<Dirty>(&state_)) {
    const auto* cached_dirty = std::get_if<Dirty>(&cached.state_);
    return cached_dirty == nullptr || incoming_dirty->nonce > cached_dirty->nonce;
  }
  const auto* cached_clean = std::get_if<Clean>(&cached.state_);
  if (cached_clean == nullptr) return false;  // cached Dirty or NeverExpires
  const auto* incoming_clean = std::get_if<Clean>(&state_);
  if (incoming_clean == nullptr) return true;  // incoming NeverExpires over Clean
  // When both sides carry journal nonces, the journal alone decides. Otherwise the later
  // expiration wins: an incoming Clean expiring at now+30s replaces one expiring at now+10s.
  if (incoming_clean->journal_nonce && cached_clean->journal_nonce) {
    return *incoming_clean->journal_nonce > *cached_clean->journal_nonce;
  }
  return incoming_clean->expiration > cached_clean->expiration;
}

void CacheValidity::mark_dirty(vfs::RequestNonce nonce) {
  if (auto* dirty = std::get_if<Dirty>(&state_)) {
    // Keeps the largest nonce seen, so an older nonce arriving late cannot lower it.
    dirty->nonce = std::max(dirty->nonce, nonce);
  } else {
    state_ = Dirty{nonce};
  }
}

std::string CacheValidity::debug_text() const {
  return std::visit(
      [](const auto& state) -> std::string {
        using T = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<T, Clean>) {
          return debug::Record("Clean")
              .field("expiration", debug::instant(state.expiration))
              .field("journal_nonce",
                     debug::optional(state.journal_nonce, [](const vfs::JournalNonce& n) { return n.debug_text(); }))
              .finish();
        } else if constexpr (std::is_same_v<T, Dirty>) {
          return debug::Tuple("Dirty").item(state.nonce.debug_text()).finish();
        } else {
          return "NeverExpires";
        }
      },
      state_);
}

// Fails the invariant check unless the status is Dirty, so callers test is_dirty first, as
// ExtendedAttributeEntry::can_overwrite does.
vfs::RequestNonce CacheStatus::get_dirty_nonce() const {
  KELVANE_ENSURE(kind_ == Kind::Dirty, "called get_dirty_nonce on a non-dirty cache status");
  return nonce_;
}

std::string CacheStatus::debug_text() const {
  switch (kind_) {
    case Kind::Clean:
      return "Clean";
    case Kind::CleanOverwrite:
      return "CleanOverwrite";
    case Kind::Dirty:
      return debug::Tuple("Dirty").item(nonce_.debug_text()).finish();
  }
  // Reached only when kind_ holds a value outside the enum's cases.
  return "Clean";
}

// Evictable metadata is left as it is. Anything else is made stale at once, marked not deleted and
// marked known to the server.
void InodeMetadata::withdraw_unsent() {
  if (is_evictable()) return;
  validity = CacheValidity::withdrawn();
  is_deleted = false;
  known_to_server = true;
}

// Takes shown's whole state first and then withdraws it, so the result keeps shown's type and
// attributes but carries the withdrawn validity, unless the copy is evictable.
void InodeMetadata::withdraw_unsent(const InodeMetadata& shown) {
  *this = shown;
  withdraw_unsent();
}

std::string InodeMetadata::debug_text() const {
  return debug::Record("InodeMetadata")
      .field("inode_type", vfs::debug_text(inode_type))
      .field("attributes", attributes.debug_text())
      .field("validity", validity.debug_text())
      .field("is_deleted", is_deleted ? "true" : "false")
      .field("known_to_server", known_to_server ? "true" : "false")
      .finish();
}

std::string ExtendedAttributeName::debug_text() const {
  return debug::Tuple("ExtendedAttributeName").item(debug::byte_list(bytes_)).finish();
}

// A clean cached entry yields to anything. A dirty one yields only to a dirty entry with an equal
// or higher nonce, unlike CacheValidity, where an equal nonce does not overwrite.
bool ExtendedAttributeEntry::can_overwrite(const ExtendedAttributeEntry& cached) const {
  if (cached.status.is_clean()) return true;
  return cached.status.is_dirty() && status.is_dirty() && status.get_dirty_nonce() >= cached.status.get_dirty_nonce();
}

std::string ExtendedAttributeEntry::debug_text() const {
  return debug::Record("ExtendedAttributeEntry")
      .field("key", debug::byte_list(key))
      .field("value", debug::optional(value, [](const std::string& bytes) { return debug::byte_string(bytes); }))
      .field("status", status.debug_text())
      .finish();
}

}  // namespace tamsel_client::cache
