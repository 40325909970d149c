// Construction of the authentication client and its background refresh.
#include "client/auth/mount/authentication_client.h"

#include <asio/experimental/deferred.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/async/race.h"
#include "common/async/runtime.h"
#include "common/async/sleep.h"
#include "common/debug/debug_text.h"
#include "common/log/log.h"

namespace tamsel_client::auth::mount {
namespace {

namespace async = kelvane_common::async;
namespace time = kelvane_common::time;
using kelvane_common::fail;
using kelvane_common::network::NetworkError;

// Returns the text before the first colon, or the whole address when there is none; for example
// "mount.example:2049" gives "mount.example", which becomes the TLS server name.
std::string server_name_of(const std::string& address) {
  auto colon = address.find(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

}  // namespace

// The member initialisers run in declaration order, so tls_server_name_ is derived from the
// already moved-in mount_server_address_, not from the moved-from parameter. Each construction
// allocates fresh shared state: an empty cache, first_mount_ true, a refresh count of 0 and a new
// forced-caller lock. background_ stays null until create sets it, so stop_background_refresh does
// nothing on a client built here alone.
AuthenticationClient::AuthenticationClient(std::string mount_server_address, kelvane_common::types::MountName mount_name,
                                           std::optional<std::string> disk_token, std::optional<std::string> iam_role,
                                           std::optional<std::string> branch, EndpointChangeSender endpoint_changes,
                                           LeaderlessReceiver leaderless_reads,
                                           std::shared_ptr<iam::StsAuthenticator> sts, bool insecure,
                                           std::shared_ptr<const AuthenticationClientOptions> options)
    : mount_server_address_(std::move(mount_server_address)),
      tls_server_name_(server_name_of(mount_server_address_)),
      mount_name_(std::move(mount_name)),
      disk_token_(std::move(disk_token)),
      iam_role_(std::move(iam_role)),
      branch_(std::move(branch)),
      insecure_(insecure),
      cached_state_(std::make_shared<kelvane_common::sync::blocking::Mutex<CachedGrant>>()),
      endpoint_changes_(std::move(endpoint_changes)),
      leaderless_reads_(
          std::make_shared<kelvane_common::sync::blocking::Mutex<LeaderlessReceiver>>(std::move(leaderless_reads))),
      first_mount_(std::make_shared<std::atomic<bool>>(true)),
      refreshes_started_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      forced_refresh_(std::make_shared<kelvane_common::sync::async_lock::AsyncMutex<std::monostate>>()),
      sts_(std::move(sts)),
      options_(std::move(options)) {}

// The steps run in a fixed order. First the AWS identity, only without a disk token; then the
// client; then one authentication that must succeed; and only then the background loop. A failure
// at any step returns before a loop exists, so a failed create leaves nothing running.
asio::awaitable<kelvane_common::Result<AuthenticationClient, NetworkError>> AuthenticationClient::create(
    std::string mount_server_address, kelvane_common::types::MountName mount_name, std::optional<std::string> disk_token,
    std::optional<std::string> sts_region, std::optional<std::string> branch, EndpointChangeSender endpoint_changes,
    LeaderlessReceiver leaderless_reads, bool insecure, AuthenticationClientOptions options) {
  // With a disk token no AWS configuration is touched, whatever the region.
  std::shared_ptr<iam::StsAuthenticator> sts;
  std::optional<std::string> iam_role;
  if (!disk_token) {
    // g++ 12 destroys the argument temporaries of a full expression holding
    // co_await twice: every task is started in a statement of its own.
    auto create_task = iam::StsAuthenticator::create(std::move(sts_region), options.sts_sources);
    // The authenticator and the identity check each fail into a ConnectionFailed carrying the
    // error's debug text. The mount server is never contacted in that case.
    auto created = co_await std::move(create_task);
    if (!created) co_return fail(NetworkError::connection_failed(created.error().debug_text()));
    sts = std::move(*created);
    // The identity found by validate_identity is kept as iam_role_. Refusal messages quote it, so
    // an IAM client names its role when the mount server turns it away.
    auto identity_task = sts->validate_identity();
    auto identity = co_await std::move(identity_task);
    if (!identity) co_return fail(NetworkError::connection_failed(identity.error().debug_text()));
    iam_role = std::move(*identity);
  }

  // The background loop needs its own receiver. This copy is taken before the original is moved
  // into the client, which keeps it behind a shared mutex for the refresh requests.
  LeaderlessReceiver task_leaderless = leaderless_reads;
  AuthenticationClient client(std::move(mount_server_address), std::move(mount_name), std::move(disk_token),
                              std::move(iam_role), std::move(branch), std::move(endpoint_changes),
                              std::move(leaderless_reads), std::move(sts), insecure,
                              std::make_shared<const AuthenticationClientOptions>(std::move(options)));

  // The cache is empty here, so this always asks the mount server. It retries retryable failures
  // without limit, so it returns only with a grant or with a permanent failure's message.
  auto first = co_await client.get_or_refresh_endpoint(false);
  if (!first) co_return fail(NetworkError::connection_failed(first.error()));

  auto executor = co_await asio::this_coro::executor;
  // background_ must be set before the loop's copy of the client is made on the next line.
  // Otherwise that copy, and every copy taken from it, would hold a null task set that
  // stop_background_refresh could not cancel.
  client.background_ = std::make_shared<async::TaskSet>(executor);
  client.background_->spawn(background_refresh_task(client, std::move(task_leaderless)));
  co_return client;
}

// The loop may run on another strand. Cancelling only asks it to end, and it stops when its
// pending race completes.
void AuthenticationClient::stop_background_refresh() const {
  if (background_) background_->cancel_all();
}

asio::awaitable<kelvane_common::Result<std::unique_ptr<MountStream>, NetworkError>>
AuthenticationClient::connect_to_mount_server() const {
  auto task = mount::connect_to_mount_server(mount_server_address_, tls_server_name_, insecure_, options_->connect);
  co_return co_await std::move(task);
}

asio::awaitable<void> AuthenticationClient::background_refresh_task(AuthenticationClient client,
                                                                    LeaderlessReceiver leaderless) {
  auto executor = co_await asio::this_coro::executor;
  // The first refresh falls one interval after the start. Each later deadline adds the interval to
  // the previous deadline, not to the time of waking: started at T, ticks come at T+300 s, T+600 s
  // and so on. A refresh caused by a flag change leaves next_tick untouched, so the timed schedule
  // does not shift.
  time::Instant next_tick = time::now() + BACKGROUND_REFRESH_INTERVAL;
  for (;;) {
    auto tick = async::async_sleep_until(executor, next_tick, asio::experimental::deferred);
    auto change = leaderless.async_changed(asio::experimental::deferred);
    auto race = async::race(std::move(tick), std::move(change));
    auto woken = co_await std::move(race);
    if (woken.a_first()) {
      auto& [slept] = woken.a;
      if (slept) co_return;  // cancelled: the runtime is going away
      next_tick += BACKGROUND_REFRESH_INTERVAL;
    } else {
      auto& [changed] = woken.b;
      // No writer of the flag is left: the connection's network and file
      // system are gone, and nobody uses the grant any more. Ending here
      // lets this copy go, and with it the last hold on the cache, the
      // authenticator and the task set.
      if (!changed) co_return;
      (void)leaderless.borrow_and_update();
    }

    // One exchange with no retry. A failure is only logged, and the loop waits for the next tick
    // or flag change; callers needing a grant retry through get_or_refresh_endpoint themselves.
    AuthenticationResult result = co_await client.refresh_endpoint_no_retry();
    switch (result.kind()) {
      case AuthenticationResult::Kind::Success: break;
      case AuthenticationResult::Kind::Permanent:
        // The server's message can be long or hostile, so it is quoted and cut to
        // LOGGED_MESSAGE_BYTES (1024) before it reaches the log.
        KELVANE_LOG_WARN(LOG_TARGET, "Background endpoint refresh failed permanently: {}",
                         quoted_server_text(result.message(), LOGGED_MESSAGE_BYTES));
        break;
      case AuthenticationResult::Kind::Retryable:
        KELVANE_LOG_WARN(LOG_TARGET, "Background endpoint refresh failed (retryable): {}",
                         quoted_server_text(result.message(), LOGGED_MESSAGE_BYTES));
        break;
    }
  }
}

std::string AuthenticationClient::debug_text() const {
  namespace debug = kelvane_common::debug;
  // Every text field goes through debug::quoted. The disk token and the STS authenticator appear
  // only as present or absent, so the token never enters the text.
  auto quoted = [](const std::string& text) { return debug::quoted(text); };
  return fmt::format(
      "AuthenticationClient {{ mount_server_address: {}, tls_server_name: {}, mount_name: {}, disk_token: {}, "
      "iam_role: {}, branch: {}, sts: {}, insecure: {} }}",
      quoted(mount_server_address_), quoted(tls_server_name_), mount_name_.debug_text(),
      disk_token_ ? "Some(<redacted>)" : "None", debug::optional(iam_role_, quoted), debug::optional(branch_, quoted),
      sts_ ? "Some(..)" : "None", insecure_);
}

}  // namespace tamsel_client::auth::mount
