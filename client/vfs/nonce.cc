#include "client/vfs/nonce.h"

#include "common/debug/debug_text.h"

namespace tamsel_client::vfs {

std::string debug_text(const JournalNonce& nonce) {
  return kelvane_common::debug::Record("JournalNonce").field("epoch", nonce.epoch).field("nonce", nonce.nonce).finish();
}

std::string debug_text(RequestNonce nonce) {
  return kelvane_common::debug::Tuple("RequestNonce").item(fmt::format("{}", nonce.value)).finish();
}

}  // namespace tamsel_client::vfs
