#include "common/proto/codec.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/common.h>

#include <algorithm>
#include <array>
#include <climits>
#include <limits>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <unordered_map>

namespace kelvane_common::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

enum WireType : std::uint32_t {
  VARINT = 0,
  FIXED64 = 1,
  LENGTH_DELIMITED = 2,
  START_GROUP = 3,
  END_GROUP = 4,
  FIXED32 = 5,
};

std::string_view wire_type_name(std::uint32_t wire_type) {
  switch (wire_type) {
    case VARINT: return "varint";
    case FIXED64: return "64-bit";
    case LENGTH_DELIMITED: return "length-delimited";
    case START_GROUP: return "start-group";
    case END_GROUP: return "end-group";
    case FIXED32: return "32-bit";
  }
  return "invalid";
}

std::uint32_t wire_type_of(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return FIXED64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return FIXED32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return LENGTH_DELIMITED;
    case FieldDescriptor::TYPE_GROUP:
      return START_GROUP;
    default:
      return VARINT;
  }
}

// The field's name as the error path shows it: the choice's name for a
// variant of a choice.
std::string path_name(const FieldDescriptor& field) {
  if (const auto* oneof = field.real_containing_oneof()) return oneof->name();
  return field.name();
}

struct FieldTable;

// What the walk needs to know of one field, resolved once per message type
// (descriptor look-ups per field on the wire cost more than the parse).
struct FieldInfo {
  enum class Kind : std::uint8_t { OTHER, STRING, MESSAGE };
  std::uint32_t wire_type = VARINT;
  Kind kind = Kind::OTHER;
  bool packable = false;
  bool packed = false;  // the encoder writes it packed
  bool repeated = false;
  const FieldTable* child = nullptr;  // for messages
  const FieldDescriptor* descriptor = nullptr;
};

// The known fields of one message type by number.
struct FieldTable {
  const Descriptor* descriptor = nullptr;
  // Heap one object of this type takes, empty.
  std::size_t object_size = 0;
  std::vector<FieldInfo> fields;
  // Position in `fields` by field number, -1 for an unknown number; dense up
  // to the largest number when that is small, else `fields` sorted by number.
  std::vector<std::int16_t> by_number;
  bool dense = false;
  // What a one-byte key (fields 1 to 15) asks of the walk when it names a
  // single number of the field's own wire type: skip a varint, or 4 or 8
  // bytes. Anything else (FAST_NONE) takes the general path.
  std::array<std::uint8_t, 128> fast{};

  const FieldInfo* find(std::uint32_t number) const {
    if (dense) {
      if (number >= by_number.size() || by_number[number] < 0) return nullptr;
      return &fields[static_cast<std::size_t>(by_number[number])];
    }
    auto it = std::lower_bound(fields.begin(), fields.end(), number, [](const FieldInfo& f, std::uint32_t n) {
      return static_cast<std::uint32_t>(f.descriptor->number()) < n;
    });
    if (it == fields.end() || static_cast<std::uint32_t>(it->descriptor->number()) != number) return nullptr;
    return &*it;
  }
};

constexpr std::uint32_t DENSE_LIMIT = 4096;

enum FastStep : std::uint8_t { FAST_NONE = 0, FAST_VARINT, FAST_FIXED32, FAST_FIXED64 };

// Tables of every message type reachable from a decoded root, built on first
// use and kept for the life of the process (descriptors live as long).
//
// A table never changes once built, so each thread remembers the few root
// types it decodes and finds their tables without the lock: the lock is
// taken only the first time a thread meets a type (or when more types than
// it remembers take turns). `validate_strict`, which has a descriptor and
// no message, always takes the lock.
class FieldTables {
 public:
  // The table of `message`'s type. Each thread remembers the types it met
  // last by their C++ type, so a decode finds its table without the lock
  // and without asking the message for its descriptor.
  const FieldTable& of(const google::protobuf::Message& message) {
    thread_local RecentTables recent;
    const std::type_info* type = &typeid(message);
    for (const auto& [known, table] : recent.entries) {
      if (known == type) return *table;
    }
    const FieldTable* table;
    {
      std::lock_guard lock(mutex_);
      table = &build(*message.GetDescriptor());
    }
    recent.entries[recent.next] = {type, table};
    recent.next = (recent.next + 1) % recent.entries.size();
    return *table;
  }

