// TransactionScheduler: the client's write-back front end.
//
// Every change a file-system operation has applied to the caches is handed
// over with `queue_transaction`: it becomes a PendingCommands and enters the
// transaction manager, ordered behind earlier changes to the same inodes and
// entries or merged into a pending change of the same file. Nothing is sent
// then. A sync queues every pending transaction to the manager's processors,
// whose executors commit them, and waits until they have run.
//
// Syncs are run one at a time by the scheduler's loop task: on request
// (`sync`), one second after the previous pass when nothing else happened
// ("interval"), and when a cache is full of entries only a sync can free
// ("cache_full", through Cache::notified_eviction_fsync). Each pass makes a
// new 1-second timer and new eviction wait handles, so a signal raised while
// a sync runs is served by the next pass's timer. When several events are
// ready at once, the order in which they are looked at is drawn at random on
// every pass (the source is injectable). Requests wait in a queue of 128
// slots guarded by a mutex; every event wakes the loop through one
// notification, and a request is taken off the queue only when the loop runs
// it, so no request is lost to a wake-up that lost a race.
//
// Each sync runs a watchdog task beside it that logs every 60 seconds while
// the sync lasts; the sync stops it when it ends (or unwinds). The end of a
// sync is logged at debug level ("short sync") or, beyond 100 ms, at warning
// level ("long sync"), with the MiB the executors pushed since the previous
// sync ended.
//
// Failures: a sync completes with the manager's failure once an executor
// failure has shut the processors down (the caller of `sync` sees it), and
// `queue_transaction` refuses a change from then on (ReadOnly when the disk
// is read-only, otherwise with the failure itself, as the syncs report it,
// never wrapped in another error); the refused change's references and
// guards are given back, the cached values its caller still holds locked
// are withdrawn at once, before any reader can take them
// (engine::withdraw_unsent_under_held_locks), and what it changed in the
// caches leaves them (Cache::discard_unsent_changes) once the calling
// thread holds no value lock of the caches, so a call that reports the
// refusal has changed nothing, and no read meanwhile showed the change; a
// change that meets the shutdown only in the manager (set after the
// scheduler looked) is refused the same way.
// The changes still waiting in the manager when its processors shut down
// are dropped by it at once, giving back their references and delegation
// guards before the failed sync returns, so no checkin waits for them.
// As soon as a sync or a change finds the
// processors shut down, the file-data cache refuses dirty writes with that
// same error (FileDataCache::refuse_dirty_writes), so a write waiting for
// room fails at once, and, once, every change the caches still hold unsent
// leaves them (Cache::discard_all_unsent_changes): nothing will ever
// commit it, later reads answer from the server, and the room it held is
// free again for reads and for reservations that wait for it.
// A broken invariant inside one sync fails that sync's reply, not the loop.
//
// Lifecycle: the loop and the processors live as long as the scheduler.
// Dropping the last handle closes the request queue: the loop serves the
// requests still queued, runs one last sync so that nothing the caches hold
// dirty is left behind, logs "sync manager channel closed" and ends, which
// drops the manager and stops its processors. Should the loop end for any
// other reason (its runtime stopping), queued requests fail with
// ServerError("error receiving sync response") and later ones with
// ServerError("error sending sync request").
//
// Every message has the target `tamsel_client::transaction` and begins with
// the disk's FileSystemId in square brackets.
//
// Threading: every member is safe from any thread. `queue_transaction` never
// waits on the runtime (it takes the manager's list lock briefly).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/cache/cache.h"
#include "client/err/file_error.h"
#include "client/filesystem_status/filesystem_status.h"
#include "client/fs_transaction/transaction.h"
#include "client/service/tamsel_service.h"
#include "client/transaction/executor.h"
#include "client/transaction/pending_commands.h"
#include "common/async/oneshot.h"
#include "common/result.h"
#include "common/sync/async_lock.h"
#include "common/time/clock.h"
#include "common/tx/executor.h"
#include "common/tx/manager.h"
#include "common/types/file_system_id.h"
#include "common/types/inode_id.h"

