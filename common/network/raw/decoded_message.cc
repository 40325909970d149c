/*
 * Gives checked access to one attachment of a decoded message that shares its lease, and a short
 * debug text. The debug text is compiled here once for the response and request message types.
 */
#include "common/network/raw/decoded_message.h"

#include <fmt/format.h>

#include "common/error/broken_invariant.h"
#include "common/proto/message_debug.h"

namespace kelvane_common::network::raw {

// The result holds another reference to the shared lease, so the lease stays with the arena's user
// as long as this attachment lives.
ArcAttachment SharedDecodedAttachments::get_owned(std::size_t index) const {
  KELVANE_ENSURE(index < ranges_.size(), "attachment index {} out of range: the message has {} attachments", index,
                 ranges_.size());
  return ArcAttachment(memory_, ranges_[index]);
}

template <typename M>
std::string DecodedMessage<M>::debug_text() const {
  std::string list = attachments ? fmt::format("[{}]", attachments->size()) : std::string("[]");
  return fmt::format("DecodedMessage {{ protobuf_message: {}, attachments: {} }}", proto::debug_text(protobuf_message),
                     list);
}

template struct DecodedMessage<proto::file_protocol::ResponseOperation>;
template struct DecodedMessage<proto::file_protocol::RequestOperation>;

}  // namespace kelvane_common::network::raw
