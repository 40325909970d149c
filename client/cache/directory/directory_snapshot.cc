#include "client/cache/directory/directory_snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "client/service/tamsel_service.h"
#include "common/async/sleep.h"
#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"

namespace tamsel_client::cache::directory {

namespace time = kelvane_common::time;
namespace wire = kelvane_common::proto::file_protocol;
using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::DirentOffset;
using kelvane_common::types::InodeIdV1;

namespace {

// How long entries learned from a listing stay valid.
constexpr time::Duration LISTED_ENTRY_EXPIRY = std::chrono::seconds(300);
// After this long of restarts every further one is logged as an error.
constexpr time::Duration RETRY_ERROR_AFTER = std::chrono::minutes(5);
constexpr std::uint64_t FIRST_OFFSET = 3;

// Whether a listed name can stand in the directory. Every server lists "."
// and "..", left out silently; any other name no directory can hold is a
// server fault, left out with a debug line. Neither keeps the directory from
// being marked: no directory holds an entry under such a name.
bool is_holdable(const DirectoryEntryName& name, InodeIdV1 directory) {
  if (name.is_valid_entry_name()) return true;
  if (name.bytes() != "." && name.bytes() != "..") {
    KELVANE_LOG_DEBUG(LOG_TARGET,
                      "Skipped listed entry {:?} of directory {:?} - server sent a name no directory can hold", name,
                      directory);
  }
  return false;
}

std::string optional_offset(std::optional<std::uint64_t> offset) {
  return kelvane_common::debug::optional(offset, [](std::uint64_t o) { return std::to_string(o); });
}

// A server page this large leaves, once freed, whole pages of the heap free
// in whichever thread arenas its decoding and the listing ran on; glibc keeps
// those unless asked, so a large listing asks for them to go back.
constexpr int LARGE_PAGE_ENTRIES = 4096;

void give_back_freed_heap() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

DirectorySnapshot answer(InodeIdV1 directory, const vfs::InodeAttributes& attributes,
                         DirectoryEntryCache::SnapshotMap snapshot, time::Instant gather_time,
                         DirectoryEntryCache::ListedPages listed = {}) {
  return DirectorySnapshot{
      attributes, DirectoryEntryCache::align_snapshot(directory, std::move(snapshot), std::move(listed)), gather_time};
}

}  // namespace

time::Duration directory_modified_backoff(std::uint64_t attempt) {
  return std::chrono::milliseconds(100) * (std::uint64_t{1} << std::min<std::uint64_t>(attempt, 5));
}

std::string DirectorySnapshot::debug_text() const {
  return kelvane_common::debug::Record("DirectorySnapshot")
      .field("entry_count", entries.size())
      .field("gather_time", kelvane_common::debug::instant(gather_time))
      .field("directory_attributes", directory_attributes.debug_text())
      .finish();
}

std::string PopulateOutcome::debug_text() const {
  if (is<NotComplete>()) return "NotComplete";
  if (is<MarkedComplete>()) return "MarkedComplete";
  const auto& completion = *deferred();
  return kelvane_common::debug::Tuple("Deferred")
      .item(kelvane_common::debug::Record("PendingDirectoryCompletion")
                .field("until", kelvane_common::debug::instant(completion.until))
                .field("directory", completion.directory.debug_text())
                .finish())
      .finish();
}

DirectoryEntryCache::GatheredPartition DirectoryEntryCache::snapshot_cache_state(InodeIdV1 directory,
                                                                                time::Instant gather_time,
                                                                                NameSet& names_to_confirm,
                                                                                NameSet& dirty_negative_names,
                                                                                SnapshotMap& snapshot) const {
  auto partition = engine_.get_partition(directory);
  bool saw_invalid = false;
  for (const auto& ref : partition.entries) {
    const auto value = ref.read();
    const auto& name = ref.key().key;
    const auto& validity = value->validity();
    const auto* positive = value->as_positive();
    if (positive == nullptr) {
      if (validity.is_dirty()) {
        dirty_negative_names.insert(name);
      } else if (!value->valid_at(gather_time)) {
        // The name's absence is no longer known (an expired answer, or a
        // removal withdrawn because it will never be committed): a
        // fully-cached mark must not vouch for it.
        saw_invalid = true;
      }
      continue;
    }
    if (validity.is_dirty()) {
      // A local creation the server cannot know yet: nothing to confirm.
      snapshot.insert_or_assign(name, vfs::DirectoryEntry{positive->inode_id, name, DirentOffset(0), std::nullopt});
      continue;
    }
    names_to_confirm.insert(name);
    if (value->valid_at(gather_time)) {
      snapshot.insert_or_assign(name, vfs::DirectoryEntry{positive->inode_id, name, DirentOffset(0), std::nullopt});
    } else {
      KELVANE_LOG_TRACE(
          LOG_TARGET,
          "[cache] snapshot_and_synchronize_directory: found invalid entry {:?}, inode {:?}, not including in "
          "snapshot",
          name, positive->inode_id);
      saw_invalid = true;
    }
  }
  partition.entries.clear();  // every reference back before the engine is locked again
  if (saw_invalid) engine_.mark_partition_incomplete(directory);
  const bool marked = partition.fully_cached && gather_time < *partition.fully_cached;
  return {partition.token, marked && !saw_invalid};
}

SnapshotEntries DirectoryEntryCache::align_snapshot(InodeIdV1 directory, SnapshotMap snapshot, ListedPages listed) {
  SnapshotEntries gathered(directory);
  if (snapshot.empty() && listed.size() == 1) {
    gathered = std::move(listed.front());
  } else {
    std::size_t count = snapshot.size();
    std::size_t name_bytes = 0;
    for (const auto& [name, entry] : snapshot) name_bytes += name.bytes().size();
    for (const auto& page : listed) {
      count += page.size();
      name_bytes += page.name_bytes();
    }
    gathered.reserve(count, name_bytes);
    // The map keeps its names in bytewise order, a prefix before its extensions.
    for (const auto& [name, entry] : snapshot) gathered.push_back(entry);
    snapshot.clear();
    for (auto& page : listed) {
      for (std::size_t i = 0; i < page.size(); ++i) gathered.push_back_from(page, i);
      page = SnapshotEntries();
    }
  }
  listed = {};

  bool in_order = true;
  for (std::size_t i = 1; i < gathered.size() && in_order; ++i) in_order = gathered.name(i - 1) < gathered.name(i);
  if (in_order) {
    // A listing in name order already (the usual case): offsets in place.
    for (std::size_t i = 0; i < gathered.size(); ++i) gathered.set_offset(i, DirentOffset(FIRST_OFFSET + i));
    return gathered;
  }
  // Stable: of a name the server listed twice the first occurrence stays,
  // and no listed entry shares a name with a cached one.
  std::vector<std::size_t> order(gathered.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&gathered](std::size_t a, std::size_t b) { return gathered.name(a) < gathered.name(b); });
  SnapshotEntries entries(directory);
  entries.reserve(gathered.size(), gathered.name_bytes());
  for (std::size_t index : order) {
    if (!entries.empty() && entries.name(entries.size() - 1) == gathered.name(index)) continue;
    entries.push_back_from(gathered, index);
    entries.set_offset(entries.size() - 1, DirentOffset(FIRST_OFFSET + entries.size() - 1));
  }
  return entries;
}

