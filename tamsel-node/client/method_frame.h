// The two frames every method of `TamselClient` runs in.
//
// Asynchronous frame (`async_method`, and `async_factory` for the static
// constructors). On the JavaScript thread, in this order: the receiver
// (`this`; none: InvalidArg "referenced ptr is null"), a strong reference on
// it, the unwrap of the native client (type tag first; `async_factory`
// unwraps nothing), the conversion of the arguments into plain C++ values,
// the promise with the call's place in the environment's settlement queue,
// and the task, handed to the environment's launcher, which starts it on its
// own strand of the process's runtime (call_launcher.h). A failure at any
// step is thrown; the reference is released again and no task starts. The
// task runs the method's body, a coroutine that yields a plain value or an
// error: a `FileError` rejects through `TamselClient::map_error`, a
// `NapiError` (the binding's own checks made inside the task) as it is.
//
// Exactly one settlement: the task itself catches whatever its body throws
// and, at its own end, hands the call to the JavaScript thread once, on the
// worker that ran it (not through a completion handler queued for another
// worker). An escaped `BrokenInvariant` rejects with its message, any other
// exception (`std::bad_alloc` included) with "Panic in async function",
// both with code GenericFailure; the failure path allocates nothing it
// cannot do without. On the JavaScript thread the completion releases the
// reference, converts the value and resolves, or rejects. See
// settlement_queue.h for the hand-over, event-loop liveness and tear-down: a
// call whose task the stopped runtime destroys unfinished, or never starts
// (the process or the environment is ending), never settles, and its
// JavaScript values are left to the environment.
//
// Synchronous frame (`sync_method`): receiver, unwrap, conversion, then the
// body runs on the JavaScript thread inside a RuntimeScope and its value is
// converted and returned; failures are thrown. The JavaScript thread never
// waits on a task.
//
// A method is a struct:
//
//   struct Sync {
//     static constexpr std::size_t ARGUMENTS = 0;
//     using Arguments = std::tuple<>;
//     static BindingResult<Arguments> read_arguments(napi_env, const std::array<napi_value, 0>&);
//     // asynchronous: a coroutine of plain values, returning Result<T, FileError or NapiError>
//     static asio::awaitable<Result<void, FileError>> run(std::shared_ptr<TamselClient>, Arguments);
//     // synchronous: the same without the awaitable
//     static BindingResult<napi_value> to_js(napi_env, std::monostate);  // T, or std::monostate for void
//   };
//
// `async_factory` methods take no native client in `run` and convert with
// `to_js(env, constructor, T)`, the receiver being the class.
//
// Threading: the JavaScript functions run on their environment's JavaScript
// thread; bodies run on runtime threads (asynchronous) or the JavaScript
// thread (synchronous); conversions to JavaScript on the JavaScript thread.
#pragma once

#include <node_api.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "client/err/file_error.h"
#include "common/result.h"
#include "tamsel-node/binding/error.h"
#include "tamsel-node/client/runtime_scope.h"
#include "tamsel-node/client/settlement_queue.h"
#include "tamsel-node/client/tamsel_client.h"

