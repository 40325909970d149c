/*
 * Builds the debug texts of the two nonces: JournalNonce as a record with named epoch and nonce
 * fields, RequestNonce as a tuple holding its decimal number.
 */
#include "client/vfs/nonce.h"

#include "common/debug/debug_text.h"

namespace tamsel_client::vfs {

std::string JournalNonce::debug_text() const {
  return kelvane_common::debug::Record("JournalNonce").field("epoch", epoch).field("nonce", nonce).finish();
}

std::string RequestNonce::debug_text() const {
  return kelvane_common::debug::Tuple("RequestNonce").item(fmt::format("{}", value)).finish();
}

}  // namespace tamsel_client::vfs