asio::awaitable<kelvane_common::Result<DirectorySnapshot, err::FileError>>
DirectoryEntryCache::snapshot_and_synchronize_directory(DirectoryMetadataRef directory_ref,
                                                        service::OwnedTamselServiceClient service,
                                                        std::optional<kelvane_common::types::UnixUserV1> user,
                                                        bool directory_known_to_server,
                                                        bool stop_at_first_entry) const {
  const InodeIdV1 directory = directory_ref.key();
  const vfs::InodeAttributes attributes = directory_ref.read()->attributes;
  const time::Instant start = time::now();
  std::uint64_t attempt = 0;

  for (;;) {
    // Taken before the pages are asked for: pages asked before a commit of
    // this client changed the directory may not show it, and are then not
    // put in the cache (the caller still gets its listing).
    const ServerReadTicket asked = begin_server_read();
    bool asked_before_a_commit = false;
    const time::Instant gather_time = time::now();
    NameSet names_to_confirm;
    NameSet dirty_negative_names;
    SnapshotMap snapshot;
    // Whether the cached entries are the whole directory is read with them:
    // a mark set after they were taken (by a lookup's listing beside this
    // one, say) does not vouch for them.
    const auto gathered =
        snapshot_cache_state(directory, gather_time, names_to_confirm, dirty_negative_names, snapshot);

    if (gathered.complete || !directory_known_to_server || (stop_at_first_entry && !snapshot.empty())) {
      co_return answer(directory, attributes, std::move(snapshot), gather_time);
    }

    std::uint64_t offset = 0;
    bool inserted_all_entries = true;
    // The server's entries stay apart from the cached ones until the
    // listing is put in order: a vector a page holds them far more densely
    // than a node each in the map.
    ListedPages listed;
    // Pages until the listing completes, fails, or the server reports the
    // directory modified (the break below).
    for (;;) {
      auto page = co_await service->read_directory(directory, offset, std::uint64_t{0}, user);
      if (!page) {
        if (page.error().kind() != err::FileError::Kind::DirectoryModified) co_return kelvane_common::fail(page.error());
        KELVANE_LOG_WARN(
            LOG_TARGET,
            "[state] synchronize_directory_with_server: directory {:?} modified during readdir at offset {}, "
            "retrying from beginning (attempt {})",
            directory, offset, attempt + 1);
        break;
      }

      std::optional<std::uint64_t> next_offset;
      if (page->is_truncated()) {
        // The listing can only go on from where the server says; ending it
        // here would mark a partial directory complete.
        if (!page->has_next_offset()) {
          co_return kelvane_common::fail(err::FileError::server_error(
              fmt::format("readdir of directory {:?} at offset {} returned a truncated page without a next offset",
                          directory, offset)));
        }
        if (page->next_offset() == offset) {
          co_return kelvane_common::fail(err::FileError::server_error(
              fmt::format("readdir of directory {:?} at offset {} returned a truncated page that does not advance",
                          directory, offset)));
        }
        next_offset = page->next_offset();
      }
      KELVANE_LOG_TRACE(
          LOG_TARGET,
          "[state] synchronize_directory_with_server: processing network entries for inode {:?}, offset={}, "
          "found_entries={}, next_offset={}, is_truncated={}",
          directory, offset, page->entries_size(), optional_offset(next_offset), page->is_truncated());

      auto& listed_page = listed.emplace_back(directory);
      {
        std::size_t name_bytes = 0;
        for (const auto& entry : page->entries()) name_bytes += entry.name().size();
        listed_page.reserve(static_cast<std::size_t>(page->entries_size()), name_bytes);
      }
      for (auto& entry : *page->mutable_entries()) {
        DirectoryEntryName name(std::move(*entry.mutable_name()));
        if (!is_holdable(name, directory)) continue;
        names_to_confirm.erase(name);
        if (dirty_negative_names.contains(name)) {
          KELVANE_LOG_TRACE(
              LOG_TARGET,
              "[cache] snapshot_and_synchronize_directory: found dirty negative entry {:?}, inode {:?}, not "
              "including in snapshot",
              name, directory);
          continue;
        }
        if (!entry.has_inode_location()) {
          KELVANE_LOG_WARN(LOG_TARGET,
                           "[state] synchronize_directory_with_server: directory {:?} listed entry {:?} without inode "
                           "location, skipping it",
                           directory, name);
          inserted_all_entries = false;
          continue;
        }
        const InodeIdV1 inode_id(entry.inode_location().inode_id());
        if (!snapshot.contains(name)) {
          vfs::DirectoryEntry kept{inode_id, name, DirentOffset(entry.has_offset() ? entry.offset() : 0),
                                   std::nullopt};
          if (entry.has_attributes()) kept.attributes = vfs::InodeAttributes::from_wire(std::move(*entry.mutable_attributes()));
          if (stop_at_first_entry) {
            snapshot.emplace(name, std::move(kept));
          } else {
            listed_page.push_back(kept);
          }
        }
        if (stop_at_first_entry) {
          KELVANE_ENSURE(!snapshot.empty(), "the server listing of directory {:?} is not empty", directory);
          co_return answer(directory, attributes, std::move(snapshot), gather_time);
        }
        const Key key{directory, name};
        auto order = server_reads_->lock();
        asked_before_a_commit = asked_before_a_commit || order->directory_changed_since(directory, asked);
        if (asked_before_a_commit) {
          inserted_all_entries = false;
          continue;
        }
        auto inserted = engine_.get_if_valid_or_insert(
            key, std::nullopt,
            [&] {
              return DirectoryEntryValue::positive(CachedDirectoryEntry{
                  name, inode_id, CacheValidity::clean_until(gather_time + LISTED_ENTRY_EXPIRY, std::nullopt)});
            },
            [gather_time](const DirectoryEntryValue& cached) { return cached.valid_at(gather_time); });
        if (inserted.is_no_space()) inserted_all_entries = false;
      }

      const bool large_page = page->entries_size() >= LARGE_PAGE_ENTRIES;
      *page = wire::ReadDirectoryResponse();
      if (large_page) give_back_freed_heap();
      if (next_offset) {
        offset = *next_offset;
        continue;
      }

      // Held while the listing's absences and completeness are applied, so
      // that no commit mark falls between the check and the changes.
      {
        auto order = server_reads_->lock();
        if (asked_before_a_commit || order->directory_changed_since(directory, asked)) {
          names_to_confirm.clear();
          inserted_all_entries = false;
        }
        for (const auto& name : names_to_confirm) {
          auto removed = engine_.remove_if(Key{directory, name},
                                           [](const DirectoryEntryValue& value) { return !value.is_dirty(); });
          if (removed.kind != engine::RemoveIfOutcome<DirectoryEntryValue>::Kind::Removed) continue;
          KELVANE_ENSURE(removed.value == nullptr || !removed.value->read()->is_dirty(),
                         "the removed entry {:?} of directory {:?} is not dirty", name, directory);
          KELVANE_LOG_DEBUG(
              LOG_TARGET,
              "[state] synchronize_directory_with_server: removed deleted entry {:?} from directory inode {:?}", name,
              directory);
        }
        KELVANE_LOG_TRACE(LOG_TARGET,
                          "[state] synchronize_directory_with_server: maybe marking directory as fully cached: {:?}, "
                          "inserted_all_entries={}",
                          directory, inserted_all_entries);
        if (inserted_all_entries) {
          (void)engine_.try_mark_partition_complete(directory, gather_time + directory_expiry(directory),
                                                   gathered.token);
        }
      }
      auto answered = answer(directory, attributes, std::move(snapshot), gather_time, std::move(listed));
      if (answered.entries.size() >= static_cast<std::size_t>(LARGE_PAGE_ENTRIES)) give_back_freed_heap();
      co_return answered;
    }

    const time::Duration elapsed = time::now() - start;
    if (elapsed > RETRY_ERROR_AFTER) {
      KELVANE_LOG_ERROR(
          LOG_TARGET,
          "[state] synchronize_directory_with_server: directory {:?} readdir retry exceeded 5 minutes ({} "
          "attempts, {}s elapsed)",
          directory, attempt + 1, std::chrono::duration<double>(elapsed).count());
    }
    auto slept = co_await kelvane_common::async::sleep_for(directory_modified_backoff(attempt));
    if (!slept) throw std::system_error(slept.error());
    ++attempt;
  }
}

