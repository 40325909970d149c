// DirectoryEntryCache: which inode a name in a directory stands for.
//
// Positive entries say the name exists and name its inode; negative entries
// say the name is known not to exist. Each carries a CacheValidity: Clean
// until an instant (entries this cache makes itself live `default_expiry`,
// 30 seconds), Dirty with the newest local change not yet committed, or
// NeverExpires. The cache is one engine partitioned by directory, so each
// directory also carries a fully-cached mark (every name of the directory is
// cached until an instant) and the instant of its last prefetch attempt.
//
// An expired entry stays until it is overwritten, evicted or removed;
// `lookup` treats it as absent and withdraws the directory's fully-cached
// mark. No answer from `lookup` means "not known", never "does not exist".
//
// Custom expiries (per directory, `set_cache_expiry`) govern prefetch
// recency and fully-cached marks, never the validity of single entries.
//
// A server answer is only as new as the moment it was asked for: one asked
// before a commit of this client, or before a delegation was granted to it,
// and received after may not show what changed (server_read_order.h).
// `begin_server_read` gives a ticket before the question is sent, and
// `insert_server_answer` installs the answer only while neither happened to
// the directory since; `mark_clean`, the commit's mark, and that check are
// ordered by the cache's ServerReadOrder, which the other caches' installs
// share (`server_reads`). At a grant, `stop_trusting_clean_entries` makes
// every clean entry cached before it answer nothing, and withdraws every
// fully-cached mark and prefetch instant, but those of the directories the
// grant leaves trusted.
//
// Lock order: the engine's rules (engine.h); the ServerReadOrder lock is
// taken before the engine's lock, never under it or under a value's lock;
// `custom_expiry` has its own mutex, held only while the map is read or
// written and never while the engine lock is taken. Values are changed under
// their exclusive lock after the engine lock is released, and no reference
// is dropped while a value lock is held.
//
// Threading: every member is safe from any thread. Copies share one cache.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "client/cache/directory/snapshot_entries.h"
#include "client/cache/engine/engine.h"
#include "client/cache/inode_partition.h"
#include "client/cache/server_read_order.h"
#include "client/cache/values.h"
#include "client/err/file_error.h"
#include "client/vfs/directory_entry.h"
#include "client/vfs/nonce.h"
#include "common/proto/file_protocol.pb.h"
#include "common/result.h"
#include "common/sync/blocking.h"
#include "common/time/clock.h"
#include "common/types/directory_entry_name.h"
#include "common/types/inode_id.h"
#include "common/types/unix_user.h"

// The service is only named here: its header reaches back into the caches.
namespace tamsel_client::service {
class OwnedTamselServiceClient;
}  // namespace tamsel_client::service

namespace tamsel_client::cache::directory {

// Defined in directory_snapshot.h, with the operations that produce them.
struct DirectorySnapshot;
class PopulateOutcome;

inline constexpr const char* LOG_TARGET = "tamsel_client::cache::directory";

// The recency of a prefetch and the life of a fully-cached mark for a
// directory without a custom expiry.
inline constexpr kelvane_common::time::Duration DEFAULT_DIRECTORY_EXPIRY = std::chrono::seconds(300);

struct CachedDirectoryEntry {
  kelvane_common::types::DirectoryEntryName name;
  kelvane_common::types::InodeIdV1 inode_id;
  CacheValidity validity;

  // `CachedDirectoryEntry { name: DirectoryEntryName("a"), inode_id: InodeId(0x2), validity: .. }`
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const CachedDirectoryEntry&, const CachedDirectoryEntry&) = default;
};

class DirectoryEntryValue {
 public:
  struct Negative {
    CacheValidity validity;
    friend bool operator==(const Negative&, const Negative&) = default;
  };

  [[nodiscard]] static DirectoryEntryValue positive(CachedDirectoryEntry entry) {
    return DirectoryEntryValue(std::move(entry));
  }
  [[nodiscard]] static DirectoryEntryValue negative(CacheValidity validity) {
    return DirectoryEntryValue(Negative{std::move(validity)});
  }

  [[nodiscard]] bool is_positive() const { return std::holds_alternative<CachedDirectoryEntry>(value_); }
  // The positive entry, else nullptr.
  [[nodiscard]] const CachedDirectoryEntry* as_positive() const { return std::get_if<CachedDirectoryEntry>(&value_); }
  [[nodiscard]] const CacheValidity& validity() const;
  [[nodiscard]] CacheValidity& validity();

