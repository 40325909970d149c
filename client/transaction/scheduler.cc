#include "client/transaction/scheduler.h"

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/async/notification.h"
#include "common/async/runtime.h"
#include "common/async/semaphore.h"
#include "common/async/sleep.h"
#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "common/sync/blocking.h"

namespace tamsel_client::transaction {

namespace async = kelvane_common::async;
namespace log = kelvane_common::log;
namespace time = kelvane_common::time;
using kelvane_common::fail;
using kelvane_common::Result;
using kelvane_common::error::BrokenInvariant;
using kelvane_common::sync::duration_debug_text;
using kelvane_common::types::FileSystemId;
using kelvane_common::types::InodeIdV1;

namespace {

constexpr std::string_view TARGET = SCHEDULER_LOG_TARGET;

// A request on the queue keeps its slot until the loop takes it.
struct QueuedRequest {
  SyncRequest request;
  async::SemaphorePermit slot;
};

enum class Event : std::uint8_t { Request, Timer, Eviction };

std::uint64_t thread_random() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

std::string target_text(const std::optional<InodeIdV1>& target) {
  return kelvane_common::debug::optional(target, [](InodeIdV1 inode) { return inode.debug_text(); });
}

std::string optional_duration_text(const std::optional<time::Duration>& duration) {
  return kelvane_common::debug::optional(duration, [](time::Duration d) { return duration_debug_text(d); });
}

}  // namespace

namespace detail {

// What the scheduler handles and the loop share.
struct SchedulerState {
  SchedulerState(asio::any_io_executor runtime, FileSystemId file_system_id, std::unique_ptr<SyncEngine> engine,
                 filesystem_status::FileSystemStatus status, BytesPushed bytes_pushed, cache::Cache cache,
                 std::function<std::uint64_t()> random_source)
      : runtime(std::move(runtime)),
        file_system_id(file_system_id),
        id_text(file_system_id.to_string()),
        engine(std::move(engine)),
        status(std::move(status)),
        bytes_pushed(std::move(bytes_pushed)),
        cache(std::move(cache)),
        random_source(std::move(random_source)) {}

  // The error every change meets once the processors have shut down, in
  // the form the connection's other calls get it: ReadOnly on a read-only
  // disk, else the failure that stopped the processors (the refused
  // commit's own error, which the syncs report too).
  [[nodiscard]] err::FileError refusal() const {
    if (status.is_read_only()) return err::FileError(err::FileError::Kind::ReadOnly);
    if (std::optional<err::FileError> error = engine->shutdown_error()) return *std::move(error);
    // Not reached: a refusal follows the shutdown, which records its error.
    const std::optional<filesystem_status::Marking> marking = status.failure();
    return err::FileError::server_error(marking ? marking->reason : std::string("the transaction engine stopped"));
  }

  // Once the processors have shut down nothing dirty is ever committed, so
  // no sync frees room for a dirty write: such writes fail from now on,
  // also those already waiting for room. True when so.
  bool refuse_writes_if_shut_down() const {
    if (!engine->is_shut_down()) return false;
    cache.file_data_cache->refuse_dirty_writes(refusal());
    return true;
  }

  // Once the processors have shut down, every change the caches still hold
  // unsent (left behind by the failed commit, or waiting in the manager for
  // a sync that will never run it) leaves them, once: reads answer from the
  // server, and the room those entries held is free for them. Changes
  // refused later are discarded one by one (`queue_transaction`). The
  // caller holds no value lock of the caches.
  void discard_unsent_once_shut_down() {
    if (!refuse_writes_if_shut_down() || unsent_discarded.exchange(true)) return;
    const cache::CacheInvalidationReport report = cache.discard_all_unsent_changes();
    KELVANE_LOG_INFO(TARGET,
                     "[{}] Changes that will never be committed left the caches: {} attributes, {} extended "
                     "attributes, {} directory entries, the data of {} files",
                     id_text, report.attribute_count, report.extended_attribute_count, report.dirent_count,
                     report.file_data_count);
  }