  const FieldTable& of(const Descriptor& descriptor) {
    std::lock_guard lock(mutex_);
    return build(descriptor);
  }

 private:
  // Called under `mutex_`. Inserts before recursing so that recursive message
  // types terminate.
  const FieldTable& build(const Descriptor& descriptor) {
    if (auto it = tables_.find(&descriptor); it != tables_.end()) return *it->second;
    auto& table = *tables_.emplace(&descriptor, std::make_unique<FieldTable>()).first->second;
    table.descriptor = &descriptor;
    if (const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(&descriptor)) {
      table.object_size = prototype->SpaceUsedLong();
    }
    std::uint32_t max_number = 0;
    for (int i = 0; i < descriptor.field_count(); ++i) {
      const FieldDescriptor& field = *descriptor.field(i);
      FieldInfo info;
      info.wire_type = wire_type_of(field);
      info.packable = field.is_packable();
      info.packed = field.is_packed();
      info.repeated = field.is_repeated();
      info.descriptor = &field;
      if (field.type() == FieldDescriptor::TYPE_STRING) info.kind = FieldInfo::Kind::STRING;
      if (field.type() == FieldDescriptor::TYPE_MESSAGE) {
        info.kind = FieldInfo::Kind::MESSAGE;
        info.child = &build(*field.message_type());
      }
      table.fields.push_back(info);
      max_number = std::max(max_number, static_cast<std::uint32_t>(field.number()));
    }
    std::sort(table.fields.begin(), table.fields.end(), [](const FieldInfo& a, const FieldInfo& b) {
      return a.descriptor->number() < b.descriptor->number();
    });
    for (const FieldInfo& info : table.fields) {
      const auto number = static_cast<std::uint32_t>(info.descriptor->number());
      if (number > 15 || info.repeated) continue;
      const std::uint32_t key = (number << 3) | info.wire_type;
      if (info.wire_type == VARINT) table.fast[key] = FAST_VARINT;
      if (info.wire_type == FIXED32) table.fast[key] = FAST_FIXED32;
      if (info.wire_type == FIXED64) table.fast[key] = FAST_FIXED64;
    }
    table.dense = max_number < DENSE_LIMIT;
    if (table.dense) {
      table.by_number.assign(max_number + 1, -1);
      for (std::size_t i = 0; i < table.fields.size(); ++i) {
        table.by_number[static_cast<std::size_t>(table.fields[i].descriptor->number())] = static_cast<std::int16_t>(i);
      }
    }
    return table;
  }

  struct RecentTables {
    std::array<std::pair<const std::type_info*, const FieldTable*>, 4> entries{};
    std::size_t next = 0;  // the entry replaced next
  };

  std::mutex mutex_;
  std::unordered_map<const Descriptor*, std::unique_ptr<FieldTable>> tables_;  // guarded by mutex_
};

FieldTables& field_tables() {
  static FieldTables tables;
  return tables;
}

// One pass over the bytes of a message. Positions are pointers into the one
// buffer; `begin_` gives error offsets.
// What decoding costs in heap, as charged by the walk (bytes). Each is at
// least what libprotobuf takes for the same wire element, so that the walk
// refuses a message before the parse could allocate beyond its budget:
//   - an element of a repeated field: its slot in the field's pointer or
//     value array, which grows by doubling from four (amortised, header
//     included);
//   - a string or bytes value: its string object and its characters;
//   - a skipped unknown field: its entry in the unknown-field set that the
//     parse keeps until it is discarded.
// The walk never charges the re-encoding of a message more than the bytes
// it was decoded from: what the parse drops (unknown fields, a value
// replaced by a later one, a merged repeat of a message) only adds charges,
// and a repeated number costs the same whether it comes packed or one by
// one (each value as an element where the encoder writes them one by one;
// one array plus its values where it packs them).
constexpr std::size_t REPEATED_ELEMENT_COST = 40;
constexpr std::size_t PACKED_VALUE_COST = 16;
constexpr std::size_t STRING_COST = 32;
constexpr std::size_t UNKNOWN_FIELD_COST = 16;