  // Dirty and NeverExpires always; Clean while `at` is before its expiration.
  [[nodiscard]] bool valid_at(kelvane_common::time::Instant at) const;
  // A Clean validity expires now; the others are unchanged.
  void expire_if_clean();
  [[nodiscard]] bool is_dirty() const { return validity().is_dirty(); }

  // The version rule of inode metadata on the two validities; positive or
  // negative plays no part.
  [[nodiscard]] bool can_overwrite(const DirectoryEntryValue& cached) const {
    return validity().can_overwrite(cached.validity());
  }
  [[nodiscard]] bool is_evictable() const { return !is_dirty(); }
  // For a change that will never be committed: a Dirty entry becomes
  // withdrawn (CacheValidity::withdrawn), so that a lookup or a listing
  // asks the server instead of showing the change.
  void withdraw_unsent() {
    if (is_dirty()) validity() = CacheValidity::withdrawn();
  }
  // The same for a change refused while it held this entry's lock: `shown`
  // is the entry as that lock found it, which a reader may have checked
  // before the change and read after it (a name the refused removal would
  // hide, an absence the refused creation would fill). The entry becomes
  // `shown` again, withdrawn as above when that still holds an unsent change.
  void withdraw_unsent(const DirectoryEntryValue& shown) {
    *this = shown;
    withdraw_unsent();
  }

  // `Positive(CachedDirectoryEntry { .. })` or `Negative { validity: .. }`
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const DirectoryEntryValue&, const DirectoryEntryValue&) = default;

 private:
  template <typename T>
  explicit DirectoryEntryValue(T value) : value_(std::move(value)) {}

  std::variant<CachedDirectoryEntry, Negative> value_;
};

static_assert(engine::VersionedValue<DirectoryEntryValue>);

// The point in this client's commits and grants at which a question to the
// server was asked (DirectoryEntryCache::begin_server_read).
using ServerReadTicket = cache::ServerReadTicket;

// A fully-cached mark waiting to be set once a listing is applied: set only
// if the directory's partition has not changed since `token` was taken.
struct PendingDirectoryCompletion {
  engine::storage::PartitionToken token;
  kelvane_common::time::Instant until;
  kelvane_common::types::InodeIdV1 directory;
};

class DirectoryEntryCache {
 public:
  using Key = InodePartition<kelvane_common::types::DirectoryEntryName>;
  using Engine = engine::CacheEngine<Key, DirectoryEntryValue,
                                     engine::storage::PartitionedCacheStorage<kelvane_common::types::DirectoryEntryName,
                                                                              DirectoryEntryValue>>;
  using Ref = Engine::Ref;
  using Reservation = Engine::Reservation;
  using InsertResult = Engine::InsertResult;
  using InodeIdV1 = kelvane_common::types::InodeIdV1;
  using DirectoryEntryName = kelvane_common::types::DirectoryEntryName;
  // The attribute cache's reference to a directory's cached metadata.
  using DirectoryMetadataRef = engine::CacheRef<InodeIdV1, InodeMetadata>;
  // The working sets of one gathering (directory_snapshot.h).
  using NameSet = std::unordered_set<DirectoryEntryName>;
  using SnapshotMap = std::map<DirectoryEntryName, vfs::DirectoryEntry>;

  // A capacity of 0 is refused (InvalidArguments), as the engine refuses it.
  [[nodiscard]] static kelvane_common::Result<DirectoryEntryCache, err::FileError> create(
      std::size_t capacity, kelvane_common::time::Duration default_expiry);

  // A reservation for the key; waits for space.
  [[nodiscard]] asio::awaitable<Reservation> reserve_entry(InodeIdV1 directory, DirectoryEntryName name) const;

  // A reference to the entry when it is valid now. An expired entry answers
  // nothing and withdraws the directory's fully-cached mark.
  [[nodiscard]] std::optional<Ref> lookup(InodeIdV1 directory, const DirectoryEntryName& name) const;

  // What a fully listed directory answers for `name` without the server,
  // decided under the engine lock that guards its mark: the cached entry
  // when it is valid (a server answer may have put it there since the caller
  // last looked), else, when the name has no entry, a negative one, Clean as
  // `insert_no_entry` makes it, inserted with the reservation. Nothing when
  // the directory is not fully cached now, or when its entry for the name
  // has expired: that entry contradicts the mark, which is withdrawn, and
  // the caller asks the server.
  [[nodiscard]] std::optional<Ref> answer_from_full_listing(InodeIdV1 directory, const DirectoryEntryName& name,
                                                            std::optional<Reservation>& reservation) const;