namespace tamsel_node::client {

class CallLauncher;

inline constexpr const char* PANIC_MESSAGE = "Panic in async function";
inline constexpr const char* NO_RECEIVER = "referenced ptr is null";
inline constexpr const char* METHOD_REFERENCE_FAILED = "failed to create napi ref";
inline constexpr const char* FACTORY_REFERENCE_FAILED = "Failed to create reference for `this` in async class factory";
inline constexpr const char* RESOLVE_FAILED = "Resolve deferred value failed";

// What a body yields to the frame: its value, or the error its promise
// rejects with. `void` bodies yield std::monostate.
template <typename T>
using MethodResult = kelvane_common::Result<T, binding::NapiError>;

template <typename T>
using FrameValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// A body's result as the frame carries it: a FileError mapped, a NapiError
// kept.
template <typename T, typename E>
[[nodiscard]] MethodResult<FrameValue<T>> method_result(kelvane_common::Result<T, E>&& result) {
  static_assert(std::is_same_v<E, tamsel_client::err::FileError> || std::is_same_v<E, binding::NapiError>,
                "a method body fails with a FileError or a NapiError");
  if (!result) {
    if constexpr (std::is_same_v<E, tamsel_client::err::FileError>) {
      return kelvane_common::fail(TamselClient::map_error(std::move(result).error()));
    } else {
      return kelvane_common::fail(std::move(result).error());
    }
  }
  if constexpr (std::is_void_v<T>) {
    return std::monostate{};
  } else {
    return std::move(*result);
  }
}

// `undefined`, the value of a method that returns nothing.
[[nodiscard]] binding::BindingResult<napi_value> undefined_value(napi_env env, std::monostate = {});

namespace detail {

// The task of a call: the bottom frame of its own coroutine thread, started
// by the launcher on the call's strand without co_spawn's wrapping (its
// entry frame, work guards and completion hand-off). Asio keeps a coroutine
// thread's executor and cancellation state in its bottom frame, so the body
// awaits through this frame as it would through co_spawn's. The entry-point
// tag and the coroutine thread are Asio's own detail types, the ones its
// co_spawn is built from (Asio 1.22): an Asio upgrade checks them.
using CallTask = asio::awaitable<asio::detail::awaitable_thread_entry_point, asio::any_io_executor>;

// Runtime thread, at the end of a task that ran on `strand`: the strand may
// serve the next task this thread starts (call_launcher.cc).
void task_strand_free(asio::any_io_executor&& strand) noexcept;

// One call of the asynchronous frame from its promise to its settlement.
// Owned jointly by the JavaScript thread until the task has started, by the
// task, and, while it waits in the settlement queue, by itself.
class PendingCall : public Settlement {
 public:
  PendingCall() = default;
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  // Runtime thread, from the task: its body ended by an exception.
  // Allocation-free when it has to be.
  void fail_unexpectedly(std::exception_ptr exception) noexcept;
  // Runtime thread: hands the call to the JavaScript thread, exactly once.
  static void complete(std::shared_ptr<PendingCall> call) noexcept;
  // Runtime thread: the call's task, made where it runs; it hands `self`
  // over at its end.
  [[nodiscard]] virtual CallTask task(std::shared_ptr<PendingCall> self) = 0;
  // Runtime thread: the task could not be made or started; the call fails
  // as a task that threw `exception` would.
  static void not_started(std::shared_ptr<PendingCall> call, std::exception_ptr exception) noexcept;
  // Whether the strand the task ran on may serve later tasks once it ends.
  // Not a constructor's: the client it makes keeps that strand for its
  // background work.
  [[nodiscard]] bool strand_reusable() const noexcept { return strand_reusable_; }

  void settle(napi_env env) noexcept final;
  void discard() noexcept final;

 protected:
  ~PendingCall() = default;
  void set_error(binding::NapiError&& error) noexcept;
  [[nodiscard]] virtual bool has_value() const noexcept = 0;
  // JavaScript thread: the promise's value.
  [[nodiscard]] virtual binding::BindingResult<napi_value> convert(napi_env env, napi_value receiver) = 0;

 private:
  friend class CallStart;
  void reject(napi_env env, const binding::NapiError& error) noexcept;

  // Set on the JavaScript thread before the task starts.
  bool strand_reusable_ = true;
  napi_ref receiver_ = nullptr;
  napi_deferred deferred_ = nullptr;
  std::shared_ptr<SettlementQueue> queue_;
  // No hold on the runtime: a value waiting in the settlement queue (a new
  // client keeps the runtime's executors) is settled or discarded while the
  // runtime object still exists, on one of its threads or before the
  // environment gives its share up (settlement_queue.h).
  // Set by the task's side before the hand-over.
  std::optional<binding::NapiError> error_;
  const char* panic_ = nullptr;  // a failure whose message could not be kept
  // The call's own keep-alive while it waits in the settlement queue.
  std::shared_ptr<PendingCall> self_;
};

template <typename T>
class TypedCall : public PendingCall {
 public:
  using Convert = binding::BindingResult<napi_value> (*)(napi_env env, napi_value receiver, T&& value);
  explicit TypedCall(Convert convert) : convert_(convert) {}