  // Fixed after construction.
  asio::any_io_executor runtime;
  FileSystemId file_system_id;
  std::string id_text;  // "dsk-..."
  std::unique_ptr<SyncEngine> engine;
  filesystem_status::FileSystemStatus status;
  std::shared_ptr<RequestFailures> request_failures = std::make_shared<RequestFailures>();
  BytesPushed bytes_pushed;
  cache::Cache cache;
  std::function<std::uint64_t()> random_source;
  std::atomic<bool> unsent_discarded{false};  // set by discard_unsent_once_shut_down
  // One slot per queued request.
  async::Semaphore slots{SYNC_CHANNEL_CAPACITY};
  // Wakes the loop: a request posted, the queue closed, a pass's timer or
  // eviction notice.
  async::Notification wake;

  std::mutex mutex;
  std::deque<QueuedRequest> requests;  // guarded by mutex
  bool closed = false;                 // guarded by mutex

  // Posts a request; fails when the queue is closed.
  asio::awaitable<Result<void, std::error_code>> post(SyncRequest request) {
    Result<async::SemaphorePermit, std::error_code> slot = co_await slots.acquire();
    if (!slot) co_return fail(slot.error());
    {
      std::lock_guard lock(mutex);
      if (closed) co_return fail(make_error_code(async::Errc::channel_closed));
      requests.push_back(QueuedRequest{std::move(request), std::move(*slot)});
    }
    wake.notify_waiters();
    co_return Result<void, std::error_code>{};
  }

  // No more requests; those queued stay for the loop unless `drop_queued`.
  void close(bool drop_queued) {
    std::deque<QueuedRequest> dropped;  // their replies fail outside the lock
    {
      std::lock_guard lock(mutex);
      closed = true;
      if (drop_queued) dropped.swap(requests);
    }
    slots.close();
    wake.notify_waiters();
  }
};

}  // namespace detail

namespace {

using State = detail::SchedulerState;

// The events of one pass of the loop besides requests: a timer 1 second
// from the start of the pass and the caches' eviction notice, each watched
// by a small task that raises its flag and wakes the loop. Both tasks are
// cancelled when the pass ends.
class Pass {
 public:
  Pass(const std::shared_ptr<State>& state, const cache::Cache& cache)
      : flags_(std::make_shared<Flags>()), tasks_(state->runtime) {
    // The eviction handles are made now: a signal raised from here on is seen.
    asio::awaitable<void> eviction = cache.notified_eviction_fsync();
    tasks_.spawn(watch_timer(time::now() + SYNC_INTERVAL, flags_, state->wake));
    tasks_.spawn(watch_eviction(std::move(eviction), flags_, state->wake));
    const std::uint64_t draw = state->random_source ? state->random_source() : thread_random();
    static constexpr std::array<std::array<Event, 3>, 6> ORDERS = {{
        {Event::Request, Event::Timer, Event::Eviction},
        {Event::Request, Event::Eviction, Event::Timer},
        {Event::Timer, Event::Request, Event::Eviction},
        {Event::Timer, Event::Eviction, Event::Request},
        {Event::Eviction, Event::Request, Event::Timer},
        {Event::Eviction, Event::Timer, Event::Request},
    }};
    order_ = ORDERS[draw % ORDERS.size()];
  }
  // Unwinding: the tasks finish on their own, soon after.
  ~Pass() { tasks_.cancel_all(); }
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  // The first ready event in this pass's order. A request stands ready also
  // when the queue is closed (the loop then finds it empty).
  asio::awaitable<Event> next(State& state) {
    while (true) {
      bool request_ready;
      std::optional<async::Notified> woken;
      {
        std::lock_guard lock(state.mutex);
        request_ready = !state.requests.empty() || state.closed;
        woken.emplace(state.wake.notified());
      }
      for (Event event : order_) {
        if ((event == Event::Request && request_ready) ||
            (event == Event::Timer && flags_->timer.load(std::memory_order_acquire)) ||
            (event == Event::Eviction && flags_->eviction.load(std::memory_order_acquire))) {
          co_return event;
        }
      }
      co_await woken->wait();
    }
  }

