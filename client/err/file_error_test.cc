/*
 * Pins FileError's public behaviour: the name and message rule of each of the 30 kinds, and
 * quoting and escaping in debug text and fmt output. It also covers the constructor checks,
 * equality after a move, the mapping of every status number including out-of-range ones, and the
 * error log for UnsupportedVersion.
 */
#include "client/err/file_error.h"

#include <gtest/gtest.h>

#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "common/proto/file_protocol.pb.h"

#include <limits>

namespace tamsel_client::err {
namespace {

using Kind = FileError::Kind;
namespace wire = kelvane_common::proto::file_protocol;

TEST(FileError, EveryKindPrintsItsName) {
  // Kept as a literal list, apart from KIND_NAMES, so a reorder or rename in the implementation
  // fails here.
  const std::string_view names[] = {
      "Timeout", "ConnectionError", "ServerError", "UserError", "GenericFailure", "SystemError",
      "ControlServerNotRunning", "ControlServerGenerationMismatch", "InvalidArguments", "BadFileHandle",
      "StaleFileHandle", "NoSuchFile", "FileExists", "DelegationConflict", "InsufficientPermissions",
      "AttributeUpdateNotPermitted", "ReadOnly", "DirectoryModified", "DirectoryNotEmpty", "CannotReadNonFile",
      "NotDirectory", "IsADirectory", "TooManySymlinks", "ReadInconsistencyTryAgain", "FileSystemUnowned",
      "ImmutableSubtreeConflict", "NoSuchAttribute", "AttributeTooLong", "AttributeExists", "UnsupportedVersion",
  };
  // Adding a kind without extending this list fails to compile.
  static_assert(std::size(names) == FileError::KIND_COUNT);
  for (int i = 0; i < FileError::KIND_COUNT; ++i) {
    auto kind = static_cast<Kind>(i);
    // Indices 1 to 5 are the message kinds; for those the text is the name followed by ("m").
    bool with_message = i >= 1 && i <= 5;
    EXPECT_EQ(FileError::kind_has_message(kind), with_message) << names[i];
    FileError error = with_message ? FileError(kind, "m") : FileError(kind);
    EXPECT_EQ(error.debug_text(), with_message ? std::string(names[i]) + "(\"m\")" : std::string(names[i]));
  }
}

// Covers quotes, backslashes, control characters, an embedded NUL, an empty message and non-ASCII
// bytes.
TEST(FileError, MessageIsQuotedAndEscapedOnOneLine) {
  struct Case {
    FileError error;
    std::string_view text;
  } cases[] = {
      {FileError::server_error("Server overloaded"), R"(ServerError("Server overloaded"))"},
      {FileError::server_error("say \"hi\" \\ now\nnext\ttab\rret"),
       R"(ServerError("say \"hi\" \\ now\nnext\ttab\rret"))"},
      {FileError::server_error(std::string("nul\0end\x01\x7f", 9)), R"(ServerError("nul\0end\u{1}\u{7f}"))"},
      {FileError::user_error("it's"), R"(UserError("it's"))"},
      {FileError::user_error(""), R"(UserError(""))"},
      {FileError::generic_failure("caf\xC3\xA9 \xFF"), "GenericFailure(\"caf\xC3\xA9 \xEF\xBF\xBD\")"},
      {FileError::system_error("x"), R"(SystemError("x"))"},
      {FileError::connection_error("CRC mismatch"), R"(ConnectionError("CRC mismatch"))"},
  };
  for (const auto& c : cases) {
    // Each case checks debug_text, the fmt formatter, and that no newline survives escaping.
    EXPECT_EQ(c.error.debug_text(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    EXPECT_EQ(c.error.debug_text().find('\n'), std::string::npos);
  }
}

TEST(FileError, PayloadMustMatchTheKind) {
  // Each constructor rejects the other family of kinds by throwing BrokenInvariant.
  EXPECT_THROW((void)FileError(Kind::ServerError), kelvane_common::error::BrokenInvariant);
  EXPECT_THROW(FileError(Kind::NoSuchFile, "x"), kelvane_common::error::BrokenInvariant);
}

TEST(FileError, MovingCarriesTheMessage) {
  FileError a = FileError::server_error(std::string(100, 'x'));
  FileError b = std::move(a);
  // The moved-to error keeps the full 100-byte message, and the inequality below shows that
  // equality compares the message as well as the kind.
  EXPECT_EQ(b.message(), std::string(100, 'x'));
  EXPECT_EQ(b, FileError::server_error(std::string(100, 'x')));
  EXPECT_NE(b, FileError::server_error("y"));
}

TEST(FileError, FromStatusCoversEveryStatus) {
  struct Case {
    std::int64_t status;
    std::string_view text;
  } cases[] = {
      {1, "InvalidArguments"},
      {2, R"(ServerError("Server error: SERVER_ERROR"))"},
      {3, R"(ServerError("IO Error: \"IO_ERROR\""))"},
      {4, "Timeout"},
      {5, "InsufficientPermissions"},
      {6, "NoSuchFile"},
      {7, "FileExists"},
      {8, "NoSuchFile"},
      {9, "NotDirectory"},
      {10, "IsADirectory"},
      {11, "DirectoryNotEmpty"},
      {12, R"(UserError("Inode locked"))"},
      {13, "DirectoryModified"},
      {14, "NoSuchAttribute"},
      {15, "AttributeTooLong"},
      {16, "UnsupportedVersion"},
      {17, R"(ServerError("Simultaneous mounts"))"},
      {18, R"(ServerError("Reauthentication required"))"},
      {19, "DelegationConflict"},
      {20, "FileSystemUnowned"},
      {21, R"(ConnectionError("CRC mismatch"))"},
      {22, "ImmutableSubtreeConflict"},
      {23, "AttributeUpdateNotPermitted"},
      {24, R"(ServerError("Server overloaded"))"},
      // Never success, whatever the number.
      {0, R"(ServerError("Unexpected success status (0) reported as a failure"))"},
      {25, R"(ServerError("Unknown response status: 25"))"},
      {-1, R"(ServerError("Unknown response status: -1"))"},
      {1000, R"(ServerError("Unknown response status: 1000"))"},
      {4294967295, R"(ServerError("Unknown response status: 4294967295"))"},
  };
  // Every case is checked through the raw-number entry point and, where the number fits in an int,
  // through the enumeration entry point as well.
  for (const auto& c : cases) {
    // Statuses 6 and 8 both print NoSuchFile, and 0 prints a ServerError, never success.
    EXPECT_EQ(FileError::from_status_code(c.status).debug_text(), c.text) << c.status;
    // 4294967295 exceeds int's range, so it is checked only through from_status_code.
    if (c.status >= std::numeric_limits<int>::min() && c.status <= std::numeric_limits<int>::max()) {
      // The enumeration may hold any number the server sent.
      auto status = static_cast<wire::ResponseStatus>(static_cast<int>(c.status));
      EXPECT_EQ(FileError::from_status(status).debug_text(), c.text) << c.status;
    }
  }
  // The exact message bytes behind the two easily confused forms.
  EXPECT_EQ(FileError::from_status_code(2).message(), "Server error: SERVER_ERROR");
  EXPECT_EQ(FileError::from_status_code(3).message(), "IO Error: \"IO_ERROR\"");
}

TEST(FileError, UnsupportedVersionLogsTheUpgradeHintOncePerCall) {
  kelvane_common::log::Capture capture;
  // Statuses 0 to 24 except 16 must log nothing.
  for (std::int64_t status = 0; status <= 24; ++status) {
    if (status != 16) (void)FileError::from_status_code(status);
  }
  // Checked before the UnsupportedVersion calls, so the records below can only come from those
  // calls.
  EXPECT_TRUE(capture.records().empty());

  (void)FileError::from_status_code(16);
  (void)FileError::from_status_code(16);
  auto records = capture.records();
  // Two calls give two records, because the hint is logged on every call, not once per process.
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    // Each record must be at error level under the err target and carry the exact hint text.
    EXPECT_EQ(record.level, kelvane_common::log::Level::Error);
    EXPECT_EQ(record.target, "tamsel_client::err");
    EXPECT_EQ(record.message, unsupported_version_message());
  }
  // The hint is built from INSTALL_SCRIPT_URL, so it follows that constant.
  EXPECT_EQ(unsupported_version_message(),
            std::string("Client version is not supported by the server. Please install a newer version of the Tamsel "
                        "client by running: curl -fsSL ") +
                std::string(INSTALL_SCRIPT_URL) + " | sh");
}

}  // namespace
}  // namespace tamsel_client::err
