/*
 * Decodes the mount server's JSON reply into EndpointData, and formats EndpointData, EndpointInfo
 * and server text for logs. decode_endpoint_data runs nlohmann's SAX reader over a
 * CountingIterator that moves a shared Position byte by byte, with a Decoder as the handler. The
 * Decoder keeps a stack of Frames, one per open array or object. Each event asks expected() what
 * the top frame wants, checks the value's kind, stores it in the result or in the read endpoint
 * being built, and advances the frame through value_done(). Closing a container checks required
 * keys or array length, and the first problem is recorded with its line and column and stops the
 * reader.
 */
#include "client/auth/mount/endpoint_data.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <iterator>
#include <limits>

#include "common/debug/debug_text.h"

namespace tamsel_client::auth::mount {
namespace {

using kelvane_common::fail;
using json = nlohmann::json;

// Nested arrays and objects allowed in a reply, counting the outer value.
constexpr std::size_t MAX_DEPTH = 128;

// Index i names the same field three ways: the key at DATA_KEYS[i], the DataField value i, and the
// value's position in the array form; bit i of Frame::seen marks it as given. Reordering one of
// these without the others breaks both forms.
constexpr std::size_t DATA_FIELDS = 11;
constexpr std::array<std::string_view, DATA_FIELDS> DATA_KEYS = {
    "Ok",       "Error",           "ErrorCode",          "Username",  "FileSystemId", "Endpoint", "EndpointPort",
    "EndpointServerName", "Expiry", "Signature", "ReadEndpoints"};
// The values double as indexes into DATA_KEYS, so they stay 0 to 10 in key order.
enum DataField : int {
  FIELD_OK = 0,
  FIELD_ERROR,
  FIELD_ERROR_CODE,
  FIELD_USERNAME,
  FIELD_FILE_SYSTEM_ID,
  FIELD_ENDPOINT,
  FIELD_ENDPOINT_PORT,
  FIELD_ENDPOINT_SERVER_NAME,
  FIELD_EXPIRY,
  FIELD_SIGNATURE,
  FIELD_READ_ENDPOINTS,
};
// Required keys in declaration order; the first missing one is reported.
constexpr std::array<int, 8> DATA_REQUIRED = {FIELD_OK,       FIELD_USERNAME, FIELD_FILE_SYSTEM_ID, FIELD_ENDPOINT, FIELD_ENDPOINT_PORT,
                                              FIELD_ENDPOINT_SERVER_NAME, FIELD_EXPIRY, FIELD_SIGNATURE};
// Same roles for read endpoints: position in the array form, bit in seen, and the index
// string_target maps to endpoint (0), port (1) and server name (2).
constexpr std::size_t INFO_FIELDS = 3;
constexpr std::array<std::string_view, INFO_FIELDS> INFO_KEYS = {"Endpoint", "EndpointPort", "EndpointServerName"};

// Line and column of the last byte the JSON reader consumed: lines from 1,
// columns from 1 within the line (0 right after a line feed or at the start).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  // Where the reader stood one byte earlier: a number ends only when the
  // reader has consumed the byte after it.
  std::size_t previous_line = 1;
  std::size_t previous_column = 0;
};

// A byte iterator that moves a shared Position as the reader consumes input.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Forward iterators must be default constructible; a default one holds null pointers and must
  // not be dereferenced or advanced.
  CountingIterator() = default;
  CountingIterator(const char* at, Position* position) : at_(at), position_(position) {}

  reference operator*() const { return *at_; }
  // Saves the old place as previous before moving. A line feed starts the next line at column 0,
  // and any other byte adds one column, so a multi-byte UTF-8 character adds one column per byte.
  CountingIterator& operator++() {
    position_->previous_line = position_->line;
    position_->previous_column = position_->column;
    if (*at_ == '\n') {
      ++position_->line;
      position_->column = 0;
    } else {
      ++position_->column;
    }
    ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  // Compares only the byte address, so the reader stops when `first` reaches `last`; both carry
  // the same Position, and only the iterator the reader advances moves it.
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.at_ == b.at_; }

 private:
  const char* at_ = nullptr;
  Position* position_ = nullptr;
};

// Makes a double read as floating point in an error text: fmt's shortest form of 2.0 is "2", which
// becomes "2.0", while "1.5", text with an exponent, "nan" or "inf" already hold one of ".eEni"
// and stay as they are.
std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
  return text;
}

