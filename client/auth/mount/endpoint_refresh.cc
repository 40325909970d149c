// The cached grant and the exchange that renews it.
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "client/auth/mount/authentication_client.h"
#include "client/tracing/trace_context.h"
#include "client/auth/mount/endpoint_request.h"
#include "common/async/race.h"
#include "common/async/runtime.h"
#include "common/async/sleep.h"
#include "common/debug/debug_text.h"
#include "common/log/log.h"
#include "common/network/open_stream.h"

namespace tamsel_client::auth::mount {
namespace {

namespace async = kelvane_common::async;
namespace time = kelvane_common::time;
using kelvane_common::network::AsyncStream;

// Size of the stack buffer that each read_some fills. A reply line may span several such chunks,
// and its total length is bounded separately by MAX_REPLY_LINE.
constexpr std::size_t READ_BUFFER = 8192;
// Longest field of a grant shown in a log line.
constexpr std::size_t LOGGED_FIELD_BYTES = 64;

// What one write-and-read on the mount stream gave.
struct Exchange {
  // Set when the write fails. The read is then never attempted, so read_error stays empty and
  // `read` stays zero.
  std::optional<std::string> write_error;
  std::optional<std::string> read_error;
  // Set when the part of the next chunk up to its line feed would push `line` past MAX_REPLY_LINE.
  // `line` then holds only the bytes from earlier chunks.
  bool too_long = false;
  std::string line;  // up to and including the first line feed
  // Wall time of the write and of the read loop, reported separately in the timing log lines.
  time::Duration write{0};
  time::Duration read{0};
};

// Runs on the stream's strand (see AsyncStream); fills `out`.
asio::awaitable<void> write_and_read(AsyncStream& stream, const std::string& request, Exchange& out) {
  const time::Instant write_start = time::now();
  asio::const_buffer pieces[] = {asio::buffer(request)};
  auto written = co_await stream.write_all(pieces);
  out.write = time::now() - write_start;
  // Returning here leaves `read` at zero and `line` empty; the caller checks write_error before it
  // looks at the reply.
  if (!written) {
    out.write_error = written.error().message();
    co_return;
  }
  const time::Instant read_start = time::now();
  std::array<char, READ_BUFFER> buffer;
  // Reads chunk by chunk until a line feed, the end of the stream, a read error or the length
  // limit stops it.
  for (;;) {
    auto n = co_await stream.read_some(asio::buffer(buffer));
    if (!n) {
      out.read_error = n.error().message();
      break;
    }
    // A zero-byte read is the end of the stream: whatever arrived so far stays in `line` without a
    // line feed, and the decoder judges it.
    if (*n == 0) break;
    std::string_view chunk(buffer.data(), *n);
    auto line_feed = chunk.find('\n');
    // Only the bytes up to and including the first line feed are kept; anything the server sent
    // after it is dropped. For example, the chunk "ab\ncd" gives take = 3, so "ab\n" is appended.
    const std::size_t take = line_feed == std::string_view::npos ? chunk.size() : line_feed + 1;
    // The check comes before the append, so `line` never grows past MAX_REPLY_LINE bytes.
    if (out.line.size() + take > MAX_REPLY_LINE) {
      out.too_long = true;
      break;
    }
    out.line.append(chunk.substr(0, take));
    if (line_feed != std::string_view::npos) break;
  }
  out.read = time::now() - read_start;
}

// Renders each read endpoint as host:port, with each field quoted and clipped to
// LOGGED_FIELD_BYTES, for the debug line that describes a grant.
std::string read_endpoints_text(const std::vector<EndpointInfo>& endpoints) {
  return kelvane_common::debug::list(endpoints, [](const EndpointInfo& info) {
    return fmt::format("{}:{}", quoted_server_text(info.endpoint, LOGGED_FIELD_BYTES),
                       quoted_server_text(info.endpoint_port, LOGGED_FIELD_BYTES));
  });
}

}  // namespace

// Retry delays start at 100 ms, grow by a factor of 2 and are capped at 5 s. The delay for a given
// attempt comes from the strategy's next_delay.
kelvane_common::retry::ExponentialBackoffStrategy endpoint_refresh_backoff() {
  kelvane_common::retry::ExponentialBackoffStrategy::Options options;
  options.initial_delay = std::chrono::milliseconds(100);
  options.multiplier = 2.0;
  options.max_delay = std::chrono::seconds(5);
  return kelvane_common::retry::ExponentialBackoffStrategy(options);
}

// Makes one attempt: connect, choose a token, encode the request, exchange one line under a
// deadline, decode and check it, then store it. Each failure is returned as either permanent or
// retryable, and the caller decides whether to try again.
asio::awaitable<AuthenticationResult> AuthenticationClient::refresh_endpoint_no_retry() const {
  const time::Instant start = time::now();
  // Numbers this refresh before it does anything. store() records the number with the grant, so a
  // forced caller can tell grants from refreshes that started after it looked. For example, if the
  // counter was 4, this refresh is 5, and a caller that snapshotted 4 accepts its grant.
  const std::uint64_t refresh = refreshes_started_->fetch_add(1) + 1;
  // Read once per attempt. The flag is cleared only after a grant is stored, so every failed
  // attempt before the first grant still counts as a first mount.
  const bool first_mount = first_mount_->load();
  // The first refresh runs inside the caller's span; every later one is a
  // root span of its own, open until this refresh returns.
  std::optional<std::string> traceparent;
  std::optional<tracing::ActiveSpan> refresh_span;
  if (first_mount) {
    traceparent = tracing::current_traceparent();
  } else {
    refresh_span.emplace(tracing::Span::new_root("client.endpoint_refresh"));
    traceparent = refresh_span->span().traceparent();
  }

  auto connected = co_await connect_to_mount_server();
  if (!connected) {
    std::string message = fmt::format("Could not connect to mount server: {}", connected.error().debug_text());
    // Before the first grant a refused certificate ends the authentication:
    // retrying would wait for ever on a fault only configuration can mend.
    if (first_mount && is_certificate_verification_failure(connected.error())) {
      co_return AuthenticationResult::permanent(std::move(message));
    }
    co_return AuthenticationResult::retryable(std::move(message));
  }
  std::unique_ptr<MountStream> stream = std::move(*connected);
  const time::Instant connect_end = time::now();

  Token token;
  // A disk token takes precedence over STS signing. With neither, no attempt can succeed, so the
  // failure is permanent.
  if (disk_token_) {
    token = Token{STRATEGY_TOKEN, *disk_token_};
  } else if (sts_) {
    auto sign_task = sts_->sign_get_caller_identity();
    auto signed_url = co_await std::move(sign_task);
    if (!signed_url) {
      co_return AuthenticationResult::retryable("Could not sign AWS STS request: " + signed_url.error().debug_text());
    }
    token = Token{STRATEGY_AWS_STS, std::move(*signed_url)};
  } else {
    co_return AuthenticationResult::permanent("No authentication method available");
  }
  // With a disk token no signing happens, so the sts_sign figure in the timing logs is only the
  // time between the two timestamps.
  const time::Instant sign_end = time::now();

  EndpointRequest request;
  request.file_system_id = get_mount_name();
  request.authentication_strategy = token.strategy;
  request.authentication_token = std::move(token.token);
  // A region is sent only when the token is an STS-signed URL.
  if (sts_ && !disk_token_) request.region = sts_->get_region();
  request.enable_leaderless_reads = leaderless_reads_->lock()->borrow();
  request.is_first_mount = first_mount;
  request.branch = branch_;
  request.traceparent = std::move(traceparent);
  auto encoded = request.encode();
  // An encoding failure is reported as permanent rather than retried.
  if (!encoded) co_return AuthenticationResult::permanent("Could not serialize endpoint request: " + encoded.error());

  // Writing and reading together are bounded, like each stage of the connect.
  // The exchange runs on the stream's strand (see AsyncStream).
  AsyncStream* io = &stream->stream();
  // The coroutine reaches the result and the request bytes through shared pointers held by the
  // lambda, not through this frame's locals.
  auto exchange = std::make_shared<Exchange>();
  auto run_exchange = [io, exchange, request_bytes = std::make_shared<std::string>(std::move(*encoded))]() {
    return write_and_read(*io, *request_bytes, *exchange);
  };
  // With `deferred`, the exchange does not start here; it starts when race_deadline awaits it
  // against the deadline.
  auto exchange_op = asio::co_spawn(io->get_executor(), std::move(run_exchange), asio::experimental::deferred);
  // g++ 12 destroys the argument temporaries of a full expression holding
  // co_await twice: tasks are started in statements of their own.
  auto exchange_task = async::race_deadline(time::now() + options_->connect.stage_timeout, std::move(exchange_op));
  auto exchanged = co_await std::move(exchange_task);
  // The mount connection is released as soon as the exchange ends, whatever the outcome, and is
  // never reused for a second request.
  stream.reset();
  const time::Instant read_end = time::now();
  if (exchanged.a_first()) {
    co_return AuthenticationResult::retryable(fmt::format("Could not read response: timed out after {}ms",
                                                          whole_millis(options_->connect.stage_timeout)));
  }
  // Side b carries any exception thrown inside the exchange coroutine. It is rethrown here rather
  // than turned into a result.
  if (auto [failure] = exchanged.b; failure) std::rethrow_exception(failure);
  // At most one of the two errors can be set, because a failed write skips the read.
  if (exchange->write_error) {
    co_return AuthenticationResult::retryable("Could not write endpoint request: " + *exchange->write_error);
  }
  if (exchange->read_error) co_return AuthenticationResult::retryable("Could not read response: " + *exchange->read_error);

  KELVANE_LOG_INFO(LOG_TARGET, "[MOUNT-TIMING] cp_request_response: {}ms (sts_sign={}ms, write={}ms, read={}ms)",
                   whole_millis(read_end - connect_end), whole_millis(sign_end - connect_end),
                   whole_millis(exchange->write), whole_millis(exchange->read));

  const std::string& line = exchange->line;
  // A reply that overran the limit is not handed to the decoder at all; it is turned straight into
  // a decode failure.
  auto decoded = exchange->too_long
                     ? kelvane_common::Result<EndpointData, std::string>(kelvane_common::fail(
                           fmt::format("reply longer than {} bytes without a line end", MAX_REPLY_LINE)))
                     : decode_endpoint_data(line);
  if (!decoded) {
    // The reply carries the grant's signature: its length and the decoder's
    // position tell what went wrong, its bytes never reach the log.
    KELVANE_LOG_ERROR(LOG_TARGET, "Could not deserialize endpoint data ({} bytes): {}", line.size(), decoded.error());
    co_return AuthenticationResult::retryable("Could not deserialize endpoint data: " + decoded.error());
  }
  EndpointData& data = *decoded;

  // A refusal from the server is classified by its error code, together with the strategy used and
  // the IAM role.
  if (!data.ok) {
    co_return map_error_code_to_authentication_result(data.error_code, data.error.value_or(""), request.authentication_strategy,
                                                      iam_role_);
  }

  auto file_system_id = kelvane_common::types::FileSystemId::parse(data.file_system_id);
  if (!file_system_id) co_return AuthenticationResult::retryable("Could not parse file system ID: " + data.file_system_id);

  KELVANE_LOG_DEBUG(LOG_TARGET,
                    "Authentication response - expiry: {}, endpoint: {}:{}, read endpoints: {}, file system id: {}, "
                    "signature: <redacted>",
                    data.expiry.to_string(), quoted_server_text(data.endpoint, LOGGED_FIELD_BYTES),
                    quoted_server_text(data.endpoint_port, LOGGED_FIELD_BYTES),
                    read_endpoints_text(data.read_endpoints.value_or(std::vector<EndpointInfo>{})),
                    quoted_server_text(data.file_system_id, LOGGED_FIELD_BYTES));

  // A grant without read endpoints gives an empty list.
  std::vector<EndpointInfo> read_endpoints = std::move(data.read_endpoints).value_or(std::vector<EndpointInfo>{});
  // The control endpoint's host first, then byte order; ties keep the server's order.
  std::stable_sort(read_endpoints.begin(), read_endpoints.end(),
                   [&control = data.endpoint](const EndpointInfo& a, const EndpointInfo& b) {
                     const bool a_control = a.endpoint == control;
                     const bool b_control = b.endpoint == control;
                     // If either host is the control host, a precedes b only when a is that host
                     // and b is not. Two control entries compare equal and keep their order. For
                     // example, with control h1, [h3, h1, h2] becomes [h1, h2, h3].
                     if (a_control || b_control) return a_control && !b_control;
                     return a.endpoint < b.endpoint;
                   });

  const UtcDateTime now = UtcDateTime::now();
  // The grant is trusted only until the earlier of the server's expiry and now plus
  // MAX_GRANT_VALIDITY, however far off the server's expiry is.
  const UtcDateTime valid_until = std::min(data.expiry, now.plus(MAX_GRANT_VALIDITY));

  // The host and port strings are joined with a colon and parsed as one socket address. A parse
  // failure is retryable.
  const std::string endpoint_text = data.endpoint + ":" + data.endpoint_port;
  auto endpoint = region::parse_socket_address(endpoint_text);
  if (!endpoint) co_return AuthenticationResult::retryable("Could not parse endpoint: invalid socket address syntax");

  AuthenticationState state;
  state.read_endpoints = std::move(read_endpoints);
  state.raw_response = line;
  state.endpoint = *endpoint;
  state.file_system_id = *file_system_id;
  state.valid_until = valid_until;

  // An expiry at or before now minus EXPIRED_GRANT_ALLOWANCE is rejected and the built state is
  // never stored. An expiry between that point and now is only warned about, and the grant is
  // stored.
  if (data.expiry <= now.plus(-EXPIRED_GRANT_ALLOWANCE)) {
    KELVANE_LOG_ERROR(
        LOG_TARGET, "Control plane returned expired authentication token: expiry={}, now={}, clock_skew_allowance=5min",
        data.expiry.to_string(), now.to_string());
    co_return AuthenticationResult::retryable("Control plane returned expired authentication token");
  }
  if (data.expiry <= now) {
    KELVANE_LOG_WARN(LOG_TARGET,
                     "Control plane returned token with expiry in the past (possible clock skew): expiry={}, now={}",
                     data.expiry.to_string(), now.to_string());
  }

  // The grant is stored before first_mount_ is cleared, so readers never see the flag cleared
  // without a grant in the cache.
  store(state, refresh);

  KELVANE_LOG_INFO(
      LOG_TARGET,
      "[MOUNT-TIMING] refresh_endpoint_no_retry total: {}ms (connect={}ms, sts_sign={}ms, write={}ms, read={}ms)",
      whole_millis(time::now() - start), whole_millis(connect_end - start), whole_millis(sign_end - connect_end),
      whole_millis(exchange->write), whole_millis(exchange->read));
  // Later refreshes run as root spans of their own, and after this a certificate failure is
  // treated as retryable.
  first_mount_->store(false);
  co_return AuthenticationResult::success(std::move(state));
}

// Replaces the cached grant under the cache lock. When the endpoint differs from the cached one,
// the old state is sent on endpoint_changes_ first, so receivers can close connections to the old
// address.
void AuthenticationClient::store(const AuthenticationState& state, std::uint64_t refresh) const {
  auto cached = cached_state_->lock();
  if (cached->state && cached->state->endpoint != state.endpoint) {
    const std::string old_address = kelvane_common::network::format_address(cached->state->endpoint);
    const std::string new_address = kelvane_common::network::format_address(state.endpoint);
    // No receiver is fine: nothing holds connections to close.
    (void)endpoint_changes_.send(*cached->state);
    KELVANE_LOG_INFO(LOG_TARGET, "Endpoint changed from {} to {}, notifying network to close old connections",
                     old_address, new_address);
  }
  cached->state = state;
  // Records which refresh produced this grant; valid_cached_state compares it with a caller's
  // snapshot.
  cached->stored_by = refresh;
}

// Returns the cached grant only if it was stored by a refresh numbered strictly above
// `stored_after` and its valid_until is still in the future.
std::optional<AuthenticationState> AuthenticationClient::valid_cached_state(std::uint64_t stored_after) const {
  auto cached = cached_state_->lock();
  // An expired grant stays in the cache; only this check hides it. try_get_cached_endpoint still
  // returns it.
  if (cached->state && cached->stored_by > stored_after && cached->state->valid_until > UtcDateTime::now()) {
    return cached->state;
  }
  return std::nullopt;
}

// Serves a fresh cached grant when that is allowed; otherwise it retries refreshes with backoff
// until one succeeds, one fails permanently, or a sleep fails.
asio::awaitable<kelvane_common::Result<AuthenticationState, std::string>> AuthenticationClient::get_or_refresh_endpoint(
    bool force_refresh) const {
  // A forced caller holds the stored grant to be out of date: only a grant
  // from a refresh that starts after this point may answer it.
  std::uint64_t stored_after = 0;
  if (force_refresh) {
    // Any refresh that starts after this load gets a higher number. For example, a snapshot of 7
    // accepts only a grant stored by refresh 8 or later.
    stored_after = refreshes_started_->load();
  } else if (auto state = valid_cached_state()) {
    co_return std::move(*state);
  }
  KELVANE_LOG_TRACE(LOG_TARGET,
                    "AuthenticationState has expired or force_refresh={}, refreshing from the control plane",
                    force_refresh);
  // Forced callers take turns, so those that queued behind a forced refresh
  // take its grant instead of each asking the mount server again.
  std::optional<kelvane_common::sync::async_lock::AsyncMutexGuard<std::monostate>> turn;
  // Only forced callers take forced_refresh_; unforced callers go straight to the retry loop.
  if (force_refresh) {
    auto lock_task = forced_refresh_->lock();
    turn.emplace(co_await std::move(lock_task));
  }
  const auto backoff = endpoint_refresh_backoff();
  // The cache is checked again before every attempt, because a concurrent refresh may have stored
  // an acceptable grant during the backoff sleep or while this caller waited for its turn.
  for (std::uint64_t attempt = 0;; ++attempt) {
    if (auto state = valid_cached_state(stored_after)) {
      KELVANE_LOG_DEBUG(LOG_TARGET, "Found valid cached authentication state, returning it");
      co_return std::move(*state);
    }
    AuthenticationResult result = co_await refresh_endpoint_no_retry();
    switch (result.kind()) {
      // The state returned is the one this attempt just stored.
      case AuthenticationResult::Kind::Success: co_return std::move(result).state();
      case AuthenticationResult::Kind::Permanent:
        KELVANE_LOG_ERROR(LOG_TARGET, "Permanent authentication failure: {}",
                          quoted_server_text(result.message(), LOGGED_MESSAGE_BYTES));
        co_return kelvane_common::fail(result.message());
      // Retryable failures fall through to the backoff sleep; the loop has no attempt limit.
      case AuthenticationResult::Kind::Retryable: break;
    }
    // The strategy has no attempt limit and is asked without a deadline.
    const time::Duration delay = backoff.next_delay(attempt, std::nullopt).value_or(std::chrono::seconds(5));
    KELVANE_LOG_WARN(LOG_TARGET, "Control plane authentication error: {}, retrying in {}ms",
                     quoted_server_text(result.message(), LOGGED_MESSAGE_BYTES), whole_millis(delay));
    auto slept = co_await async::sleep_for(delay);
    // A failed sleep is thrown as a system_error and ends the retries.
    if (!slept) throw std::system_error(slept.error());
  }
}

// Returns the cached grant even if it has expired.
std::optional<AuthenticationState> AuthenticationClient::try_get_cached_endpoint() const {
  return cached_state_->lock()->state;
}

// Returns a copy of the cached read endpoints, or an empty list before any grant is cached.
std::vector<EndpointInfo> AuthenticationClient::get_read_endpoints() const {
  auto cached = cached_state_->lock();
  if (!cached->state) return {};
  return cached->state->read_endpoints;
}

// Prefers a file system ID parsed from the mount name. Without a branch, it falls back to the ID
// from the cached grant, and otherwise to the qualified mount name.
std::string AuthenticationClient::get_mount_name() const {
  if (auto id = mount_name_.file_system_id()) return id->to_string();
  if (!branch_) {
    auto cached = cached_state_->lock();
    if (cached->state) return cached->state->file_system_id.to_string();
  }
  return std::string(*mount_name_.qualified());
}

}  // namespace tamsel_client::auth::mount
