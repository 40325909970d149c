/*
 * Builds one ProtocolClientNetwork from its options and starts its background tasks.
 * get_client_network draws a random client id and creates the slot pool, the congestion-window map
 * seeded with location 0's window, the operation counter, the raw protocol and the connection
 * delegate. It hands these to a multiplexing network client and packs everything into the client's
 * Parts. Up to three coroutines then run on the options' executor, each holding a copy of the
 * client built from those Parts alone: one sets network gauges on a fixed interval, one forwards
 * failure notifications to location 0, and one closes connections to endpoints named by change
 * notices.
 */
#include "client/service/network/client_network.h"

#include <fmt/format.h>

#include <chrono>
#include <variant>

#include "client/service/network/internal.h"
#include "common/async/sleep.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"
#include "common/network/raw/raw_protocol.h"
#include "common/types/client_id.h"

namespace tamsel_client::service::network {
namespace {

namespace net = kelvane_common::network;
namespace fp = kelvane_common::proto::file_protocol;
using kelvane_common::log::Level;

using internal::LOG_TARGET;

// Each round starts with a GAUGE_INTERVAL sleep, so nothing is recorded until the first interval
// has passed; a sleep that does not complete ends the task. The window gauge is set once per
// window under one name, so with several windows only the value of the last one visited stays
// recorded.
asio::awaitable<void> network_gauges(ProtocolClientNetwork client) {
  for (;;) {
    auto slept = co_await kelvane_common::async::sleep_for(GAUGE_INTERVAL);
    if (!slept) co_return;
    // Trace level is checked once per round, so the summary string is built only when it will be
    // logged; otherwise it stays empty.
    const bool trace = kelvane_common::log::enabled(Level::Trace, LOG_TARGET);
    std::string summary;
    // Each entry pairs a location with its window; location 0 at size 1, for example, adds
    // "(Window: <debug text>, Location ID: 0, Window Size: 1), " to the summary.
    for (const auto& [location, window] : client.parts().congestion_windows->snapshot()) {
      const auto size = window->get_congestion_window();
      kelvane_common::metrics::set_gauge("client.network.congestion_window", static_cast<double>(size));
      if (trace) {
        summary += fmt::format("(Window: {}, Location ID: {}, Window Size: {}), ", window->debug_text(), location.value,
                               size);
      }
    }
    KELVANE_LOG_TRACE(LOG_TARGET, "Congestion Window Summary: {}", summary);
    // The slot-pool gauges are set after the window loop on every round, even when the map holds
    // no windows.
    const auto usage = client.parts().slot_pool->usage_snapshot();
    kelvane_common::metrics::set_gauge("client.network.slot_pool_in_use", static_cast<double>(usage.in_use));
    kelvane_common::metrics::set_gauge("client.network.slot_pool_max", static_cast<double>(usage.capacity));
  }
}

// Handles one notification at a time: the next receive waits until this report's send has returned
// and its done sender has fired, so reports reach the server in the order they were received.
asio::awaitable<void> failure_reports(ProtocolClientNetwork client, filesystem_status::FailureReceiver notifications) {
  for (;;) {
    auto notice = co_await notifications.receive();
    if (!notice) {
      // Every receive error ends the task, but only a closed channel is logged; any other error
      // returns silently.
      if (notice.error() == kelvane_common::async::make_error_code(kelvane_common::async::Errc::channel_closed)) {
        KELVANE_LOG_DEBUG(LOG_TARGET, "Failure notification channel closed, exiting task");
      }
      co_return;
    }
    fp::RequestOperation request;
    auto* report = request.mutable_report_client_failure();
    report->set_reason(notice->reason);
    report->set_backtrace(notice->backtrace);
    // A notice dated before the epoch has a negative count and is sent as 0; otherwise the
    // duration is truncated to whole seconds, so 1700000000 s is sent as 1700000000.
    const auto since_epoch = notice->time.time_since_epoch();
    report->set_failure_time(
        since_epoch.count() < 0
            ? 0
            : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count()));
    KELVANE_LOG_INFO(LOG_TARGET, "Sending failure report to server: {}", notice->reason);
    // Sent to location 0 under the label "failure_report", with no user and the last option left
    // empty.
    auto sent = co_await client.send_request_with_retry(net::NetworkLocationId{0}, "failure_report",
                                                        std::move(request), std::nullopt, std::nullopt);
    // A failed send is only logged: the notice is still completed below and the loop goes on to
    // the next one.
    if (!sent) {
      KELVANE_LOG_ERROR(LOG_TARGET, "Failed to send failure report to server: {}", sent.error().debug_text());
    }
    // The done sender is optional, and its send result is discarded, so a waiter that has already
    // gone does not stop the task.
    if (notice->done) (void)notice->done->send(std::monostate{});
  }
}

// Gives the text for the closed-channel warning; the return after the switch covers a kind value
// outside the three named ones.
std::string broadcast_error_debug_text(const kelvane_common::async::BroadcastError& error) {
  switch (error.kind) {
    case kelvane_common::async::BroadcastError::Kind::Lagged:
      return fmt::format("Lagged({})", error.missed);
    case kelvane_common::async::BroadcastError::Kind::Closed:
      return "Closed";
    case kelvane_common::async::BroadcastError::Kind::Cancelled:
      return "Cancelled";
  }
  return "Closed";
}

// Each notice received asks the network client to shut down the location at the notice's endpoint,
// and the result of that call is discarded. A lag is logged and skipped, cancellation ends the
// task without a log, and any other error is wrapped as an internal error for the warning before
// the task ends.
asio::awaitable<void> endpoint_changes(ProtocolClientNetwork client, EndpointChangeReceiver changes) {
  for (;;) {
    auto notice = co_await changes.receive();
    if (notice) {
      (void)client.parts().network_client->shutdown_location_by_address(notice->endpoint);
      continue;
    }
    const auto& error = notice.error();
    if (error.kind == kelvane_common::async::BroadcastError::Kind::Lagged) {
      // Notices were lost, not the channel: later ones still close old
      // connections.
      KELVANE_LOG_WARN(LOG_TARGET, "Endpoint changed notices lagged, {} missed; continuing", error.missed);
      continue;
    }
    // Only Closed, or a kind outside the three named ones, reaches the warning below.
    if (error.kind == kelvane_common::async::BroadcastError::Kind::Cancelled) co_return;
    const auto failure = net::NetworkError::internal_error(
        fmt::format("Failed to receive endpoint changed: {}", broadcast_error_debug_text(error)));
    KELVANE_LOG_WARN(LOG_TARGET, "Endpoint changed channel closed, exiting task: {}", failure.debug_text());
    co_return;
  }
}

}  // namespace

