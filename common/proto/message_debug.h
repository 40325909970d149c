// Debug texts of protocol-buffer messages, in this project's debug-text forms
// (common/debug/debug_text.h):
//   - a message prints as `Name { field: value, ... }` (`Name` without fields);
//   - plain fields first, in declaration order of the .proto file, then each
//     oneof under its own name; the .proto files declare fields in the order
//     their debug text lists them;
//   - integers in decimal, booleans as true/false, strings quoted and escaped,
//     bytes as lists of numbers (`[97, 98]`);
//   - enumeration values by name, or the bare number when it names no value;
//   - fields with explicit presence (optional scalars, message fields) print
//     `Some(value)` or `None`; repeated fields as lists;
//   - a oneof prints `Some(Variant(payload))` or `None`, the variant name being
//     the member's field name in upper camel case (`mount_request` →
//     `MountRequest`).
// Fields that carry credentials are never shown: the mount server's signed
// reply inside `MountRequest` prints as `<redacted N bytes>`.
//
// Thread safety: pure functions.
#pragma once

#include <google/protobuf/message.h>

#include <string>

namespace kelvane_common::proto {

[[nodiscard]] std::string debug_text(const google::protobuf::Message& message);

}  // namespace kelvane_common::proto
