#include "client/transaction/executor.h"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"

namespace tamsel_client::transaction {

namespace log = kelvane_common::log;
using kelvane_common::Result;
using kelvane_common::bytes::range::Range;
using kelvane_common::types::FileOffset;
using service::UnconditionalData;
using service::UnconditionalMetadata;
using service::UnconditionalTransaction;
using service::UnconditionalTransactionBatch;

namespace {

constexpr std::string_view LOG_TARGET = "tamsel_client::transaction";

// A whiteout travels as a command without data; it still costs a command.
constexpr std::uint64_t DATA_TRANSACTION_OVERHEAD = 1024;
constexpr std::uint64_t ATTRIBUTE_ENTRY_SIZE = 128;
constexpr std::uint64_t NAMESPACE_COMMAND_SIZE = 128;

std::uint64_t estimated_size(const operations::FileSystemTransaction& transaction) {
  std::uint64_t size = ATTRIBUTE_ENTRY_SIZE * transaction.set_attributes().size();
  if (!transaction.command()) return size;
  const auto& payload = transaction.command()->payload();
  if (const auto* write = std::get_if<operations::write::WriteFileData>(&payload)) {
    return size + DATA_TRANSACTION_OVERHEAD + write->data_len;
  }
  if (const auto* setxattr = std::get_if<operations::setxattr::SetExtendedAttribute>(&payload)) {
    return size + NAMESPACE_COMMAND_SIZE + (setxattr->value ? setxattr->value->size() : 0);
  }
  return size + NAMESPACE_COMMAND_SIZE;
}

std::uint64_t estimated_size(const operations::write::SerializableWriteFileData& command) {
  return DATA_TRANSACTION_OVERHEAD + command.data_len;
}

std::string range_text(const std::optional<Range>& range) {
  return kelvane_common::debug::optional(range, [](const Range& r) { return r.debug_text(); });
}

std::string first_transaction_text(const std::vector<UnconditionalTransactionBatch>& batches) {
  if (batches.empty() || batches.front().transactions.empty()) return "None";
  const auto& first = batches.front().transactions.front();
  if (const auto* metadata = std::get_if<UnconditionalMetadata>(&first.value())) {
    return metadata->transaction.format();
  }
  const auto& data = std::get<UnconditionalData>(first.value());
  return fmt::format("Data(inode={}, affected_range={})", data.inode_ref.key().debug_text(),
                     range_text(data.file_range_to_clean));
}

}  // namespace

// The flush of one file within one `execute`: shared by the executor while
// it takes the batches and by every submission that carries some of them.
//
// Ranges are marked clean in the order they were handed out, each once it
// and every range before it were acknowledged, and only once every batch
// has been taken. Submissions may be answered in any order, but the flush
// ends with the mark that empties its snapshot: marking out of order could
// end it while an earlier batch (an empty range of a page split over
// batches) is still unanswered, so that batch's mark would find no flush,
// and a page could count as committed before all of its bytes were. Taking
// a batch from a flush that ended is an error too, hence the wait for the
// last batch (a submission may be answered before the executor has asked
// whether more data is left).
//
// A failed submission aborts the flush: its data is dirty again, nothing
// more is marked, and the executor takes no further batch from it. A flush
// whose handed-out ranges were not all marked when the last holder lets go
// (a batch dropped unsent, a task cancelled) is aborted then, so its data
// goes out with the next sync.
//
// Thread safety: every member is safe from any thread; the flush's own
// mutex is taken before the file's cache locks.
class FileFlush {
 public:
  FileFlush(std::shared_ptr<const cache::file::FileDataCache> cache, cache::file::DataRef ref, vfs::RequestNonce nonce)
      : cache_(std::move(cache)), ref_(std::move(ref)), nonce_(nonce) {}
  FileFlush(const FileFlush&) = delete;
  FileFlush& operator=(const FileFlush&) = delete;
  ~FileFlush() {
    try {
      std::lock_guard lock(mutex_);
      if (!aborted_ && !(all_taken_ && marked_ == ranges_.size())) abort_locked();
    } catch (const std::exception& e) {
      KELVANE_LOG_ERROR(LOG_TARGET, "Abandoning the flush of inode {} failed: {}", ref_.key().inode_id.debug_text(),
                        e.what());
    }
  }