// Options without an executor are refused here, because the network client and all the tasks run
// on it.
ProtocolClientNetwork get_client_network(ClientNetworkOptions options) {
  KELVANE_ENSURE(static_cast<bool>(options.executor), "get_client_network needs an executor");
  // A fresh random id is drawn on every call, so two networks built from the same options present
  // different client ids.
  const auto client_id = kelvane_common::types::ClientIdV1::generate_random();

  // Only an endpoint source that holds an AuthenticationClient gets a shared copy in Parts; any
  // other source leaves auth_client null.
  std::shared_ptr<auth::mount::AuthenticationClient> auth_client;
  if (const auto* source = std::get_if<auth::mount::AuthenticationClient>(&options.endpoint_source)) {
    auth_client = std::make_shared<auth::mount::AuthenticationClient>(*source);
  }

  auto slot_pool = SlotPool::create(INITIAL_SLOT_POOL_SIZE);
  // The map is seeded with a window for location 0 that starts at size 1 and may grow up to
  // max_congestion_window, so location 0 has a window before its first request.
  auto windows = std::make_shared<CongestionWindows>(options.max_congestion_window);
  auto default_window = DynamicAsyncCongestionWindow::create(
      fmt::format("{}{}", CONGESTION_WINDOW_PREFIX, 0), 1, options.max_congestion_window);
  KELVANE_ENSURE(default_window.has_value(), "Failed to create default congestion window");
  windows->insert(net::NetworkLocationId{0}, *default_window);
  // One shared counter from which every copy of the client draws operation ids, starting at
  // FIRST_OPERATION_ID.
  auto next_operation_id = std::make_shared<std::atomic<std::uint64_t>>(FIRST_OPERATION_ID);
  auto protocol = net::raw::RawProtocol::create(options.attachment_buffers, options.context_factory);

  TamselNetworkDelegateFields fields;
  fields.client_name = options.client_name;
  fields.hostname = options.hostname;
  fields.client_note = options.client_note;
  fields.endpoint_source = options.endpoint_source;
  fields.hints = options.hints;
  fields.delegations = options.delegations;
  fields.immutable_subtrees = options.immutable_subtrees;
  fields.leaderless_reads = options.leaderless_reads;
  fields.client_directory = options.client_directory;
  // The delegate receives the same shared slot pool object that Parts holds.
  fields.slot_pool = slot_pool;
  fields.file_system_id = options.file_system_id;
  fields.client_id = client_id;
  fields.mount_option = options.mount_option;
  fields.client_version = options.client_version;
  fields.protocol_version = options.protocol_version;
  fields.mount_flag = options.mount_flag;
  fields.root_span = options.trace_connect;
  auto delegate = std::make_shared<TamselNetworkDelegate>(std::move(fields));

  net::client::MultiplexingNetworkClient::Options network_options;
  network_options.protocol = protocol;
  network_options.connections_per_location = options.connections_per_location;
  // The network client's request window uses the same maximum as the congestion windows.
  network_options.request_window_size = options.max_congestion_window;
  network_options.delegate = delegate;
  network_options.tls_server_name = options.tls_server_name;
  network_options.context_factory = options.context_factory;
  network_options.executor = options.executor;
  network_options.tls_config_override = options.tls_config_override;
  auto network_client = net::client::MultiplexingNetworkClient::create(std::move(network_options));
  // The error text is built only when creation failed; on success an empty string is passed.
  KELVANE_ENSURE(network_client.has_value(), "Failed to create network client: {}",
                 network_client ? std::string() : network_client.error().debug_text());

  ProtocolClientNetwork::Parts parts;
  parts.auth_client = std::move(auth_client);
  parts.file_system_id = options.file_system_id;
  parts.max_congestion_window = options.max_congestion_window;
  parts.network_client = std::move(*network_client);
  parts.next_operation_id = std::move(next_operation_id);
  parts.congestion_windows = std::move(windows);
  parts.slot_pool = std::move(slot_pool);
  parts.hints = options.hints;
  parts.crc_disabled = options.crc_disabled;

  // The task set is owned only by the returned client and its copies; for_tasks is built from
  // Parts alone, without it.
  auto tasks = std::make_shared<BackgroundTasks>(options.executor);
  // The tasks hold copies without the task handle, so they never keep
  // themselves alive.
  const ProtocolClientNetwork for_tasks(parts);
  tasks->spawn(network_gauges(for_tasks));
  // The failure and endpoint tasks start only when their receivers were supplied; the gauge task
  // always starts.
  if (options.failure_notifications) {
    tasks->spawn(failure_reports(for_tasks, std::move(*options.failure_notifications)));
  }
  if (options.endpoint_changes) tasks->spawn(endpoint_changes(for_tasks, std::move(*options.endpoint_changes)));
  return ProtocolClientNetwork(std::move(parts), std::move(tasks));
}

}  // namespace tamsel_client::service::network