  void set_result(MethodResult<T>&& result) noexcept {
    if (result) {
      value_.emplace(std::move(*result));
    } else {
      set_error(std::move(result).error());
    }
  }

 protected:
  ~TypedCall() = default;

 private:
  [[nodiscard]] bool has_value() const noexcept override { return value_.has_value(); }
  [[nodiscard]] binding::BindingResult<napi_value> convert(napi_env env, napi_value receiver) override {
    return convert_(env, receiver, std::move(*value_));
  }

  Convert convert_;
  std::optional<T> value_;
};

// The task of one call: it runs the body and hands the call over from its
// own end, whatever the body threw; nothing escapes it. Two coroutine frames
// in all (this one and the body's), which the worker's recycling allocator
// for coroutine frames keeps without a trip to the heap.
template <typename T, typename Body>
CallTask run_body(std::shared_ptr<TypedCall<T>> call, Body body) {
  try {
    call->set_result(method_result(co_await std::move(body)));
  } catch (...) {
    call->fail_unexpectedly(std::current_exception());
  }
  const bool reusable = call->strand_reusable();
  PendingCall::complete(std::move(call));
  if (reusable) task_strand_free(co_await asio::this_coro::executor);
}

// A call with what its body needs: `make_body()` makes the body's coroutine
// from the converted arguments, on the worker that runs it.
template <typename T, typename MakeBody>
class BodyCall final : public TypedCall<T> {
 public:
  BodyCall(typename TypedCall<T>::Convert convert, MakeBody make_body)
      : TypedCall<T>(convert), make_body_(std::move(make_body)) {}
  ~BodyCall() = default;

 private:
  [[nodiscard]] CallTask task(std::shared_ptr<PendingCall> self) override {
    return run_body<T>(std::static_pointer_cast<TypedCall<T>>(std::move(self)), make_body_());
  }

  MakeBody make_body_;
};

template <typename T, typename MakeBody>
[[nodiscard]] std::shared_ptr<PendingCall> make_call(typename TypedCall<T>::Convert convert, MakeBody make_body) {
  return std::make_shared<BodyCall<T, MakeBody>>(convert, std::move(make_body));
}

// The synchronous half of one asynchronous call; whatever it holds when it is
// destroyed before the task started is given back (reference deleted,
// promise rejected, the call's place in the queue returned).
class CallStart {
 public:
  // Steps 1 to 3: the receiver and the first N arguments (the rest read as
  // undefined), and the strong reference.
  template <std::size_t N>
  [[nodiscard]] static binding::BindingResult<CallStart> enter(napi_env env, napi_callback_info info,
                                                               std::array<napi_value, N>& arguments,
                                                               const char* reference_failure) {
    return enter(env, info, arguments.data(), N, reference_failure);
  }

  CallStart(CallStart&& other) noexcept;
  CallStart& operator=(CallStart&&) = delete;
  ~CallStart();

  [[nodiscard]] napi_value receiver() const { return receiver_; }

  // Step 6: the promise, and the call's place in the settlement queue.
  // `reuse_strand`: see PendingCall::strand_reusable.
  [[nodiscard]] binding::BindingResult<napi_value> create_promise(std::shared_ptr<PendingCall> call,
                                                                  bool reuse_strand = true);
  // Step 7: hands the call to the environment's launcher, which makes its
  // task and starts it on a new strand of the runtime; the task hands the
  // call over at its end.
  void start();

 private:
  CallStart(napi_env env, napi_value receiver, napi_ref reference)
      : env_(env), receiver_(receiver), reference_(reference) {}
  [[nodiscard]] static binding::BindingResult<CallStart> enter(napi_env env, napi_callback_info info,
                                                               napi_value* arguments, std::size_t count,
                                                               const char* reference_failure);

