/*
 * Implements FileError. Kind names come from a table indexed by the Kind value, and the
 * constructors allow a message only for the five message kinds. Server statuses map to kinds, and
 * unnamed numbers, Ok and out-of-range codes all become ServerError messages.
 */
#include "client/err/file_error.h"

#include <array>

#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "common/proto/file_protocol.pb.h"

namespace tamsel_client::err {
namespace {

namespace wire = kelvane_common::proto::file_protocol;

constexpr std::string_view TARGET = "tamsel_client::err";

// Entries follow Kind's declaration order, because index_of uses the enumerator's number as the
// index; inserting a kind without its name here shifts every later name.
constexpr std::array<std::string_view, FileError::KIND_COUNT> KIND_NAMES = {
    "Timeout",
    "ConnectionError",
    "ServerError",
    "UserError",
    "GenericFailure",
    "SystemError",
    "ControlServerNotRunning",
    "ControlServerGenerationMismatch",
    "InvalidArguments",
    "BadFileHandle",
    "StaleFileHandle",
    "NoSuchFile",
    "FileExists",
    "DelegationConflict",
    "InsufficientPermissions",
    "AttributeUpdateNotPermitted",
    "ReadOnly",
    "DirectoryModified",
    "DirectoryNotEmpty",
    "CannotReadNonFile",
    "NotDirectory",
    "IsADirectory",
    "TooManySymlinks",
    "ReadInconsistencyTryAgain",
    "FileSystemUnowned",
    "ImmutableSubtreeConflict",
    "NoSuchAttribute",
    "AttributeTooLong",
    "AttributeExists",
    "UnsupportedVersion",
};

std::size_t index_of(FileError::Kind kind) {
  auto index = static_cast<std::size_t>(kind);
  // A value cast from outside 0..29 is a broken invariant rather than an out-of-bounds read.
  KELVANE_ENSURE(index < KIND_NAMES.size(), "FileError kind {} out of range", index);
  return index;
}

}  // namespace

const std::string& unsupported_version_message() {
  static const std::string message = fmt::format(
      "Client version is not supported by the server. Please install a newer version of the Tamsel client by "
      "running: curl -fsSL {} | sh",
      INSTALL_SCRIPT_URL);
  return message;
}

std::string_view FileError::kind_name(Kind kind) { return KIND_NAMES[index_of(kind)]; }

bool FileError::kind_has_message(Kind kind) {
  // Called only for its range check.
  index_of(kind);
  // The message kinds are the contiguous range ConnectionError (1) through SystemError (5), so
  // Timeout (0) and UnsupportedVersion (29) both return false.
  return kind >= Kind::ConnectionError && kind <= Kind::SystemError;
}

FileError::FileError(Kind kind) : kind_(kind) {
  KELVANE_ENSURE(!kind_has_message(kind), "FileError::{} needs a message", kind_name(kind));
}

FileError::FileError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {
  KELVANE_ENSURE(kind_has_message(kind), "FileError::{} carries no message", kind_name(kind));
}

FileError FileError::from_status(wire::ResponseStatus status) {
  switch (status) {
    case wire::InvalidRequest: return FileError(Kind::InvalidArguments);
    // Both messages are kept byte for byte, including the escaped quotes of the IO form, because
    // they appear in debug_text.
    case wire::ServerError: return server_error("Server error: SERVER_ERROR");
    case wire::IoError: return server_error("IO Error: \"IO_ERROR\"");
    case wire::Timeout: return FileError(Kind::Timeout);
    case wire::PermissionDenied: return FileError(Kind::InsufficientPermissions);
    case wire::NoEntry: return FileError(Kind::NoSuchFile);
    case wire::FileExists: return FileError(Kind::FileExists);
    // NoEntry and FileNotFound both become NoSuchFile.
    case wire::FileNotFound: return FileError(Kind::NoSuchFile);
    case wire::NotDirectory: return FileError(Kind::NotDirectory);
    case wire::IsDirectory: return FileError(Kind::IsADirectory);
    case wire::NotEmpty: return FileError(Kind::DirectoryNotEmpty);
    case wire::InodeLocked: return user_error("Inode locked");
    case wire::DirectoryModified: return FileError(Kind::DirectoryModified);
    case wire::NoSuchXattr: return FileError(Kind::NoSuchAttribute);
    case wire::XattrInvalid: return FileError(Kind::AttributeTooLong);
    case wire::UnsupportedVersion:
      KELVANE_LOG_ERROR(TARGET, "{}", unsupported_version_message());
      return FileError(Kind::UnsupportedVersion);
    case wire::SimultaneousMounts: return server_error("Simultaneous mounts");
    case wire::NeedsReauth: return server_error("Reauthentication required");
    case wire::InodeDelegationUnavailable: return FileError(Kind::DelegationConflict);
    case wire::FilesystemUnowned: return FileError(Kind::FileSystemUnowned);
    case wire::CrcMismatch: return connection_error("CRC mismatch");
    case wire::ImmutableSubtreeConflict: return FileError(Kind::ImmutableSubtreeConflict);
    case wire::OperationNotPermitted: return FileError(Kind::AttributeUpdateNotPermitted);
    case wire::Overloaded: return server_error("Server overloaded");
    // Ok is turned into a ServerError, so this function never yields success.
    case wire::Ok: return server_error("Unexpected success status (0) reported as a failure");
    default: break;  // a number the generated enumeration does not name
  }
  // An unnamed number comes back in through from_status_code, which finds it outside 0..24 and
  // formats it; for example, 25 gives ServerError("Unknown response status: 25").
  return from_status_code(static_cast<std::int64_t>(status));
}

FileError FileError::from_status_code(std::int64_t status) {
  // Every number in 0..24 has a case above, so this round trip ends in the switch and never
  // returns here.
  if (status >= 0 && status <= 24) return from_status(static_cast<wire::ResponseStatus>(status));
  return server_error(fmt::format("Unknown response status: {}", status));
}

std::string FileError::debug_text() const {
  // For example, a ServerError with the message Server overloaded renders as ServerError("Server
  // overloaded"), with append_quoted adding the quotes and escapes; kinds without a message print
  // only the name.
  std::string out(kind_name(kind_));
  if (has_message()) {
    out += '(';
    kelvane_common::debug::append_quoted(out, message_);
    out += ')';
  }
  return out;
}

}  // namespace tamsel_client::err
