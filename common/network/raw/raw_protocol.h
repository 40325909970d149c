// RawProtocol: the client's framing protocol: the stateless batch encoder
// and one decoder per stream, all decoders drawing attachment memory from
// the protocol's one arena.
//
// The arena holds `arena_size` vectors of 2 MiB zero bytes, created here;
// a reused vector keeps its old bytes. One protocol is built per network
// client and shared by all its connections, so its arena is the budget for
// the attachments received over all of them (100 × 2 MiB in this system).
// An arena of 0 vectors makes the first attachment a broken invariant.
//
// Thread safety: shared (std::shared_ptr), safe from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "common/context/context_factory.h"
#include "common/network/protocol.h"
#include "common/network/raw/decoded_message.h"
#include "common/network/raw/raw_decoder.h"
#include "common/network/raw/raw_encoder.h"

namespace kelvane_common::network::raw {

// The size of one arena vector.
inline constexpr std::uint64_t ATTACHMENT_MEMORY_SIZE = 2097152;

class RawProtocol final : public Protocol {
 public:
  [[nodiscard]] static std::shared_ptr<RawProtocol> create(std::uint64_t arena_size,
                                                           context::ContextFactory context_factory);

  [[nodiscard]] std::unique_ptr<NetworkDecoder<proto::file_protocol::ResponseOperation>> new_decoder() override;
  [[nodiscard]] const NetworkEncoder<proto::file_protocol::RequestOperation>& encoder() const override {
    return encoder_;
  }

  // A decoder of any message kind on the same arena (test servers decode
  // requests).
  template <typename M>
  [[nodiscard]] std::unique_ptr<RawDecoder<M>> new_decoder_of() const {
    return std::make_unique<RawDecoder<M>>(arena_, context_factory_);
  }

  [[nodiscard]] const std::shared_ptr<AttachmentArena>& arena() const { return arena_; }
  [[nodiscard]] const context::ContextFactory& context_factory() const { return context_factory_; }

 private:
  RawProtocol(std::shared_ptr<AttachmentArena> arena, context::ContextFactory context_factory)
      : arena_(std::move(arena)), context_factory_(std::move(context_factory)) {}

  std::shared_ptr<AttachmentArena> arena_;
  context::ContextFactory context_factory_;
  RawEncoder<proto::file_protocol::RequestOperation> encoder_;
};

}  // namespace kelvane_common::network::raw