  // Stops both watchers and waits until they have ended, so that none
  // outlives its pass (nor the loop).
  asio::awaitable<void> finish() {
    tasks_.cancel_all();
    co_await tasks_.join();
  }

 private:
  struct Flags {
    std::atomic<bool> timer{false};
    std::atomic<bool> eviction{false};
  };

  static asio::awaitable<void> watch_timer(time::Instant deadline, std::shared_ptr<Flags> flags,
                                           async::Notification wake) {
    Result<void, std::error_code> slept = co_await async::sleep_until(deadline);
    if (!slept) co_return;
    flags->timer.store(true, std::memory_order_release);
    wake.notify_waiters();
  }

  static asio::awaitable<void> watch_eviction(asio::awaitable<void> eviction, std::shared_ptr<Flags> flags,
                                              async::Notification wake) {
    try {
      co_await std::move(eviction);
    } catch (const std::exception&) {
      // Cancelled as the pass ended: the waits inside end with
      // operation_aborted, several at once as asio::multiple_exceptions.
      co_return;
    }
    flags->eviction.store(true, std::memory_order_release);
    wake.notify_waiters();
  }

  std::shared_ptr<Flags> flags_;
  async::TaskSet tasks_;
  std::array<Event, 3> order_{};
};

// Logs every 60 seconds while its sync runs; ends only when cancelled.
asio::awaitable<void> run_watchdog(std::string reason, std::shared_ptr<RequestFailures> request_failures,
                                   std::string id_text, time::Instant started) {
  while (true) {
    Result<void, std::error_code> slept = co_await async::sleep_for(WATCHDOG_PERIOD);
    if (!slept) co_return;
    const time::Instant now = time::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
    {
      auto failures = co_await request_failures->lock();
      std::vector<const RequestFailureInfo*> recent;
      for (const RequestFailureInfo& failure : *failures) {
        if (recent.size() == MAX_LISTED_FAILURES) break;
        if (now - failure.recorded_at < RECENT_FAILURE_WINDOW) recent.push_back(&failure);
      }
      if (recent.empty()) {
        KELVANE_LOG_INFO(TARGET, "[{}] Long sync {} running for {} seconds with no recent request failures", id_text,
                         reason, elapsed);
      } else {
        KELVANE_LOG_INFO(TARGET, "[{}] Long sync {} running for {} seconds with {} recent request failures:", id_text,
                         reason, elapsed, recent.size());
        for (const RequestFailureInfo* failure : recent) {
          const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - failure->recorded_at).count();
          KELVANE_LOG_INFO(
              TARGET, "[{}]   - Operation ID: {}, Batch: {}, Error: {}, Age: {}s", id_text, failure->operation_id,
              kelvane_common::debug::optional(
                  failure->batch, [](const std::string& batch) { return kelvane_common::debug::quoted(batch); }),
              failure->error, age);
        }
      }
    }
    KELVANE_LOG_WARN(TARGET, "[{}] long sync {} is still running after {} seconds", id_text, reason, elapsed);
  }
}

time::Duration add_durations(time::Duration a, time::Duration b) {
  if (b.count() > 0 && a.count() > std::numeric_limits<time::Duration::rep>::max() - b.count()) {
    kelvane_common::error::broken_invariant("overflow when adding durations");
  }
  return a + b;
}

// Runs one sync. Called only by the loop, so syncs never overlap.
asio::awaitable<SyncResult> sync_internal(std::shared_ptr<State> state, std::string_view reason,
                                          std::optional<InodeIdV1> target,
                                          std::optional<time::Instant> queued_at, bool data_only) {
  const time::Instant started = time::now();
  Result<std::uint64_t, err::FileError> waited = fail(err::FileError::server_error("sync did not run"));
  {
    // Dropping the set stops the watchdog, also when the sync unwinds.
    async::TaskSet watchdog(state->runtime);
    watchdog.spawn(run_watchdog(std::string(reason), state->request_failures, state->id_text, started));
    waited = co_await state->engine->queue_and_wait(target, data_only);
    // Ended before the sync's end line: no watchdog line follows it.
    watchdog.cancel_all();
    co_await watchdog.join();
  }
  const time::Instant ended = time::now();
  const time::Duration execute_time = ended - started;
  std::optional<time::Duration> queue_time;
  if (queued_at) queue_time = ended - *queued_at;
  const double mib = static_cast<double>(state->bytes_pushed->exchange(0)) / static_cast<double>(1 << 20);
  const time::Duration total = add_durations(execute_time, queue_time.value_or(time::Duration::zero()));

  if (!waited) {
    KELVANE_LOG_DEBUG(TARGET, "[{}] {} sync failed after {}: {}", state->id_text, reason,
                      duration_debug_text(execute_time), waited.error().debug_text());
    // Dirty writes are refused at once. The failure is answered once every
    // processor has ended: a commit the other one still had on its way has
    // ended too (refused and gone from the caches, or landed), so a caller
    // that heard of the failure reads what the server holds. Each commit
    // ends within its own deadline.
    if (state->refuse_writes_if_shut_down()) co_await state->engine->processors_ended();
    state->discard_unsent_once_shut_down();
    co_return fail(std::move(waited.error()));
  }
  const std::uint64_t count = *waited;
  const bool long_sync = total > SHORT_SYNC_LIMIT;
  if (long_sync || count != 0) {
    KELVANE_LOG(long_sync ? log::Level::Warn : log::Level::Debug, TARGET,
                "[{}] {} sync {}: execute_time={}, queue_time={} for {} with data_only={} to flush {} transactions, {} "
                "MiB pushed",
                state->id_text, long_sync ? "long" : "short", reason, duration_debug_text(execute_time),
                optional_duration_text(queue_time), target_text(target), data_only, count, plain_decimal(mib));
  }
  co_return SyncResult{};
}

// sync_internal with a broken invariant turned into the sync's failure.
asio::awaitable<SyncResult> guarded_sync(std::shared_ptr<State> state, std::string_view reason,
                                         std::optional<InodeIdV1> target, std::optional<time::Instant> queued_at,
                                         bool data_only) {
  try {
    co_return co_await sync_internal(state, reason, target, queued_at, data_only);
  } catch (const BrokenInvariant& broken) {
    KELVANE_LOG_ERROR(TARGET, "[{}] {} sync broke an invariant: {}", state->id_text, reason, broken.what());
    co_return fail(err::FileError::server_error(broken.what()));
  }
}

asio::awaitable<void> run_loop(std::shared_ptr<State> state, cache::Cache cache) {
  while (true) {
    Event event;
    {
      Pass pass(state, cache);
      event = co_await pass.next(*state);
      co_await pass.finish();
    }
    switch (event) {
      case Event::Request: {
        std::optional<QueuedRequest> taken;
        {
          std::lock_guard lock(state->mutex);
          if (!state->requests.empty()) {
            taken.emplace(std::move(state->requests.front()));
            state->requests.pop_front();
          }
        }
        if (!taken) {
          // Closed, and every queued request served: commit what the caches
          // still hold dirty, then end.
          KELVANE_LOG_WARN(TARGET, "[{}] sync manager channel closed", state->id_text);
          (void)co_await guarded_sync(state, SYNC_INTERVAL_REASON, std::nullopt, std::nullopt, false);
          co_return;
        }
        SyncRequest request = std::move(taken->request);
        taken.reset();  // the slot frees as the loop takes the request
        SyncResult result =
            co_await guarded_sync(state, SYNC_USER_REQUESTED, request.target, request.queued_at, request.data_only);
        if (request.reply) {
          Result<void, SyncResult> sent = request.reply->send(std::move(result));
          if (!sent) {
            KELVANE_LOG_ERROR(TARGET, "[{}] error sending sync response, may drop request: {}", state->id_text,
                              sync_result_debug_text(sent.error()));
          }
        }
        break;
      }
      case Event::Timer:
        (void)co_await guarded_sync(state, SYNC_INTERVAL_REASON, std::nullopt, std::nullopt, false);
        break;
      case Event::Eviction:
        (void)co_await guarded_sync(state, SYNC_CACHE_FULL, std::nullopt, std::nullopt, false);
        break;
    }
  }
}

asio::awaitable<SyncResult> request_sync(std::shared_ptr<State> state, std::optional<InodeIdV1> target,
                                         bool data_only) {
  const time::Instant queued_at = time::now();
  KELVANE_LOG_TRACE(TARGET, "[{}] request to sync {} with data_only={}", state->id_text, target_text(target),
                    data_only);
  auto [sender, receiver] = async::make_oneshot<SyncResult>();
  SyncRequest request{std::nullopt, queued_at, std::move(sender), false};
  Result<void, std::error_code> posted = co_await state->post(std::move(request));
  if (!posted) {
    KELVANE_LOG_ERROR(TARGET, "[{}] error sending sync request: {}", state->id_text, posted.error().message());
    co_return fail(err::FileError::server_error("error sending sync request"));
  }
  async::OneshotReceiver<SyncResult>::Outcome reply = co_await receiver.receive();
  if (!reply) {
    KELVANE_LOG_ERROR(TARGET, "[{}] error receiving sync response: {}", state->id_text, reply.error().message());
    co_return fail(err::FileError::server_error("error receiving sync response"));
  }
  if (*reply) KELVANE_LOG_TRACE(TARGET, "[{}] sync request completed {}", state->id_text, target_text(target));
  co_return std::move(*reply);
}

asio::awaitable<void> record_failure(std::shared_ptr<State> state, RequestFailureInfo failure) {
  auto failures = co_await state->request_failures->lock();
  failures->push_back(std::move(failure));
  while (failures->size() > MAX_RECORDED_FAILURES) failures->pop_front();
}

}  // namespace

