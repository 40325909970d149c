/*
 * Builds a readable text for any protocol-buffer message by walking its descriptor through
 * reflection, so no per-message code is needed. debug_text lists fields outside real oneofs in
 * declaration order, then each real oneof under its own name. field_text chooses between the list,
 * Some/None and bare forms. value_text formats one value and recurses into debug_text for
 * submessages.
 */
#include "common/proto/message_debug.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <string_view>

#include "common/debug/debug_text.h"

namespace kelvane_common::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Fields whose content is a credential.
bool is_secret(const FieldDescriptor& field) {
  // Matching on the full name ties redaction to this one field. Renaming the field, its message or
  // its package in the .proto file turns the redaction off.
  return field.full_name() == "kelvane_common.proto.file_protocol.MountRequest.mount_server_response";
}

// Drops underscores and uppercases the first letter and each letter after an underscore, so
// mount_request becomes MountRequest. Only ASCII lowercase letters change; digits and capitals
// pass through.
std::string variant_name(std::string_view field_name) {
  std::string out;
  bool upper = true;
  for (char c : field_name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

std::string enum_text(const FieldDescriptor& field, int value) {
  // A number the message holds that names no value falls back to its decimal form instead of
  // failing.
  if (const auto* named = field.enum_type()->FindValueByNumber(value)) return named->name();
  return fmt::format("{}", value);
}

// One value of `field`: the singular value when `index` is negative, else the
// element at `index`.
std::string value_text(const Message& message, const Reflection& reflection, const FieldDescriptor& field,
                       int index) {
  const bool repeated = index >= 0;
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return fmt::format("{}", repeated ? reflection.GetRepeatedInt32(message, &field, index)
                                        : reflection.GetInt32(message, &field));
    case FieldDescriptor::CPPTYPE_INT64:
      return fmt::format("{}", repeated ? reflection.GetRepeatedInt64(message, &field, index)
                                        : reflection.GetInt64(message, &field));
    case FieldDescriptor::CPPTYPE_UINT32:
      return fmt::format("{}", repeated ? reflection.GetRepeatedUInt32(message, &field, index)
                                        : reflection.GetUInt32(message, &field));
    case FieldDescriptor::CPPTYPE_UINT64:
      return fmt::format("{}", repeated ? reflection.GetRepeatedUInt64(message, &field, index)
                                        : reflection.GetUInt64(message, &field));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return fmt::format("{}", repeated ? reflection.GetRepeatedDouble(message, &field, index)
                                        : reflection.GetDouble(message, &field));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return fmt::format("{}", repeated ? reflection.GetRepeatedFloat(message, &field, index)
                                        : reflection.GetFloat(message, &field));
    case FieldDescriptor::CPPTYPE_BOOL:
      return (repeated ? reflection.GetRepeatedBool(message, &field, index) : reflection.GetBool(message, &field))
                 ? "true"
                 : "false";
    case FieldDescriptor::CPPTYPE_ENUM:
      return enum_text(field, repeated ? reflection.GetRepeatedEnumValue(message, &field, index)
                                       : reflection.GetEnumValue(message, &field));
    case FieldDescriptor::CPPTYPE_STRING: {
      // scratch gives reflection a place to build the string when it cannot return a reference to
      // stored data. The returned reference may point into scratch, so scratch must outlive bytes.
      std::string scratch;
      const std::string& bytes = repeated ? reflection.GetRepeatedStringReference(message, &field, index, &scratch)
                                          : reflection.GetStringReference(message, &field, &scratch);
      // An empty secret is not redacted, so an unset credential prints its ordinary empty form.
      if (is_secret(field) && !bytes.empty()) return fmt::format("<redacted {} bytes>", bytes.size());
      if (field.type() == FieldDescriptor::TYPE_BYTES) return debug::byte_list(std::string_view(bytes));
      return debug::quoted(bytes);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return debug_text(repeated ? reflection.GetRepeatedMessage(message, &field, index)
                                 : reflection.GetMessage(message, &field));
  }
  // Reached only for a cpp_type outside the cases above.
  return "?";
}

std::string field_text(const Message& message, const Reflection& reflection, const FieldDescriptor& field) {
  if (field.is_repeated()) {
    std::string out = "[";
    const int size = reflection.FieldSize(message, &field);
    for (int i = 0; i < size; ++i) {
      if (i > 0) out += ", ";
      out += value_text(message, reflection, field, i);
    }
    return out + "]";
  }
  // Presence fields print None when unset. Plain proto3 scalars have no presence and print their
  // value even at zero, as with size: 0.
  if (field.has_presence()) {
    if (!reflection.HasField(message, &field)) return "None";
    return "Some(" + value_text(message, reflection, field, -1) + ")";
  }
  return value_text(message, reflection, field, -1);
}

}  // namespace

std::string debug_text(const Message& message) {
  const Descriptor& descriptor = *message.GetDescriptor();
  const Reflection& reflection = *message.GetReflection();
  debug::Record record(descriptor.name());
  for (int i = 0; i < descriptor.field_count(); ++i) {
    const FieldDescriptor& field = *descriptor.field(i);
    // Members of real oneofs are printed by the second loop. Synthetic oneofs of proto3 optional
    // fields are not real, so those fields stay here with Some/None.
    if (field.real_containing_oneof() != nullptr) continue;
    record.field(field.name(), field_text(message, reflection, field));
  }
  for (int i = 0; i < descriptor.real_oneof_decl_count(); ++i) {
    const auto* oneof = descriptor.oneof_decl(i);
    const FieldDescriptor* chosen = reflection.GetOneofFieldDescriptor(message, oneof);
    if (chosen == nullptr) {
      record.field(oneof->name(), "None");
      continue;
    }
    // The variant wraps the member's value; for a message member that is the message's own text,
    // as in Some(FileData([97, 98])).
    debug::Tuple variant(variant_name(chosen->name()));
    variant.item(value_text(message, reflection, *chosen, -1));
    record.field(oneof->name(), "Some(" + variant.finish() + ")");
  }
  return std::move(record).finish();
}

}  // namespace kelvane_common::proto
