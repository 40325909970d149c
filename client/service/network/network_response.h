// NetworkResponse: one successful reply message as the batch sender hands
// it back: the reply's data variant, the delegations it reports, its hints
// (already applied), its operation id and its single attachment, if any.
// The reply's status and error message are not kept.
//
// Thread safety: a plain value; the attachment shares read-only bytes
// (held in the network's arena until the last handle is dropped).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/network/raw/decoded_message.h"
#include "common/proto/file_protocol.pb.h"

namespace tamsel_client::service::network {

struct NetworkResponse {
  using ResponseOperation = kelvane_common::proto::file_protocol::ResponseOperation;

  // The reply message; its data variant is `reply.response_data_case()`
  // (none: RESPONSE_DATA_NOT_SET). Status and error message are cleared.
  ResponseOperation reply;
  std::vector<std::uint64_t> delegations_issued;
  std::uint64_t operation_id = 0;
  std::optional<kelvane_common::network::raw::ArcAttachment> attachment;

  [[nodiscard]] ResponseOperation::ResponseDataCase response_data_case() const { return reply.response_data_case(); }
  [[nodiscard]] const auto& hints() const { return reply.hints(); }
};

}  // namespace tamsel_client::service::network
