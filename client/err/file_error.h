// FileError: the one error type of the client's file-system layer.
//
// Every service operation, cache, transaction and file-system operation
// reports failure as a FileError on the error side of a Result; nothing is
// thrown. It is a closed set of 30 kinds, five of which carry a message
// (ConnectionError, ServerError, UserError, GenericFailure, SystemError).
//
// Its only text form is its debug text, which is also the message of the
// JavaScript error the addon throws for it, so JavaScript code may match on
// it: a kind without message prints its name ("NoSuchFile"), a kind with one
// prints its name and the quoted, escaped message in parentheses
// (`ServerError("Server overloaded")`). The text is always one line;
// `fmt::format("{}", error)` writes it too.
//
// Invariant: a kind carries a message exactly when it is one of the five
// message kinds; the constructors enforce it.
//
// Thread safety: a plain value; copies are independent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/types/value_text.h"

// The protocol's status enumeration (common/proto/file_protocol.pb.h), declared
// here so that every user of FileError need not include the generated
// message set.
namespace kelvane_common::proto::file_protocol {
enum ResponseStatus : int;
}  // namespace kelvane_common::proto::file_protocol

namespace tamsel_client::err {

// The address of the client's install script, named in the hint that is
// logged when the server refuses this client's version.
inline constexpr std::string_view INSTALL_SCRIPT_URL = "https://downloads.tamsel.dev/client/install.sh";

// "Client version is not supported by the server. Please install a newer
// version of the Tamsel client by running: curl -fsSL <url> | sh"
[[nodiscard]] const std::string& unsupported_version_message();

class FileError {
 public:
  // Declaration order is part of the contract (it is the order in which the
  // kinds are documented); the numbers are never stored or sent.
  enum class Kind : std::uint8_t {
    Timeout = 0,
    ConnectionError = 1,
    ServerError = 2,
    UserError = 3,
    GenericFailure = 4,
    SystemError = 5,
    ControlServerNotRunning = 6,
    ControlServerGenerationMismatch = 7,
    InvalidArguments = 8,
    BadFileHandle = 9,
    StaleFileHandle = 10,
    NoSuchFile = 11,
    FileExists = 12,
    DelegationConflict = 13,
    InsufficientPermissions = 14,
    AttributeUpdateNotPermitted = 15,
    ReadOnly = 16,
    DirectoryModified = 17,
    DirectoryNotEmpty = 18,
    CannotReadNonFile = 19,
    NotDirectory = 20,
    IsADirectory = 21,
    TooManySymlinks = 22,
    ReadInconsistencyTryAgain = 23,
    FileSystemUnowned = 24,
    ImmutableSubtreeConflict = 25,
    NoSuchAttribute = 26,
    AttributeTooLong = 27,
    AttributeExists = 28,
    UnsupportedVersion = 29,
  };
  static constexpr int KIND_COUNT = 30;

  // The variant name, e.g. "IsADirectory".
  [[nodiscard]] static std::string_view kind_name(Kind kind);
  [[nodiscard]] static bool kind_has_message(Kind kind);

  // A kind without message. Passing a message kind is a broken invariant.
  explicit FileError(Kind kind);
  // A message kind. Passing a kind without message is a broken invariant.
  FileError(Kind kind, std::string message);

  // The error a server status other than Ok stands for. Never fails and
  // never yields success: Ok, and numbers that name no status (a newer
  // server), become a ServerError naming the number. UnsupportedVersion also
  // logs the upgrade hint at error level. The server's error text plays no
  // part.
  [[nodiscard]] static FileError from_status(kelvane_common::proto::file_protocol::ResponseStatus status);
  // The same for the raw number of a response's `status` field.
  [[nodiscard]] static FileError from_status_code(std::int64_t status);

  [[nodiscard]] static FileError connection_error(std::string message) {
    return {Kind::ConnectionError, std::move(message)};
  }
  [[nodiscard]] static FileError server_error(std::string message) { return {Kind::ServerError, std::move(message)}; }
  [[nodiscard]] static FileError user_error(std::string message) { return {Kind::UserError, std::move(message)}; }
  [[nodiscard]] static FileError generic_failure(std::string message) {
    return {Kind::GenericFailure, std::move(message)};
  }
  [[nodiscard]] static FileError system_error(std::string message) { return {Kind::SystemError, std::move(message)}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool has_message() const { return kind_has_message(kind_); }
  // The message of a message kind; empty for the others.
  [[nodiscard]] const std::string& message() const { return message_; }

  // `Timeout`, `ServerError("IO Error: \"IO_ERROR\"")`.
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const FileError&, const FileError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace tamsel_client::err

