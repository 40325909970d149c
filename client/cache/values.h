// The values of the client's caches and the validity they carry.
//
// Every cached value says whether it mirrors the server or holds a local
// change not committed yet:
//   - CacheValidity (attributes, directory entries): Clean until an instant
//     of the monotonic clock, optionally with the journal position it
//     reflects; Dirty with the newest local change it contains; or
//     NeverExpires (the seeded root directory).
//   - CacheStatus (file-data ranges, extended attributes): Clean,
//     CleanOverwrite or Dirty with a request nonce.
//
// InodeMetadata is the value of the attribute cache and ExtendedAttributeEntry
// that of the extended-attribute cache; both satisfy the engine's
// VersionedValue (a version rule and an eviction test).
//
// Instants come from kelvane_common::time::now(), so a test's fake clock
// drives every expiry.
//
// Thread safety: plain values; the cache guards each one with its own
// reader-writer lock.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "client/cache/engine/versioned_value.h"
#include "client/vfs/inode_attributes.h"
#include "client/vfs/inode_type.h"
#include "client/vfs/nonce.h"
#include "common/time/clock.h"
#include "common/types/value_text.h"

namespace tamsel_client::cache {

class CacheValidity {
 public:
  struct Clean {
    kelvane_common::time::Instant expiration;
    std::optional<vfs::JournalNonce> journal_nonce;
    friend bool operator==(const Clean&, const Clean&) = default;
  };
  struct Dirty {
    vfs::RequestNonce nonce;
    friend bool operator==(const Dirty&, const Dirty&) = default;
  };
  struct NeverExpires {
    friend bool operator==(const NeverExpires&, const NeverExpires&) = default;
  };
  // Declaration order is that of the variants' documentation.
  using State = std::variant<Clean, Dirty, NeverExpires>;

  CacheValidity(Clean clean) : state_(std::move(clean)) {}            // NOLINT(google-explicit-constructor)
  CacheValidity(Dirty dirty) : state_(dirty) {}                       // NOLINT(google-explicit-constructor)
  CacheValidity(NeverExpires never) : state_(never) {}                // NOLINT(google-explicit-constructor)

  // Clean until now plus `time_to_live` (saturating at the clock's end).
  [[nodiscard]] static CacheValidity clean(kelvane_common::time::Duration time_to_live,
                                           std::optional<vfs::JournalNonce> journal_nonce);
  [[nodiscard]] static CacheValidity clean_until(kelvane_common::time::Instant expiration,
                                                 std::optional<vfs::JournalNonce> journal_nonce) {
    return Clean{expiration, journal_nonce};
  }
  [[nodiscard]] static CacheValidity dirty(vfs::RequestNonce nonce) { return Dirty{nonce}; }
  // What a value withdrawn from showing a change that will never be
  // committed carries: Clean, expired at the clock's start (so at any
  // instant a reader may hold), at no known journal position, so that it
  // answers nothing and any answer of the server replaces it.
  [[nodiscard]] static CacheValidity withdrawn();
  [[nodiscard]] static CacheValidity never_expires() { return NeverExpires{}; }

  [[nodiscard]] const State& state() const { return state_; }
  [[nodiscard]] bool is_clean() const { return std::holds_alternative<Clean>(state_); }
  [[nodiscard]] bool is_dirty() const { return std::holds_alternative<Dirty>(state_); }
  [[nodiscard]] bool is_never_expires() const { return std::holds_alternative<NeverExpires>(state_); }
  // The fields of Clean, else nullptr.
  [[nodiscard]] const Clean* as_clean() const { return std::get_if<Clean>(&state_); }
  // The nonce of Dirty, else nothing.
  [[nodiscard]] std::optional<vfs::RequestNonce> dirty_nonce() const;
  // Whether a value of this validity answers at `at`: Dirty and
  // NeverExpires always, Clean while `at` is before its expiration.
  [[nodiscard]] bool valid_at(kelvane_common::time::Instant at) const {
    const Clean* clean = as_clean();
    return clean == nullptr || at < clean->expiration;
  }

  // The version rule shared by inode metadata and directory entries: may a
  // value of this (incoming) validity replace one of `cached` validity?
  //   1. Incoming Dirty(n): yes unless cached is Dirty(m) with m >= n.
  //   2. Otherwise a cached Dirty or NeverExpires: no.
  //   3. Otherwise (cached Clean) incoming NeverExpires: yes.
  //   4. Both Clean with journal nonces: only a greater (epoch, nonce).
  //   5. Both Clean, a nonce missing on either side: only a later expiration.
  // Equal validities are always refused.
  [[nodiscard]] bool can_overwrite(const CacheValidity& cached) const;

  // Dirty(max(m, n)) when Dirty(m), else Dirty(n).
  void mark_dirty(vfs::RequestNonce nonce);

  // `Clean { expiration: Instant { tv_sec: 5, tv_nsec: 0 }, journal_nonce: None }`,
  // `Dirty(RequestNonce(3))`, `NeverExpires`.
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const CacheValidity&, const CacheValidity&) = default;

 private:
  State state_;
};

