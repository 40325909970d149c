// Fuzzes the strict decoder of the file protocol: every input is decoded as a
// response and as a request; an accepted message must encode, stay within
// the heap budget of that encoding, decode again to the same encoding, and
// print its debug text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/proto/file_protocol.h"

namespace {

template <typename M, typename Decode>
void round_trip(std::span<const std::uint8_t> input, Decode decode_fn) {
  auto decoded = decode_fn(input);
  if (!decoded) {
    // The strict walk must refuse everything libprotobuf refuses, so that
    // libprotobuf never gets to complain (and log) about peer input.
    if (decoded.error().reason == "refused by the protocol-buffer parser") std::abort();
    return;
  }
  const std::vector<std::uint8_t> encoded = kelvane_common::proto::encode_to_vector(*decoded);
  if (encoded.size() != kelvane_common::proto::encoded_len(*decoded)) std::abort();
  // The heap the message took, beyond its empty object, is bounded by the
  // size of what it holds (never more than the input).
  const std::size_t taken = decoded->SpaceUsedLong() - M().SpaceUsedLong();
  if (taken > kelvane_common::proto::decoded_size_budget(std::min(input.size(), encoded.size()))) std::abort();
  auto again = decode_fn(encoded);
  if (!again) std::abort();
  if (kelvane_common::proto::encode_to_vector(*again) != encoded) std::abort();
  (void)kelvane_common::proto::file_protocol::debug_text(*again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvane_common::proto::file_protocol;
  const std::span<const std::uint8_t> input(data, size);
  round_trip<ResponseOperation>(input, decode_response_operation);
  round_trip<RequestOperation>(input, decode_request_operation);
  return 0;
}