  // One batch handed out, with the position of its range among the flush's.
  struct Taken {
    cache::file::FlushBatch batch;
    Range range;
    std::size_t index = 0;
  };

  [[nodiscard]] const cache::file::DataRef& ref() const { return ref_; }
  [[nodiscard]] vfs::RequestNonce nonce() const { return nonce_; }

  // The next batch from `start`; nothing once everything was handed out or
  // the flush was aborted.
  [[nodiscard]] std::optional<Taken> take(FileOffset start, std::size_t max_attachments) {
    std::lock_guard lock(mutex_);
    if (aborted_) return std::nullopt;
    auto batch = cache_->take_flush_batch(ref_, start, max_attachments);
    if (!batch) return std::nullopt;
    const Range range(start.value(), batch->next_offset.value());
    ranges_.push_back(range);
    acknowledged_.push_back(false);
    return Taken{std::move(*batch), range, ranges_.size() - 1};
  }
  void all_taken() {
    std::lock_guard lock(mutex_);
    all_taken_ = true;
    mark_ready_locked();
  }
  void acknowledged(std::size_t index) {
    std::lock_guard lock(mutex_);
    KELVANE_ENSURE(index < ranges_.size() && !acknowledged_[index],
                   "flush range {} of inode {} acknowledged twice or never handed out", index,
                   ref_.key().inode_id.debug_text());
    acknowledged_[index] = true;
    mark_ready_locked();
  }
  void abort() {
    std::lock_guard lock(mutex_);
    if (!aborted_) abort_locked();
  }

 private:
  // Only a failure aborts a flush, and a failure stops the processors: no
  // later sync would send what the flush held, so it leaves the cache.
  void abort_locked() {
    aborted_ = true;
    cache_->abort_flush(ref_);
    (void)cache_->discard_unsent_data(ref_);
  }
  // Marks the acknowledged ranges that follow the marked ones.
  void mark_ready_locked() {
    if (aborted_ || !all_taken_) return;
    while (marked_ < ranges_.size() && acknowledged_[marked_]) {
      const Range& range = ranges_[marked_];
      cache_->mark_flush_range_clean(ref_, nonce_, FileOffset(range.start()), FileOffset(range.end()));
      ++marked_;
    }
  }

  const std::shared_ptr<const cache::file::FileDataCache> cache_;
  const cache::file::DataRef ref_;
  const vfs::RequestNonce nonce_;
  std::mutex mutex_;
  std::vector<Range> ranges_;        // guarded by mutex_: in hand-out order
  std::vector<bool> acknowledged_;   // guarded by mutex_: one per range
  std::size_t marked_ = 0;           // guarded by mutex_: ranges marked clean, a prefix
  bool all_taken_ = false;           // guarded by mutex_
  bool aborted_ = false;             // guarded by mutex_
};

// The range a data transaction cleans once acknowledged: its flush and the
// range's position in it.
struct FlushRange {
  std::shared_ptr<FileFlush> flush;
  std::size_t index = 0;
};

// The delegation guards of one pending transaction, released when the last
// submission carrying one of its commit transactions lets go.
struct GuardHolder {
  std::vector<delegation::DelegationGuard> guards;
};

struct TransactionExecutor::Submission {
  std::vector<UnconditionalTransactionBatch> batches;
  // Per batch, per transaction: the flush range a data transaction with a
  // range to clean stands for (no flush elsewhere).
  std::vector<std::vector<FlushRange>> flushes;
  std::vector<std::shared_ptr<GuardHolder>> guards;

  [[nodiscard]] bool empty() const { return batches.empty(); }
  // Every flush carried, each once.
  [[nodiscard]] std::vector<std::shared_ptr<FileFlush>> carried_flushes() const {
    std::vector<std::shared_ptr<FileFlush>> out;
    for (const auto& batch : flushes) {
      for (const FlushRange& range : batch) {
        if (range.flush && std::find(out.begin(), out.end(), range.flush) == out.end()) out.push_back(range.flush);
      }
    }
    return out;
  }
};

// The results of the submissions of one `execute`, in completion order.
struct TransactionExecutor::Outcomes {
  std::mutex mutex;
  std::vector<Result<void, err::FileError>> results;  // guarded by mutex