std::shared_ptr<TransactionScheduler> TransactionScheduler::create(
    const asio::any_io_executor& runtime, cache::Cache cache, service::OwnedTamselServiceClient service,
    filesystem_status::FileSystemStatus status, std::size_t processor_count, FileSystemId file_system_id,
    SchedulerOptions options) {
  // Owns its parts: the scheduler's own `cache` and `status` move on before
  // the executor is made.
  auto make_executor = [service = std::move(service), status, executor_cache = cache.clone()](
                           BytesPushed bytes_pushed) mutable {
    return TransactionExecutor(std::move(service), std::move(status), std::move(bytes_pushed),
                               std::move(executor_cache));
  };
  return create_with_executor<TransactionExecutor>(runtime, std::move(make_executor), std::move(cache),
                                                   std::move(status), processor_count, file_system_id,
                                                   std::move(options));
}

std::shared_ptr<TransactionScheduler> TransactionScheduler::create_with_engine(
    const asio::any_io_executor& runtime, std::unique_ptr<SyncEngine> engine, BytesPushed bytes_pushed,
    cache::Cache cache, filesystem_status::FileSystemStatus status, FileSystemId file_system_id,
    SchedulerOptions options) {
  KELVANE_ENSURE(engine != nullptr && bytes_pushed != nullptr,
                 "a transaction scheduler needs an engine and a byte counter");
  auto state = std::make_shared<detail::SchedulerState>(runtime, file_system_id, std::move(engine), std::move(status),
                                                        std::move(bytes_pushed), cache.clone(),
                                                        std::move(options.random_source));
  state->engine->start(runtime);
  async::spawn(runtime, run_loop(state, std::move(cache)), [state](async::TaskResult<void> ended) {
    if (!ended) {
      KELVANE_LOG_ERROR(TARGET, "[{}] sync loop ended: {}", state->id_text, ended.error().debug_text());
    }
    // Nobody will answer what is queued or comes later.
    state->close(true);
  });
  return std::shared_ptr<TransactionScheduler>(new TransactionScheduler(std::move(state)));
}

