// Lookup: which inode, if any, a name denotes in a directory.
//
// The facade's `lookup_inode` and `lookup_inode_skip_permissions`
// (file_system.h) answer from the directory-entry cache whenever it holds a
// valid entry for the name, or when the directory is fully cached (a miss
// there is a clean negative entry, with no request). Otherwise they ask the
// server: a point lookup when the directory was listed recently, else the
// point lookup and the directory's first listing page in one batch, whose
// other entries (and their attributes) seed the caches. What the server
// says is installed before the call returns: a clean positive or negative
// entry for the name, and the child's attributes when the answer carried
// them.
//
// A lookup never reports `ReadInconsistencyTryAgain`: an attempt that meets
// it (the cache kept a newer value than the one being installed, a cached
// positive entry names an inode the server no longer knows, or the listing
// and the point lookup disagree without a usable listed entry) is repeated
// after 1 ms on the process's clock, for as long as it takes.
//
// A LookupResult holds counted references to the cache entries it used, so
// they stay resident until it is dropped; callers that change the namespace
// lock exactly those entries. Every reservation and reference taken along
// the way is a guard: a failed attempt gives all of them back.
//
// Threading: a LookupResult is a move-only value; the operations run on any
// worker, many at once, and hold no value lock across a wait.
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "client/cache/cache.h"
#include "client/cache/directory/directory_entry_cache.h"
#include "client/err/file_error.h"
#include "client/service/tamsel_service.h"
#include "client/vfs/inode_attributes.h"
#include "client/vfs/nonce.h"
#include "common/result.h"
#include "common/types/directory_entry_name.h"
#include "common/types/inode_id.h"

namespace tamsel_client::operations::lookup {

inline constexpr const char* LOG_TARGET = "tamsel_client::operations::lookup";
inline constexpr const char* READLINK_LOG_TARGET = "tamsel_client::operations::readlink";

using DirectoryEntryRef = cache::directory::DirectoryEntryCache::Ref;

class LookupResult {
 public:
  // The name exists: its positive directory entry and the child's cached
  // attributes.
  struct EntryFound {
    DirectoryEntryRef entry;
    cache::InodeMetadataRef attributes;
  };
  // The name does not exist: its negative directory entry.
  struct EntryNotFound {
    DirectoryEntryRef entry;
  };
  using Variant = std::variant<EntryFound, EntryNotFound>;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  LookupResult(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool is_found() const { return std::holds_alternative<EntryFound>(value_); }
  [[nodiscard]] const Variant& value() const { return value_; }
  [[nodiscard]] Variant& value() { return value_; }
  // The name's directory entry, positive or negative.
  [[nodiscard]] const DirectoryEntryRef& entry() const;

  // A new reference to the child's attributes; nothing for EntryNotFound.
  [[nodiscard]] std::optional<cache::InodeMetadataRef> attributes() const;
  // The same; EntryNotFound is a broken invariant.
  [[nodiscard]] cache::InodeMetadataRef unwrap_attributes() const;

 private:
  Variant value_;
};

// Whether every one of `lookups` still holds: each name's cached entry, read
// under its write lock with the locks of all of them held at once (taken in
// LockId order, the order every change takes them in), names the inode its
// lookup found, or, for EntryNotFound, none. Lookups made one after another
// may each have seen their name at another moment; when this holds, one
// moment shows all of them together. An answer a change gives from its
// lookups without changing anything (a refusal, or a success that has
// nothing to do) is given only then: otherwise the attempt starts over.
// At most two lookups (more is a broken invariant); the locks are released
// before it returns. No co_await inside: call it from a coroutine freely.
[[nodiscard]] bool lookups_still_hold(std::span<const LookupResult* const> lookups);

// A server answer installed as a positive entry, with the answer's
// attributes and journal nonce handed on unchanged.
struct InstalledPositive {
  DirectoryEntryRef entry;
  std::optional<vfs::InodeAttributes> attributes;
  std::optional<vfs::JournalNonce> journal_nonce;
};
using InstalledResponse = std::variant<InstalledPositive, LookupResult::EntryNotFound>;

// Installs one lookup answer, asked at `asked`, under the name's
// reservation: a clean positive entry when it names an inode, a clean
// negative entry when every field is absent. An answer with other fields but
// no inode id is GenericFailure ("unexpected lookup response: ..."); a
// refused overwrite, or an answer asked before a commit of this client that
// changed the directory, is ReadInconsistencyTryAgain. The reservation is
// consumed or given back.
[[nodiscard]] kelvane_common::Result<InstalledResponse, err::FileError> process_lookup_response(
    const cache::directory::DirectoryEntryCache& dirent_cache, kelvane_common::types::InodeIdV1 parent,
    kelvane_common::types::DirectoryEntryName name, cache::directory::DirectoryEntryCache::Reservation reservation,
    const service::LookupResponse& response, const cache::directory::ServerReadTicket& asked);

}  // namespace tamsel_client::operations::lookup
