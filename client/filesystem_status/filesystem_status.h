// FileSystemStatus: whether a connected disk is still writable.
//
// Two one-way flags. The transaction executor marks the file system
// read-only when a transaction fails with DelegationConflict, and failed when
// it fails with any other error. Each flag goes from false to true once; the
// reason and time of the first marking are kept, later reasons are only
// logged. A failure also sends a FailureNotification over an unbounded
// channel to the client network's failure-report task, which reports it to
// the server and then completes the notice's `done` sender.
//
// A FileSystemStatus is a cheap handle: copies share the flags and reasons,
// and each copy holds its own sending end of the notice channel. The status
// never closes the channel; it closes for the receiver when the last copy is
// dropped.
//
// Thread safety: every member is safe from any thread or task, also from
// synchronous code: nothing waits except a short mutex hold, and sending on
// the unbounded channel never waits. Each marking exchanges its flag while
// holding its own mutex, so of concurrent first markings exactly one stores
// its reason and logs the first-time line, and a reader holding the mutex
// finds flag and reason consistent. The flags may be read without the mutex.
// The two markings use different mutexes and never hold both.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/async/channel.h"
#include "common/async/oneshot.h"
#include "common/sync/blocking.h"
#include "common/time/clock.h"

namespace tamsel_client::filesystem_status {

// Completed (with no value) once the failure-report task has dealt with a
// notice; dropped unsent when the notice is not delivered.
using DoneSender = kelvane_common::async::OneshotSender<std::monostate>;
using DoneReceiver = kelvane_common::async::OneshotReceiver<std::monostate>;

// One failure notice, owned by whoever holds it (move-only).
struct FailureNotification {
  std::string reason;
  std::string backtrace;                   // given by the caller or captured at the marking
  kelvane_common::time::SystemTime time;   // the time stored as the first failure's
  std::optional<DoneSender> done;
};

using FailureSender = kelvane_common::async::Sender<FailureNotification>;
using FailureReceiver = kelvane_common::async::Receiver<FailureNotification>;

// The reason and time of a first marking.
struct Marking {
  std::string reason;
  kelvane_common::time::SystemTime time;

  friend bool operator==(const Marking&, const Marking&) = default;
};

class FileSystemStatus {
 public:
  // Both flags false, no reasons; the receiving end of the notice channel
  // goes to the failure-report task.
  [[nodiscard]] static std::pair<FileSystemStatus, FailureReceiver> create();

  // Marks the file system read-only. The first marking keeps its reason and
  // time and logs "Marking filesystem READ-ONLY: {}" at warn level; later ones
  // log "Filesystem already read-only, additional reason: {}" at debug level.
  void mark_read_only(std::string_view reason) const;

  // Marks the file system failed; true if this call did it, false if it had
  // failed before. The first marking keeps its reason and time, logs
  // "Marking filesystem as FAILED: {}" and "Backtrace: {}" at error level
  // (the given backtrace, or one captured now) and sends the notice with
  // `done`; the notice is dropped silently when the receiver is gone. A later
  // marking logs "Filesystem already FAILED, but attempted to fail again: {}"
  // and drops `done` uncompleted, so its receiver sees the sender gone.
  bool mark_failed_inner(std::string_view reason, std::optional<std::string> backtrace,
                         std::optional<DoneSender> done) const;

  [[nodiscard]] bool is_read_only() const { return shared_->read_only.load(); }
  [[nodiscard]] bool is_failed() const { return shared_->failed.load(); }
  [[nodiscard]] std::optional<Marking> read_only_reason() const { return *shared_->read_only_reason.lock(); }
  [[nodiscard]] std::optional<Marking> failure() const { return *shared_->failure.lock(); }

 private:
  struct Shared {
    std::atomic<bool> failed{false};  // set only while `failure` is locked
    kelvane_common::sync::blocking::Mutex<std::optional<Marking>> failure;
    std::atomic<bool> read_only{false};  // set only while `read_only_reason` is locked
    kelvane_common::sync::blocking::Mutex<std::optional<Marking>> read_only_reason;
  };

  FileSystemStatus(std::shared_ptr<Shared> shared, FailureSender sender)
      : shared_(std::move(shared)), failure_sender_(std::move(sender)) {}

  std::shared_ptr<Shared> shared_;
  // Sending is safe from any thread and leaves the handle itself unchanged.
  mutable FailureSender failure_sender_;
};

}  // namespace tamsel_client::filesystem_status