  // A positive (or negative) entry of the status: Dirty(n) stays Dirty(n),
  // Clean and CleanOverwrite are Clean for `default_expiry`. The engine's
  // result unchanged.
  [[nodiscard]] InsertResult insert(InodeIdV1 directory, DirectoryEntryName name, InodeIdV1 inode_id,
                                    const CacheStatus& status, std::optional<Reservation> reservation = {}) const;
  [[nodiscard]] InsertResult insert_no_entry(InodeIdV1 directory, DirectoryEntryName name, const CacheStatus& status,
                                             std::optional<Reservation> reservation = {}) const;

  // Taken before a question is sent to the server.
  [[nodiscard]] ServerReadTicket begin_server_read() const { return server_reads_->begin(); }
  // The order every cache's server answers are installed in.
  [[nodiscard]] const ServerReadOrder& server_reads() const { return *server_reads_; }
  // The server's answer for `name` (a positive entry of `inode_id`, or a
  // negative one without), Clean as `insert` makes it, asked at `ticket`.
  // Nothing, and the reservation given back, when a commit of this client
  // changed an entry of `directory` since the ticket, or a delegation was
  // granted to it: the answer may predate the change, and the caller asks
  // again.
  [[nodiscard]] std::optional<InsertResult> insert_server_answer(InodeIdV1 directory, DirectoryEntryName name,
                                                                 std::optional<InodeIdV1> inode_id,
                                                                 const ServerReadTicket& ticket,
                                                                 std::optional<Reservation> reservation = {}) const;

  // The cached entry when it is valid now, else `value` inserted. `value`
  // must be valid now (a broken invariant otherwise). Nothing for a full
  // cache, and nothing when the version rule keeps a cached entry that is no
  // longer valid (the caller treats the name as not cached).
  [[nodiscard]] std::optional<Ref> get_or_insert(InodeIdV1 directory, const DirectoryEntryName& name,
                                                 DirectoryEntryValue value,
                                                 std::optional<Reservation> reservation = {}) const;

  // After the server acknowledged the change of request nonce `nonce`: a
  // Dirty(m) entry with m <= nonce becomes Clean for `default_expiry`; a newer
  // local change keeps it Dirty. A dirty entry is never evicted: an entry
  // found clean (a commit that touched the key twice, or one a server answer
  // put in place of an entry a failed commit's discard dropped) expires, and
  // with it, as with a missing entry, the directory's fully-cached mark,
  // since what was listed may predate this commit. Server answers about the
  // directory asked before this call are no longer installed.
  void mark_clean(vfs::RequestNonce nonce, InodeIdV1 directory, const DirectoryEntryName& name) const;

  // A clean entry expires now; dirty, never-expiring and absent ones are left.
  void expire_entry(InodeIdV1 directory, const DirectoryEntryName& name) const;

  // For a delegation just granted (the grant already noted in
  // `server_reads`): every directory loses its fully-cached mark and its
  // prefetch instant, no partition token taken before marks one again, and
  // every clean entry answers nothing: an idle one leaves the cache, one in
  // use expires in place. Dirty and never-expiring entries stay, and so does
  // everything of the directories in `spared` (but that no token taken
  // before marks one of them complete again either).
  void stop_trusting_clean_entries(const engine::InodeSet& spared = {}) const;

  // The directory's idle, evictable entries go and its mark is cleared;
  // entries in use or dirty stay, as does its custom expiry.
  void remove_inode(InodeIdV1 directory) const;

  // Evicts every evictable idle entry; their (directory, name) pairs in the
  // engine's order.
  std::vector<std::pair<InodeIdV1, DirectoryEntryName>> invalidate_evictable() const;

  [[nodiscard]] bool is_fully_cached(InodeIdV1 directory) const;
  void mark_directory_incomplete(InodeIdV1 directory) const;
  // The new fully-cached instant, or nothing when the partition changed.
  std::optional<kelvane_common::time::Instant> finalize_after_skipped_insert(
      const PendingDirectoryCompletion& completion) const;