PopulateOutcome DirectoryEntryCache::populate_from_readdir(InodeIdV1 directory, const wire::ReadDirectoryResponse& page,
                                                           const DirectoryEntryName& skip_name,
                                                           const ServerReadTicket* asked) const {
  // Held while the page is applied, so that no commit mark falls between the
  // check and the inserts.
  auto order = server_reads_->lock();
  if (asked != nullptr && order->directory_changed_since(directory, *asked)) return PopulateOutcome::NotComplete{};
  const time::Instant now = time::now();
  const auto token = engine_.get_partition(directory).token;  // its references go back at once

  bool inserted_all = true;
  bool skipped = false;
  for (const auto& entry : page.entries()) {
    DirectoryEntryName name(entry.name());
    if (!is_holdable(name, directory)) continue;
    if (name == skip_name) {
      skipped = true;
      continue;
    }
    if (!entry.has_inode_location()) {
      inserted_all = false;
      continue;
    }
    std::optional<vfs::JournalNonce> journal_nonce;
    if (entry.has_journal_nonce()) journal_nonce = vfs::JournalNonce::from_wire(entry.journal_nonce());
    const InodeIdV1 inode_id(entry.inode_location().inode_id());
    const Key key{directory, name};
    auto inserted = engine_.get_if_valid_or_insert(
        key, std::nullopt,
        [&] {
          return DirectoryEntryValue::positive(CachedDirectoryEntry{
              std::move(name), inode_id, CacheValidity::clean_until(now + LISTED_ENTRY_EXPIRY, journal_nonce)});
        },
        [now](const DirectoryEntryValue& cached) { return cached.valid_at(now); });
    if (inserted.is_no_space()) inserted_all = false;
  }

  // Recorded once the entries are in: a directory without cached entries has
  // no partition to record it in before.
  engine_.set_last_prefetch_attempt(directory, now);

  if (page.is_truncated() || !inserted_all) return PopulateOutcome::NotComplete{};
  const time::Instant until = now + directory_expiry(directory);
  if (skipped) return PopulateOutcome::Deferred{PendingDirectoryCompletion{token, until, directory}};
  (void)engine_.try_mark_partition_complete(directory, until, token);
  return PopulateOutcome::MarkedComplete{};
}

}  // namespace tamsel_client::cache::directory