class CacheStatus {
 public:
  enum class Kind : std::uint8_t { Clean, CleanOverwrite, Dirty };

  [[nodiscard]] static CacheStatus clean() { return CacheStatus(Kind::Clean, {}); }
  [[nodiscard]] static CacheStatus clean_overwrite() { return CacheStatus(Kind::CleanOverwrite, {}); }
  [[nodiscard]] static CacheStatus dirty(vfs::RequestNonce nonce) { return CacheStatus(Kind::Dirty, nonce); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_clean() const { return kind_ == Kind::Clean; }
  [[nodiscard]] bool is_clean_overwrite() const { return kind_ == Kind::CleanOverwrite; }
  [[nodiscard]] bool is_dirty() const { return kind_ == Kind::Dirty; }

  // The nonce of Dirty; asked of any other status it is a broken invariant
  // ("called get_dirty_nonce on a non-dirty cache status").
  [[nodiscard]] vfs::RequestNonce get_dirty_nonce() const;

  // `Clean`, `CleanOverwrite`, `Dirty(RequestNonce(3))`.
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const CacheStatus&, const CacheStatus&) = default;

 private:
  CacheStatus(Kind kind, vfs::RequestNonce nonce) : kind_(kind), nonce_(nonce) {}

  Kind kind_;
  vfs::RequestNonce nonce_;  // meaningful for Dirty only; 0 otherwise
};

// The cached state of one inode: the value of the attribute cache.
struct InodeMetadata {
  vfs::InodeType inode_type = vfs::InodeType::File;
  vfs::InodeAttributes attributes;
  CacheValidity validity = CacheValidity::never_expires();
  bool is_deleted = false;
  bool known_to_server = true;

  // Dirty(max(m, n)) when Dirty(m), else Dirty(n).
  void mark_dirty(vfs::RequestNonce nonce) { validity.mark_dirty(nonce); }
  // The version rule, decided on the two validities only.
  [[nodiscard]] bool can_overwrite(const InodeMetadata& cached) const {
    return validity.can_overwrite(cached.validity);
  }
  // Not deleted, known to the server and not Dirty.
  [[nodiscard]] bool is_evictable() const { return !is_deleted && known_to_server && !validity.is_dirty(); }
  // For a change that will never be committed: a value holding what the
  // server may not have (not evictable) no longer shows it. It becomes
  // withdrawn (CacheValidity::withdrawn), not deleted and known to the
  // server, so readers ask the server, which answers what it holds.
  void withdraw_unsent();
  // The same for a change refused while it held this value's lock: `shown`
  // is the value as that lock found it, which a reader may have checked
  // before the change and read after it. The value becomes `shown` again,
  // withdrawn as above when that still holds what the server may not have.
  void withdraw_unsent(const InodeMetadata& shown);

  // `InodeMetadata { inode_type: File, attributes: InodeAttributes { .. },
  // validity: .., is_deleted: false, known_to_server: true }`
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const InodeMetadata&, const InodeMetadata&) = default;
};

// The name of one extended attribute: a byte string.
class ExtendedAttributeName {
 public:
  ExtendedAttributeName() = default;
  explicit ExtendedAttributeName(std::string bytes) : bytes_(std::move(bytes)) {}

  [[nodiscard]] std::string_view bytes() const { return bytes_; }

  // `ExtendedAttributeName([117, 115])`
  [[nodiscard]] std::string debug_text() const;

  friend auto operator<=>(const ExtendedAttributeName&, const ExtendedAttributeName&) = default;

 private:
  std::string bytes_;
};

// One extended attribute of an inode: the value of the extended-attribute
// cache. An absent `value` records that the attribute is known not to exist
// (or was removed locally).
struct ExtendedAttributeEntry {
  std::string key;                   // the attribute name's bytes
  std::optional<std::string> value;  // bytes
  CacheStatus status = CacheStatus::clean();

  // Replaces a cached Clean entry, or a Dirty one when the incoming entry is
  // Dirty with a nonce not lower than the cached nonce; nothing else.
  [[nodiscard]] bool can_overwrite(const ExtendedAttributeEntry& cached) const;
  [[nodiscard]] bool is_evictable() const { return !status.is_dirty(); }
  // For a change refused while it held this entry's lock: the entry becomes
  // `shown` again, the entry as that lock found it. One that still holds an
  // earlier unsent change (it has no validity to withdraw) keeps it until
  // the refusal's discard drops the inode's unsent entries.
  void withdraw_unsent(const ExtendedAttributeEntry& shown) { *this = shown; }

  // `ExtendedAttributeEntry { key: [117, 115], value: Some(b"v"), status: Clean }`
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const ExtendedAttributeEntry&, const ExtendedAttributeEntry&) = default;
};

static_assert(engine::VersionedValue<InodeMetadata>);
static_assert(engine::VersionedValue<ExtendedAttributeEntry>);

}  // namespace tamsel_client::cache

template <>
struct std::hash<tamsel_client::cache::ExtendedAttributeName> {
  std::size_t operator()(const tamsel_client::cache::ExtendedAttributeName& name) const noexcept {
    return std::hash<std::string_view>{}(name.bytes());
  }
};