namespace tamsel_client::transaction {

inline constexpr std::string_view SCHEDULER_LOG_TARGET = "tamsel_client::transaction";

inline constexpr std::size_t SYNC_CHANNEL_CAPACITY = 128;
inline constexpr std::chrono::seconds SYNC_INTERVAL{1};
inline constexpr std::chrono::seconds WATCHDOG_PERIOD{60};
// A sync whose execution and queueing time exceed this is logged as long.
inline constexpr std::chrono::milliseconds SHORT_SYNC_LIMIT{100};
// The watchdog lists failures recorded this recently, at most this many.
inline constexpr std::chrono::seconds RECENT_FAILURE_WINDOW{60};
inline constexpr std::size_t MAX_LISTED_FAILURES = 10;
// Older entries are dropped beyond this many.
inline constexpr std::size_t MAX_RECORDED_FAILURES = 100;

// The reasons a sync runs for.
inline constexpr std::string_view SYNC_USER_REQUESTED = "user-requested";
inline constexpr std::string_view SYNC_INTERVAL_REASON = "interval";
inline constexpr std::string_view SYNC_CACHE_FULL = "cache_full";

using SyncResult = kelvane_common::Result<void, err::FileError>;
using SyncReplySender = kelvane_common::async::OneshotSender<SyncResult>;

// One request for a sync.
struct SyncRequest {
  std::optional<kelvane_common::types::InodeIdV1> target;  // none in every request `sync` sends
  std::optional<kelvane_common::time::Instant> queued_at;  // source of the sync's queue_time
  std::optional<SyncReplySender> reply;                    // answered when the sync has finished
  bool data_only = false;                                  // false in every request `sync` sends
};

// One recent request failure, as the watchdog lists it.
struct RequestFailureInfo {
  std::string error;
  std::optional<std::string> batch;
  kelvane_common::time::Instant recorded_at;
  std::uint64_t operation_id = 0;
};

using RequestFailures = kelvane_common::sync::async_lock::AsyncMutex<std::deque<RequestFailureInfo>>;

// What a sync needs of the transaction engine; implemented over the
// TransactionManager by ManagedSyncEngine, and by doubles in tests.
class SyncEngine {
 public:
  virtual ~SyncEngine() = default;

  // Spawns the processors; called once, by the scheduler.
  virtual void start(const asio::any_io_executor& runtime) = 0;
  [[nodiscard]] virtual bool is_shut_down() const = 0;
  [[nodiscard]] virtual std::optional<err::FileError> shutdown_error() const = 0;
  // Records `pending`; hands it back once the processors have shut down.
  [[nodiscard]] virtual kelvane_common::Result<void, PendingCommands> add_transaction(PendingCommands pending) = 0;
  // Queues every pending transaction that holds `target` Strong (every one
  // when none), only file commands when `data_only`, and waits for them;
  // their number, or the failure that stopped the processors.
  [[nodiscard]] virtual asio::awaitable<kelvane_common::Result<std::uint64_t, err::FileError>> queue_and_wait(
      std::optional<kelvane_common::types::InodeIdV1> target, bool data_only) = 0;
  // Completes once every processor has ended; after a shutdown, once each
  // has ended the submissions it still had on their way.
  [[nodiscard]] virtual asio::awaitable<void> processors_ended() const { co_return; }
};

template <typename E>
concept PendingCommandsExecutor = kelvane_common::tx::executor::AsyncTransactionExecutor<E> &&
                                  std::same_as<typename E::Transaction, PendingCommands> &&
                                  std::same_as<typename E::Error, err::FileError>;

template <PendingCommandsExecutor E>
class ManagedSyncEngine final : public SyncEngine {
 public:
  using Manager = kelvane_common::tx::manager::TransactionManager<E>;

  ManagedSyncEngine(const E& executor, std::size_t processor_count,
                    kelvane_common::tx::manager::ProcessorChooser choose_processor)
      : manager_(executor, processor_count, std::move(choose_processor)) {}

  void start(const asio::any_io_executor& runtime) override { manager_.start(runtime); }
  [[nodiscard]] bool is_shut_down() const override { return manager_.is_shut_down(); }
  [[nodiscard]] std::optional<err::FileError> shutdown_error() const override { return manager_.shutdown_error(); }
  [[nodiscard]] kelvane_common::Result<void, PendingCommands> add_transaction(PendingCommands pending) override {
    auto added = manager_.add_transaction(std::move(pending));
    if (!added) return kelvane_common::fail(std::move(added.error()));
    return {};
  }

  [[nodiscard]] asio::awaitable<kelvane_common::Result<std::uint64_t, err::FileError>> queue_and_wait(
      std::optional<kelvane_common::types::InodeIdV1> target, bool data_only) override {
    std::optional<TransactionKeyRelationship> filter;
    if (target) filter = TransactionKeyRelationship::strong(TransactionKey{*target, std::nullopt});
    kelvane_common::tx::executor::TransactionPredicate<PendingCommands> predicate;
    if (data_only) predicate = [](const PendingCommands& pending) { return pending.file_commands() != nullptr; };
    return manager_.queue_strategy().queue_and_wait_for_all_transactions(std::move(filter), std::move(predicate));
  }

