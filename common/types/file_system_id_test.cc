/*
 * Tests FileSystemId parsing and display. A table drives parse over accepted and refused texts,
 * capturing log records so each refusal leaves exactly one trace line with the expected reason and
 * each success none. A second test pins the sixteen-digit lower-case display form and checks that
 * parsing it gives back the same id.
 */
#include "common/types/file_system_id.h"

#include <gtest/gtest.h>

#include "common/log/log.h"

namespace kelvane_common::types {
namespace {

TEST(FileSystemId, ParseTable) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
    // Empty for an accepted text, which must log nothing.
    std::string_view logged;  // the trace line of a failure
  } cases[] = {
      {"dsk-ff", 255, ""},
      {"dsk-FF", 255, ""},
      {"dsk-00000000000000ff", 255, ""},
      {"fs-+1f", 31, ""},
      {"dsk-0000000000000000001", 1, ""},
      {"dsk-ffffffffffffffff", 0xffffffffffffffff, ""},
      {"dsk-", std::nullopt, "failed to parse FileSystemId (dsk-): cannot parse integer from empty string"},
      {"dsk-+", std::nullopt, "failed to parse FileSystemId (dsk-+): invalid digit found in string"},
      {"dsk--", std::nullopt, "failed to parse FileSystemId (dsk--): invalid digit found in string"},
      {"dsk--1", std::nullopt, "failed to parse FileSystemId (dsk--1): invalid digit found in string"},
      {"dsk-++1", std::nullopt, "failed to parse FileSystemId (dsk-++1): invalid digit found in string"},
      {"dsk-0x1f", std::nullopt, "failed to parse FileSystemId (dsk-0x1f): invalid digit found in string"},
      {"dsk-1f ", std::nullopt, "failed to parse FileSystemId (dsk-1f ): invalid digit found in string"},
      {"dsk-10000000000000000", std::nullopt,
       "failed to parse FileSystemId (dsk-10000000000000000): number too large to fit in target type"},
      {"fs-", std::nullopt, "failed to parse FileSystemId (fs-): cannot parse integer from empty string"},
      {"fs-g", std::nullopt, "failed to parse FileSystemId (fs-g): invalid digit found in string"},
      {"DSK-ff", std::nullopt, "failed to parse FileSystemId (DSK-ff): missing dsk- or fs- prefix"},
      {"Fs-ff", std::nullopt, "failed to parse FileSystemId (Fs-ff): missing dsk- or fs- prefix"},
      {"ff", std::nullopt, "failed to parse FileSystemId (ff): missing dsk- or fs- prefix"},
      {"", std::nullopt, "failed to parse FileSystemId (): missing dsk- or fs- prefix"},
  };
  for (const auto& c : cases) {
    // A fresh capture per case, so records from earlier cases do not count.
    log::Capture capture;
    auto id = FileSystemId::parse(c.text);
    // ASSERT ends the whole test on a mismatch, so *c.value below is only read when an expected
    // value exists.
    ASSERT_EQ(id.has_value(), c.value.has_value()) << c.text;
    if (id) {
      EXPECT_EQ(id->value(), *c.value) << c.text;
      EXPECT_TRUE(capture.records().empty()) << c.text;
    } else {
      auto records = capture.records();
      // Exactly one record: parse logs once and returns, even though it may try both prefixes.
      ASSERT_EQ(records.size(), 1u) << c.text;
      EXPECT_EQ(records[0].level, log::Level::Trace);
      EXPECT_EQ(records[0].target, "kelvane_common::types");
      EXPECT_EQ(records[0].message, c.logged);
    }
  }
}

TEST(FileSystemId, DisplayIsSixteenLowerCaseDigitsAndRoundTrips) {
  EXPECT_EQ(FileSystemId(255).to_string(), "dsk-00000000000000ff");
  EXPECT_EQ(FileSystemId(0).to_string(), "dsk-0000000000000000");
  EXPECT_EQ(FileSystemId(0xABCDEF0123456789).to_string(), "dsk-abcdef0123456789");
  // {} gives the display form and {:?} the debug form, which for this type are the same text.
  EXPECT_EQ(fmt::format("[{}] {:?}", FileSystemId(1), FileSystemId(1)), "[dsk-0000000000000001] dsk-0000000000000001");
  // The values cover zero, one, a small value, the top bit alone and all bits set, so both the
  // zero padding and the full width round-trip.
  for (std::uint64_t v : {0ull, 1ull, 0xffull, 0x8000000000000000ull, ~0ull}) {
    EXPECT_EQ(FileSystemId::parse(FileSystemId(v).to_string()), FileSystemId(v));
  }
}

}  // namespace
}  // namespace kelvane_common::types
