#include "client/transaction/executor.h"

#include <utility>

namespace tamsel_client::transaction {

TransactionExecutor::TransactionExecutor(service::OwnedTamselServiceClient service,
                                         filesystem_status::FileSystemStatus status, BytesPushed bytes_pushed,
                                         cache::Cache cache)
    : service_(std::move(service)),
      status_(std::move(status)),
      bytes_pushed_(std::move(bytes_pushed)),
      cache_(std::move(cache)) {}

err::FileError TransactionExecutor::engine_error(std::string_view message) {
  return err::FileError::server_error(std::string(message));
}

asio::awaitable<kelvane_common::Result<void, err::FileError>> TransactionExecutor::execute(
    std::vector<PendingCommands> batch, std::uint64_t batch_num) {
  (void)batch;
  (void)batch_num;
  co_return kelvane_common::Result<void, err::FileError>{};
}

}  // namespace tamsel_client::transaction
