/*
 * Builds the readable debug text of lookup answers, commit transactions and batches with the
 * Record and Tuple builders. Absent optionals go through debug::optional and vectors through
 * debug::list, and each nested value supplies its own debug_text, so a batch's text is made from
 * its transactions' texts.
 */
#include "client/service/tamsel_service.h"

#include "common/debug/debug_text.h"

namespace tamsel_client::service {

namespace debug = kelvane_common::debug;

// Each optional field's lambda runs only when a value is present; the offset is printed as a plain
// decimal number.
std::string LookupResponse::debug_text() const {
  return debug::Record("LookupResponse")
      .field("inode_id", debug::optional(inode_id, [](const auto& id) { return id.debug_text(); }))
      .field("attributes", debug::optional(attributes, [](const auto& value) { return value.debug_text(); }))
      .field("offset", debug::optional(offset, [](std::uint64_t value) { return fmt::format("{}", value); }))
      .field("journal_nonce", debug::optional(journal_nonce, [](const auto& value) { return value.debug_text(); }))
      .finish();
}

std::string UnconditionalTransaction::debug_text() const {
  // The variant has two alternatives, so when it holds no metadata the std::get below takes the
  // data case.
  if (const auto* metadata = std::get_if<UnconditionalMetadata>(&value_)) {
    return debug::Tuple("Metadata").item(metadata->transaction.format()).finish();
  }
  const auto& data = std::get<UnconditionalData>(value_);
  // The chain buffer's text shows lengths and ranges, never the file's bytes.
  return debug::Record("Data")
      .field("inode_ref", data.inode_ref.debug_text())
      .field("nonce", data.nonce.debug_text())
      .field("file_range_to_clean",
             debug::optional(data.file_range_to_clean, [](const auto& range) { return range.debug_text(); }))
      .field("command", data.command.debug_text())
      .field("attachment", debug::optional(data.attachment, [](const auto& chain) { return chain.debug_text(); }))
      .finish();
}

std::string UnconditionalTransactionBatch::debug_text() const {
  // Transactions are listed in vector order, the order the batch commits them in.
  return debug::Record("UnconditionalTransactionBatch")
      .field("transactions", debug::list(transactions, [](const auto& transaction) { return transaction.debug_text(); }))
      .finish();
}

}  // namespace tamsel_client::service
