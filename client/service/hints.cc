/*
 * Applies the hints a server attaches to a response to the client cache. For each hint naming an
 * inode, it publishes inode attributes, a directory entry or a run of file data, each with the
 * read ticket of the request that returned them. A hint with missing or impossible fields is
 * logged at debug level and skipped without failing the response. The results of the cache inserts
 * are discarded.
 */
#include "client/service/hints.h"

#include <cstddef>
#include <limits>
#include <span>
#include <utility>

#include "client/vfs/inode_attributes.h"
#include "client/vfs/nonce.h"
#include "common/log/log.h"
#include "common/types/directory_entry_name.h"
#include "common/types/inode_id.h"

namespace tamsel_client::service::network {

namespace {

constexpr const char* LOG_TARGET = "tamsel_client::service::network";

namespace wire = kelvane_common::proto::file_protocol;
using kelvane_common::types::InodeIdV1;

void apply_attributes(const cache::Cache& cache, InodeIdV1 inode, const wire::InodeAttributeHint& hint,
                      const cache::ServerReadTicket& sent) {
  // Both fields are required because the attributes are published together with that journal
  // nonce.
  if (!hint.has_attributes() || !hint.has_journal_nonce()) {
    KELVANE_LOG_DEBUG(
        LOG_TARGET, "Skipped inode attributes hint for inode {} - server sent invalid hint without attributes or nonce",
        inode.to_string());
    return;
  }
  // The reference is given back at once: a hint keeps nothing cached.
  (void)cache.publish_server_inode_attributes(inode, vfs::InodeAttributes::from_wire(hint.attributes()),
                                              vfs::JournalNonce::from_wire(hint.journal_nonce()), sent);
}

void apply_directory_entry(const cache::Cache& cache, InodeIdV1 directory, const wire::DirectoryEntry& entry,
                           const cache::ServerReadTicket& sent) {
  // Without a location the entry would name inode 0.
  if (!entry.has_inode_location()) {
    KELVANE_LOG_DEBUG(LOG_TARGET,
                      "Skipped directory entry hint for inode {} - server sent an entry without inode_location",
                      directory.to_string());
    return;
  }
  kelvane_common::types::DirectoryEntryName name(entry.name());
  // A name no directory can hold is dropped rather than cached under the directory.
  if (!name.is_valid_entry_name()) {
    KELVANE_LOG_DEBUG(LOG_TARGET,
                      "Skipped directory entry hint for inode {} - server sent the name {:?}, which no "
                      "directory can hold",
                      directory.to_string(), name);
    return;
  }
  (void)cache.dirent_cache.insert_server_answer(directory, std::move(name), InodeIdV1(entry.inode_location().inode_id()),
                                                sent);
}

void apply_file_data(const cache::Cache& cache, InodeIdV1 inode, const wire::ResponseHint& hint,
                     const cache::ServerReadTicket& sent) {
  if (!hint.has_offset()) {
    KELVANE_LOG_DEBUG(LOG_TARGET, "Skipped file data hint for inode {} - server sent invalid hint without offset",
                      inode.to_string());
    return;
  }
  const std::string& data = hint.file_data();
  // Pages are addressed by their end too: the last page below 2^64 has an end
  // that does not fit in 64 bits, so data must stop before it.
  constexpr std::uint64_t END_LIMIT = std::numeric_limits<std::uint64_t>::max() - cache::file::CACHE_PAGE_SIZE + 1;
  // The offset is compared first so that END_LIMIT - offset cannot wrap. At offset END_LIMIT,
  // empty data passes but one byte is skipped, and offset END_LIMIT + 1 is skipped even with no
  // data.
  if (hint.offset() > END_LIMIT || data.size() > END_LIMIT - hint.offset()) {
    KELVANE_LOG_DEBUG(LOG_TARGET,
                      "Skipped file data hint for inode {} - offset {} plus length {} passes the largest "
                      "file offset",
                      inode.to_string(), hint.offset(), data.size());
    return;
  }
  // Without a reservation: a shard with no room takes nothing.
  auto metadata = cache.file_data_cache->get_or_create_ref(inode);
  if (!metadata) return;
  (void)cache.insert_server_file_data(*metadata, hint.offset(), std::as_bytes(std::span(data.data(), data.size())),
                                      cache::file::PopulationSource::Hint, sent);
}

}  // namespace

// Hints without an inode location are skipped before their kind is read, because every kind is
// keyed by that inode; for directory entries, that inode is the directory.
void process_response_hints(const cache::Cache& cache, const ResponseHints& hints, const cache::ServerReadTicket& sent) {
  for (const wire::ResponseHint& hint : hints) {
    if (!hint.has_inode_location()) continue;
    const InodeIdV1 inode(hint.inode_location().inode_id());
    switch (hint.hint_case()) {
      case wire::ResponseHint::HINT_NOT_SET:
        // A hint carrying no kind is logged and otherwise ignored.
        KELVANE_LOG_DEBUG(LOG_TARGET, "Received response hint with no hint data");
        break;
      case wire::ResponseHint::kInodeAttributes:
        apply_attributes(cache, inode, hint.inode_attributes(), sent);
        break;
      case wire::ResponseHint::kDirectoryEntries:
        if (hint.has_directory_entries()) apply_directory_entry(cache, inode, hint.directory_entries(), sent);
        break;
      case wire::ResponseHint::kFileData:
        // File data and its offset sit on the hint itself, so the whole hint is passed.
        apply_file_data(cache, inode, hint, sent);
        break;
    }
  }
}

}  // namespace tamsel_client::service::network
