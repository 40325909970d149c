// Building blocks for the kit's own asynchronous operations.
//
// `PendingCompletion<Args...>` holds the completion handler of one waiting
// operation, type-erased, together with outstanding-work tracking on the
// handler's executor (a pending wait keeps io_context::run() busy, as Asio's
// own operations do). `complete` defers the handler to its associated
// executor, so a waiter always resumes on its own executor (its strand, for a
// task), never inline on the thread that woke it. Deferred rather than
// posted: when the waker runs on a worker of the same io_context, the waiter
// is queued as a continuation of that worker's work instead of waking another
// thread, which saves a thread hand-over on every answer delivered.
//
// `on_cancel` connects an operation to Asio per-operation cancellation: the
// given function runs when the handler's cancellation slot is emitted with
// terminal, partial or total cancellation. Install it before the waiter becomes
// visible to other threads; the function must tolerate running after the wait
// already completed (it then does nothing).
//
// Threading: `complete` may be called from any thread, never under a lock that
// a handler's destructor could take (destroying a handler may destroy a
// coroutine frame and the guards inside it). `complete_here` likewise, and
// never under a lock that the resumed waiter could take.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/prefer.hpp>

#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kelvane_common::async::detail {

template <typename... Args>
class PendingCompletion {
 public:
  PendingCompletion() = default;

  template <typename Handler>
    requires(!std::is_same_v<std::decay_t<Handler>, PendingCompletion>)
  explicit PendingCompletion(Handler&& handler)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

  PendingCompletion(PendingCompletion&&) noexcept = default;
  PendingCompletion& operator=(PendingCompletion&&) noexcept = default;

  [[nodiscard]] explicit operator bool() const noexcept { return impl_ != nullptr; }

  // Defers the handler with `args`; the holder is empty afterwards.
  void complete(Args... args) {
    auto impl = std::move(impl_);
    if (impl) impl->post(std::move(args)...);
  }

  // Dispatches the handler with `args`: it runs before this returns when its
  // executor may run on this thread, and is queued on it otherwise.
  void complete_here(Args... args) {
    auto impl = std::move(impl_);
    if (impl) impl->dispatch(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(Args&&... args) = 0;
    virtual void dispatch(Args&&... args) = 0;
  };

  template <typename Handler>
  struct Impl final : Base {
    explicit Impl(Handler h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}

    void post(Args&&... args) override {
      asio::defer(work, [h = std::move(handler), values = std::make_tuple(std::move(args)...)]() mutable {
        std::apply([&](auto&&... v) { std::move(h)(std::move(v)...); }, std::move(values));
      });
    }

    void dispatch(Args&&... args) override {
      asio::dispatch(work, [h = std::move(handler), values = std::make_tuple(std::move(args)...)]() mutable {
        std::apply([&](auto&&... v) { std::move(h)(std::move(v)...); }, std::move(values));
      });
    }

    Handler handler;
    std::decay_t<decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                                       asio::execution::outstanding_work.tracked))>
        work;
  };

  std::unique_ptr<Base> impl_;
};

template <typename Fn>
class CancelHandler {
 public:
  explicit CancelHandler(Fn fn) : fn_(std::move(fn)) {}
  void operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) != asio::cancellation_type::none) {
      fn_();
    }
  }

 private:
  Fn fn_;
};

// Installs `fn` as the cancellation handler of `handler`'s slot, if it has one.
template <typename Handler, typename Fn>
void on_cancel(const Handler& handler, Fn fn) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.template emplace<CancelHandler<Fn>>(std::move(fn));
}

}  // namespace kelvane_common::async::detail