  napi_env env_;
  napi_value receiver_;
  napi_ref reference_;
  CallLauncher* launcher_ = nullptr;  // the environment's, from create_promise
  std::shared_ptr<PendingCall> call_;  // from create_promise until start
};

template <typename Awaitable>
struct AwaitedResult;
template <typename R>
struct AwaitedResult<asio::awaitable<R>> {
  using type = R;
};

template <typename M>
using AsyncValue = FrameValue<typename AwaitedResult<decltype(M::run(
    std::declval<std::shared_ptr<TamselClient>>(), std::declval<typename M::Arguments>()))>::type::value_type>;

template <typename M>
using FactoryValue =
    FrameValue<typename AwaitedResult<decltype(M::run(std::declval<typename M::Arguments>()))>::type::value_type>;

}  // namespace detail

// The JavaScript function of an asynchronous instance method `M`.
template <typename M>
napi_value async_method(napi_env env, napi_callback_info info) {
  return binding::run_callback(env, [&]() -> binding::BindingResult<napi_value> {
    using T = detail::AsyncValue<M>;
    std::array<napi_value, M::ARGUMENTS> values{};
    auto start = detail::CallStart::enter(env, info, values, METHOD_REFERENCE_FAILED);
    if (!start) return kelvane_common::fail(std::move(start).error());
    auto native = unwrap(env, start->receiver());
    if (!native) return kelvane_common::fail(std::move(native).error());
    auto arguments = M::read_arguments(env, values);
    if (!arguments) return kelvane_common::fail(std::move(arguments).error());

    auto call = detail::make_call<T>(
        [](napi_env e, napi_value /*receiver*/, T&& value) { return M::to_js(e, std::move(value)); },
        [native = std::move(*native), arguments = std::move(*arguments)]() mutable {
          return M::run(std::move(native), std::move(arguments));
        });
    auto promise = start->create_promise(std::move(call));
    if (!promise) return promise;
    start->start();
    return promise;
  });
}

// The JavaScript function of a static constructor `M`: the receiver is the
// class, nothing is unwrapped, and the value is converted with the class.
template <typename M>
napi_value async_factory(napi_env env, napi_callback_info info) {
  return binding::run_callback(env, [&]() -> binding::BindingResult<napi_value> {
    using T = detail::FactoryValue<M>;
    std::array<napi_value, M::ARGUMENTS> values{};
    auto start = detail::CallStart::enter(env, info, values, FACTORY_REFERENCE_FAILED);
    if (!start) return kelvane_common::fail(std::move(start).error());
    auto arguments = M::read_arguments(env, values);
    if (!arguments) return kelvane_common::fail(std::move(arguments).error());

    auto call = detail::make_call<T>(
        [](napi_env e, napi_value constructor, T&& value) { return M::to_js(e, constructor, std::move(value)); },
        [arguments = std::move(*arguments)]() mutable { return M::run(std::move(arguments)); });
    auto promise = start->create_promise(std::move(call), /*reuse_strand=*/false);
    if (!promise) return promise;
    start->start();
    return promise;
  });
}

// The JavaScript function of a synchronous instance method `M`.
template <typename M>
napi_value sync_method(napi_env env, napi_callback_info info) {
  return binding::run_callback(env, [&]() -> binding::BindingResult<napi_value> {
    std::array<napi_value, M::ARGUMENTS> values{};
    std::size_t count = values.size();
    napi_value receiver = nullptr;
    napi_status status = napi_get_cb_info(env, info, &count, values.data(), &receiver, nullptr);
    if (status != napi_ok) {
      return kelvane_common::fail(binding::NapiError::from_call(env, status, "Failed to read the arguments"));
    }
    auto native = unwrap(env, receiver);
    if (!native) return kelvane_common::fail(std::move(native).error());
    auto arguments = M::read_arguments(env, values);
    if (!arguments) return kelvane_common::fail(std::move(arguments).error());
    auto runtime = require_runtime(env);
    if (!runtime) return kelvane_common::fail(std::move(runtime).error());
    RuntimeScope scope(runtime->get());
    auto result = method_result(M::run(std::move(*native), std::move(*arguments)));
    if (!result) return kelvane_common::fail(std::move(result).error());
    return M::to_js(env, std::move(*result));
  });
}

}  // namespace tamsel_node::client