class StrictWalker {
 public:
  StrictWalker(const std::uint8_t* begin, std::size_t size, std::size_t budget)
      : begin_(begin), size_(size), budget_(budget) {}

  // Checks the message body in [p, end). On error fills `error_` (reason and
  // offset) and returns false; callers on the way out add the path.
  bool message(const FieldTable& table, const std::uint8_t* p, const std::uint8_t* end, int depth) {
    while (p < end) {
      // A one-byte key of a single number field of its own wire type.
      if (*p < 0x80) {
        const std::uint8_t key = *p;
        switch (table.fast[key]) {
          case FAST_VARINT:
            ++p;
            if (!skip_varint(p, end)) return in(table, *table.find(key >> 3));
            continue;
          case FAST_FIXED32:
            ++p;
            if (!fixed(p, end, 4)) return in(table, *table.find(key >> 3));
            continue;
          case FAST_FIXED64:
            ++p;
            if (!fixed(p, end, 8)) return in(table, *table.find(key >> 3));
            continue;
          default:
            break;
        }
      }
      const std::uint8_t* key_at = p;
      std::uint64_t key;
      if (!varint(p, end, key)) return false;
      if (key > UINT32_MAX || p - key_at > 5) return fault(key_at, "invalid key value");
      const auto wire_type = static_cast<std::uint32_t>(key & 7);
      const auto number = static_cast<std::uint32_t>(key >> 3);
      if (wire_type > FIXED32) return fault(key_at, fmt::format("invalid wire type value {}", wire_type));
      if (number == 0) return fault(key_at, "invalid field number 0");
      const FieldInfo* field = table.find(number);
      if (field == nullptr) {
        if (wire_type == END_GROUP) return fault(key_at, "unexpected end-group key");
        saw_unknown_ = true;
        if (!charge(UNKNOWN_FIELD_COST, key_at)) return false;
        if (!skip(wire_type, number, p, end, depth)) return false;
        continue;
      }
      // The commonest field, a single number, is checked right here.
      if (wire_type == VARINT && field->wire_type == VARINT && !field->repeated) {
        if (!skip_varint(p, end)) return in(table, *field);
        continue;
      }
      if (!known_field(table, *field, wire_type, key_at, p, end, depth)) return false;
    }
    return true;
  }

  DecodeError take_error() { return std::move(error_); }
  std::size_t cost() const { return cost_; }
  bool saw_unknown() const { return saw_unknown_; }

 private:
  bool known_field(const FieldTable& table, const FieldInfo& field, std::uint32_t wire_type,
                   const std::uint8_t* key_at, const std::uint8_t*& p, const std::uint8_t* end, int depth) {
    const std::uint32_t expected = field.wire_type;
    const bool packed = field.packable && wire_type == LENGTH_DELIMITED;
    if (wire_type != expected && !packed) {
      return fault_in(table, field, key_at,
                      fmt::format("invalid wire type: {} (expected {})", wire_type_name(wire_type),
                                  wire_type_name(expected)));
    }
    if (packed) {
      if (field.packed && !charge(REPEATED_ELEMENT_COST, key_at)) return in(table, field);
      const std::size_t value_cost = field.packed ? PACKED_VALUE_COST : REPEATED_ELEMENT_COST + PACKED_VALUE_COST;
      const std::uint8_t* body;
      if (!length_delimited(p, end, body)) return in(table, field);
      for (const std::uint8_t* q = body; q < p;) {
        const std::uint8_t* value_at = q;
        if (!skip_value(expected, q, p) || !charge(value_cost, value_at)) return in(table, field);
      }
      return true;
    }
    if (field.repeated) {
      const std::size_t element_cost =
          field.packable ? REPEATED_ELEMENT_COST + PACKED_VALUE_COST : REPEATED_ELEMENT_COST;
      if (!charge(element_cost, key_at)) return in(table, field);
    }
    if (expected != LENGTH_DELIMITED) return skip_value(expected, p, end) || in(table, field);

    const std::uint8_t* body;
    if (!length_delimited(p, end, body)) return in(table, field);
    const std::size_t cost = field.kind == FieldInfo::Kind::MESSAGE
                                 ? field.child->object_size
                                 : STRING_COST + static_cast<std::size_t>(p - body);
    if (!charge(cost, key_at)) return in(table, field);
    if (field.kind == FieldInfo::Kind::STRING) {
      if (!google::protobuf::internal::IsStructurallyValidUTF8(reinterpret_cast<const char*>(body),
                                                               static_cast<int>(p - body))) {
        return fault_in(table, field, body, "invalid string value: data is not UTF-8 encoded");
      }
    } else if (field.kind == FieldInfo::Kind::MESSAGE) {
      if (depth + 1 > MAX_NESTING) return fault_in(table, field, key_at, "recursion limit reached");
      if (!message(*field.child, body, p, depth + 1)) return in(table, field);
    }
    return true;
  }

