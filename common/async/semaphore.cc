/*
 * Implements the semaphore's shared state and its permit handle. Every change to the count or the
 * queue happens under SemaphoreState's mutex and records each waiter it settles as a Grant; the
 * handlers are completed only after the lock is dropped, through complete_all, so no waiter
 * resumes under the lock. enqueue, cancel and release all follow this lock, collect, complete
 * order. SemaphorePermit hands its count back through release, and Semaphore adds the immediate
 * paths (try_acquire, acquire) and close on top of the same state.
 */
#include "common/async/semaphore.h"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <tuple>
#include <utility>
#include <vector>

#include "common/error/broken_invariant.h"

namespace kelvane_common::async {
namespace detail {
namespace {

// One settled waiter: an empty error means success with `permits` permits; otherwise permits is 0
// and an empty permit is delivered.
struct Grant {
  std::shared_ptr<SemaphoreWaiter> waiter;
  std::error_code error;
  std::size_t permits = 0;
};

// Serves queued waiters in order while the head can be satisfied. Called
// with the mutex held; the grants are completed after unlocking.
void serve_locked(SemaphoreState& state, std::vector<Grant>& grants) {
  while (!state.waiters.empty()) {
    auto& head = state.waiters.front();
    // Stops at the first waiter that cannot be served, even if later ones want fewer: with 1
    // available and a queue wanting [2, 1], nothing is granted.
    if (head->wanted > state.available) return;
    state.available -= head->wanted;
    // Marked done so a cancel arriving before the handler runs returns at once and the grant
    // stands.
    head->done = true;
    head->queued = false;
    grants.push_back({head, {}, head->wanted});
    state.waiters.pop_front();
  }
}

// Builds each permit here, outside the lock, so the permits travel inside the completion and
// return even if its handler is dropped; a failed grant gets an empty permit.
void complete_all(const std::shared_ptr<SemaphoreState>& state, std::vector<Grant>& grants) {
  for (auto& grant : grants) {
    SemaphorePermit permit = grant.error ? SemaphorePermit() : SemaphorePermit(state, grant.permits);
    grant.waiter->completion.complete(grant.error, std::move(permit));
  }
}

}  // namespace

// Runs once no shared owner remains, so no lock is taken; waiters still queued are failed rather
// than left pending.
SemaphoreState::~SemaphoreState() {
  for (auto& waiter : waiters) {
    waiter->done = true;
    waiter->completion.complete(make_error_code(Errc::semaphore_closed), SemaphorePermit());
  }
}

void SemaphoreState::enqueue(std::shared_ptr<SemaphoreWaiter> waiter) {
  std::vector<Grant> grants;
  {
    std::lock_guard lock(mutex);
    // After close even a request for 0 permits fails.
    if (closed) {
      waiter->done = true;
      grants.push_back({waiter, make_error_code(Errc::semaphore_closed), 0});
    } else if (waiter->wanted == 0 || (waiters.empty() && available >= waiter->wanted)) {
      available -= waiter->wanted;
      waiter->done = true;
      grants.push_back({waiter, {}, waiter->wanted});
    } else {
      waiter->queued = true;
      // The stored iterator lets cancel erase this waiter without searching.
      waiter->position = waiters.insert(waiters.end(), waiter);
    }
  }
  complete_all(shared_from_this(), grants);
}

void SemaphoreState::cancel(const std::shared_ptr<SemaphoreWaiter>& waiter) {
  std::vector<Grant> grants;
  {
    std::lock_guard lock(mutex);
    // Already granted, failed or cancelled: a grant already made keeps its permit.
    if (waiter->done) return;
    waiter->done = true;
    if (waiter->queued) {
      waiters.erase(waiter->position);
      waiter->queued = false;
    }
    grants.push_back({waiter, make_error_code(asio::error::operation_aborted), 0});
    // The cancelled waiter may have been the head holding the others back.
    serve_locked(*this, grants);
  }
  complete_all(shared_from_this(), grants);
}

// release: The returned count is added first, then the queue is served in order; the grants
// complete after unlocking.
void SemaphoreState::release(std::size_t count) {
  std::vector<Grant> grants;
  {
    std::lock_guard lock(mutex);
    available += count;
    serve_locked(*this, grants);
  }
  complete_all(shared_from_this(), grants);
}

}  // namespace detail

// The moved-from permit is left with 0 and no state, so its destructor gives nothing back.
SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    // Permits held here go back before the others are taken over.
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

SemaphorePermit SemaphorePermit::split(std::size_t n) {
  // From 3, split(1) leaves 2 and returns 1; split(3) from 2 throws before count_ changes.
  KELVANE_ENSURE(n <= count_, "cannot split {} permits off a permit holding {}", n, count_);
  count_ -= n;
  return SemaphorePermit(state_, n);
}

void SemaphorePermit::merge(SemaphorePermit&& other) {
  // Merging an empty permit changes nothing; merging into an empty one takes over `other` whole,
  // state included, so no same-semaphore check is needed.
  if (other.count_ == 0) return;
  if (count_ == 0) {
    *this = std::move(other);
    return;
  }
  KELVANE_ENSURE(state_ == other.state_, "cannot merge permits of different semaphores");
  count_ += std::exchange(other.count_, 0);
  other.state_.reset();
}

void SemaphorePermit::release() noexcept {
  // Both fields are cleared before calling release, so a second release or the destructor gives
  // nothing back twice.
  auto count = std::exchange(count_, 0);
  auto state = std::move(state_);
  if (state && count != 0) state->release(count);
}

void SemaphorePermit::forget() noexcept {
  // The count never reaches `available`, so the semaphore's total shrinks by it.
  count_ = 0;
  state_.reset();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

namespace {
// Turns async_acquire's (error, permit) tuple into a Result.
asio::awaitable<Result<SemaphorePermit, std::error_code>> acquire_result(
    asio::awaitable<std::tuple<std::error_code, SemaphorePermit>> acquiring) {
  auto [error, permit] = co_await std::move(acquiring);
  if (error) co_return fail(error);
  co_return std::move(permit);
}

// Wraps an outcome already known, so both paths of acquire return the same awaitable type.
asio::awaitable<Result<SemaphorePermit, std::error_code>> ready(Result<SemaphorePermit, std::error_code> outcome) {
  co_return outcome;
}
}  // namespace

// Not a coroutine itself: the acquire captures the semaphore's state now, so
// the awaitable does not depend on this handle living until it is awaited.
// Permits that are free now, with nobody queued before, are taken at once,
// without a round through the executor.
asio::awaitable<Result<SemaphorePermit, std::error_code>> Semaphore::acquire(std::size_t n) {
  auto now = try_acquire(n);
  // Success and semaphore_closed are final now; only no_permits falls back to waiting, and enqueue
  // checks again under the lock.
  if (now || now.error() != make_error_code(Errc::no_permits)) return ready(std::move(now));
  return acquire_result(async_acquire(n, asio::experimental::as_tuple(asio::use_awaitable)));
}

Result<SemaphorePermit, std::error_code> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return fail(make_error_code(Errc::semaphore_closed));
  // Same rule as enqueue: any queued waiter refuses a nonzero request, so try_acquire never
  // barges.
  if (n != 0 && (!state_->waiters.empty() || state_->available < n)) return fail(make_error_code(Errc::no_permits));
  state_->available -= n;
  return SemaphorePermit(state_, n);
}

// Shares release's path, so queued waiters are served in arrival order.
void Semaphore::add_permits(std::size_t n) { state_->release(n); }

void Semaphore::close() {
  std::vector<std::shared_ptr<detail::SemaphoreWaiter>> failed;
  {
    std::lock_guard lock(state_->mutex);
    // Set under the same lock enqueue takes, so any later enqueue or try_acquire sees it and
    // fails.
    state_->closed = true;
    for (auto& waiter : state_->waiters) {
      waiter->done = true;
      waiter->queued = false;
      failed.push_back(waiter);
    }
    state_->waiters.clear();
  }
  // Completed after unlocking; `available` is left as is, so permits held elsewhere still come
  // back through release.
  for (auto& waiter : failed) waiter->completion.complete(make_error_code(Errc::semaphore_closed), SemaphorePermit());
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t Semaphore::waiters() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

std::string Semaphore::debug_text() const {
  std::lock_guard lock(state_->mutex);
  return fmt::format("Semaphore {{ available: {}, waiters: {}, closed: {} }}", state_->available,
                     state_->waiters.size(), state_->closed);
}

}  // namespace kelvane_common::async
