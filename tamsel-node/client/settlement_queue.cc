#include "tamsel-node/client/settlement_queue.h"

#include <mutex>
#include <utility>

namespace tamsel_node::client {

using binding::BindingResult;
using binding::NapiError;
using kelvane_common::fail;

BindingResult<std::shared_ptr<SettlementQueue>> SettlementQueue::create(napi_env env) {
  std::shared_ptr<SettlementQueue> queue(new SettlementQueue());
  // The function's context keeps the queue alive until the host finalises
  // the function, so call_js always finds it.
  auto context = std::make_unique<std::shared_ptr<SettlementQueue>>(queue);
  napi_value name = nullptr;
  napi_status status = napi_create_string_utf8(env, "TamselClient settlement", NAPI_AUTO_LENGTH, &name);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to create the settlement queue"));
  status = napi_create_threadsafe_function(env, nullptr, nullptr, name, /*max_queue_size=*/0,
                                           /*initial_thread_count=*/1, context.get(), finalize, context.get(), call_js,
                                           &queue->function_);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to create the settlement queue"));
  context.release();  // the function's finaliser frees it
  // Idle, the queue must not keep the event loop alive.
  status = napi_unref_threadsafe_function(env, queue->function_);
  if (status == napi_ok) status = napi_add_env_cleanup_hook(env, close_hook, queue.get());
  if (status != napi_ok) {
    napi_release_threadsafe_function(queue->function_, napi_tsfn_abort);
    return fail(NapiError::from_call(env, status, "Failed to create the settlement queue"));
  }
  queue->open_ = true;
  return queue;
}

SettlementQueue::~SettlementQueue() = default;

BindingResult<void> SettlementQueue::begin_call(napi_env env) {
  // Only this thread shuts the gate, so it reads the flag without taking it.
  if (!open_) return fail(NapiError{napi_closing, "The environment is shutting down"});
  if (pending_ == 0) {
    napi_status status = napi_ref_threadsafe_function(env, function_);
    if (status != napi_ok) {
      return fail(NapiError::from_call(env, status, "Failed to reference the call's thread-safe function"));
    }
  }
  ++pending_;
  return {};
}

void SettlementQueue::abandon_call(napi_env env) noexcept { call_finished(env); }

void SettlementQueue::call_finished(napi_env env) noexcept {
  if (pending_ == 0) return;
  if (--pending_ == 0) napi_unref_threadsafe_function(env, function_);
}

void SettlementQueue::deliver(Settlement* settlement) noexcept {
  std::shared_lock lock(gate_);
  if (!open_) {
    lock.unlock();
    settlement->discard();
    return;
  }
  bool wake = false;
  {
    std::lock_guard ready(ready_mutex_);
    settlement->next_ = nullptr;
    (ready_tail_ != nullptr ? ready_tail_->next_ : ready_head_) = settlement;
    ready_tail_ = settlement;
    wake = !std::exchange(woken_, true);
  }
  // The delivery that found the JavaScript thread not yet woken wakes it for
  // every settlement that joins the list until it takes them. Blocking mode
  // never waits here: the function's queue has no bound.
  if (!wake || napi_call_threadsafe_function(function_, nullptr, napi_tsfn_blocking) == napi_ok) return;
  // napi_closing: the host runs no settlement of this environment any more.
  lock.unlock();
  discard_ready();
}

Settlement* SettlementQueue::take_ready() noexcept {
  std::lock_guard ready(ready_mutex_);
  woken_ = false;
  ready_tail_ = nullptr;
  return std::exchange(ready_head_, nullptr);
}

void SettlementQueue::discard_ready() noexcept {
  for (Settlement* settlement = take_ready(); settlement != nullptr;) {
    Settlement* next = std::exchange(settlement->next_, nullptr);
    settlement->discard();
    settlement = next;
  }
}

void SettlementQueue::close() noexcept {
  {
    std::unique_lock lock(gate_);
    open_ = false;
  }
  // No delivery adds to the list any more; what waits in it will not be
  // settled.
  discard_ready();
}

void SettlementQueue::call_js(napi_env env, napi_value /*callback*/, void* context, void* /*data*/) {
  // The host is tearing the function down with a wake-up queued. It has
  // already run the finaliser, which freed `context`; the list was emptied
  // when the gate shut, before the host's clean-up.
  if (env == nullptr) return;
  auto& queue = **static_cast<std::shared_ptr<SettlementQueue>*>(context);
  // In the order of their delivery.
  for (Settlement* settlement = queue.take_ready(); settlement != nullptr;) {
    Settlement* next = std::exchange(settlement->next_, nullptr);
    queue.call_finished(env);
    settlement->settle(env);
    settlement = next;
  }
}

void SettlementQueue::finalize(napi_env /*env*/, void* data, void* /*hint*/) {
  delete static_cast<std::shared_ptr<SettlementQueue>*>(data);
}

void SettlementQueue::close_hook(void* data) { static_cast<SettlementQueue*>(data)->close(); }

}  // namespace tamsel_node::client