  // Skips an unknown field's value; groups up to their matching end key.
  bool skip(std::uint32_t wire_type, std::uint32_t number, const std::uint8_t*& p, const std::uint8_t* end,
            int depth) {
    if (wire_type == LENGTH_DELIMITED) {
      const std::uint8_t* at = p;
      const std::uint8_t* body;
      if (!length_delimited(p, end, body)) return false;
      return charge(STRING_COST + static_cast<std::size_t>(p - body), at);
    }
    if (wire_type != START_GROUP) return skip_value(wire_type, p, end);
    if (depth + 1 > MAX_NESTING) return fault(p, "recursion limit reached");
    while (true) {
      const std::uint8_t* key_at = p;
      if (p >= end) return fault(p, "unterminated group");
      std::uint64_t key;
      if (!varint(p, end, key)) return false;
      if (key > UINT32_MAX || p - key_at > 5) return fault(key_at, "invalid key value");
      const auto inner_type = static_cast<std::uint32_t>(key & 7);
      const auto inner_number = static_cast<std::uint32_t>(key >> 3);
      if (inner_type > FIXED32) return fault(key_at, fmt::format("invalid wire type value {}", inner_type));
      if (inner_number == 0) return fault(key_at, "invalid field number 0");
      if (inner_type == END_GROUP) {
        if (inner_number != number) return fault(key_at, "unexpected end-group key");
        return true;
      }
      if (!charge(UNKNOWN_FIELD_COST, key_at)) return false;
      if (!skip(inner_type, inner_number, p, end, depth + 1)) return false;
    }
  }

  bool skip_value(std::uint32_t wire_type, const std::uint8_t*& p, const std::uint8_t* end) {
    std::uint64_t ignored;
    const std::uint8_t* body;
    switch (wire_type) {
      case VARINT: return varint(p, end, ignored);
      case FIXED64: return fixed(p, end, 8);
      case FIXED32: return fixed(p, end, 4);
      case LENGTH_DELIMITED: return length_delimited(p, end, body);
      default: return fault(p, "invalid wire type");
    }
  }

  bool fixed(const std::uint8_t*& p, const std::uint8_t* end, std::size_t size) {
    if (static_cast<std::size_t>(end - p) < size) return fault(p, "buffer underflow");
    p += size;
    return true;
  }

  // Reads a length prefix; `body` is the start of the value, `p` its end.
  bool length_delimited(const std::uint8_t*& p, const std::uint8_t* end, const std::uint8_t*& body) {
    const std::uint8_t* at = p;
    std::uint64_t length;
    if (!varint(p, end, length)) return false;
    // A length takes at most five bytes (it is below 2^31); zero-padded
    // longer forms are refused like libprotobuf refuses them.
    if (p - at > 5) return fault(at, "invalid length");
    if (length > static_cast<std::uint64_t>(end - p)) return fault(at, "length beyond the remaining bytes");
    body = p;
    p += length;
    return true;
  }

