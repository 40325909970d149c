// TransactionExecutor: the client's executor for the keyed transaction
// engine. It turns one batch of pending transactions into commit batches
// (metadata transactions, then each file's dirty pages as data
// transactions), submits them to the service in concurrent submission
// tasks, and on acknowledgement marks the caches clean, gives the cache
// references back and releases the delegation guards.
//
// Limits of one submission (one commit request): it starts once 2000
// commit transactions or 1 MiB of estimated encoding gathered; a batch
// closes at 254 attachments. Sizes are estimated from counts and lengths,
// never by encoding. A metadata transaction that would take a submission
// past 1 MiB starts a new one first, and one too large for any request
// fails the sync.
//
// What a submission holds is released when it ends, never earlier: the
// delegation guards of a pending transaction live until every submission
// carrying one of its commit transactions has ended (acknowledged or
// failed), so a checkin never returns a delegation while data written under
// it is still in flight. A file's flush is marked clean range by range, in
// the order the ranges were taken, as its submissions are acknowledged (in
// any order). A failed submission stops the processors, so nothing it
// carried will ever be committed: before the failure is reported it aborts
// the flushes it carried (no further batch is taken from them), and their
// files' unsent data and every cached change of its transactions leave the
// caches (Cache::discard_unsent_changes), so reads answer from the server.
//
// Once every submission of a failed `execute` has ended, the caches stop
// trusting their clean state and answers asked before
// (Cache::note_commit_failed): a submission that went through beside the
// failed one may have changed what no cached value was marked with. The
// first failure in completion order then marks the file-system status:
// read-only for DelegationConflict, failed for anything else; `execute`
// then fails, which stops the processors.
//
// Copies are cheap: each copy clones the service client and the cache
// handle; the file-system status and `bytes_pushed` stay shared between
// all copies (and with the scheduler, which reads and resets the counter).
//
// Thread safety: one copy runs one `execute` at a time (each processor
// holds its own copy); submissions run as tasks of their own on the
// runtime's workers. The executor holds no lock; every cache step takes the
// cache's own locks.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/cache/cache.h"
#include "client/err/file_error.h"
#include "client/filesystem_status/filesystem_status.h"
#include "client/service/tamsel_service.h"
#include "client/transaction/pending_commands.h"
#include "common/async/runtime.h"
#include "common/result.h"
#include "common/tx/executor.h"

namespace tamsel_client::transaction {

// A submission starts before more are added once the count reached this.
inline constexpr std::uint64_t MAX_TRANSACTIONS_PER_SUBMISSION = 2000;
// A submission starts once the estimated size reached this.
inline constexpr std::uint64_t MAX_ESTIMATED_SIZE_PER_SUBMISSION = 1024 * 1024;
// A batch is closed once it holds this many attachments.
inline constexpr std::uint64_t MAX_ATTACHMENTS_PER_BATCH = 254;
// The largest estimated size of one data transaction.
inline constexpr std::uint64_t MAX_WRITE_MESSAGE_SIZE = 1024 * 1024 + 1024;
// The largest estimated size of one metadata transaction: it must fit a
// request's message item (2 MiB) with room for the request around it.
inline constexpr std::uint64_t MAX_METADATA_TRANSACTION_SIZE = 2 * 1024 * 1024 - 64 * 1024;

using BytesPushed = std::shared_ptr<std::atomic<std::uint64_t>>;

class TransactionExecutor {
 public:
  using Transaction = PendingCommands;
  using Error = err::FileError;

  TransactionExecutor(service::OwnedTamselServiceClient service, filesystem_status::FileSystemStatus status,
                      BytesPushed bytes_pushed, cache::Cache cache);

  [[nodiscard]] std::string name() const { return "client_tx"; }
  [[nodiscard]] static err::FileError engine_error(std::string_view message);

  // Consumes the pending transactions; completes once every submission of
  // the batch has ended. On failure the file-system status is marked first.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<void, err::FileError>> execute(
      std::vector<PendingCommands> batch, std::uint64_t batch_num);

  [[nodiscard]] const BytesPushed& bytes_pushed() const { return bytes_pushed_; }

  // What one submission owns (defined in executor.cc).
  struct Submission;
  struct Outcomes;

 private:
  // Starts one submission task in `tasks` and returns at once.
  void spawn_request_submission(kelvane_common::async::TaskSet& tasks, Submission submission, std::uint64_t batch_num,
                                const std::shared_ptr<Outcomes>& outcomes) const;

  service::OwnedTamselServiceClient service_;
  filesystem_status::FileSystemStatus status_;
  BytesPushed bytes_pushed_;
  cache::Cache cache_;
};

static_assert(kelvane_common::tx::executor::AsyncTransactionExecutor<TransactionExecutor>);

}  // namespace tamsel_client::transaction