TransactionScheduler::~TransactionScheduler() { state_->close(false); }

namespace {

// The change will never be committed: the caller must hear of it, and what
// it changed in the caches must neither be shown nor pin entries for ever.
// The caller may still hold the locks of the values it changed: those
// values are withdrawn now, under those locks, so that no reader waiting
// for them takes the change for the server's state; the discarding waits
// until this thread has let go of them (at the latest when the caller
// releases its locks, before it reports the refusal).
Result<void, err::FileError> refuse(const std::shared_ptr<State>& state, PendingCommands pending) {
  cache::engine::withdraw_unsent_under_held_locks();
  std::vector<InodeIdV1> touched = touched_inodes(pending);
  { PendingCommands dropped = std::move(pending); }
  KELVANE_LOG_ERROR(TARGET, "[{}] Transaction dropped: transaction manager is shut down", state->id_text);
  cache::engine::run_without_value_locks([state, touched = std::move(touched)] {
    state->discard_unsent_once_shut_down();
    state->cache.discard_unsent_changes(touched);
  });
  return fail(state->refusal());
}

}  // namespace

Result<void, err::FileError> TransactionScheduler::queue_transaction(operations::FileSystemTransaction fs_transaction,
                                                                     std::optional<DataCacheRef> data_ref) {
  // A checkin waits for the guards still out on its delegation, and a
  // change queued after the checkin's own sync gives its guards back only at
  // the next one: such a change asks for that sync now rather than leave the
  // checkin to the interval. Looked at once the change is queued, so that a
  // checkin starting after the look syncs after the change is in.
  std::vector<delegation::DelegationWatch> watches;
  for (const delegation::DelegationGuard& guard : fs_transaction.sync_guards()) {
    if (auto watch = guard.watch()) watches.push_back(*std::move(watch));
  }
  PendingCommands pending = PendingCommands::initialize(std::move(fs_transaction), std::move(data_ref));
  if (state_->refuse_writes_if_shut_down()) return refuse(state_, std::move(pending));
  Result<void, PendingCommands> added = state_->engine->add_transaction(std::move(pending));
  if (added) {
    if (std::any_of(watches.begin(), watches.end(),
                    [](const delegation::DelegationWatch& watch) { return watch.being_given_back(); })) {
      KELVANE_LOG_TRACE(TARGET, "[{}] a change holds a delegation being given back: syncing", state_->id_text);
      async::spawn(state_->runtime, request_sync(state_, std::nullopt, false), [](async::TaskResult<SyncResult>) {});
    }
    return {};
  }
  // The processors shut down since the look above; the manager, which
  // decides under its own lock, kept nothing.
  (void)state_->refuse_writes_if_shut_down();
  return refuse(state_, std::move(added.error()));
}

