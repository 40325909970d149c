/*
 * Builds the TamselFileSystem facade and gives its simple methods, which pass work on to free
 * functions. The constructor joins the shared client pieces and gives the inode-id manager its own
 * cloned service handle. The nonce counter hands out request nonces under its lock. The permission
 * and delegation checks send an AccessContext, built from the cache, service, delegation manager
 * and path-depth limit, to the functions in the operations namespace. It also holds the entry-name
 * check and the fixed read-inconsistency retry policy.
 */
#include "client/operations/file_system.h"

#include <algorithm>
#include <utility>

#include "client/operations/attributes.h"
#include "client/operations/permissions.h"
#include "common/log/log.h"

namespace tamsel_client::operations {

namespace {

constexpr const char* LOG_TARGET = "tamsel_client::operations";

// The manager's own handle: a clone, so that its refills never share a
// handle object with the facade's operations.
service::OwnedTamselServiceClient clone_of(const service::OwnedTamselServiceClient& service) {
  return service::OwnedTamselServiceClient(service->clone_box());
}

}  // namespace

kelvane_common::Result<void, err::FileError> check_entry_name(const kelvane_common::types::DirectoryEntryName& name) {
  if (name.is_valid_entry_name()) return {};
  // The error carries no text: the name (cut short) goes to the log.
  const std::size_t shown = std::min<std::size_t>(name.size(), kelvane_common::types::MAX_DIRECTORY_ENTRY_NAME_LENGTH);
  // `shown` is the smaller of the name's size and MAX_DIRECTORY_ENTRY_NAME_LENGTH. A very long
  // name is logged only up to that limit, while its full size is still printed first.
  KELVANE_LOG_DEBUG(LOG_TARGET, "refused an entry name of {} bytes: {:?}", name.size(),
                    kelvane_common::types::DirectoryEntryName(name.bytes().substr(0, shown)));
  // The error holds only the kind InvalidArguments, so a caller cannot tell from it why the name
  // was refused.
  return kelvane_common::fail(err::FileError(err::FileError::Kind::InvalidArguments));
}

// Members are built in declaration order. inode_id_manager_ comes before service_, so clone_of
// reads `service` before service_ moves it out; swapping the two declarations would clone a
// moved-from handle. request_nonce_ starts at 0, so the first nonce drawn is 1.
TamselFileSystem::TamselFileSystem(cache::Cache cache, service::OwnedTamselServiceClient service,
                                   std::shared_ptr<transaction::TransactionScheduler> transaction_scheduler,
                                   std::shared_ptr<delegation::DelegationManager> delegation_manager,
                                   leaderless::LeaderlessSender leaderless_reads,
                                   std::shared_ptr<ClientDirectory> client_directory,
                                   std::shared_ptr<ImmutableSubtrees> immutable_subtrees)
    : inode_id_manager_(clone_of(service)),
      service_(std::move(service)),
      delegation_manager_(std::move(delegation_manager)),
      transaction_scheduler_(std::move(transaction_scheduler)),
      file_handles_(std::make_shared<handles::FileHandles>()),
      request_nonce_(std::make_shared<RequestNonceCounter>(0)),
      leaderless_reads_(std::move(leaderless_reads)),
      client_directory_(std::move(client_directory)),
      cache_(std::move(cache)),
      immutable_subtrees_(std::move(immutable_subtrees)) {}

std::shared_ptr<TamselFileSystem> TamselFileSystem::create(
    cache::Cache cache, service::OwnedTamselServiceClient service,
    std::shared_ptr<transaction::TransactionScheduler> transaction_scheduler,
    std::shared_ptr<delegation::DelegationManager> delegation_manager, leaderless::LeaderlessSender leaderless_reads,
    std::shared_ptr<ClientDirectory> client_directory, std::shared_ptr<ImmutableSubtrees> immutable_subtrees) {
  // The facade is handed out in a shared_ptr, which its enable_shared_from_this base needs before
  // shared_from_this can be used.
  return std::make_shared<TamselFileSystem>(std::move(cache), std::move(service), std::move(transaction_scheduler),
                                            std::move(delegation_manager), std::move(leaderless_reads),
                                            std::move(client_directory), std::move(immutable_subtrees));
}

const kelvane_common::retry::ExponentialBackoffStrategy& read_inconsistency_retry_policy() {
  // A function-local static, built once on first call. Its delay starts at 1 ms, is multiplied by
  // 1.0 and is capped at 1 ms, so each wait is 1 ms. With no max_attempts,
  // retry_on_read_inconsistency's check that a delay exists holds.
  static const kelvane_common::retry::ExponentialBackoffStrategy policy({
      .max_attempts = std::nullopt,
      .initial_delay = std::chrono::milliseconds(1),
      .max_delay = std::chrono::milliseconds(1),
      .min_time_remaining = std::nullopt,
      .multiplier = 1.0,
      .jitter = false,
  });
  return policy;
}

vfs::RequestNonce TamselFileSystem::get_next_request_nonce() const {
  // The lock covers both the increment and the copy, so two concurrent callers never get the same
  // value. Starting from 0, the first call returns 1 and the second 2.
  auto counter = request_nonce_->lock();
  ++*counter;
  return vfs::RequestNonce{*counter};
}

asio::awaitable<kelvane_common::Result<cache::InodeMetadataRef, err::FileError>>
TamselFileSystem::get_or_load_attributes(InodeIdV1 inode, OptionalUser user) const {
  // Every caller awaits at once, while `this` (the cache and the service)
  // lives: no frame of its own needed.
  return operations::get_or_load_attributes(cache_, service_.get(), inode, std::move(user));
}

kelvane_common::Result<void, err::FileError> TamselFileSystem::evaluate_permissions_without_delegations(
    std::uint16_t mask, const vfs::InodeAttributes& attributes, const OptionalUser& user) const {
  // Synchronous, and it uses nothing of the facade's own state.
  return operations::evaluate_permissions_without_delegations(mask, attributes, user);
}

asio::awaitable<DelegationCheck> TamselFileSystem::evaluate_permissions_on_snapshot(const cache::InodeMetadataRef& inode,
                                                                                   std::uint16_t mask,
                                                                                   OptionalUser user,
                                                                                   bool skip_delegation_check) const {
  // The context refers to this object's cache, service and delegation manager, so the facade must
  // outlive the co_await below.
  const AccessContext context = access_context();
  co_return co_await operations::evaluate_permissions_on_snapshot(context, inode, mask, user, skip_delegation_check);
}

asio::awaitable<DelegationCheck> TamselFileSystem::check_for_delegation_on_inode_path(
    const cache::InodeMetadataRef& inode, bool block_new_delegations) const {
  // block_new_delegations is passed on unchanged; what it blocks is decided in the free function.
  const AccessContext context = access_context();
  co_return co_await operations::check_for_delegation_on_inode_path(context, inode, block_new_delegations);
}

asio::awaitable<kelvane_common::Result<void, err::FileError>> TamselFileSystem::check_access(InodeIdV1 inode,
                                                                                            std::uint32_t mask,
                                                                                            OptionalUser user) const {
  const AccessContext context = access_context();
  // Unlike evaluate_permissions_on_snapshot, the mask here is 32 bits wide and is passed on as
  // given.
  co_return co_await operations::check_access(context, inode, mask, user);
}

asio::awaitable<kelvane_common::Result<std::uint32_t, err::FileError>> TamselFileSystem::close_session() const {
  // The count, or the error, of checkin_all is returned unchanged.
  co_return co_await checkin_all();
}

}  // namespace tamsel_client::operations