  void set_cache_expiry(InodeIdV1 directory, kelvane_common::time::Duration expiry) const;
  // The directory's custom expiry, or DEFAULT_DIRECTORY_EXPIRY.
  [[nodiscard]] kelvane_common::time::Duration directory_expiry(InodeIdV1 directory) const;
  // Whether the last prefetch attempt of the directory lies within its expiry.
  [[nodiscard]] bool has_recent_prefetch(InodeIdV1 directory) const;

  // A handle made now that completes when the engine asks for a sync.
  [[nodiscard]] engine::Notified request_sync_notified() const { return engine_.request_sync_notified(); }

  // Listing and synchronisation (directory_snapshot.h).
  //
  // The directory's listing: from the cache alone when it is fully cached,
  // unknown to the server, or (`stop_at_first_entry`) already holds a
  // positive entry; otherwise from the server's pages reconciled with the
  // cache, restarted with back-off while the server reports the directory
  // modified. The caller awaits the result; the arguments are its own copies.
  // The one call from the caches up into the service layer, by design: the
  // listing pages are fetched here so that reconciling them with the cache
  // stays in one place (the service handle is only declared above).
  [[nodiscard]] asio::awaitable<kelvane_common::Result<DirectorySnapshot, err::FileError>>
  snapshot_and_synchronize_directory(DirectoryMetadataRef directory, service::OwnedTamselServiceClient service,
                                     std::optional<kelvane_common::types::UnixUserV1> user,
                                     bool directory_known_to_server, bool stop_at_first_entry) const;
  // What the gathering pass saw of the partition, under the one engine lock
  // that took its entries: its token, and whether the entries were all of
  // the directory (fully cached at the gather instant, and no expired entry
  // among them).
  struct GatheredPartition {
    engine::storage::PartitionToken token;
    bool complete = false;
  };
  // Fills the three working sets from the directory's cached entries as seen
  // at `gather_time`. An expired clean entry withdraws the directory's
  // fully-cached mark.
  GatheredPartition snapshot_cache_state(InodeIdV1 directory, kelvane_common::time::Instant gather_time,
                                         NameSet& names_to_confirm, NameSet& dirty_negative_names,
                                         SnapshotMap& snapshot) const;
  // Entries the server listed, one list a page, in listing order.
  using ListedPages = std::vector<SnapshotEntries>;
  // The cached and the listed entries in name order at offsets 3, 4, 5, ...,
  // each with the attributes the server listed it with, if any (cached names
  // have none). A listed name that is also cached is left out, and of a name
  // listed twice the first stands. Each page is freed once its entries are
  // gathered, and a listing already in name order is not copied again.
  [[nodiscard]] static SnapshotEntries align_snapshot(InodeIdV1 directory, SnapshotMap snapshot,
                                                      ListedPages listed = {});
  // Applies one server page received with a lookup of `skip_name`, which
  // the caller inserts itself. With `asked`, the ticket taken before the
  // page was asked for, a page asked before a commit of this client that
  // changed the directory is not applied (NotComplete).
  [[nodiscard]] PopulateOutcome populate_from_readdir(
      InodeIdV1 directory, const kelvane_common::proto::file_protocol::ReadDirectoryResponse& page,
      const DirectoryEntryName& skip_name, const ServerReadTicket* asked = nullptr) const;

  [[nodiscard]] const Engine& engine() const { return engine_; }
  [[nodiscard]] kelvane_common::time::Duration default_expiry() const { return default_expiry_; }

 private:
  using CustomExpiry = kelvane_common::sync::blocking::Mutex<std::unordered_map<InodeIdV1, kelvane_common::time::Duration>>;


  DirectoryEntryCache(Engine engine, kelvane_common::time::Duration default_expiry)
      : custom_expiry_(std::make_shared<CustomExpiry>()),
        server_reads_(std::make_shared<ServerReadOrder>()),
        engine_(std::move(engine)),
        default_expiry_(default_expiry) {}

  [[nodiscard]] CacheValidity validity_of(const CacheStatus& status) const;
  // `ref` when its entry is valid now; else nothing, the reference given
  // back and the directory's fully-cached mark withdrawn, for an expired
  // entry contradicts it.
  [[nodiscard]] std::optional<Ref> valid_now_or_withdraw_mark(InodeIdV1 directory, Ref ref) const;

  std::shared_ptr<CustomExpiry> custom_expiry_;
  std::shared_ptr<ServerReadOrder> server_reads_;
  Engine engine_;
  kelvane_common::time::Duration default_expiry_;
};

}  // namespace tamsel_client::cache::directory
