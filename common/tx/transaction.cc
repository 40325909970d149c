/*
 * Text forms for the engine's key, pending-state and submission-index types, out of line.
 */
#include "common/tx/transaction.h"

#include "common/debug/debug_text.h"

namespace kelvane_common::tx::transaction {

std::string TransactionKey::debug_text() const {
  // Builds the pair shown in the header's examples; debug::optional renders both the inode-only
  // key and the named directory entry.
  return debug::pair(inode.debug_text(),
                     debug::optional(name, [](const types::DirectoryEntryName& n) { return n.debug_text(); }));
}

std::string_view to_string(PendingTransactionState state) {
  switch (state) {
    case PendingTransactionState::WaitingForDependencies:
      return "WaitingForDependencies";
    case PendingTransactionState::ReadyToQueue:
      return "ReadyToQueue";
    case PendingTransactionState::Queued:
      return "Queued";
    case PendingTransactionState::Running:
      return "Running";
  }
  // The switch names all four states, so only a value cast outside the enumerators reaches this
  // return.
  return "Unknown";
}

std::string TransactionSubmissionIndex::debug_text() const {
  return debug::Record("TransactionSubmissionIndex").field("inner", inner).finish();
}

}  // namespace kelvane_common::tx::transaction