// What the decoder expects of the next value.
enum class Expect {
  Data,       // EndpointData, object or array
  Info,       // EndpointInfo, object or array
  Bool,       // Ok
  OptString,  // Error
  U32,        // ErrorCode
  String,     // required strings
  Expiry,     // string, RFC 3339 in UTC or empty
  Endpoints,  // null or array of EndpointInfo
  Skip,       // an unknown key's value
};

enum class FrameKind { DataObject, DataArray, Endpoints, InfoObject, InfoArray, Skip };

// seen is a bit set over at most 11 fields, so 32 bits suffice. skip_depth counts the containers
// open inside an unknown key's value, its own included, so one Skip frame stands for the whole
// nested value.
struct Frame {
  FrameKind kind;
  // -1 also covers an unknown key, whose value expected() then maps to Skip.
  int field = -1;           // objects: the field of the pending value, -1 unknown
  std::size_t index = 0;    // arrays: values seen so far
  std::uint32_t seen = 0;   // objects: fields given so far
  std::size_t skip_depth = 0;
};

// The SAX handler: checks each event against the expected shape and builds
// the result as it goes; the first problem stops the reader.
class Decoder {
 public:
  // The Position must outlive the decoder; with_position reads it whenever an error is recorded.
  explicit Decoder(const Position* position) : position_(position) {}