  // Most varints (keys, small numbers, lengths) take one or two bytes.
  [[gnu::always_inline]] bool varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& value) {
    if (p < end && *p < 0x80) [[likely]] {
      value = *p++;
      return true;
    }
    if (end - p >= 2 && p[1] < 0x80) {
      value = (p[0] & 0x7FU) | (static_cast<std::uint64_t>(p[1]) << 7);
      p += 2;
      return true;
    }
    return long_varint(p, end, value);
  }
  [[gnu::always_inline]] bool skip_varint(const std::uint8_t*& p, const std::uint8_t* end) {
    std::uint64_t ignored;
    return varint(p, end, ignored);
  }

  [[gnu::noinline]] bool long_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& value) {
    const std::uint8_t* at = p;
    value = 0;
    for (int i = 0; i < 10; ++i) {
      if (p >= end) return fault(at, "truncated varint");
      const std::uint8_t byte = *p++;
      if (i == 9 && byte > 1) return fault(at, "invalid varint");
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) return true;
    }
    return fault(at, "invalid varint");
  }

  // Adds `cost` to the heap the parse will take; past the budget, a fault.
  [[gnu::always_inline]] bool charge(std::size_t cost, const std::uint8_t* at) {
    cost_ += cost;
    if (cost_ <= budget_) [[likely]] return true;
    return over_budget(at);
  }
  [[gnu::noinline]] bool over_budget(const std::uint8_t* at) {
    return fault(at, fmt::format("decoding would take more than {} bytes of memory for {} bytes on the wire",
                                 budget_, size_));
  }

  bool fault(const std::uint8_t* at, std::string reason) {
    error_.reason = std::move(reason);
    error_.offset = static_cast<std::size_t>(at - begin_);
    return false;
  }
  bool fault_in(const FieldTable& table, const FieldInfo& field, const std::uint8_t* at, std::string reason) {
    fault(at, std::move(reason));
    return in(table, field);
  }
  // Adds one step to the error path on the way out.
  bool in(const FieldTable& table, const FieldInfo& field) {
    error_.path.emplace_back(table.descriptor->name(), path_name(*field.descriptor));
    return false;
  }

  const std::uint8_t* begin_;
  std::size_t size_;
  std::size_t budget_;
  std::size_t cost_ = 0;  // charged so far
  DecodeError error_;
  bool saw_unknown_ = false;
};

}  // namespace

std::string DecodeError::text() const {
  std::string out = fmt::format("failed to decode {}: ", message);
  for (const auto& [message_name, field_name] : path) out += fmt::format("{}.{}: ", message_name, field_name);
  out += fmt::format("{} (at byte {})", reason, offset);
  return out;
}

std::string EncodeError::text() const {
  return fmt::format("insufficient buffer capacity (required: {}, remaining: {})", required, remaining);
}

namespace {

struct Walked {
  bool saw_unknown = false;
  std::size_t cost = 0;  // heap charged
};

// Walks `bytes` within a heap budget.
Result<Walked, DecodeError> walk(const FieldTable& table, std::span<const std::uint8_t> bytes, std::size_t budget) {
  StrictWalker walker(bytes.data(), bytes.size(), budget);
  if (walker.message(table, bytes.data(), bytes.data() + bytes.size(), 0)) {
    return Walked{walker.saw_unknown(), walker.cost()};
  }
  DecodeError error = walker.take_error();
  error.message = table.descriptor->name();
  return fail(std::move(error));
}

}  // namespace

Result<void, DecodeError> validate_strict(const Descriptor& descriptor, std::span<const std::uint8_t> bytes) {
  if (auto walked = walk(field_tables().of(descriptor), bytes, decoded_size_budget(bytes.size())); !walked) {
    return fail(std::move(walked.error()));
  }
  return {};
}

