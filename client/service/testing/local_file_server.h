// LocalFileServer: a file server on loopback for tests, benchmarks and the
// demo, standing in for the disk's file servers.
//
// It listens on 127.0.0.1, port 0, once per server location (location 0
// the control endpoint, 1 and up the read endpoints), all over one shared
// state, plain TCP or TLS with a certificate a test authority issued, and
// speaks the real batch framing through the project's codec. Every
// connection must open with the mount handshake: exactly one operation 0
// carrying a MountRequest, without slot, user or commands. The server
// records its fields and answers Ok with the configured MountResponse, or
// a scripted refusal (UnsupportedVersion, any status, raw numbers, silence,
// two messages). Beside a local mount server it checks the proof of access
// (the grant's Signature) and refuses any other proof with
// PermissionDenied.
//
// Later batches get one reply per request message, echoing its operation
// id: pings (309) a PingResponse with the server's receive time, failure
// reports (305) are recorded and answered Ok, every other operation from a
// responder set per request variant (Ok without data by default). A
// responder sees the request and its context: the connection's client id
// and location, and the message's attachments. `serve_model` sets the
// responder of every variant to a FileSystemModel (file_system_model.h),
// whose immutable subtrees then replace those of every later
// MountResponse; a test may still override single variants after it.
// Replies may carry hints of any kind, malformed ones included;
// `send_unsolicited` pushes batches under request ids nobody asked for.
//
// Faults are injected by rules matched per operation (optionally narrowed
// by a look at the message) or per Nth request
// message (counting every message after the handshakes, from 0): any
// status, a dropped or delayed batch, 0 or 2 attachments, an extra,
// missing or swapped reply, a wrong or missing response variant, a close,
// a reset, a stopped listener, or an answer held back until the test lets
// it go (so that a test can count what a client has in flight).
//
// Reply cache: replies are kept per (client id of the handshake, operation
// id), so a resent request (the client retries with the same operation id)
// gets the recorded reply and is never applied twice, also over a new
// connection. A reply a fault replaced is not kept and its operation not
// applied; a reply that was dropped, delayed or lost with its connection
// is kept. Replies to reads (variants 100 to 199) that carry data are not
// kept: a resent read is answered afresh, and a server that serves many
// reads holds no copies of their bytes. The cache keeps the last 65,536 operations (with their
// applied counts); older ones are forgotten.
//
// Slot check: a request that carries a slot its client already has in
// flight (received, not yet answered), or a slot at or above the limit the
// server announced, is recorded as a violation.
//
// Every request message is recorded (connection, location, ids, slot, user,
// traceparent, variant, commands, attachment lengths).
//
// Threading: each connection runs on its own strand of the given executor;
// responders are called there, without the server's lock, and must not
// block. Every member is safe from any thread. Construct the server after
// the executor's context and destroy it before; the destructor stops the
// listeners and closes every connection.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/network/testing/test_ca.h"
#include "common/proto/file_protocol.pb.h"
#include "common/time/clock.h"

namespace tamsel_client::service::testing {

using kelvane_common::proto::file_protocol::MountRequest;
using kelvane_common::proto::file_protocol::MountResponse;
using kelvane_common::proto::file_protocol::RequestOperation;
using kelvane_common::proto::file_protocol::ResponseHint;
using kelvane_common::proto::file_protocol::ResponseOperation;
using RequestCase = RequestOperation::RequestDataCase;

// One reply message: the response and its raw attachments.
struct Reply {
  ResponseOperation response;
  std::vector<std::vector<std::uint8_t>> attachments;

  // Ok, no data.
  [[nodiscard]] static Reply ok() { return {}; }
  [[nodiscard]] static Reply status(std::int32_t raw);
};

// What the server knows of a request message beside its contents.
struct RequestContext {
  std::uint64_t client_id = 0;  // of the connection's handshake
  std::size_t location = 0;
  // The message's attachments in order; valid for the responder's call.
  std::vector<std::span<const std::uint8_t>> attachments;
};

// Answers one request message (its operation id is set by the server).
using Responder = std::function<Reply(const RequestOperation&)>;
using ContextResponder = std::function<Reply(const RequestOperation&, const RequestContext&)>;

class FileSystemModel;

// How the server answers one handshake.
struct HandshakeReply {
  enum class Kind {
    Ok,            // Ok with the configured MountResponse (none when absent)
    Status,        // the raw status number, no data
    Silence,       // no answer at all
    TwoMessages,   // two Ok replies in one batch
  };
  Kind kind = Kind::Ok;
  std::int32_t status = 0;

