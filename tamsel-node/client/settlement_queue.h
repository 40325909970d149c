// SettlementQueue: the one road from the runtime's threads back to an
// environment's JavaScript thread, and the count of pending calls that keeps
// that environment's event loop alive.
//
// Each environment has one N-API thread-safe function, created unreferenced
// with an unbounded queue (max_queue_size 0) and one thread count, which the
// queue holds for the function's whole life on behalf of every runtime
// thread. A call of the asynchronous frame is counted at its start
// (`begin_call`, JavaScript thread): the count going from 0 to 1 references
// the thread-safe function, so the event loop stays alive while any promise
// is pending and only then. The runtime thread that ends the call hands its
// settlement over with `deliver`, exactly once: the settlement joins a list,
// and the delivery that finds the JavaScript thread not already woken for
// that list calls the thread-safe function (in blocking mode, which never
// waits, the queue being unbounded). The JavaScript thread then takes the
// whole list and settles each call in the order of delivery, counting it
// finished; the count going from 1 to 0 unreferences the function again.
// Calls that end close together thus cost one wake-up of the JavaScript
// thread between them. Background work never touches the queue, so it never
// holds the loop.
//
// Closing: the thread-safe function is deleted by the host when the
// environment is torn down, and a runtime thread must never call it after
// that. So every delivery goes through a gate (a reader-writer lock and an
// open flag): `close` shuts it on the JavaScript thread before the host's own
// clean-up (an environment clean-up hook registered after the function was
// made runs first) and before the process's exit handler stops the runtime,
// and discards what waits in the list. A delivery that finds the gate shut,
// or whose wake-up the host refuses with napi_closing, discards its outcome
// (and, for a refused wake-up, the list) on the runtime thread. A wake-up the
// host drops while tearing the function down (call_js without an
// environment, after the finaliser freed the context) finds nothing left to
// do. Discarding frees C++ memory only: napi_refs and deferreds are deleted
// on the JavaScript thread or not at all (the environment reclaims them).
// Every discard happens on a runtime thread or in `close`, which runs before
// the environment gives its share of the runtime up, so a discarded value
// that keeps the runtime's executors (a new client) never outlives the
// runtime object.
//
// The worker never waits for the JavaScript thread (the queue has no bound,
// the list is a linked list through the settlements, so a delivery
// allocates nothing), and the JavaScript thread holds the gate only to shut
// it: a runtime thread delivering while the exit handler joins the runtime
// cannot deadlock.
//
// Threading: `create`, `begin_call`, `abandon_call`, `pending_calls` and
// `close` on the environment's JavaScript thread; `deliver` on any thread.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "tamsel-node/binding/error.h"

namespace tamsel_node::client {

// What a delivery carries: the outcome of one call, settled on the
// JavaScript thread or discarded anywhere. Exactly one of the two runs.
class Settlement {
 public:
  // JavaScript thread: settles the promise and releases what the call holds
  // in JavaScript; frees the settlement.
  virtual void settle(napi_env env) noexcept = 0;
  // Any thread: frees the settlement without touching N-API.
  virtual void discard() noexcept = 0;

 protected:
  ~Settlement() = default;

 private:
  friend class SettlementQueue;
  Settlement* next_ = nullptr;  // the next in the queue's list, guarded by its lock
};

class SettlementQueue {
 public:
  // Makes the environment's thread-safe function and registers the
  // clean-up hook that shuts the gate. Call once per environment, after the
  // hooks that must run after it (hooks run in reverse order).
  [[nodiscard]] static binding::BindingResult<std::shared_ptr<SettlementQueue>> create(napi_env env);

  ~SettlementQueue();
  SettlementQueue(const SettlementQueue&) = delete;
  SettlementQueue& operator=(const SettlementQueue&) = delete;

  // Counts one call as pending (the first one references the thread-safe
  // function). Fails once the queue is closed.
  [[nodiscard]] binding::BindingResult<void> begin_call(napi_env env);
  // Undoes `begin_call` for a call whose task never started.
  void abandon_call(napi_env env) noexcept;

  // Hands the settlement of a call counted by `begin_call` to the JavaScript
  // thread; exactly once per such call. Allocates nothing. When the queue is
  // closed the settlement is discarded here.
  void deliver(Settlement* settlement) noexcept;

  // Shuts the gate: no runtime thread calls the thread-safe function after
  // this returns; what waits in the list is discarded. Idempotent.
  void close() noexcept;

  [[nodiscard]] std::size_t pending_calls() const { return pending_; }

 private:
  SettlementQueue() = default;

  static void call_js(napi_env env, napi_value callback, void* context, void* data);
  static void finalize(napi_env env, void* data, void* hint);
  static void close_hook(void* data);
  void call_finished(napi_env env) noexcept;
  // The list, emptied; the next delivery wakes the JavaScript thread again.
  [[nodiscard]] Settlement* take_ready() noexcept;
  void discard_ready() noexcept;

  napi_threadsafe_function function_ = nullptr;  // fixed after create

  std::shared_mutex gate_;
  bool open_ = false;  // written under gate_ on the JavaScript thread, read there without it

  // Settlements handed over and not yet taken by the JavaScript thread, and
  // whether it has been woken for them.
  std::mutex ready_mutex_;
  Settlement* ready_head_ = nullptr;  // guarded by ready_mutex_
  Settlement* ready_tail_ = nullptr;  // guarded by ready_mutex_
  bool woken_ = false;                // guarded by ready_mutex_

  std::size_t pending_ = 0;  // JavaScript thread only
};

}  // namespace tamsel_node::client
