// LocalMountServer: a mount server on loopback for tests and the demo.
//
// It listens on 127.0.0.1, port 0, over plain TCP or TLS (with a certificate
// a test authority issued), and answers each connection the way the region's
// mount server does: it reads one compact JSON endpoint request (which the
// client sends without a line end and without closing its side, so the end
// of the request is the end of the JSON value), checks the token, and writes
// one reply line. A grant carries the disk's identifier, its control and
// read endpoints, an expiry relative to the process's wall clock (the fake
// clock's in tests) and a `Signature`: an HMAC-SHA256 of the grant under the
// server's key, which `verify_signature` checks, as a file server would.
//
// Scripted faults: each connection takes the next reply from a queue (then
// the default reply) when its first bytes arrive; a connection closed before
// it sends anything takes none. Replies are: a grant, a refusal with any code, a stall
// (no answer, the connection held until the client leaves or the server
// stops), a close without a line, a raw line of the test's choosing, or, in
// TLS mode, a stall before the handshake. A token that is not accepted gets
// the refusal with code 1, whatever the script says.
//
// Threading: the server runs on the given executor (a Runtime's, or a test's
// io_context), each connection on its own strand; every member is safe from
// any thread. Destroy it before the executor's context; the destructor stops
// accepting and closes the open connections.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/auth/mount/endpoint_data.h"
#include "common/network/testing/test_ca.h"
#include "common/time/clock.h"

namespace tamsel_client::auth::mount::testing {

inline constexpr const char* LOCAL_MOUNT_SERVER_TOKEN = "local-disk-token";

// What the server does with one connection.
struct MountServerReply {
  enum class Kind { Grant, Refuse, Stall, CloseWithoutLine, RawLine, StallHandshake };
  Kind kind = Kind::Grant;
  std::uint32_t error_code = 0;     // Refuse
  std::optional<std::string> error;  // Refuse: absent leaves the key out
  std::string raw;                   // RawLine: written as given (add the line feed yourself)

  static MountServerReply grant() { return {}; }
  static MountServerReply refuse(std::uint32_t code, std::optional<std::string> error) {
    return {Kind::Refuse, code, std::move(error), {}};
  }
  static MountServerReply stall() { return {Kind::Stall, 0, std::nullopt, {}}; }
  static MountServerReply close_without_line() { return {Kind::CloseWithoutLine, 0, std::nullopt, {}}; }
  static MountServerReply raw_line(std::string bytes) { return {Kind::RawLine, 0, std::nullopt, std::move(bytes)}; }
  static MountServerReply stall_handshake() { return {Kind::StallHandshake, 0, std::nullopt, {}}; }
};

// The content of a grant.
struct GrantOptions {
  std::string file_system_id = "dsk-00000000000000ff";
  std::string endpoint = "127.0.0.1";
  std::string endpoint_port = "9000";
  std::string endpoint_server_name = "data.local.test";
  std::vector<EndpointInfo> read_endpoints;
  // Expiry = the wall clock at reply time plus this (negative: in the past).
  kelvane_common::time::Duration expiry_from_now = std::chrono::hours(1);
  // Written instead of the computed expiry when set ("" is the epoch).
  std::optional<std::string> expiry_text;
};

struct MountServerOptions {
  // The certificate chain and key presented (issued by a TestCa); absent: plain TCP.
  std::optional<kelvane_common::network::testing::CertifiedKey> tls;
  std::vector<std::string> accepted_tokens = {LOCAL_MOUNT_SERVER_TOKEN};
  bool accept_aws_sts = true;  // "awssts" requests are granted without running the URL
};

class LocalMountServer {
 public:
  explicit LocalMountServer(asio::any_io_executor executor, MountServerOptions options = {});
  ~LocalMountServer();
  LocalMountServer(const LocalMountServer&) = delete;
  LocalMountServer& operator=(const LocalMountServer&) = delete;

  [[nodiscard]] asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
  // "127.0.0.1:<port>"
  [[nodiscard]] std::string address() const;

  void set_grant(GrantOptions grant);
  // Replies for the next connections, in order.
  void push_reply(MountServerReply reply);
  // The reply once the queue is empty (a grant unless set).
  void set_default_reply(MountServerReply reply);

  [[nodiscard]] std::size_t connections() const;
  // Bytes read from clients so far, over all connections (before TLS
  // decryption on a connection that never completed its handshake).
  [[nodiscard]] std::size_t bytes_received() const;
  // The request texts received, in arrival order.
  [[nodiscard]] std::vector<std::string> requests() const;
  // Whether a grant's Signature is this server's for its content.
  [[nodiscard]] bool verify_signature(const EndpointData& grant) const;

  // Stops accepting and closes every open connection.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  asio::ip::tcp::endpoint endpoint_;
};

}  // namespace tamsel_client::auth::mount::testing
