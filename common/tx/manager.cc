/*
 * Out-of-line support for the transaction manager: a per-thread random processor chooser, guards
 * that raise a metrics gauge for each live manager and each running processor task and lower it
 * when dropped, and a wait that ends once a processor task reports it has finished or its watch
 * closes.
 */
#include "common/tx/manager.h"

#include <atomic>
#include <exception>
#include <random>

#include "common/leak_debug/lifecycle_tracker.h"

namespace kelvane_common::tx::manager {
namespace {

constexpr metrics::Metadata MANAGER_METADATA{MANAGER_TARGET, MANAGER_TARGET, log::Level::Info};

// Numbers each manager; fetch_add gives each caller a distinct value.
std::atomic<std::uint64_t> next_manager_number{0};

}  // namespace

std::size_t choose_processor_at_random(std::size_t count) {
  // One generator per thread, seeded once, so concurrent callers share no state; count 4 yields
  // 0..3.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
}

ManagerCountGuard::ManagerCountGuard(const std::string& executor_name)
    : number_(next_manager_number.fetch_add(1, std::memory_order_relaxed)),
      gauge_(metrics::register_gauge("tx.manager.count", {{"executor", executor_name}}, MANAGER_METADATA)) {
  gauge_.increment(1.0);
}

ManagerCountGuard::~ManagerCountGuard() {
  gauge_.decrement(1.0);
  try {
    leak_debug::TX_MANAGER_LIFECYCLE.record_dropped(number_);
  } catch (const std::exception& e) {
    // A destructor never throws; the tracker is a debugging aid only.
    KELVANE_LOG_ERROR(MANAGER_TARGET, "could not record the drop of transaction manager {}: {}", number_, e.what());
  }
}

ProcessorTaskGuard::ProcessorTaskGuard(const std::string& executor_name)
    : gauge_(metrics::register_gauge("tx.processor.tasks", {{"executor", executor_name}}, MANAGER_METADATA)) {
  gauge_.increment(1.0);
}

ProcessorTaskGuard::~ProcessorTaskGuard() { gauge_.decrement(1.0); }

asio::awaitable<void> ProcessorJoinHandle::wait_for(async::WatchReceiver<bool> finished) {
  // borrow_and_update marks the current value seen, so changed() waits only for a later send.
  while (!finished.borrow_and_update()) {
    // A closed watch means the task is gone without reporting: done too.
    if (!co_await finished.changed()) co_return;
  }
}

}  // namespace kelvane_common::tx::manager
