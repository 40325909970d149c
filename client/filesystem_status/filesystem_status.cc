/*
 * Implements the two one-way markings on the state shared by all copies of a handle. Each marking
 * exchanges its atomic flag while holding its own mutex and stores the first reason and time. It
 * then logs only after the lock is released. A first failure also takes or captures a backtrace
 * and sends one notice into the channel made by create.
 */
#include "client/filesystem_status/filesystem_status.h"

#include "client/filesystem_status/backtrace.h"
#include "common/log/log.h"

namespace tamsel_client::filesystem_status {
namespace {

constexpr std::string_view TARGET = "tamsel_client::filesystem_status";

}  // namespace

std::pair<FileSystemStatus, FailureReceiver> FileSystemStatus::create() {
  auto [sender, receiver] = kelvane_common::async::make_channel<FailureNotification>();
  return {FileSystemStatus(std::make_shared<Shared>(), std::move(sender)), std::move(receiver)};
}

void FileSystemStatus::mark_read_only(std::string_view reason) const {
  // Read before locking, so the stored time is that of the call's start, not of the moment the
  // mutex was won.
  const auto now = kelvane_common::time::system_now();
  bool first;
  {
    auto stored = shared_->read_only_reason.lock();
    // exchange returns the old value, so only the call that sees false is first; doing it under
    // the mutex keeps a locked reader from seeing the flag set without its reason.
    first = !shared_->read_only.exchange(true);
    if (first) *stored = Marking{std::string(reason), now};
  }
  // Logging happens outside the lock, so the mutex is held only for the exchange and the store.
  if (first) {
    KELVANE_LOG_WARN(TARGET, "Marking filesystem READ-ONLY: {}", reason);
  } else {
    KELVANE_LOG_DEBUG(TARGET, "Filesystem already read-only, additional reason: {}", reason);
  }
}

bool FileSystemStatus::mark_failed_inner(std::string_view reason, std::optional<std::string> backtrace,
                                         std::optional<DoneSender> done) const {
  const auto now = kelvane_common::time::system_now();
  bool first;
  {
    auto stored = shared_->failure.lock();
    first = !shared_->failed.exchange(true);
    if (first) *stored = Marking{std::string(reason), now};
  }
  if (!first) {
    KELVANE_LOG_ERROR(TARGET, "Filesystem already FAILED, but attempted to fail again: {}", reason);
    return false;  // `done` and the backtrace go with the arguments, `done` uncompleted
  }
  // The backtrace is captured only by the first failure and after the lock is released, so later
  // markings never pay for it.
  std::string trace = backtrace ? std::move(*backtrace) : capture_backtrace();
  KELVANE_LOG_ERROR(TARGET, "Marking filesystem as FAILED: {}", reason);
  KELVANE_LOG_ERROR(TARGET, "Backtrace: {}", trace);
  // A failed send means nobody reports failures any more; the notice and its
  // `done` are dropped with the result.
  (void)failure_sender_.send(FailureNotification{std::string(reason), std::move(trace), now, std::move(done)});
  return true;
}

}  // namespace tamsel_client::filesystem_status