asio::awaitable<SyncResult> TransactionScheduler::sync(std::optional<InodeIdV1> target, bool data_only) const {
  return request_sync(state_, target, data_only);
}

asio::awaitable<void> TransactionScheduler::record_request_failure(RequestFailureInfo failure) const {
  return record_failure(state_, std::move(failure));
}

FileSystemId TransactionScheduler::file_system_id() const { return state_->file_system_id; }

std::string sync_result_debug_text(const SyncResult& result) {
  if (result) return "Ok(())";
  return "Err(" + result.error().debug_text() + ")";
}

std::string plain_decimal(double value) {
  std::string text = fmt::format("{}", value);
  const std::size_t e = text.find_first_of("eE");
  if (e == std::string::npos) return text;
  const int exponent = std::atoi(text.c_str() + e + 1);
  std::string mantissa = text.substr(0, e);
  std::string sign;
  if (!mantissa.empty() && mantissa.front() == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  const std::size_t dot = mantissa.find('.');
  const int whole_digits = static_cast<int>(dot == std::string::npos ? mantissa.size() : dot);
  if (dot != std::string::npos) mantissa.erase(dot, 1);
  const int point = whole_digits + exponent;
  const int digits = static_cast<int>(mantissa.size());
  if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + mantissa;
  if (point >= digits) return sign + mantissa + std::string(static_cast<std::size_t>(point - digits), '0');
  return sign + mantissa.substr(0, static_cast<std::size_t>(point)) + "." +
         mantissa.substr(static_cast<std::size_t>(point));
}

}  // namespace tamsel_client::transaction
