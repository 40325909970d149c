/*
 * Sends file-protocol requests over the shared multiplexing client and turns replies into
 * per-message results or one batch-wide error. A single request is stamped with a slot, a fresh
 * operation id, the user and trace context, then passed to the batch sender as a batch of one. The
 * batch sender loops attempts: it takes a congestion-window permit, sends under a per-attempt
 * deadline and hands the response to judge, whose verdict decides whether the permit counts as
 * success, the loop returns, or it sleeps and resends. judge may call handle_filesystem_unowned to
 * refresh the mount server's endpoint before a resend, and ping_endpoint builds on the
 * single-request path.
 */
#include "client/service/network/protocol_client.h"

#include <asio/error.hpp>

#include <chrono>
#include <system_error>

#include "client/service/network/internal.h"
#include "common/async/sleep.h"
#include "common/context/deadline.h"
#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"
#include "common/proto/file_protocol.h"

namespace tamsel_client::service::network {
namespace {

namespace net = kelvane_common::network;
namespace fp = kelvane_common::proto::file_protocol;
using kelvane_common::fail;
using kelvane_common::Result;

using internal::LOG_TARGET;
// The limit applies to one attempt only; the loop itself has no overall time cap.
constexpr auto ATTEMPT_TIMEOUT = std::chrono::seconds(10);

std::string address_text(const asio::ip::tcp::endpoint& endpoint) {
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

}  // namespace

// A function-local static, built once on first use; without jitter the delays are fixed: retry 0
// waits 20 ms, retry 7 waits 2560 ms, and retry 8 would be 5120 ms, so it is capped at 5 s.
const kelvane_common::retry::ExponentialBackoffStrategy& batch_retry_strategy() {
  static const kelvane_common::retry::ExponentialBackoffStrategy strategy({
      .max_attempts = std::nullopt,
      .initial_delay = std::chrono::milliseconds(20),
      .max_delay = std::chrono::seconds(5),
      .min_time_remaining = std::nullopt,
      .multiplier = 2.0,
      .jitter = false,
  });
  return strategy;
}

// Find and insert both happen under the map's lock, so two callers racing for a new location both
// get the same window; each new window starts at size 1 and is named from the prefix and the
// location number, such as "rfp_3".
std::shared_ptr<DynamicAsyncCongestionWindow> CongestionWindows::get_or_create(net::NetworkLocationId location) const {
  auto windows = windows_.lock();
  auto found = windows->find(location);
  if (found != windows->end()) return found->second;
  auto created = DynamicAsyncCongestionWindow::create(
      fmt::format("{}{}", CONGESTION_WINDOW_PREFIX, location.value), 1, max_window_);
  KELVANE_ENSURE(created.has_value(), "Failed to create congestion window");
  windows->emplace(location, *created);
  return *created;
}

// Copies the map under the lock: later insertions are not seen, but the windows are shared, so
// their own state stays live.
std::map<net::NetworkLocationId, std::shared_ptr<DynamicAsyncCongestionWindow>> CongestionWindows::snapshot() const {
  return *windows_.lock();
}

// insert_or_assign replaces any existing window; the batch sender looks the window up again on
// every attempt, so a replacement applies from its next attempt.
void CongestionWindows::insert(net::NetworkLocationId location,
                               std::shared_ptr<DynamicAsyncCongestionWindow> window) const {
  windows_.lock()->insert_or_assign(location, std::move(window));
}

// auth_client and tasks are the only parts allowed to be null: auth_client for a direct
// connection, and tasks for copies that do not own the background work.
ProtocolClientNetwork::ProtocolClientNetwork(Parts parts, std::shared_ptr<BackgroundTasks> tasks)
    : parts_(std::move(parts)), tasks_(std::move(tasks)) {
  KELVANE_ENSURE(parts_.network_client && parts_.next_operation_id && parts_.congestion_windows && parts_.slot_pool &&
                     parts_.hints,
                 "protocol client built without its shared parts");
}

// Copying Parts copies its shared pointers, so the clone uses the same counter, windows, pool and
// hint processor.
std::unique_ptr<TamselService> ProtocolClientNetwork::clone_box() const {
  return std::make_unique<ProtocolClientNetwork>(*this);
}

void ProtocolClientNetwork::close() const {
  // A copy that holds no tasks does nothing here.
  if (tasks_) tasks_->cancel();
}

std::string ProtocolClientNetwork::disk_prefix() const {
  return fmt::format("[{}]", parts_.file_system_id.to_string());
}

// The slot is acquired before an operation id is drawn, so a pool failure consumes no id; relaxed
// ordering suffices because the counter only has to give distinct values.
asio::awaitable<MessageResult> ProtocolClientNetwork::send_request_with_retry(
    net::NetworkLocationId location, std::string operation, fp::RequestOperation request,
    std::optional<kelvane_common::types::UnixUserV1> user, std::optional<std::string> traceparent) const {
  auto slot = co_await parts_.slot_pool->acquire();
  if (!slot) co_return fail(std::move(slot.error()));
  const std::uint64_t operation_id = parts_.next_operation_id->fetch_add(1, std::memory_order_relaxed);

  // Held by shared pointer so every retry resends this same encoded message, with the same id and
  // slot.
  auto message = std::make_shared<net::raw::RequestMessage>();
  auto& built = message->protobuf_message;
  built = std::move(request);
  built.set_operation_id(operation_id);
  // Fields the sender owns are overwritten or cleared, so anything the caller left in them is
  // never sent.
  built.clear_aux_value();
  if (user) {
    built.mutable_user()->set_uid(user->uid);
    built.mutable_user()->set_gid(user->gid);
  } else {
    built.clear_user();
  }
  built.set_slot(slot->slot());
  built.clear_commands();
  if (traceparent) {
    built.set_traceparent(std::move(*traceparent));
  } else {
    built.clear_traceparent();
  }

  auto results = co_await send_batch_with_retry(location, operation, RequestMessages{std::move(message)});
  if (!results) co_return fail(std::move(results.error()));
  // A batch of one must yield exactly one reply; two replies to a ping give "Received unexpected
  // number of responses to ping request: 2".
  if (results->size() != 1) {
    co_return fail(err::FileError::server_error(
        fmt::format("Received unexpected number of responses to {} request: {}", operation, results->size())));
  }
  // The single entry may itself be a per-message failure, and it is returned unchanged.
  co_return std::move(results->front());
}

asio::awaitable<Result<std::vector<MessageResult>, err::FileError>> ProtocolClientNetwork::send_batch_with_retry(
    net::NetworkLocationId location, std::string operation, RequestMessages messages) const {
  // Built once outside the loop, so every attempt sends the same batch.
  const auto batch = net::raw::make_batch(std::move(messages));
  // Before the first attempt: the reply to any attempt is no older.
  const ResponseHintTicket sent = parts_.hints->request_sent();
  // retry counts attempts already made, starting at 0, and drives both the log lines and the
  // backoff delay.
  for (std::uint64_t retry = 0;; ++retry) {
    auto window = parts_.congestion_windows->get_or_create(location);
    auto permit = co_await window->acquire_permit();
    // The attempt's deadline starts once the permit is held.
    const auto deadline = kelvane_common::context::Deadline::from_now(ATTEMPT_TIMEOUT);
    auto response = co_await parts_.network_client->send_request(deadline, location, batch);

    AttemptOutcome outcome;
    // Send errors split three ways: retryable ones resend, UnsupportedVersion becomes the matching
    // FileError kind, and any other becomes a ServerError carrying the error text.
    if (!response) {
      const auto& error = response.error();
      if (error.is_retryable()) {
        KELVANE_LOG_WARN(LOG_TARGET, "{} Failed to send {} request (retry={}): {}", disk_prefix(), operation, retry,
                         error.debug_text());
        outcome.verdict = Verdict::Retry;
      } else if (error.kind() == net::NetworkError::Kind::UnsupportedVersion) {
        KELVANE_LOG_WARN(LOG_TARGET, "{} Server rejected {} request with an unsupported client version", disk_prefix(),
                         operation);
        outcome.verdict = Verdict::Failure;
        outcome.failure = err::FileError(err::FileError::Kind::UnsupportedVersion);
      } else {
        KELVANE_LOG_WARN(LOG_TARGET, "{} Failed to send {} request: {}", disk_prefix(), operation, error.debug_text());
        outcome.verdict = Verdict::Failure;
        outcome.failure =
            err::FileError::server_error(fmt::format("Failed to send {} request: {}", operation, error.debug_text()));
      }
    } else {
      outcome = co_await judge(std::move(*response), operation, retry, sent);
    }

    // Each path marks the permit exactly once, and both Retry and Failure count as failure for the
    // window.
    switch (outcome.verdict) {
      case Verdict::Success:
        permit.note_success();
        co_return std::move(outcome.results);
      case Verdict::Failure:
        permit.note_failure();
        co_return fail(std::move(*outcome.failure));
      case Verdict::Retry:
        permit.note_failure();
        break;
    }
    // No time budget is passed, and with no attempt limit the strategy is expected to always give
    // a delay, which the next line enforces.
    auto delay = batch_retry_strategy().next_delay(retry, std::nullopt);
    KELVANE_ENSURE(delay.has_value(), "the batch retry strategy always gives a delay");
    auto slept = co_await kelvane_common::async::sleep_for(*delay);
    // A sleep that does not complete throws operation_aborted, ending the coroutine with an
    // exception instead of a Result.
    if (!slept) throw std::system_error(asio::error::operation_aborted);
  }
}

// Starts from the default verdict Retry, so every early co_return without a failure set makes the
// caller resend the whole batch.
asio::awaitable<ProtocolClientNetwork::AttemptOutcome> ProtocolClientNetwork::judge(net::client::Response response,
                                                                                   std::string_view operation,
                                                                                   std::uint64_t retry,
                                                                                   ResponseHintTicket sent) const {
  AttemptOutcome outcome;
  if (response.is_timed_out()) {
    KELVANE_LOG_WARN(LOG_TARGET, "{} No response from server for {} request (retry={}): {}", disk_prefix(), operation,
                     retry, response.request_id().debug_text());
    co_return outcome;  // retry
  }
  auto& received = response.get_received();
  outcome.results.reserve(received.messages.size());
  for (auto& message : received.messages) {
    auto& reply = message.protobuf_message;
    const std::int32_t raw = fp::raw_status(reply);
    // Zero is taken as known; an unknown nonzero status such as 99 becomes "Unknown response
    // status: 99" for that message alone, and the rest of the batch is still judged.
    if (raw != 0 && !fp::is_known_status(raw)) {
      KELVANE_LOG_ERROR(LOG_TARGET, "Received unknown response status {} from server, treating as error", raw);
      outcome.results.push_back(fail(err::FileError::server_error(fmt::format("Unknown response status: {}", raw))));
      continue;
    }
    const auto status = static_cast<fp::ResponseStatus>(raw);
    switch (status) {
      case fp::Ok: {
        NetworkResponse result;
        // An Ok reply may carry no attachment or exactly one; any other count fails the whole
        // batch and drops results already collected.
        if (message.attachments) {
          const std::size_t count = message.attachments->size();
          if (count != 1) {
            outcome.verdict = Verdict::Failure;
            outcome.failure = err::FileError::server_error(
                fmt::format("Received unexpected number of attachments to {} request: {}", operation, count));
            outcome.results.clear();
            co_return outcome;
          }
          result.attachment = message.attachments->get_owned(0);
        }
        // Hints are applied against the ticket taken before the first attempt, not at this reply's
        // arrival.
        if (!reply.hints().empty()) parts_.hints->process_response_hints(reply.hints(), sent);
        result.operation_id = reply.operation_id();
        result.delegations_issued.reserve(static_cast<std::size_t>(reply.delegations_issued_size()));
        for (const auto& delegation : reply.delegations_issued()) result.delegations_issued.push_back(delegation.inode_id());
        // Status and error message are cleared before the reply is moved into the result.
        reply.clear_status();
        reply.clear_error_message();
        result.reply = std::move(reply);
        outcome.results.push_back(std::move(result));
        break;
      }
      // Results are empty only when this is the first message, since every earlier message adds an
      // entry; then the whole batch is resent and the metric is counted, while a later Timeout
      // becomes that message's own FileError.
      case fp::Timeout:
        if (outcome.results.empty()) {
          kelvane_common::metrics::increment_counter("client.network.request_timeouts_total", 1,
                                                     {{"kind", "server_flag"}});
          KELVANE_LOG_WARN(LOG_TARGET, "{} Server returned timeout for {} request (retry={}): {}", disk_prefix(),
                           operation, retry, received.request_id.debug_text());
          outcome.results.clear();
          co_return outcome;  // retry the whole batch
        }
        outcome.results.push_back(fail(err::FileError::from_status(status)));
        break;
      // A successful refresh leaves the verdict at Retry and the batch is resent; a failed one
      // ends the batch with a connection error that wraps the refresh error's text.
      case fp::FilesystemUnowned: {
        auto handled = co_await handle_filesystem_unowned();
        outcome.results.clear();
        if (!handled) {
          outcome.verdict = Verdict::Failure;
          outcome.failure = err::FileError::connection_error(
              fmt::format("Failed to handle filesystem unowned: {}", handled.error().debug_text()));
        }
        co_return outcome;
      }
      case fp::Overloaded:
        // A refusal for now, not an answer: turning it into a final error
        // would fail a commit, and with it the session, for a busy server.
        KELVANE_LOG_WARN(LOG_TARGET, "{} Server overloaded for {} request (retry={}): {}", disk_prefix(), operation,
                         retry, received.request_id.debug_text());
        outcome.results.clear();
        co_return outcome;  // retry the whole batch
      // A checksum mismatch is counted and the whole batch resent, without any per-message error.
      case fp::CrcMismatch:
        KELVANE_LOG_INFO(LOG_TARGET, "CRC mismatch on operation id {}", reply.operation_id());
        kelvane_common::metrics::increment_counter("client.crc_errors", 1);
        outcome.results.clear();
        co_return outcome;
      // Remaining known statuses become that message's FileError and the batch still counts as a
      // success.
      default:
        outcome.results.push_back(fail(err::FileError::from_status(status)));
        break;
    }
  }
  outcome.verdict = Verdict::Success;
  co_return outcome;
}

// Without a mount server it returns success at once, so the caller simply resends to the same
// location.
asio::awaitable<Result<void, err::FileError>> ProtocolClientNetwork::handle_filesystem_unowned() const {
  KELVANE_LOG_WARN(LOG_TARGET, "File system unowned, refreshing endpoint and retrying");
  if (!parts_.auth_client) co_return Result<void, err::FileError>{};
  std::optional<asio::ip::tcp::endpoint> previous;
  // The cached endpoint (no forced refresh) is read first, so that it can be compared with the one
  // the forced refresh returns.
  auto current = co_await parts_.auth_client->get_or_refresh_endpoint(false);
  if (current) previous = current->endpoint;
  auto refreshed = co_await parts_.auth_client->get_or_refresh_endpoint(true);
  if (!refreshed) {
    KELVANE_LOG_WARN(LOG_TARGET, "Failed to refresh endpoint state: {}",
                     kelvane_common::debug::quoted(refreshed.error()));
    // The refresh error is only logged; the caller sees a FilesystemUnowned error.
    co_return fail(err::FileError::from_status(fp::FilesystemUnowned));
  }
  if (!previous || *previous != refreshed->endpoint) {
    KELVANE_LOG_INFO(LOG_TARGET, "endpoint for disk:{} change from {} to {}, trying the new one",
                     kelvane_common::debug::quoted(fmt::format("fs-{:x}", parts_.file_system_id.value())),
                     previous ? fmt::format("Some({})", address_text(*previous)) : std::string("None"),
                     address_text(refreshed->endpoint));
  }
  co_return Result<void, err::FileError>{};
}

// Pings run one after another, and any failed ping discards all earlier measurements.
asio::awaitable<Result<EndpointPingResult, err::FileError>> ProtocolClientNetwork::ping_endpoint(
    net::NetworkLocationId location, std::string name, std::uint32_t count) const {
  EndpointPingResult result;
  result.endpoint_name = std::move(name);
  result.round_trip_times_ns.reserve(count);
  result.server_receive_timestamps_ns.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto start = kelvane_common::time::now();
    const auto since_epoch = kelvane_common::time::system_now().time_since_epoch();
    // The check guards the cast to an unsigned nanosecond count that follows.
    KELVANE_ENSURE(since_epoch.count() >= 0, "system time is before the UNIX epoch");
    fp::RequestOperation request;
    request.mutable_ping()->set_client_send_timestamp_ns(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count()));
    // Each ping goes through the full retrying sender, so its round-trip time includes slot waits,
    // permit waits and any retries.
    auto response = co_await send_request_with_retry(location, "ping", std::move(request), std::nullopt);
    if (!response) co_return fail(std::move(response.error()));
    const auto elapsed = kelvane_common::time::now() - start;
    result.round_trip_times_ns.push_back(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
    // A server time is added only when the reply carries a ping response, so the two vectors can
    // differ in length.
    if (response->reply.has_ping_response()) {
      result.server_receive_timestamps_ns.push_back(response->reply.ping_response().server_receive_timestamp_ns());
    }
  }
  co_return result;
}

}  // namespace tamsel_client::service::network