  [[nodiscard]] bool finished() const { return finished_; }
  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }
  // Moves the result out, so it is called once, after finished() and with no error.
  [[nodiscard]] EndpointData take() { return std::move(data_); }

  // --- SAX interface ---
  bool null() {
    number_ = false;
    return scalar(Scalar{ScalarKind::Null});
  }
  bool boolean(bool value) {
    number_ = false;
    return scalar(Scalar{ScalarKind::Bool, value});
  }
  // The reader reports a number only after consuming the byte that ends it, so number_ makes
  // with_position use the previous place. In {"Ok":true,"EndpointPort":9000} the digits fill
  // columns 27 to 30 and the brace at 31 ends the number, so the error reads column 30.
  bool number_integer(json::number_integer_t value) {
    number_ = true;
    Scalar s{ScalarKind::Integer};
    s.integer = value;
    return scalar(s);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    number_ = true;
    Scalar s{ScalarKind::Unsigned};
    s.unsigned_value = value;
    return scalar(s);
  }
  bool number_float(json::number_float_t value, const json::string_t&) {
    number_ = true;
    Scalar s{ScalarKind::Float};
    s.float_value = value;
    return scalar(s);
  }
  // Passes the reader's string by pointer so scalar can move it into the result instead of copying
  // it.
  bool string(json::string_t& value) {
    number_ = false;
    Scalar s{ScalarKind::String};
    s.text = &value;
    return scalar(s);
  }
  bool binary(json::binary_t&) { return fail_with("invalid type: byte array, expected a value"); }

  // expected() may have stopped the decoder for a value an array has no room for; returning false
  // then ends the parse without a second message. info_ is reset per read endpoint so an entry
  // never keeps fields of the one before. An unknown key's object opens a Skip frame with depth 1.
  bool start_object(std::size_t) {
    number_ = false;
    Expect expect = expected();
    if (stopped_) return false;
    switch (expect) {
      case Expect::Data: return push(Frame{FrameKind::DataObject});
      case Expect::Info:
        info_ = EndpointInfo{};
        return push(Frame{FrameKind::InfoObject});
      case Expect::Skip: return push(Frame{FrameKind::Skip, -1, 0, 0, 1});
      default: return invalid_type("map", expect);
    }
  }

  // Emplacing the list on '[' makes "ReadEndpoints":[] a present, empty list, distinct from null
  // or an absent key; each entry is appended when its container closes. An object here falls to
  // the default and reads "invalid type: map, expected a sequence".
  bool start_array(std::size_t) {
    number_ = false;
    Expect expect = expected();
    if (stopped_) return false;
    switch (expect) {
      case Expect::Data: return push(Frame{FrameKind::DataArray});
      case Expect::Info:
        info_ = EndpointInfo{};
        return push(Frame{FrameKind::InfoArray});
      case Expect::Endpoints:
        data_.read_endpoints.emplace();
        return push(Frame{FrameKind::Endpoints});
      case Expect::Skip: return push(Frame{FrameKind::Skip, -1, 0, 0, 1});
      default: return invalid_type("sequence", expect);
    }
  }

  // Skip frames ignore keys; DataObject and InfoObject match them against their key list. A known
  // key sets its bit and becomes the pending field; a second occurrence fails, so
  // {"Ok":true,"Ok":true} stops at column 15, the closing quote of the second key. Unknown keys
  // leave field at -1 and are never recorded in seen, so they may repeat.
  bool key(json::string_t& key) {
    number_ = false;
    Frame& top = stack_.back();
    if (top.kind == FrameKind::Skip) return true;
    const bool data = top.kind == FrameKind::DataObject;
    top.field = -1;
    const std::size_t count = data ? DATA_FIELDS : INFO_FIELDS;
    for (std::size_t i = 0; i < count; ++i) {
      if ((data ? DATA_KEYS[i] : INFO_KEYS[i]) == key) {
        if (top.seen & (1u << i)) return fail_with(fmt::format("duplicate field `{}`", key));
        top.seen |= 1u << i;
        top.field = static_cast<int>(i);
        break;
      }
    }
    return true;
  }

  bool end_object() {
    number_ = false;
    return end_container();
  }
  bool end_array() {
    number_ = false;
    return end_container();
  }

  // Records the reader's syntax error only if the decoder has none, clears number_ so the position
  // is the reader's current byte, and returns false to end parsing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    number_ = false;
    if (!error_) error_ = describe_parse_error(error.what());
    return false;
  }

  [[nodiscard]] std::string with_position(const std::string& message) const {
    if (number_) {
      return fmt::format("{} at line {} column {}", message, position_->previous_line, position_->previous_column);
    }
    return fmt::format("{} at line {} column {}", message, position_->line, position_->column);
  }

 private:
  // Carries any scalar event to one function; only the member matching kind is set, and text
  // points at the reader's string, used only during the event.
  enum class ScalarKind { Null, Bool, Integer, Unsigned, Float, String };
  struct Scalar {
    ScalarKind kind;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_value = 0;
    double float_value = 0;
    json::string_t* text = nullptr;
  };

  // Strings show only as a byte length, so no reply text, the signature included, reaches an
  // error: "yes" reads "string of 3 bytes".
  static std::string unexpected(const Scalar& s) {
    switch (s.kind) {
      case ScalarKind::Null: return "null";
      case ScalarKind::Bool: return fmt::format("boolean `{}`", s.boolean);
      case ScalarKind::Integer: return fmt::format("integer `{}`", s.integer);
      case ScalarKind::Unsigned: return fmt::format("integer `{}`", s.unsigned_value);
      case ScalarKind::Float: return fmt::format("floating point `{}`", float_text(s.float_value));
      case ScalarKind::String: return fmt::format("string of {} bytes", s.text->size());
    }
    return "value";
  }

  static std::string_view expectation(Expect expect) {
    switch (expect) {
      case Expect::Data: return "struct EndpointData";
      case Expect::Info: return "struct EndpointInfo";
      case Expect::Bool: return "a boolean";
      case Expect::OptString:
      case Expect::String:
      case Expect::Expiry: return "a string";
      case Expect::U32: return "u32";
      case Expect::Endpoints: return "a sequence";
      case Expect::Skip: return "any value";
    }
    return "a value";
  }

  // Serves both forms: an object passes its pending key's field, an array its index. -1, an
  // unknown key, gives Skip; the default covers the six required strings, Username through
  // Signature except Expiry.
  static Expect data_field_expect(int field) {
    switch (field) {
      case FIELD_OK: return Expect::Bool;
      case FIELD_ERROR: return Expect::OptString;
      case FIELD_ERROR_CODE: return Expect::U32;
      case FIELD_EXPIRY: return Expect::Expiry;
      case FIELD_READ_ENDPOINTS: return Expect::Endpoints;
      case -1: return Expect::Skip;
      default: return Expect::String;
    }
  }

  // The expectation for the value that starts now; sets an error (and
  // `stopped_`) for a value an array has no room for.
  Expect expected() {
    // An empty stack means the outermost value, which must be EndpointData.
    if (stack_.empty()) return Expect::Data;
    Frame& top = stack_.back();
    switch (top.kind) {
      case FrameKind::DataObject: return data_field_expect(top.field);
      case FrameKind::InfoObject: return top.field == -1 ? Expect::Skip : Expect::String;
      case FrameKind::DataArray:
        // An EndpointData array takes indexes 0 to 10; a twelfth value breaks out to "trailing
        // characters". In [true,null,0,"","","","","","","",null,1] the extra 1 sits at column 40.
        if (top.index >= DATA_FIELDS) break;
        return data_field_expect(static_cast<int>(top.index));
      case FrameKind::InfoArray:
        if (top.index >= INFO_FIELDS) break;
        return Expect::String;
      case FrameKind::Endpoints: return Expect::Info;
      case FrameKind::Skip: return Expect::Skip;
    }
    // Callers check stopped_ before using the returned expectation.
    fail_with("trailing characters");
    return Expect::Skip;
  }

  // Containers inside an unknown key's value raise the Skip frame's skip_depth instead of pushing
  // frames, so the limit adds skip_depth to the stack size; 200 nested arrays under an unknown key
  // fail here although their contents are never read.
  bool push(Frame frame) {
    if (stack_.size() + 1 > MAX_DEPTH) return fail_with("recursion limit exceeded");
    if (!stack_.empty() && stack_.back().kind == FrameKind::Skip) {
      ++stack_.back().skip_depth;
      if (stack_.size() + stack_.back().skip_depth > MAX_DEPTH) return fail_with("recursion limit exceeded");
      return true;
    }
    stack_.push_back(frame);
    return true;
  }

  bool invalid_type(const std::string& found, Expect expect) {
    return fail_with(fmt::format("invalid type: {}, expected {}", found, expectation(expect)));
  }

  // Keeps only the first message; stopped_ makes later events refuse, and false tells the reader
  // to stop.
  bool fail_with(std::string message) {
    if (!error_) error_ = with_position(message);
    stopped_ = true;
    return false;
  }

  bool scalar(const Scalar& s) {
    Expect expect = expected();
    if (stopped_) return false;
    // Which string member of the current struct the value fills, if any.
    std::string* target = nullptr;
    // Error accepts null, which clears it, or any string, NUL bytes included. Required strings and
    // Expiry refuse other kinds and any NUL byte; Expiry goes through deserialize_maybe_datetime,
    // and other strings are moved into the slot string_target picks.
    if (expect == Expect::String || expect == Expect::OptString || expect == Expect::Expiry) {
      if (s.kind == ScalarKind::Null && expect == Expect::OptString) {
        data_.error.reset();
        return value_done();
      }
      if (s.kind != ScalarKind::String) return invalid_type(unexpected(s), expect);
      if (expect != Expect::OptString && s.text->find('\0') != std::string::npos) {
        return fail_with("invalid value: string with a NUL byte, expected a string without NUL");
      }
      if (expect == Expect::Expiry) {
        auto expiry = deserialize_maybe_datetime(*s.text);
        if (!expiry) return fail_with(expiry.error());
        data_.expiry = *expiry;
        return value_done();
      }
      if (expect == Expect::OptString) {
        data_.error = std::move(*s.text);
        return value_done();
      }
      target = string_target();
      *target = std::move(*s.text);
      return value_done();
    }
    switch (expect) {
      case Expect::Skip: return value_done();
      case Expect::Bool:
        if (s.kind != ScalarKind::Bool) return invalid_type(unexpected(s), expect);
        data_.ok = s.boolean;
        return value_done();
      // The reader reports non-negative integers as unsigned and negative ones as signed, so -1
      // and 4294967296 read "invalid value" while 1.5, a string or a boolean reads "invalid type";
      // 4294967295 is the largest accepted.
      case Expect::U32:
        if (s.kind == ScalarKind::Unsigned && s.unsigned_value <= std::numeric_limits<std::uint32_t>::max()) {
          data_.error_code = static_cast<std::uint32_t>(s.unsigned_value);
          return value_done();
        }
        if (s.kind == ScalarKind::Unsigned || s.kind == ScalarKind::Integer) {
          return fail_with(fmt::format("invalid value: {}, expected u32", unexpected(s)));
        }
        return invalid_type(unexpected(s), expect);
      // Null clears the list, as an absent key leaves it; a list arrives through start_array
      // instead.
      case Expect::Endpoints:
        if (s.kind == ScalarKind::Null) {
          data_.read_endpoints.reset();
          return value_done();
        }
        return invalid_type(unexpected(s), expect);
      // Reached by the Data and Info expectations: a scalar where a struct belongs.
      default: return invalid_type(unexpected(s), expect);
    }
  }

  // Called only for Expect::String, so the field is one of the string slots: objects use the
  // pending key's field, arrays the index. In an EndpointData array index 3 fills username; in a
  // read endpoint index 2 or key EndpointServerName fills the server name.
  std::string* string_target() {
    Frame& top = stack_.back();
    const bool info = top.kind == FrameKind::InfoObject || top.kind == FrameKind::InfoArray;
    const int field = (top.kind == FrameKind::DataObject || top.kind == FrameKind::InfoObject)
                          ? top.field
                          : static_cast<int>(top.index);
    if (info) {
      switch (field) {
        case 0: return &info_.endpoint;
        case 1: return &info_.endpoint_port;
        default: return &info_.endpoint_server_name;
      }
    }
    switch (field) {
      case FIELD_USERNAME: return &data_.username;
      case FIELD_FILE_SYSTEM_ID: return &data_.file_system_id;
      case FIELD_ENDPOINT: return &data_.endpoint;
      case FIELD_ENDPOINT_PORT: return &data_.endpoint_port;
      case FIELD_ENDPOINT_SERVER_NAME: return &data_.endpoint_server_name;
      default: return &data_.signature;
    }
  }

  // A value of the top frame is complete.
  bool value_done() {
    // An empty stack means the outermost container has just closed; a top-level scalar never gets
    // here, as it fails as an invalid type first. Otherwise objects clear the pending field and
    // arrays count the value.
    if (stack_.empty()) {
      finished_ = true;
      return true;
    }
    Frame& top = stack_.back();
    switch (top.kind) {
      case FrameKind::DataObject:
      case FrameKind::InfoObject: top.field = -1; break;
      case FrameKind::DataArray:
      case FrameKind::InfoArray:
      case FrameKind::Endpoints: ++top.index; break;
      case FrameKind::Skip: break;
    }
    return true;
  }

  bool end_container() {
    Frame& top = stack_.back();
    if (top.kind == FrameKind::Skip && --top.skip_depth > 0) return true;
    Frame done = top;
    stack_.pop_back();
    switch (done.kind) {
      case FrameKind::DataObject:
        for (int field : DATA_REQUIRED) {
          if (!(done.seen & (1u << field))) return fail_with(fmt::format("missing field `{}`", DATA_KEYS[field]));
        }
        break;
      case FrameKind::InfoObject:
        for (std::size_t field = 0; field < INFO_FIELDS; ++field) {
          if (!(done.seen & (1u << field))) return fail_with(fmt::format("missing field `{}`", INFO_KEYS[field]));
        }
        break;
      case FrameKind::DataArray:
        if (done.index < DATA_FIELDS) {
          return fail_with(fmt::format("invalid length {}, expected struct EndpointData with 11 elements", done.index));
        }
        break;
      case FrameKind::InfoArray:
        if (done.index < INFO_FIELDS) {
          return fail_with(fmt::format("invalid length {}, expected struct EndpointInfo with 3 elements", done.index));
        }
        break;
      case FrameKind::Endpoints:
      case FrameKind::Skip: break;
    }
    // Info frames sit only inside an Endpoints frame, which emplaced the list; value_done then
    // counts the entry in that parent frame.
    if (done.kind == FrameKind::InfoObject || done.kind == FrameKind::InfoArray) {
      data_.read_endpoints->push_back(std::move(info_));
    }
    return value_done();
  }

  // nlohmann's "[json.exception.parse_error.101] parse error at line 1,
  // column 5: <description>; last read: '<token>'; expected ..." without the
  // prefix (our own position is appended) and without the token, which may
  // hold reply text.
  std::string describe_parse_error(std::string_view what) const {
    // Keeps the text after the first ": " that follows "column ", then "A; last read: 'x';
    // expected B" becomes "A; expected B"; without "'; expected " everything from "; last read" on
    // is dropped.
    std::string_view description = what;
    if (auto column = what.find("column "); column != std::string_view::npos) {
      if (auto colon = what.find(": ", column); colon != std::string_view::npos) description = what.substr(colon + 2);
    }
    std::string out(description);
    if (auto last_read = out.find("; last read: '"); last_read != std::string::npos) {
      auto expected_at = out.find("'; expected ", last_read);
      out.erase(last_read, expected_at == std::string::npos ? std::string::npos : expected_at + 1 - last_read);
    }
    return with_position(out);
  }

  const Position* position_;
  std::vector<Frame> stack_;
  EndpointData data_;
  // The read endpoint under construction; Info frames never nest, so one buffer suffices.
  EndpointInfo info_;
  std::optional<std::string> error_;
  // Set only by fail_with; error_ may also be set by parse_error, when the reader stops by itself.
  bool stopped_ = false;
  bool finished_ = false;
  bool number_ = false;  // the event being handled is a number
};

}  // namespace