namespace {

// `remaining` plus the heap `size` bytes of a message may take (saturating).
std::size_t with_credit(std::size_t remaining, std::size_t size) {
  const std::size_t credit = MAX_DECODED_EXPANSION * size;  // size is at most INT_MAX
  return remaining > std::numeric_limits<std::size_t>::max() - credit ? std::numeric_limits<std::size_t>::max()
                                                                      : remaining + credit;
}

// Decodes `bytes` into `message` when the heap the walk charges fits into
// `remaining` plus MAX_DECODED_EXPANSION per byte of what the message keeps;
// gives what is left of `remaining` after that credit and the charge. The
// credit counts the bytes of the message's own encoding (its re-encoding),
// not those on the wire: skipped, replaced and overlong bytes earn nothing,
// so whatever is accepted is accepted again re-encoded. The size of
// that encoding is needed only when the charge exceeds `remaining` or when
// the caller carries the rest over (`exact_rest`).
Result<std::size_t, DecodeError> decode_charged(google::protobuf::Message& message,
                                                std::span<const std::uint8_t> bytes, std::size_t remaining,
                                                bool exact_rest) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    message.Clear();
    return fail(DecodeError{message.GetDescriptor()->name(), "message too large", {}, 0});
  }
  // The parse holds what the wire holds until the skipped fields are
  // discarded: the walk bounds that by the bytes on the wire.
  auto walked = walk(field_tables().of(message), bytes, with_credit(remaining, bytes.size()));
  if (!walked) {
    message.Clear();
    return fail(std::move(walked.error()));
  }
  // ParseFromArray clears the message first.
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    // The walk above refuses everything libprotobuf refuses; reaching this is
    // a disagreement between the two, still reported as bad input.
    message.Clear();
    return fail(DecodeError{message.GetDescriptor()->name(), "refused by the protocol-buffer parser", {}, 0});
  }
  // Skipped fields are not kept (the reflective discard is costly: only when
  // there were any).
  if (walked->saw_unknown) message.DiscardUnknownFields();
  if (walked->cost <= remaining && !exact_rest) return remaining - walked->cost;
  const std::size_t kept = std::min(message.ByteSizeLong(), bytes.size());
  const std::size_t limit = with_credit(remaining, kept);
  if (walked->cost > limit) {
    message.Clear();
    return fail(DecodeError{message.GetDescriptor()->name(),
                            fmt::format("decoding would take more than {} bytes of memory for {} bytes of content "
                                        "({} bytes on the wire)",
                                        limit, kept, bytes.size()),
                            {},
                            0});
  }
  return limit - walked->cost;
}

}  // namespace

Result<void, DecodeError> decode_into(google::protobuf::Message& message, std::span<const std::uint8_t> bytes) {
  auto rest = decode_charged(message, bytes, DECODED_SIZE_ALLOWANCE, false);
  if (!rest) return fail(std::move(rest.error()));
  return {};
}

Result<void, DecodeError> decode_into(google::protobuf::Message& message, std::span<const std::uint8_t> bytes,
                                      DecodeBudget& budget) {
  auto rest = decode_charged(message, bytes, budget.remaining, true);
  if (!rest) return fail(std::move(rest.error()));
  budget.remaining = *rest;
  return {};
}

Result<std::size_t, EncodeError> encode_into(const google::protobuf::MessageLite& message,
                                             std::span<std::uint8_t> out) {
  const std::size_t required = message.ByteSizeLong();
  if (required > out.size() || required > static_cast<std::size_t>(INT_MAX)) {
    return fail(EncodeError{required, out.size()});
  }
  // Writes exactly `required` bytes: ByteSizeLong above cached every nested size.
  message.SerializeWithCachedSizesToArray(out.data());
  return required;
}

Result<void, EncodeError> encode(const google::protobuf::MessageLite& message, std::vector<std::uint8_t>& buffer,
                                 std::size_t capacity_limit) {
  const std::size_t required = message.ByteSizeLong();
  const std::size_t limit = std::min(capacity_limit, buffer.max_size());
  const std::size_t remaining = limit > buffer.size() ? limit - buffer.size() : 0;
  if (required > remaining || required > static_cast<std::size_t>(INT_MAX)) {
    return fail(EncodeError{required, remaining});
  }
  const std::size_t start = buffer.size();
  buffer.resize(start + required);
  message.SerializeWithCachedSizesToArray(buffer.data() + start);
  return {};
}

std::vector<std::uint8_t> encode_to_vector(const google::protobuf::MessageLite& message) {
  std::vector<std::uint8_t> out(message.ByteSizeLong());
  message.SerializeWithCachedSizesToArray(out.data());
  return out;
}

}  // namespace kelvane_common::proto
