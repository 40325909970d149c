#include "tamsel-node/client/process_runtime.h"

#include <charconv>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log/log.h"

namespace tamsel_node::client {
namespace {

using kelvane_common::async::Runtime;
using kelvane_common::async::RuntimeOptions;

constexpr const char* TARGET = "tamsel_node::client";
constexpr std::size_t MAX_WORKER_THREADS = 1024;

struct State {
  std::mutex mutex;
  // Set while shares > 0, and while the last share given up waits for the
  // watched parts; guarded by mutex.
  RuntimeHold runtime;
  std::size_t shares = 0;      // guarded by mutex
  bool stopped = false;        // guarded by mutex
  std::vector<std::weak_ptr<const void>> watched;  // guarded by mutex
};

State& state() {
  // Never destroyed: environments are torn down after static destructors
  // may already have run.
  static State* instance = new State();
  return *instance;
}

// The watched parts still alive; drops the others. Called under the mutex.
std::size_t watched_alive(State& s) {
  std::erase_if(s.watched, [](const std::weak_ptr<const void>& part) { return part.expired(); });
  return s.watched.size();
}

// Lets the runtime run until the watched parts have ended, the deadline
// passes, the process's exit stops it, or an environment takes a share (the
// runtime then goes on running, and what is still alive is left to it). While
// no share is held, every part alive belongs to an environment that has
// ended. The parts end on the runtime's threads, which say nothing when they
// are done: a short nap between looks.
void wait_for_watched_parts() {
  constexpr auto NAP = std::chrono::milliseconds(1);
  const auto deadline = std::chrono::steady_clock::now() + TEARDOWN_GRACE;
  auto& s = state();
  for (;;) {
    std::size_t alive = 0;
    {
      std::lock_guard lock(s.mutex);
      if (s.stopped || s.shares > 0) return;
      alive = watched_alive(s);
    }
    if (alive == 0) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      KELVANE_LOG_WARN(TARGET, "stopping the runtime with {} parts of clients still running", alive);
      return;
    }
    std::this_thread::sleep_for(NAP);
  }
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
  auto& s = state();
  bool last_share = false;
  {
    std::lock_guard lock(s.mutex);
    last_share = --s.shares == 0;
  }
  if (last_share) wait_for_watched_parts();
  RuntimeHold last;
  {
    std::lock_guard lock(s.mutex);
    // Not when an environment joined meanwhile, nor when another that
    // was last too took it first.
    if (last_share && s.shares == 0 && s.runtime == runtime_) {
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

void watch_until_ended(std::weak_ptr<const void> part) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  watched_alive(s);
  s.watched.push_back(std::move(part));
}

RuntimeStatus runtime_status() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  RuntimeStatus status;
  status.shares = s.shares;
  status.exists = s.runtime != nullptr;
  status.stopped = s.stopped;
  status.worker_threads = s.runtime != nullptr ? s.runtime->worker_threads() : 0;
  status.watched_parts = watched_alive(s);
  return status;
}

}  // namespace tamsel_node::client
