/*
 * Builds the protocol around one attachment arena and hands out response decoders that share that
 * arena and the context factory.
 */
#include "common/network/raw/raw_protocol.h"

namespace kelvane_common::network::raw {

std::shared_ptr<RawProtocol> RawProtocol::create(std::uint64_t arena_size, context::ContextFactory context_factory) {
  // The first lambda makes each arena vector of ATTACHMENT_MEMORY_SIZE bytes, and the second is
  // empty, so it leaves the vector it is given unchanged.
  auto arena = AttachmentArena::create(
      arena_size, [] { return AttachmentBytes(ATTACHMENT_MEMORY_SIZE); }, [](AttachmentBytes&) {});
  return std::shared_ptr<RawProtocol>(new RawProtocol(std::move(arena), std::move(context_factory)));
}

std::unique_ptr<NetworkDecoder<proto::file_protocol::ResponseOperation>> RawProtocol::new_decoder() {
  return new_decoder_of<proto::file_protocol::ResponseOperation>();
}

}  // namespace kelvane_common::network::raw
