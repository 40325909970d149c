// AuthenticationClient: the client's handle on the mount server.
//
// It knows how to reach the mount server (address, TLS server name, insecure
// flag) and how to prove the client's right to the disk (a disk token, or
// the host's AWS IAM identity through a pre-signed STS request), and it
// caches the latest grant: the disk's control and read endpoints and how
// long they may be used (at most 10 seconds after the refresh, never past
// the grant's expiry).
//
// `create` authenticates once before it returns (retrying retryable
// failures with back-off 100 ms doubling to 5 s, without limit) and starts
// the background task, which refreshes every 300 seconds (first tick 300 s
// after the start) and at once when the leaderless flag changes. Once the
// flag has no writers left (the connection's network and file system, which
// hold them, are gone), the task ends: nothing of a dropped connection asks
// the mount server again.
//
// A refresh that finds a new control endpoint announces the replaced state
// on the endpoint-change broadcast (16 slots), so the network can close its
// connections to the old address.
//
// Secrets: the disk token, the signed STS URL and the grant's signature (in
// the raw reply) never reach a log line or a debug text.
//
// A TLS handshake refused because the mount server's certificate failed
// verification (untrusted authority, wrong name, expired) cannot heal by
// retrying: until the first grant is stored (the authentication `create`
// runs) it is a permanent failure, so a client that cannot trust its mount
// server learns so at once. Later refreshes retry it like any failure to
// connect.
//
// A forced `get_or_refresh_endpoint(true)` is for a caller that learnt the
// cached grant is out of date (a file server no longer owns the disk): it
// never answers with a state stored before the call began, so it asks the
// mount server at least once. Forced callers queue behind one another, and
// each one that finds a grant stored by a refresh started after its own
// call takes that grant instead of asking again: a burst of forced callers
// costs the mount server one or two exchanges, not one each.
//
// Copies (the copy constructor is the clone) copy the texts and share the
// cache, the broadcast sender (one more sender), the leaderless receiver,
// the first-mount flag, the refresh numbering, the forced callers' queue and
// the STS authenticator, so a refresh through one copy is seen through all.
//
// Threading: every member is safe from any thread; the coroutines run on
// the runtime (name lookups and STS calls go to its blocking pool). The
// cache's mutex is held only for checks, copies and the replacement, never
// across a wait; the broadcast send happens under it and does not wait.
// Only forced callers wait for one another (an asynchronous lock, held
// across their refreshes and back-off); unforced callers never wait on it.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/auth/iam/sts_authenticator.h"
#include "client/auth/mount/authentication_result.h"
#include "client/auth/mount/connection.h"
#include "client/leaderless/leaderless.h"
#include "common/async/broadcast.h"
#include "common/async/runtime.h"
#include "common/network/error.h"
#include "common/result.h"
#include "common/retry/retry_strategy.h"
#include "common/sync/async_lock.h"
#include "common/sync/blocking.h"
#include "common/types/mount_name.h"

namespace tamsel_client::auth::mount {

// Slots of the endpoint-change broadcast channel.
inline constexpr std::size_t ENDPOINT_CHANGES_CAPACITY = 16;
inline constexpr kelvane_common::time::Duration BACKGROUND_REFRESH_INTERVAL = std::chrono::seconds(300);
// How long a grant is served from the cache at most.
inline constexpr kelvane_common::time::Duration MAX_GRANT_VALIDITY = std::chrono::seconds(10);
// A grant that expired longer ago than this is refused (clock skew allowance).
inline constexpr kelvane_common::time::Duration EXPIRED_GRANT_ALLOWANCE = std::chrono::seconds(300);
// The longest reply line read; a longer one is a decoding failure.
inline constexpr std::size_t MAX_REPLY_LINE = 1024 * 1024;
// Longest result message shown in a log line (it may carry the server's
// explanation of a refusal); see `quoted_server_text`.
inline constexpr std::size_t LOGGED_MESSAGE_BYTES = 1024;

// The back-off of `get_or_refresh_endpoint`: 100 ms x2, cap 5 s, no limit.
[[nodiscard]] kelvane_common::retry::ExponentialBackoffStrategy endpoint_refresh_backoff();

// How the client reaches the mount server and AWS; production code uses the
// defaults, tests inject names, trust anchors and AWS sources.
struct AuthenticationClientOptions {
  MountConnectOptions connect;
  iam::StsAuthenticator::Sources sts_sources;
};

class AuthenticationClient {
 public:
  using LeaderlessReceiver = leaderless::LeaderlessReceiver;
  using EndpointChangeSender = kelvane_common::async::BroadcastSender<AuthenticationState>;

  // Builds the client, authenticates once and starts the background task.
  // Failures are ConnectionFailed: the AWS identity's GenericFailure debug
  // text, or the message of a permanent refusal.
  [[nodiscard]] static asio::awaitable<kelvane_common::Result<AuthenticationClient, kelvane_common::network::NetworkError>>
  create(std::string mount_server_address, kelvane_common::types::MountName mount_name,
         std::optional<std::string> disk_token, std::optional<std::string> sts_region, std::optional<std::string> branch,
         EndpointChangeSender endpoint_changes, LeaderlessReceiver leaderless_reads, bool insecure,
         AuthenticationClientOptions options = {});

