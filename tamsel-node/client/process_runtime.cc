#include "tamsel-node/client/process_runtime.h"

#include <charconv>
#include <cstdlib>
#include <mutex>

namespace tamsel_node::client {
namespace {

using kelvane_common::async::Runtime;
using kelvane_common::async::RuntimeOptions;

constexpr std::size_t MAX_WORKER_THREADS = 1024;

struct State {
  std::mutex mutex;
  Runtime* runtime = nullptr;  // guarded by mutex
  std::size_t shares = 0;      // guarded by mutex
  bool stopped = false;        // guarded by mutex
};

State& state() {
  // Never destroyed: environments are torn down after static destructors
  // may already have run.
  static State* instance = new State();
  return *instance;
}

RuntimeOptions runtime_options() {
  RuntimeOptions options;
  if (const char* text = std::getenv(WORKER_THREADS_ENV)) {
    options.worker_threads = parse_worker_threads(text).value_or(0);
  }
  return options;
}

}  // namespace

std::optional<std::size_t> parse_worker_threads(std::string_view text) {
  std::size_t count = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (count == 0 || count > MAX_WORKER_THREADS) return std::nullopt;
  return count;
}

EnvironmentShare::EnvironmentShare() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.runtime == nullptr) {
    s.runtime = new Runtime(runtime_options());
    s.stopped = false;
  }
  ++s.shares;
  runtime_ = s.runtime;
}

EnvironmentShare::~EnvironmentShare() { release(); }

void EnvironmentShare::release() {
  if (!held_) return;
  held_ = false;
  Runtime* last = nullptr;
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (--s.shares == 0) {
      // A runtime stopped for the process's exit is left in place, stopped:
      // objects the environments finalize after this (a client's network,
      // its background tasks) still hold its executors and may post to
      // them, which a stopped runtime ignores and a freed one would not.
      if (!s.stopped) last = s.runtime;
      s.runtime = nullptr;
      s.stopped = false;
    }
  }
  // Joins the threads outside the lock: a runtime thread that is finishing a
  // handler may itself look at the state.
  delete last;
}

void stop_for_exit() {
  Runtime* runtime = nullptr;
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    runtime = s.runtime;
    s.stopped = runtime != nullptr;
  }
  // Runtime::stop is idempotent and serialised by the runtime itself; the
  // object outlives this call because only the last share frees it, and the
  // caller holds one.
  if (runtime != nullptr) runtime->stop();
}

RuntimeStatus runtime_status() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  RuntimeStatus status;
  status.shares = s.shares;
  status.exists = s.runtime != nullptr;
  status.stopped = s.stopped;
  status.worker_threads = s.runtime != nullptr ? s.runtime->worker_threads() : 0;
  return status;
}

}  // namespace tamsel_node::client