  void add(Result<void, err::FileError> result) {
    std::lock_guard lock(mutex);
    results.push_back(std::move(result));
  }
  [[nodiscard]] std::optional<err::FileError> first_failure() {
    std::lock_guard lock(mutex);
    for (const auto& result : results) {
      if (!result) return result.error();
    }
    return std::nullopt;
  }
};

namespace {

// The inodes whose attributes or data the batches change, each once.
std::vector<kelvane_common::types::InodeIdV1> committed_inodes(const std::vector<UnconditionalTransactionBatch>& batches) {
  std::set<kelvane_common::types::InodeIdV1> inodes;
  for (const auto& batch : batches) {
    for (const auto& transaction : batch.transactions) {
      if (const auto* metadata = std::get_if<UnconditionalMetadata>(&transaction.value())) {
        for (const auto inode : touched_inodes(metadata->transaction)) inodes.insert(inode);
      } else {
        inodes.insert(std::get<UnconditionalData>(transaction.value()).inode_ref.key().inode_id);
      }
    }
  }
  return {inodes.begin(), inodes.end()};
}

// Calls `visit` with each metadata transaction the batches carry.
template <typename F>
void for_each_metadata(const std::vector<UnconditionalTransactionBatch>& batches, F&& visit) {
  for (const auto& batch : batches) {
    for (const auto& transaction : batch.transactions) {
      if (const auto* metadata = std::get_if<UnconditionalMetadata>(&transaction.value())) visit(metadata->transaction);
    }
  }
}

// The request nonces of the changes the batches carry.
std::vector<vfs::RequestNonce> carried_nonces(const std::vector<UnconditionalTransactionBatch>& batches) {
  std::vector<vfs::RequestNonce> nonces;
  for_each_metadata(batches, [&](const operations::FileSystemTransaction& change) { nonces.push_back(change.nonce()); });
  return nonces;
}

// Commits one submission and cleans up after it. Owns everything it was
// given; what it holds is released when it ends, after the marking. While
// it runs, `in_flight` keeps the discards of a failed commit elsewhere off
// the values it will mark.
asio::awaitable<Result<void, err::FileError>> run_submission(service::OwnedTamselServiceClient service,
                                                             cache::Cache cache,
                                                             TransactionExecutor::Submission submission,
                                                             std::uint64_t batch_num,
                                                             cache::CommitsInFlight::Entry in_flight) {
  auto fail_submission = [&](err::FileError error) -> Result<void, err::FileError> {
    // A failed submission stops the processors, so nothing it carried will
    // ever be committed: before anyone hears of the failure, the data of
    // its flushes and every cached change of its transactions leave the
    // caches (reads answer from the server again); what the batches hold
    // is given back unmarked.
    std::set<kelvane_common::types::InodeIdV1> touched;
    for_each_metadata(submission.batches, [&](const operations::FileSystemTransaction& change) {
      for (const auto inode : touched_inodes(change)) touched.insert(inode);
    });
    for (const auto& flush : submission.carried_flushes()) flush->abort();
    submission.batches.clear();
    submission.flushes.clear();
    submission.guards.clear();
    in_flight.leave();
    cache.discard_unsent_changes({touched.begin(), touched.end()});
    return kelvane_common::fail(std::move(error));
  };

  std::optional<err::FileError> failure;
  try {
    auto nonces = co_await service->commit_unconditional(submission.batches, batch_num);
    if (!nonces) co_return fail_submission(std::move(nonces).error());
    if (nonces->size() != submission.batches.size()) {
      co_return fail_submission(err::FileError::server_error(
          fmt::format("commit answered {} journal nonces for {} batches", nonces->size(), submission.batches.size())));
    }
    // Noted before anything below turns clean and so may be evicted: an
    // answer asked before this commit would otherwise bring back an older
    // size or older bytes of these inodes.
    cache.note_inodes_committed(committed_inodes(submission.batches));
    for (std::size_t b = 0; b < submission.batches.size(); ++b) {
      auto& transactions = submission.batches[b].transactions;
      for (std::size_t t = 0; t < transactions.size(); ++t) {
        auto& transaction = transactions[t];
        KELVANE_LOG_TRACE(LOG_TARGET, "cleaning after finishing request: {}", transaction.debug_text());
        if (auto* data = std::get_if<UnconditionalData>(&transaction.value())) {
          if (data->file_range_to_clean) {
            const FlushRange& flushed = submission.flushes[b][t];
            flushed.flush->acknowledged(flushed.index);
          }
          data->attachment.reset();
        } else {
          std::get<UnconditionalMetadata>(transaction.value()).transaction.mark_cache_clean(cache, (*nonces)[b]);
        }
      }
      // References and the guards riding the metadata go back once the
      // whole batch is marked.
      transactions.clear();
    }
  } catch (const kelvane_common::error::BrokenInvariant& e) {
    failure = err::FileError::server_error(e.what());
  }
  if (failure) co_return fail_submission(std::move(*failure));

  submission.batches.clear();
  submission.flushes.clear();
  submission.guards.clear();
  KELVANE_LOG_DEBUG(LOG_TARGET, "spawn_request_submission(): batch_num={} completed", batch_num);
  co_return Result<void, err::FileError>{};
}

}  // namespace

TransactionExecutor::TransactionExecutor(service::OwnedTamselServiceClient service,
                                         filesystem_status::FileSystemStatus status, BytesPushed bytes_pushed,
                                         cache::Cache cache)
    : service_(std::move(service)),
      status_(std::move(status)),
      bytes_pushed_(bytes_pushed ? std::move(bytes_pushed) : std::make_shared<std::atomic<std::uint64_t>>(0)),
      cache_(std::move(cache)) {}

err::FileError TransactionExecutor::engine_error(std::string_view message) {
  return err::FileError::server_error(std::string(message));
}

void TransactionExecutor::spawn_request_submission(kelvane_common::async::TaskSet& tasks, Submission submission,
                                                   std::uint64_t batch_num,
                                                   const std::shared_ptr<Outcomes>& outcomes) const {
  service::OwnedTamselServiceClient service = service_;
  cache::Cache cache = cache_.clone();
  KELVANE_LOG_DEBUG(LOG_TARGET, "spawn_request_submission(): batch_num={} sending {} transactions. first: {}",
                    batch_num, submission.batches.size(), first_transaction_text(submission.batches));
  auto result = std::make_shared<std::optional<Result<void, err::FileError>>>();
  // Entered now, as the submission is built, not once its task runs.
  cache::CommitsInFlight::Entry in_flight = cache.commits_in_flight->enter(carried_nonces(submission.batches));
  auto task = [](service::OwnedTamselServiceClient service, cache::Cache cache, Submission submission,
                 std::uint64_t batch_num, cache::CommitsInFlight::Entry in_flight,
                 std::shared_ptr<std::optional<Result<void, err::FileError>>> result) -> asio::awaitable<void> {
    *result = co_await run_submission(std::move(service), std::move(cache), std::move(submission), batch_num,
                                      std::move(in_flight));
  };
  tasks.spawn(task(std::move(service), std::move(cache), std::move(submission), batch_num, std::move(in_flight),
                   result),
              [result, outcomes](kelvane_common::async::TaskResult<void> ended) {
                if (!ended) {
                  outcomes->add(kelvane_common::fail(err::FileError::server_error(
                      fmt::format("submission task ended abnormally: {}", ended.error().debug_text()))));
                } else if (*result) {
                  outcomes->add(std::move(**result));
                } else {
                  outcomes->add(kelvane_common::fail(err::FileError::server_error("submission task left no result")));
                }
              });
}

asio::awaitable<Result<void, err::FileError>> TransactionExecutor::execute(std::vector<PendingCommands> batch,
                                                                           std::uint64_t batch_num) {
  kelvane_common::async::TaskSet tasks(co_await asio::this_coro::executor);
  auto outcomes = std::make_shared<Outcomes>();
  // Set when a pending transaction cannot be sent at all; nothing more is
  // built after it, and it is reported like a failed submission.
  bool build_failure = false;
  {
    Submission gathered;
    std::uint64_t transaction_count = 0;
    std::uint64_t estimated = 0;

    auto submit = [&] {
      spawn_request_submission(tasks, std::move(gathered), batch_num, outcomes);
      KELVANE_ENSURE(gathered.empty(), "gathered batches must be empty after a submission took them");
      gathered = Submission{};
      transaction_count = 0;
      estimated = 0;
    };

    const std::shared_ptr<const cache::file::FileDataCache>& data_cache = cache_.file_data_cache;
    for (PendingCommands& pending : batch) {
      if (transaction_count >= MAX_TRANSACTIONS_PER_SUBMISSION || estimated >= MAX_ESTIMATED_SIZE_PER_SUBMISSION) {
        submit();
      }
      KELVANE_LOG_TRACE(LOG_TARGET, "transaction: {} is getting the data inode", pending.debug_text());

      // This pending transaction's commit transactions not yet closed into
      // a batch, with the flush of each data transaction that cleans a range.
      std::vector<UnconditionalTransaction> commands_to_submit;
      std::vector<FlushRange> flushes_to_submit;
      std::shared_ptr<GuardHolder> guards;
      std::shared_ptr<FileFlush> flush;
      std::uint64_t flush_file_size = 0;
      std::optional<kelvane_common::types::InodeIdV1> flushed_inode;

      if (auto* file = std::get_if<FileCommands>(&pending.value())) {
        if (file->inode_data_ref) {
          auto second = file->inode_data_ref->clone();
          if (auto info = data_cache->snapshot_for_flush(second)) {
            flush = std::make_shared<FileFlush>(data_cache, std::move(second), info->nonce);
            flush_file_size = info->file_size;
            flushed_inode = file->affected_file;
          }
        }
        // The guards stay held until every commit transaction of this
        // change has been answered, wherever its data lands.
        if (!file->sync_guards.empty()) {
          guards = std::make_shared<GuardHolder>(GuardHolder{std::move(file->sync_guards)});
          file->sync_guards.clear();
        }
      }

      auto close_batch = [&] {
        if (commands_to_submit.empty()) return;
        gathered.batches.push_back(UnconditionalTransactionBatch{std::move(commands_to_submit)});
        gathered.flushes.push_back(std::move(flushes_to_submit));
        if (guards) gathered.guards.push_back(guards);
        commands_to_submit.clear();
        flushes_to_submit.clear();
      };

      std::vector<operations::FileSystemTransaction> metadata =
          std::move(pending).into_vec(flush != nullptr, flush_file_size);
      // Room for the metadata and a small file's data in one go: the batch
      // takes this vector over, so each pending transaction needs its own.
      const std::size_t room = metadata.size() + (flush ? 1 : 0);
      commands_to_submit.reserve(room);
      flushes_to_submit.reserve(room);
      for (auto& transaction : metadata) {
        const std::uint64_t size = estimated_size(transaction);
        if (size > MAX_METADATA_TRANSACTION_SIZE) {
          // No request could carry it: sending it would fail every retry.
          build_failure = true;
          outcomes->add(kelvane_common::fail(err::FileError::server_error(fmt::format(
              "a change needs about {} bytes in one commit, more than the {} one request carries: {}", size,
              MAX_METADATA_TRANSACTION_SIZE, transaction.format()))));
          break;
        }
        if (transaction_count > 0 && estimated + size > MAX_ESTIMATED_SIZE_PER_SUBMISSION) {
          close_batch();
          submit();
        }
        commands_to_submit.emplace_back(UnconditionalMetadata{std::move(transaction)});
        flushes_to_submit.emplace_back();
        ++transaction_count;
        estimated += size;
      }
      if (build_failure) break;

      if (flush) {
        const auto inode = *flushed_inode;
        KELVANE_LOG_TRACE(LOG_TARGET, "Flushing data from inode {} at nonce {}", inode.debug_text(),
                          flush->nonce().debug_text());
        FileOffset cursor(0);
        std::uint64_t attachments = 0;
        bool taken = false;
        while (true) {
          if (attachments >= MAX_ATTACHMENTS_PER_BATCH || transaction_count >= MAX_TRANSACTIONS_PER_SUBMISSION ||
              estimated >= MAX_ESTIMATED_SIZE_PER_SUBMISSION) {
            KELVANE_ENSURE(
                !commands_to_submit.empty(),
                "commands_to_submit is empty; this means there was a transaction with no commands for inode {}",
                inode.debug_text());
            close_batch();
            submit();
            attachments = 0;
          }
          // Nothing once a failed submission aborted the flush: the rest of
          // its data is dirty again.
          auto taken_batch = flush->take(cursor, MAX_ATTACHMENTS_PER_BATCH - attachments);
          if (!taken_batch) break;
          taken = true;
          cache::file::FlushBatch& flush_batch = taken_batch->batch;
          if (flush_batch.commands.empty()) {
            // Pages that hold nothing to send (all under whiteouts or past
            // the end): nothing to commit, but the range must not stay
            // flushing: it counts as answered at once.
            flush->acknowledged(taken_batch->index);
            cursor = flush_batch.next_offset;
            continue;
          }
          if (log::enabled(log::Level::Trace, LOG_TARGET)) {
            for (const auto& [command, attachment] : flush_batch.commands) {
              KELVANE_LOG_TRACE(
                  LOG_TARGET, "Writing file data {}",
                  kelvane_common::debug::pair(command.debug_text(),
                                              kelvane_common::debug::optional(
                                                  attachment, [](const auto& chain) { return chain.debug_text(); })));
            }
          }
          std::uint64_t pushed = 0;
          for (const auto& [command, attachment] : flush_batch.commands) {
            const std::uint64_t size = estimated_size(command);
            KELVANE_ENSURE(size <= MAX_WRITE_MESSAGE_SIZE,
                           "when attempting to send data write for inode={}, size={} > "
                           "MAX_WRITE_MESSAGE_SIZE={}",
                           inode.debug_text(), size, MAX_WRITE_MESSAGE_SIZE);
            pushed += size;
          }
          bytes_pushed_->fetch_add(pushed);

          const std::size_t last = flush_batch.commands.size() - 1;
          for (std::size_t i = 0; i <= last; ++i) {
            auto& [command, attachment] = flush_batch.commands[i];
            const std::uint64_t size = estimated_size(command);
            const bool has_attachment = attachment.has_value();
            commands_to_submit.emplace_back(UnconditionalData{
                .inode_ref = flush->ref().clone(),
                .nonce = flush->nonce(),
                .file_range_to_clean = i == last ? std::optional<Range>(taken_batch->range) : std::nullopt,
                .command = command,
                .attachment = std::move(attachment),
            });
            flushes_to_submit.push_back(i == last ? FlushRange{flush, taken_batch->index} : FlushRange{});
            ++transaction_count;
            estimated += size;
            if (has_attachment) ++attachments;
          }
          cursor = flush_batch.next_offset;
        }
        flush->all_taken();
        KELVANE_ENSURE(taken,
                       "start_file_data_snapshot returned that there was active, dirty data for "
                       "inode={}, but take_flush_batch did not return it",
                       inode.debug_text());
      }
      close_batch();
    }
    if (!build_failure && transaction_count > 0) submit();
    // Dropping what was not submitted (after a build failure) gives back
    // its references and guards and aborts its flushes.
  }
  batch.clear();

  co_await tasks.join();

  std::optional<err::FileError> failure = outcomes->first_failure();
  if (!failure) co_return Result<void, err::FileError>{};
  // Every submission has ended; some may have gone through beside the
  // failed one without marking what they carried for other inodes' values
  // (a file's later data, its attributes refused with an earlier part).
  // What was learned of the server meanwhile is no longer trusted, before
  // anyone hears of the failure.
  cache_.note_commit_failed();

  const std::string reason = fmt::format("Transaction task failed: {}", failure->debug_text());
  if (failure->kind() == err::FileError::Kind::DelegationConflict) {
    status_.mark_read_only(reason);
  } else {
    status_.mark_failed_inner(reason, std::nullopt, std::nullopt);
  }
  co_return kelvane_common::fail(std::move(*failure));
}

}  // namespace tamsel_client::transaction
