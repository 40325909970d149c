#include "tamsel-node/client/process_runtime.h"

#include <charconv>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "common/log/log.h"

namespace tamsel_node::client {
namespace {

using kelvane_common::async::Runtime;
using kelvane_common::async::RuntimeOptions;

constexpr const char* TARGET = "tamsel_node::client";
constexpr std::size_t MAX_WORKER_THREADS = 1024;

struct State {
  std::mutex mutex;
  RuntimeHold runtime;         // guarded by mutex; set while shares > 0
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
    s.runtime = std::make_shared<Runtime>(runtime_options());
    s.stopped = false;
  }
  ++s.shares;
  runtime_ = s.runtime;
}

EnvironmentShare::~EnvironmentShare() { release(); }

void EnvironmentShare::release() {
  if (runtime_ == nullptr) return;
  RuntimeHold last;
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (--s.shares == 0) {
      last = std::move(s.runtime);
      s.stopped = false;
    }
  }
  // Joins the threads outside the lock (a runtime thread that is finishing a
  // handler may itself look at the state), and before this share's hold
  // goes: no runtime thread is then left to give up the last hold. The
  // object itself goes with the last hold, which may be a client's that the
  // environment finalizes later.
  if (last != nullptr) {
    try {
      last->stop();
    } catch (const std::exception& e) {
      KELVANE_LOG_ERROR(TARGET, "could not stop the runtime: {}", e.what());
    }
  }
  runtime_.reset();
}

void stop_for_exit() {
  RuntimeHold runtime;
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    runtime = s.runtime;
    s.stopped = runtime != nullptr;
  }
  // Runtime::stop is idempotent and serialised by the runtime itself.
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