std::string EndpointInfo::debug_text() const {
  namespace debug = kelvane_common::debug;
  return fmt::format("EndpointInfo {{ endpoint: {}, endpoint_port: {}, endpoint_server_name: {} }}",
                     debug::quoted(endpoint), debug::quoted(endpoint_port), debug::quoted(endpoint_server_name));
}

// The signature prints as the fixed text <redacted>; the other strings go through debug::quoted,
// the optional error and endpoint list through debug::optional.
std::string EndpointData::debug_text() const {
  namespace debug = kelvane_common::debug;
  auto quoted = [](const std::string& text) { return debug::quoted(text); };
  return fmt::format(
      "EndpointData {{ ok: {}, error: {}, error_code: {}, username: {}, file_system_id: {}, endpoint: {}, "
      "endpoint_port: {}, endpoint_server_name: {}, expiry: {}, signature: <redacted>, read_endpoints: {} }}",
      ok, debug::optional(error, quoted), error_code, quoted(username), quoted(file_system_id), quoted(endpoint),
      quoted(endpoint_port), quoted(endpoint_server_name), expiry.to_string(),
      debug::optional(read_endpoints, [](const std::vector<EndpointInfo>& list) {
        return debug::list(list, [](const EndpointInfo& info) { return info.debug_text(); });
      }));
}