  [[nodiscard]] static HandshakeReply ok() { return {}; }
  [[nodiscard]] static HandshakeReply with_status(std::int32_t raw) { return {Kind::Status, raw}; }
  [[nodiscard]] static HandshakeReply silence() { return {Kind::Silence, 0}; }
  [[nodiscard]] static HandshakeReply two_messages() { return {Kind::TwoMessages, 0}; }
};

struct Fault {
  enum class Kind {
    Status,          // the matched message's reply: `status` (1 to 24, or any raw number)
    Drop,            // the batch is answered with nothing
    Delay,           // the batch's answer goes out after `delay` (process clock)
    Attachments,     // the matched message's reply carries `attachments` attachments
    ExtraReply,      // one more reply (Ok, operation id 0) after the others
    MissingReply,    // the last reply is left out
    SwappedReplies,  // the first two replies change places
    WrongVariant,    // the matched reply carries an unrelated response variant
    MissingVariant,  // the matched reply carries no response variant
    Close,           // the connection is closed instead of answering
    Reset,           // the connection is reset instead of answering
    StopListener,    // the location's listener stops and its connections close
    Hold,            // the batch's answer waits until `release_held` lets it go
  };
  Kind kind = Kind::Status;
  std::int32_t status = 0;
  kelvane_common::time::Duration delay{0};
  std::size_t attachments = 0;

  [[nodiscard]] static Fault with_status(std::int32_t raw) { return {Kind::Status, raw, {}, 0}; }
  [[nodiscard]] static Fault of(Kind kind) { return {kind, 0, {}, 0}; }
  [[nodiscard]] static Fault delayed(kelvane_common::time::Duration by) { return {Kind::Delay, 0, by, 0}; }
  [[nodiscard]] static Fault with_attachments(std::size_t count) { return {Kind::Attachments, 0, {}, count}; }
};

// Which request messages a fault applies to.
struct FaultRule {
  std::optional<RequestCase> operation;  // messages of this request variant
  std::optional<std::size_t> nth;        // the Nth request message after the handshakes (from 0)
  std::size_t times = 1;                 // matches it applies to; then it is spent
  Fault fault;
  // When set, only messages it accepts match as well. Called under the
  // server's lock: it must not block or call back into the server.
  std::function<bool(const RequestOperation&)> only_if;

  [[nodiscard]] static FaultRule on(RequestCase operation, Fault fault, std::size_t times = 1) {
    return {operation, std::nullopt, times, fault, {}};
  }
  [[nodiscard]] static FaultRule at(std::size_t nth, Fault fault) { return {std::nullopt, nth, 1, fault, {}}; }
  // Of the messages of `operation`, those `accepts` picks, up to `times`.
  [[nodiscard]] static FaultRule on_some(RequestCase operation, std::function<bool(const RequestOperation&)> accepts,
                                         Fault fault, std::size_t times = 1) {
    return {operation, std::nullopt, times, fault, std::move(accepts)};
  }
};

struct RequestRecord {
  std::uint64_t connection = 0;  // numbered from 1 in accept order
  std::size_t location = 0;
  std::uint64_t request_id = 0;
  std::uint64_t client_id = 0;  // of the connection's handshake
  std::uint64_t operation_id = 0;
  std::optional<std::uint32_t> slot;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> user;  // uid, gid
  std::optional<std::string> traceparent;
  RequestCase variant = RequestOperation::REQUEST_DATA_NOT_SET;
  std::size_t commands = 0;
  std::vector<std::uint64_t> attachment_lengths;
  bool replayed = false;  // answered from the reply cache
  bool faulted = false;   // a fault rule matched it
};

struct HandshakeRecord {
  std::uint64_t connection = 0;
  std::size_t location = 0;
  std::uint64_t operation_id = 0;
  std::optional<std::string> traceparent;
  MountRequest request;
  // Empty when it was well-formed; otherwise what was wrong with it.
  std::string violation;
};

struct LocalFileServerOptions {
  std::size_t locations = 1;
  // TLS when present: the chain and key presented on every listener.
  std::optional<kelvane_common::network::testing::CertifiedKey> tls;
  // The MountResponse of an Ok handshake; absent: Ok without data.
  std::optional<MountResponse> mount_response;
  // Checks a handshake's proof (field 1); absent: any proof passes.
  std::function<bool(const std::string& proof)> proof_check;
  // Keep a RequestRecord of every request message (benchmarks turn it off).
  bool record_requests = true;
  // Served for every variant from the start (see `serve_model`).
  std::shared_ptr<FileSystemModel> model;
  // With a model: every handshake names the client's own directory of the
  // model (made and delegated to it on first mount).
  bool name_client_directories = false;
};

class LocalFileServer {
 public:
  LocalFileServer(asio::any_io_executor executor, LocalFileServerOptions options = {});
  ~LocalFileServer();
  LocalFileServer(const LocalFileServer&) = delete;
  LocalFileServer& operator=(const LocalFileServer&) = delete;