  // One exchange with the mount server; never retries.
  [[nodiscard]] asio::awaitable<AuthenticationResult> refresh_endpoint_no_retry() const;
  // Unforced: the cached state while valid, else refreshes until a success
  // (or a valid state another caller stored meanwhile) or a permanent
  // failure, whose message is the error. Forced: the same, except that only
  // a state stored by a refresh that started after this call counts, so the
  // mount server is asked unless such a refresh already answered.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<AuthenticationState, std::string>> get_or_refresh_endpoint(
      bool force_refresh) const;
  // The stored state, valid or not.
  [[nodiscard]] std::optional<AuthenticationState> try_get_cached_endpoint() const;
  // The stored read endpoints; empty when nothing is stored.
  [[nodiscard]] std::vector<EndpointInfo> get_read_endpoints() const;
  // The name sent as FileSystemId: a disk id as itself; a disk name as the
  // identifier the mount server returned once one is stored and no branch is
  // set, else as configured.
  [[nodiscard]] std::string get_mount_name() const;

  [[nodiscard]] asio::awaitable<kelvane_common::Result<std::unique_ptr<MountStream>, kelvane_common::network::NetworkError>>
  connect_to_mount_server() const;

  [[nodiscard]] const std::string& mount_server_address() const { return mount_server_address_; }
  [[nodiscard]] const std::string& tls_server_name() const { return tls_server_name_; }
  [[nodiscard]] bool insecure() const { return insecure_; }

  // The refresh loop started by `create`; runs until every writer of the
  // leaderless flag is gone, the runtime stops or `stop_background_refresh`
  // is called.
  static asio::awaitable<void> background_refresh_task(AuthenticationClient client, LeaderlessReceiver leaderless);
  // Stops the refresh loop of `create` (through any copy), for an owner
  // whose construction failed after authentication. Safe from any thread;
  // the loop ends on its strand soon after.
  void stop_background_refresh() const;
  // The refresh loop's task set: the loop holds it while it runs, so once
  // the loop has ended and no copy of the client is left it has expired.
  [[nodiscard]] std::weak_ptr<const kelvane_common::async::TaskSet> background_refresh() const { return background_; }

  // Secrets left out.
  [[nodiscard]] std::string debug_text() const;

 private:
  struct Token {
    std::string strategy;
    std::string token;
  };

  AuthenticationClient(std::string mount_server_address, kelvane_common::types::MountName mount_name,
                       std::optional<std::string> disk_token, std::optional<std::string> iam_role,
                       std::optional<std::string> branch, EndpointChangeSender endpoint_changes,
                       LeaderlessReceiver leaderless_reads, std::shared_ptr<iam::StsAuthenticator> sts, bool insecure,
                       std::shared_ptr<const AuthenticationClientOptions> options);

  // The stored state and the number of the refresh that stored it (refreshes
  // are numbered from 1 as they start; 0: nothing stored).
  struct CachedGrant {
    std::optional<AuthenticationState> state;
    std::uint64_t stored_by = 0;
  };

  // The stored state if still valid and stored by a refresh numbered above
  // `stored_after`.
  [[nodiscard]] std::optional<AuthenticationState> valid_cached_state(std::uint64_t stored_after = 0) const;
  // Stores `state` from refresh number `refresh`, announcing a changed
  // control endpoint.
  void store(const AuthenticationState& state, std::uint64_t refresh) const;

  // Fixed after construction (copied by a clone).
  std::string mount_server_address_;
  std::string tls_server_name_;
  kelvane_common::types::MountName mount_name_;
  std::optional<std::string> disk_token_;
  std::optional<std::string> iam_role_;
  std::optional<std::string> branch_;
  bool insecure_;

  // Shared by every copy.
  std::shared_ptr<kelvane_common::sync::blocking::Mutex<CachedGrant>> cached_state_;
  mutable EndpointChangeSender endpoint_changes_;  // its send is safe from any thread
  std::shared_ptr<kelvane_common::sync::blocking::Mutex<LeaderlessReceiver>> leaderless_reads_;
  std::shared_ptr<std::atomic<bool>> first_mount_;
  // How many refreshes have started (the last one's number).
  std::shared_ptr<std::atomic<std::uint64_t>> refreshes_started_;
  // Forced callers take turns through it.
  std::shared_ptr<kelvane_common::sync::async_lock::AsyncMutex<std::monostate>> forced_refresh_;
  std::shared_ptr<iam::StsAuthenticator> sts_;
  std::shared_ptr<const AuthenticationClientOptions> options_;
  // The refresh loop; set by `create` before the loop takes its copy.
  std::shared_ptr<kelvane_common::async::TaskSet> background_;
};

}  // namespace tamsel_client::auth::mount