  [[nodiscard]] asio::awaitable<void> processors_ended() const override {
    for (const auto& processor : manager_.processor_handles()) co_await processor.join();
  }

  [[nodiscard]] const Manager& manager() const { return manager_; }

 private:
  Manager manager_;
};

struct SchedulerOptions {
  // Draws the loop's polling order on every pass; empty: a generator of the
  // calling thread.
  std::function<std::uint64_t()> random_source;
  kelvane_common::tx::manager::ProcessorChooser choose_processor =
      kelvane_common::tx::manager::choose_processor_at_random;
};

namespace detail {
struct SchedulerState;
}  // namespace detail

class TransactionScheduler {
 public:
  // The client's scheduler: TransactionExecutors over `service`, `status`
  // and a copy of `cache`, `processor_count` processors (2 for a
  // connection), the loop and the processors started on `runtime`.
  [[nodiscard]] static std::shared_ptr<TransactionScheduler> create(
      const asio::any_io_executor& runtime, cache::Cache cache, service::OwnedTamselServiceClient service,
      filesystem_status::FileSystemStatus status, std::size_t processor_count,
      kelvane_common::types::FileSystemId file_system_id, SchedulerOptions options = {});

  // Builds the executors with `make_executor(bytes_pushed)` (each processor
  // copies it), creates the manager with `processor_count` processors,
  // starts them and the loop on `runtime`.
  template <PendingCommandsExecutor E, typename MakeExecutor>
    requires std::invocable<MakeExecutor&, BytesPushed>
  [[nodiscard]] static std::shared_ptr<TransactionScheduler> create_with_executor(
      const asio::any_io_executor& runtime, MakeExecutor make_executor, cache::Cache cache,
      filesystem_status::FileSystemStatus status, std::size_t processor_count,
      kelvane_common::types::FileSystemId file_system_id, SchedulerOptions options = {}) {
    auto bytes_pushed = std::make_shared<std::atomic<std::uint64_t>>(0);
    E executor = make_executor(bytes_pushed);
    auto engine = std::make_unique<ManagedSyncEngine<E>>(executor, processor_count, options.choose_processor);
    return create_with_engine(runtime, std::move(engine), std::move(bytes_pushed), std::move(cache),
                              std::move(status), file_system_id, std::move(options));
  }

  // Over any engine (tests); `engine` is started here.
  [[nodiscard]] static std::shared_ptr<TransactionScheduler> create_with_engine(
      const asio::any_io_executor& runtime, std::unique_ptr<SyncEngine> engine, BytesPushed bytes_pushed,
      cache::Cache cache, filesystem_status::FileSystemStatus status,
      kelvane_common::types::FileSystemId file_system_id, SchedulerOptions options = {});

  // Closes the request queue (see the file comment).
  ~TransactionScheduler();
  TransactionScheduler(const TransactionScheduler&) = delete;
  TransactionScheduler& operator=(const TransactionScheduler&) = delete;

  // Records a change; `data_ref` is given exactly when its command is a
  // Write. Refused once the processors have shut down.
  [[nodiscard]] kelvane_common::Result<void, err::FileError> queue_transaction(
      operations::FileSystemTransaction fs_transaction, std::optional<DataCacheRef> data_ref);

  // Asks the loop for a sync and waits for it. Every request asks for a full
  // sync; `target` and `data_only` only appear in the trace messages. Waits
  // for a free slot while 128 requests are queued.
  [[nodiscard]] asio::awaitable<SyncResult> sync(std::optional<kelvane_common::types::InodeIdV1> target,
                                                 bool data_only) const;

  // Keeps a failure for the watchdog's listing (at most
  // MAX_RECORDED_FAILURES, oldest dropped).
  [[nodiscard]] asio::awaitable<void> record_request_failure(RequestFailureInfo failure) const;

  [[nodiscard]] kelvane_common::types::FileSystemId file_system_id() const;

 private:
  explicit TransactionScheduler(std::shared_ptr<detail::SchedulerState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::SchedulerState> state_;  // fixed after construction; shared with the loop
};

// The debug text of a sync's reply: "Ok(())" or "Err(<error>)".
[[nodiscard]] std::string sync_result_debug_text(const SyncResult& result);
// A non-negative number in plain decimal notation, shortest form that reads
// back the same ("0", "1.5", "0.00000095367431640625").
[[nodiscard]] std::string plain_decimal(double value);

}  // namespace tamsel_client::transaction
