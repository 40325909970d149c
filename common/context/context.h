// Context: the bookkeeping of one unit of work (a request, a decode call, a
// connection's writer pass).
//
// A context carries a random identifier (a version-4 UUID, hyphenated,
// lower-case), the unit's `Metrics` and an optional `Deadline`. It is shared
// by the tasks of the unit through std::shared_ptr and flushes its metrics
// when the last reference goes: it records the timer "REMAINING" (time since
// the latest mark) and the timer "REQUEST" (time since creation), then emits
// everything labelled with its dimensions plus status = success and
// success = true. The only kind of context in the system cannot fail, so its
// status is always success.
//
// Thread safety: safe to share between threads; every operation of its
// Metrics takes the metrics' own lock. The flush runs once, from the
// destructor of the shared object.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context/deadline.h"
#include "common/context/metrics.h"
#include "common/sync/blocking.h"

namespace kelvane_common::context {

class Context {
 public:
  // Prefer ContextFactory::new_system_context.
  Context(std::vector<std::string> dimensions, std::optional<Deadline> deadline);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // A random UUID, made on first use (most contexts never show theirs).
  [[nodiscard]] const std::string& id() const;
  [[nodiscard]] const Metrics& metrics() const { return metrics_; }
  [[nodiscard]] const std::optional<Deadline>& deadline() const { return deadline_; }

 private:
  void flush();

  mutable std::once_flag id_made_;
  mutable std::string id_;  // written once, under id_made_
  // Fixed after construction.
  const Metrics metrics_;
  const std::optional<Deadline> deadline_;

  sync::blocking::Mutex<bool> flushed_{false};
};

// The one kind of context: it always reports success.
using InfallibleContext = Context;
using SharedContext = std::shared_ptr<Context>;

// A random version-4 UUID in hyphenated lower-case form (36 characters).
[[nodiscard]] std::string random_uuid_v4();

}  // namespace kelvane_common::context
