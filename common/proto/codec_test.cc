// Strict decoding: what libprotobuf alone would accept but this protocol
// refuses, the skipping of unknown fields, and checked encoding.
#include "common/proto/codec.h"

#include <fmt/format.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <atomic>
#include <span>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "common/proto/file_protocol.pb.h"

namespace kelvane_common::proto {
namespace {

using file_protocol::ResponseOperation;

std::vector<std::uint8_t> bytes_of(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < hex.size();) {
    while (i < hex.size() && hex[i] == ' ') ++i;
    if (i >= hex.size()) break;
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::vector<std::uint8_t> nested_groups(int depth) {
  std::vector<std::uint8_t> out;
  // Field 999: start group 0xBB 0x3E, end group 0xBC 0x3E.
  for (int i = 0; i < depth; ++i) out.insert(out.end(), {0xBB, 0x3E});
  out.insert(out.end(), {0x08, 0x01});
  for (int i = 0; i < depth; ++i) out.insert(out.end(), {0xBC, 0x3E});
  return out;
}

struct Refused {
  const char* name;
  std::vector<std::uint8_t> bytes;
  const char* reason;  // expected start of the reason
  bool lenient_in_libprotobuf;
};

TEST(ProtoStrictDecode, RefusesMalformedInput) {
  const Refused cases[] = {
      {"status as length-delimited", bytes_of("12 01 05"), "invalid wire type: length-delimited (expected varint)", true},
      {"operation id as 64-bit", bytes_of("09 01 02 03 04 05 06 07 08"), "invalid wire type: 64-bit", true},
      {"string as varint", bytes_of("20 01"), "invalid wire type: varint (expected length-delimited)", true},
      {"message as 32-bit", bytes_of("35 01 02 03 04"), "invalid wire type: 32-bit", true},
      {"known field as group", bytes_of("0B 0C"), "invalid wire type: start-group", true},
      {"varint overflowing 64 bits", bytes_of("08 FF FF FF FF FF FF FF FF FF 7F"), "invalid varint", true},
      {"field number 0, varint", bytes_of("00 01"), "invalid field number 0", false},
      {"field number 0, length-delimited", bytes_of("02 00"), "invalid field number 0", false},
      {"field number 0 after a field", bytes_of("08 01 00"), "invalid field number 0", false},
      {"truncated varint value", bytes_of("08 80"), "truncated varint", false},
      {"truncated key", bytes_of("80"), "truncated varint", false},
      {"varint of eleven bytes", bytes_of("08 FF FF FF FF FF FF FF FF FF FF 01"), "invalid varint", false},
      {"length beyond the buffer", bytes_of("22 05 61"), "length beyond the remaining bytes", false},
      {"nested length beyond its message", bytes_of("32 03 0A 05 08 01 02 03 04"),
       "length beyond the remaining bytes", false},
      {"truncated 64-bit unknown field", bytes_of("F9 3E 01 02"), "buffer underflow", false},
      {"invalid UTF-8", bytes_of("22 01 FF"), "invalid string value: data is not UTF-8 encoded", false},
      {"UTF-16 surrogate in UTF-8", bytes_of("22 03 ED A0 80"), "invalid string value", false},
      {"wire type 6", bytes_of("0E"), "invalid wire type value 6", false},
      {"wire type 7", bytes_of("0F"), "invalid wire type value 7", false},
      {"end group without start", bytes_of("BC 3E"), "unexpected end-group key", false},
      {"mismatched end group", bytes_of("BB 3E C4 3E"), "unexpected end-group key", false},
      {"unterminated group", bytes_of("BB 3E 08 01"), "unterminated group", false},
      {"key above 2^32 - 1", bytes_of("80 80 80 80 10 00"), "invalid key value", false},
      {"key padded to six bytes", bytes_of("88 80 80 80 80 00 01"), "invalid key value", false},
      {"length padded to six bytes", bytes_of("22 80 80 80 80 80 00"), "invalid length", false},
      {"nesting of 101 levels", nested_groups(101), "recursion limit reached", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseOperation lenient;
    google::protobuf::LogSilencer quiet;  // libprotobuf logs the invalid UTF-8 it refuses
    EXPECT_EQ(lenient.ParseFromArray(c.bytes.data(), static_cast<int>(c.bytes.size())), c.lenient_in_libprotobuf);
    auto decoded = decode<ResponseOperation>(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().reason.rfind(c.reason, 0), 0u) << decoded.error().text();
    EXPECT_EQ(decoded.error().message, "ResponseOperation");
  }
}

TEST(ProtoStrictDecode, ErrorNamesThePathFromTheInnermostField) {
  ResponseOperation response;
  auto* entry = response.mutable_read_directory_response()->add_entries();
  entry->mutable_attributes()->set_link_target("x");
  std::vector<std::uint8_t> bytes = encode_to_vector(response);
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == 'x') at = i;
  }
  bytes[at] = 0xFF;
  auto decoded = decode<ResponseOperation>(bytes);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().text(),
            fmt::format("failed to decode ResponseOperation: InodeAttributes.link_target: DirectoryEntry.attributes: "
                        "ReadDirectoryResponse.entries: ResponseOperation.response_data: invalid string value: data "
                        "is not UTF-8 encoded (at byte {})",
                        at));
}

TEST(ProtoStrictDecode, SkipsUnknownFieldsOfEveryWireTypeWithoutKeepingThem) {
  // Known operation id 5 between unknown fields 999 (varint, 64-bit,
  // length-delimited, group, 32-bit) and an unknown field number 3.
  const auto bytes =
      bytes_of("B8 3E 2A 08 05 B9 3E 01 02 03 04 05 06 07 08 BA 3E 02 FF FF BB 3E 08 01 BC 3E BD 3E 01 02 03 04 18 09");
  auto decoded = decode<ResponseOperation>(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(decoded->operation_id(), 5u);
  EXPECT_EQ(encode_to_vector(*decoded), bytes_of("08 05"));
}

TEST(ProtoStrictDecode, AcceptsNestingOfOneHundredLevels) {
  auto decoded = decode<ResponseOperation>(nested_groups(100));
  EXPECT_TRUE(decoded.has_value()) << decoded.error().text();
}

TEST(ProtoStrictDecode, TenByteVarintsAndNegativeNumbersDecode) {
  auto decoded = decode<ResponseOperation>(bytes_of("08 FF FF FF FF FF FF FF FF FF 01 10 FF FF FF FF FF FF FF FF FF 01"));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(decoded->operation_id(), UINT64_MAX);
  EXPECT_EQ(static_cast<int>(decoded->status()), -1);
}

// A message is held to the budget of what it keeps, its own encoding: bytes
// the parse drops (an unknown field, values replaced by later ones, overlong
// varints) do not raise it. So a message gets the same verdict as its
// re-encoding, and what it keeps stays within that encoding's budget. Each
// row puts such bytes before N empty `delegations_issued` elements (two
// bytes each on the wire, far more in memory): 60 fit into the budget of
// their encoding, 80 do not, though the dropped bytes would pay for them.
TEST(ProtoStrictDecode, GivesTheVerdictOfTheReEncoding) {
  auto repeat = [](std::string_view hex, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += fmt::format("{} ", hex);
    return out;
  };
  struct Case {
    const char* name;
    std::string dropped;  // hex
  };
  const Case cases[] = {
      {"an unknown field", "BA 3E 64 " + repeat("00", 100)},
      {"a status given fifty times", repeat("10 10", 50)},
      {"overlong varints", repeat("08 81 80 80 80 80 80 80 80 80 00", 10)},
      {"an error text replaced nine times", repeat("22 0A 61 62 63 64 65 66 67 68 69 6A", 10)},
  };
  auto check = [](const std::vector<std::uint8_t>& bytes, bool accepted) {
    // The re-encoding of what the parse keeps.
    ResponseOperation lenient;
    ASSERT_TRUE(lenient.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    lenient.DiscardUnknownFields();
    const std::vector<std::uint8_t> again = encode_to_vector(lenient);
    ASSERT_LT(again.size(), bytes.size());

    auto decoded = decode<ResponseOperation>(bytes);
    EXPECT_EQ(decoded.has_value(), accepted) << (decoded ? "" : decoded.error().text());
    EXPECT_EQ(decode<ResponseOperation>(again).has_value(), accepted);
    if (decoded) {
      EXPECT_EQ(encode_to_vector(*decoded), again);
      EXPECT_LE(decoded->SpaceUsedLong() - ResponseOperation().SpaceUsedLong(), decoded_size_budget(again.size()));
    } else {
      const std::string expected =
          fmt::format("bytes of memory for {} bytes of content ({} bytes on the wire)", again.size(), bytes.size());
      EXPECT_NE(decoded.error().reason.find(expected), std::string::npos) << decoded.error().text();
    }
  };
  for (const auto& c : cases) {
    for (const int elements : {60, 80}) {
      SCOPED_TRACE(fmt::format("{}, {} elements", c.name, elements));
      check(bytes_of(c.dropped + repeat("2A 00", elements)), elements == 60);
    }
  }
  {
    // Found by the fuzz target: accepted, and its re-encoding refused.
    SCOPED_TRACE("status repeated around unknown 64-bit fields");
    check(bytes_of("10 10 " + repeat("2A 00", 74) + repeat("10 10", 11) +
                   "19 E2 77 04 10 10 10 10 10 10 19 E2 77 04 0A 02 0C 01"),
          false);
  }
}

// The field tables are built on first use, possibly by several decoding
// threads at once.
// Many empty elements of repeated messages cost a few bytes each on the
// wire and far more in memory: a message whose parse would take more than
// its budget is refused before anything is parsed; real pages stay well
// inside it.
TEST(ProtoStrictDecode, TheHeapOfADecodedMessageIsBoundedByItsSize) {
  constexpr std::size_t SIZE = 2 << 20;
  auto repeated = [](std::vector<std::uint8_t> element, std::vector<std::uint8_t> wrapper_key = {}) {
    std::vector<std::uint8_t> body;
    while (body.size() + element.size() <= SIZE - 8) body.insert(body.end(), element.begin(), element.end());
    if (wrapper_key.empty()) return body;
    std::vector<std::uint8_t> out = wrapper_key;
    for (std::size_t n = body.size(); ; n >>= 7) {  // the wrapper's length
      out.push_back(static_cast<std::uint8_t>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0)));
      if (n < 0x80) break;
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  const Case hostile[] = {
      {"empty delegations_issued", repeated({0x2A, 0x00})},
      // read_directory_response (103) { entries { attributes {} } ... }
      {"entries with empty attributes", repeated({0x0A, 0x02, 0x1A, 0x00}, {0xBA, 0x06})},
      // hints { directory_entries {} }
      {"directory-entry hints", repeated({0x32, 0x02, 0x1A, 0x00})},
  };
  for (const auto& c : hostile) {
    ResponseOperation op;
    auto decoded = decode_into(op, c.bytes);
    ASSERT_FALSE(decoded.has_value()) << c.what;
    EXPECT_NE(decoded.error().reason.find("more than " + std::to_string(decoded_size_budget(c.bytes.size())) +
                                          " bytes of memory for " + std::to_string(c.bytes.size()) +
                                          " bytes on the wire"),
              std::string::npos)
        << c.what << ": " << decoded.error().text();
  }

  // A directory page with short names and full attributes, and the shortest
  // answers (an empty sub-message) decode within their budget.
  ResponseOperation page;
  page.set_operation_id(7);
  for (int i = 0; i < 1000; ++i) {
    auto* entry = page.mutable_read_directory_response()->add_entries();
    entry->set_name(fmt::format("f{}", i));
    entry->mutable_inode_location();
    auto* attributes = entry->mutable_attributes();
    attributes->set_inode_id(1000 + i);
    attributes->set_inode_type(file_protocol::InodeType(1));
    attributes->set_size(4096 * i);
    for (auto set : {&file_protocol::InodeAttributes::set_ctime, &file_protocol::InodeAttributes::set_mtime,
                     &file_protocol::InodeAttributes::set_atime, &file_protocol::InodeAttributes::set_btime}) {
      (attributes->*set)(1'700'000'000 + i);
    }
    attributes->set_mtime_nanos(123'456'789);
    attributes->set_uid(1000);
    attributes->set_gid(1000);
    attributes->set_mode(0100644);
    attributes->set_nlink(1);
  }
  ResponseOperation shortest;
  shortest.mutable_checkin_all_delegations_response();
  for (const auto* message : {&page, &shortest}) {
    const auto bytes = encode_to_vector(*message);
    ResponseOperation op;
    ASSERT_TRUE(decode_into(op, bytes).has_value());
    EXPECT_LE(op.SpaceUsedLong() - ResponseOperation().SpaceUsedLong(), decoded_size_budget(bytes.size()));
  }
}

TEST(ProtoStrictDecodeConcurrency, DecodesFromSeveralThreads) {
  ResponseOperation response;
  response.mutable_read_directory_response()->add_entries()->mutable_attributes()->set_link_target("t");
  const std::vector<std::uint8_t> bytes = encode_to_vector(response);
  std::vector<std::thread> threads;
  std::atomic<int> decoded{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (decode<ResponseOperation>(bytes).has_value()) ++decoded;
        if (decode<file_protocol::RequestOperation>(bytes_of("08 01")).has_value()) ++decoded;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(decoded.load(), 4 * 50 * 2);
}

// Each thread meets more message types than it keeps tables for at hand;
// every decode still checks against its own type's fields. Field 1 written
// as bytes suits the types whose field 1 is bytes, and is refused by those
// whose field 1 is a number.
TEST(ProtoStrictDecodeConcurrency, ManyTypesInTurnEachUseTheirOwnFields) {
  const std::vector<std::uint8_t> bytes_field = bytes_of("0A 01 61");
  using Decoder = bool (*)(std::span<const std::uint8_t>);
  const std::vector<std::pair<Decoder, bool>> cases = {
      {[](std::span<const std::uint8_t> b) { return decode<file_protocol::DirectoryEntry>(b).has_value(); }, true},
      {[](std::span<const std::uint8_t> b) { return decode<file_protocol::JournalNonce>(b).has_value(); }, false},
      {[](std::span<const std::uint8_t> b) { return decode<file_protocol::InodeBackpointer>(b).has_value(); }, true},
      {[](std::span<const std::uint8_t> b) { return decode<file_protocol::InodeAttributes>(b).has_value(); }, false},
      {[](std::span<const std::uint8_t> b) { return decode<file_protocol::ExtendedAttribute>(b).has_value(); }, true},
      {[](std::span<const std::uint8_t> b) { return decode<file_protocol::RequestUser>(b).has_value(); }, false},
      {[](std::span<const std::uint8_t> b) { return decode<file_protocol::InlinedExtendedAttribute>(b).has_value(); },
       true},
      {[](std::span<const std::uint8_t> b) { return decode<file_protocol::Delegation>(b).has_value(); }, false},
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const auto& [decode_one, accepted] = cases[static_cast<std::size_t>(i + t) % cases.size()];
        if (decode_one(bytes_field) != accepted) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ProtoEncode, ChecksCapacityBeforeWriting) {
  ResponseOperation response;
  response.set_operation_id(300);  // 08 AC 02
  std::vector<std::uint8_t> out(2, 0xEE);
  auto too_small = encode_into(response, out);
  ASSERT_FALSE(too_small.has_value());
  EXPECT_EQ(too_small.error().text(), "insufficient buffer capacity (required: 3, remaining: 2)");
  EXPECT_EQ(out, std::vector<std::uint8_t>(2, 0xEE));

  std::vector<std::uint8_t> buffer = {0x01};
  EXPECT_FALSE(encode(response, buffer, 3).has_value());
  EXPECT_EQ(buffer.size(), 1u);
  ASSERT_TRUE(encode(response, buffer, 4).has_value());
  EXPECT_EQ(buffer, bytes_of("01 08 AC 02"));
  EXPECT_EQ(encoded_len(response), 3u);

  out.resize(8);
  auto written = encode_into(response, out);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, 3u);
}

}  // namespace
}  // namespace kelvane_common::proto