  [[nodiscard]] std::size_t locations() const;
  [[nodiscard]] asio::ip::tcp::endpoint endpoint(std::size_t location = 0) const;

  // Configuration; takes effect for the next message.
  void set_mount_response(std::optional<MountResponse> response);
  // Replies for the next handshakes, in order (then Ok).
  void push_handshake_reply(HandshakeReply reply);
  void set_responder(RequestCase operation, Responder responder);
  void set_responder(RequestCase operation, ContextResponder responder);
  // Answers every variant the model serves from `model`.
  void serve_model(std::shared_ptr<FileSystemModel> model);
  [[nodiscard]] std::shared_ptr<FileSystemModel> model() const;
  void add_fault(FaultRule rule);
  void clear_faults();

  // Sends `messages` to every open connection under a request id nobody
  // waits for (each call a new id from 0xFFFF000000000000).
  void send_unsolicited(const std::vector<ResponseOperation>& messages);

  // Observers.
  [[nodiscard]] std::vector<RequestRecord> requests() const;
  [[nodiscard]] std::vector<HandshakeRecord> handshakes() const;
  [[nodiscard]] std::vector<kelvane_common::proto::file_protocol::ReportClientFailure> failure_reports() const;
  [[nodiscard]] std::vector<std::string> slot_violations() const;
  // How often the operation of (client id, operation id) was applied
  // (0 once it left the reply cache).
  [[nodiscard]] std::size_t applied(std::uint64_t client_id, std::uint64_t operation_id) const;
  [[nodiscard]] std::size_t connections_accepted() const;
  [[nodiscard]] std::size_t open_connections() const;
  // Request messages seen after the handshakes (the count `FaultRule::at` uses).
  [[nodiscard]] std::size_t request_messages() const;
  // Answers a Hold fault keeps back now, and the most it has kept back at
  // once since the server started.
  [[nodiscard]] std::size_t held() const;
  [[nodiscard]] std::size_t max_held() const;
  // Sends up to `count` held answers, oldest first; how many went.
  std::size_t release_held(std::size_t count = SIZE_MAX);

  // Closes (or resets) every open connection; the listeners keep accepting.
  void close_connections();
  void reset_connections();
  // Stops one listener and closes its connections.
  void stop_listener(std::size_t location);
  // Stops every listener and closes every connection (asynchronously).
  void stop();
  // Blocks until no connection is open (at most `limit`); false on time-out.
  // Only for a thread that does not run the server's executor: a connection
  // left open when its runtime stops leaks.
  bool wait_until_idle(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  struct State;
  struct Connection;
  std::shared_ptr<State> state_;
};

// A proof check that accepts the reply lines of `verify` (for example a
// local mount server's `verify_signature` over the decoded grant).
[[nodiscard]] std::function<bool(const std::string&)> grant_proof_check(
    std::function<bool(const std::string& reply_line)> verify);

// Hints of each kind, for scripted replies.
[[nodiscard]] ResponseHint attributes_hint(std::uint64_t inode, bool with_attributes, bool with_nonce);
[[nodiscard]] ResponseHint directory_entry_hint(std::uint64_t directory, std::string name, std::uint64_t child);
[[nodiscard]] ResponseHint file_data_hint(std::uint64_t inode, std::optional<std::uint64_t> offset,
                                          std::string data);
// A hint without an inode location, and one without any hint data.
[[nodiscard]] ResponseHint hint_without_location();
[[nodiscard]] ResponseHint hint_without_data(std::uint64_t inode);

}  // namespace tamsel_client::service::testing