// max_bytes limits the raw bytes before quoting, so escapes can make the result longer. Bytes of
// the form 10xxxxxx continue a UTF-8 character; text[cut] exists since the text is longer than
// max_bytes. For "ab\xc3\xa9cd" and 3 the byte at 3 continues a character, cut drops to 2, and
// "ab" is quoted with "..." after it.
std::string quoted_server_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return kelvane_common::debug::quoted(text);
  // Cut on a character boundary so the excerpt stays valid UTF-8.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return kelvane_common::debug::quoted(text.substr(0, cut)) + "...";
}

// Empty text gives the default UtcDateTime, which the tests compare to the epoch. Only the offset
// is checked: "-00:00" passes, while "2030-01-01T01:00:00+01:00" fails though it names the same
// instant as midnight UTC.
kelvane_common::Result<UtcDateTime, std::string> deserialize_maybe_datetime(std::string_view text) {
  if (text.empty()) return UtcDateTime();
  auto parsed = parse_rfc3339(text);
  if (!parsed) return fail("Could not parse datetime: " + parsed.error());
  if (parsed->offset_seconds != 0) return fail(std::string("Datetime must be in UTC"));
  return parsed->instant;
}

// Both iterators and the decoder use `position`, so all three live in this frame. strict=true
// makes the reader refuse anything but whitespace after the value. A decoder message, from the
// handler or the reader's syntax error, wins; otherwise a parse that stopped or ended before the
// value closed reports EOF at the current place.
kelvane_common::Result<EndpointData, std::string> decode_endpoint_data(std::string_view bytes) {
  Position position;
  Decoder decoder(&position);
  CountingIterator first(bytes.data(), &position);
  CountingIterator last(bytes.data() + bytes.size(), &position);
  bool accepted = json::sax_parse(first, last, &decoder, json::input_format_t::json, /*strict=*/true);
  if (decoder.error()) return fail(*decoder.error());
  if (!accepted || !decoder.finished()) return fail(decoder.with_position("EOF while parsing a value"));
  return decoder.take();
}

}  // namespace tamsel_client::auth::mount
