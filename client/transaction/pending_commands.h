// PendingCommands: the client's transaction inside the keyed transaction
// engine, built from one queued FileSystemTransaction.
//
// Two forms:
//   - FileCommands: changes to exactly one file (attributes, extended
//     attributes, written data). The engine merges consecutive file commands
//     of one file into the older one (`try_combine`), so a burst of changes
//     between two syncs becomes one commit: the newest attributes win,
//     extended attributes merge by name, guards accumulate, one data
//     reference is kept and the highest nonce wins.
//   - UncombineableCommands: a namespace change, or anything touching more
//     than one inode or entry. Kept whole, never merged.
// Keys are (inode, optional entry name); a file command holds its file
// Strong, an uncombineable one holds each of its effects.
//
// The checks of `initialize` are invariants the file-system operations keep;
// a broken one throws BrokenInvariant and aborts the queuing operation.
//
// Thread safety: a plain value that moves between tasks. get_key_relationships
// and try_combine run under the engine's list mutex; try_combine gives
// references and guards back there, which the lock order allows (list mutex,
// then cache engine mutex, then value lock; list mutex, then delegation
// manager mutex).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/cache/file/file_data_cache.h"
#include "client/delegation/guard.h"
#include "client/fs_transaction/commands.h"
#include "client/fs_transaction/transaction.h"
#include "client/vfs/nonce.h"
#include "common/result.h"
#include "common/tx/transaction.h"
#include "common/types/inode_id.h"

namespace tamsel_client::transaction {

// A counted reference to a written file's block-map metadata entry in the
// file-data cache; it keeps the file's dirty data findable until the flush.
using DataCacheRef = cache::file::DataRef;
using TransactionKey = kelvane_common::tx::transaction::TransactionKey;
using TransactionKeyRelationship = kelvane_common::tx::transaction::KeyRelationship<TransactionKey>;

struct FileCommands {
  vfs::RequestNonce nonce;
  kelvane_common::types::InodeIdV1 affected_file;
  std::optional<DataCacheRef> inode_data_ref;
  std::optional<operations::FileSystemTransaction::AttributeChange> new_attributes;
  operations::ExtendedAttributes extended_attributes;
  std::vector<delegation::DelegationGuard> sync_guards;

  [[nodiscard]] std::string debug_text() const;
};

struct UncombineableCommands {
  operations::TransactionEffects transaction_effects;
  operations::FileSystemTransaction command;

  [[nodiscard]] std::string debug_text() const;
};

class PendingCommands {
 public:
  using Key = TransactionKey;
  using Value = std::variant<FileCommands, UncombineableCommands>;

  // `data_ref` is given exactly when the transaction's command is a Write.
  [[nodiscard]] static PendingCommands initialize(operations::FileSystemTransaction fs_transaction,
                                                  std::optional<DataCacheRef> data_ref);

  [[nodiscard]] std::vector<TransactionKeyRelationship> get_key_relationships() const;
  // Merges `other` (newer) into this one when both are file commands of the
  // same file; otherwise hands `other` back unchanged.
  [[nodiscard]] kelvane_common::Result<void, PendingCommands> try_combine(PendingCommands other);

  // The metadata transactions of this pending transaction, consumed:
  // an uncombineable one yields its transaction unchanged; file commands
  // yield one SetExtendedAttribute transaction per extended attribute (the
  // first also carrying the new attributes) or, without extended
  // attributes, one transaction of the new attributes alone. With flush
  // data the attributes carry `flush_file_size` as the authoritative size.
  // The guards go to the last transaction, and are released at once when
  // there is none; the data reference is given back.
  [[nodiscard]] std::vector<operations::FileSystemTransaction> into_vec(bool has_flush_data,
                                                                        std::uint64_t flush_file_size) &&;

  [[nodiscard]] const Value& value() const { return value_; }
  [[nodiscard]] Value& value() { return value_; }
  [[nodiscard]] const FileCommands* file_commands() const { return std::get_if<FileCommands>(&value_); }
  [[nodiscard]] const UncombineableCommands* uncombineable_commands() const {
    return std::get_if<UncombineableCommands>(&value_);
  }

  // `FileCommands { nonce: .., affected_file: .., .. }` or
  // `UncombineableCommands { transaction_effects: {..}, command: Transaction(..) }`
  [[nodiscard]] std::string debug_text() const;

 private:
  explicit PendingCommands(Value value) : value_(std::move(value)) {}

  Value value_;
};

static_assert(kelvane_common::tx::transaction::CombineableTransaction<PendingCommands>);

// The inodes whose cached state a change altered: those whose attributes it
// carries and those its command touches (a directory for its entries),
// each once, in ascending order.
[[nodiscard]] std::vector<kelvane_common::types::InodeIdV1> touched_inodes(
    const operations::FileSystemTransaction& transaction);
[[nodiscard]] std::vector<kelvane_common::types::InodeIdV1> touched_inodes(const PendingCommands& pending);

}  // namespace tamsel_client::transaction
