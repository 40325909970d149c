/*
 * Keeps one process-wide recorder behind a mutex, with an atomic flag beside it, and builds metric
 * handles against whichever recorder is installed when they are registered. Each register function
 * checks the flag first. With no recorder it returns an empty handle without building a key or
 * taking the lock. Otherwise it copies the recorder pointer under the lock, reports the
 * registration and stores that pointer in the handle. set_recorder updates the flag and swaps the
 * pointer under the same lock, so a handle keeps emitting to the recorder it got even after a
 * replacement.
 */
#include "common/metrics/metrics.h"

#include <atomic>
#include <mutex>

namespace kelvane_common::metrics {
namespace {

// `installed` mirrors whether `current` is set, so that the common case (no
// recorder) needs no lock.
std::atomic<bool> installed{false};
std::mutex current_mutex;
std::shared_ptr<Recorder> current;  // guarded by current_mutex

std::shared_ptr<Recorder> current_recorder() {
  // A false flag returns at once. A true flag still takes the lock, and if the recorder was
  // removed between the load and the lock, null comes back.
  if (!installed.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(current_mutex);
  return current;
}

// Registers with the current recorder; null when none is installed.
std::shared_ptr<Recorder> register_with(Kind kind, const Key& key, const Metadata& metadata) {
  auto recorder = current_recorder();
  if (recorder) recorder->register_metric(kind, key, metadata);
  return recorder;
}

}  // namespace

std::string_view to_string(Kind kind) {
  switch (kind) {
    case Kind::Counter:
      return "counter";
    case Kind::Gauge:
      return "gauge";
    case Kind::Histogram:
      return "histogram";
  }
  return "unknown";
}

Counter register_counter(std::string_view name, Labels labels, const Metadata& metadata) {
  if (!installed.load(std::memory_order_acquire)) return {};
  Key key{std::string(name), std::move(labels)};
  auto recorder = register_with(Kind::Counter, key, metadata);
  // A null recorder here means it was removed after the flag check; the handle is then empty and
  // ignores every emission.
  return recorder ? Counter(std::move(recorder), std::move(key)) : Counter();
}

Gauge register_gauge(std::string_view name, Labels labels, const Metadata& metadata) {
  if (!installed.load(std::memory_order_acquire)) return {};
  Key key{std::string(name), std::move(labels)};
  auto recorder = register_with(Kind::Gauge, key, metadata);
  return recorder ? Gauge(std::move(recorder), std::move(key)) : Gauge();
}

Histogram register_histogram(std::string_view name, Labels labels, const Metadata& metadata) {
  if (!installed.load(std::memory_order_acquire)) return {};
  Key key{std::string(name), std::move(labels)};
  auto recorder = register_with(Kind::Histogram, key, metadata);
  return recorder ? Histogram(std::move(recorder), std::move(key)) : Histogram();
}

bool enabled() noexcept { return installed.load(std::memory_order_acquire); }

std::shared_ptr<Recorder> set_recorder(std::shared_ptr<Recorder> recorder) {
  std::lock_guard lock(current_mutex);
  // The flag is written under the same lock as the swap, so a reader that sees it true and then
  // locks finds the pointer stored with it, or a later one.
  installed.store(recorder != nullptr, std::memory_order_release);
  // After the swap the parameter holds the replaced recorder, which is what the caller gets back.
  std::swap(current, recorder);
  return recorder;
}

}  // namespace kelvane_common::metrics
