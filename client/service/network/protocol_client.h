// ProtocolClientNetwork: the client's side of the file protocol, the object
// behind the TamselService interface.
//
// Every remote operation reaches the file servers through its two senders:
//
// `send_request_with_retry` takes one slot from the slot pool, numbers the
// request from the shared operation counter (3141590000 on), attaches the
// caller's user and trace context, and sends it as a batch of one. The
// slot is held until the call ends, whatever the result (also when the
// caller gives up: the guard goes with the coroutine frame).
//
// `send_batch_with_retry` sends a batch to one location and keeps resending
// the same shared messages (same operation ids, slots and attachments,
// never re-encoded) until it gets a usable answer or a failure retrying
// cannot cure; there is no limit on attempts or total time, and the delay
// before retry n is min(20 ms x 2^n, 5 s). Each attempt first waits for a
// permit of the location's congestion window (created on first use, "rfp_"
// and the location number, 1 to `max_congestion_window`), then sends under
// a 10-second deadline that starts once the permit is held. Every permit
// gets exactly one verdict: success for a usable answer, failure for a
// retry, a failure or an abandoned attempt.
//
// Replies are judged by the raw status number (an unknown number is a
// ServerError for that message, never Ok). Only Ok replies have their hints
// applied (through the ResponseHintProcessor seam, as of the ticket it gave
// before the first attempt, see seams.h) and become
// NetworkResponses; a Timeout first in a batch, Overloaded anywhere in it
// (the server did not take the message; it asks to try later, and replays
// the messages it did take), FilesystemUnowned (after an endpoint refresh
// when there is a mount server) and CrcMismatch resend the whole batch;
// other statuses become their FileError. Log lines carry the
// target tamsel_client::service::network and begin with the disk id in
// square brackets.
//
// Copies (`clone_box`, or the copy constructor) share the network client,
// the operation counter, the congestion windows, the slot pool, the hint
// processor and the background tasks, and copy the plain values. The
// background tasks (started by get_client_network) stop when `close` is
// called or the last copy that holds them is dropped.
//
// Thread safety: any number of calls run at once from any thread; the
// shared cells lock themselves, no lock is held across a wait.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/auth/mount/authentication_client.h"
#include "client/err/file_error.h"
#include "client/service/network/background_tasks.h"
#include "client/service/network/network_response.h"
#include "client/service/network/seams.h"
#include "client/service/network/slot_pool.h"
#include "client/service/tamsel_service.h"
#include "client/tracing/trace_context.h"
#include "common/network/client/multiplexing_client.h"
#include "common/network/congestion/congestion_window.h"
#include "common/result.h"
#include "common/sync/blocking.h"
#include "common/types/file_system_id.h"
#include "common/types/unix_user.h"

namespace tamsel_client::service::network {

inline constexpr std::uint64_t FIRST_OPERATION_ID = 3141590000ull;
inline constexpr std::uint32_t MAX_CONGESTION_WINDOW = 64;
inline constexpr std::string_view CONGESTION_WINDOW_PREFIX = "rfp_";

using kelvane_common::network::congestion::DynamicAsyncCongestionWindow;
using RequestMessages = std::vector<kelvane_common::network::raw::SharedMessage<
    kelvane_common::proto::file_protocol::RequestOperation>>;
using MessageResult = kelvane_common::Result<NetworkResponse, err::FileError>;

// The retry delays of send_batch_with_retry: 20 ms doubling to 5 s, no limit.
[[nodiscard]] const kelvane_common::retry::ExponentialBackoffStrategy& batch_retry_strategy();

// The congestion window of each location, created on first use.
class CongestionWindows {
 public:
  explicit CongestionWindows(std::uint32_t max_window) : max_window_(max_window) {}

  // The location's window, created under the map's lock when absent.
  [[nodiscard]] std::shared_ptr<DynamicAsyncCongestionWindow> get_or_create(
      kelvane_common::network::NetworkLocationId location) const;
  [[nodiscard]] std::map<kelvane_common::network::NetworkLocationId, std::shared_ptr<DynamicAsyncCongestionWindow>>
  snapshot() const;
  // Puts a window in place for `location` (the default window at creation).
  void insert(kelvane_common::network::NetworkLocationId location,
              std::shared_ptr<DynamicAsyncCongestionWindow> window) const;

 private:
  const std::uint32_t max_window_;
  kelvane_common::sync::blocking::Mutex<
      std::map<kelvane_common::network::NetworkLocationId, std::shared_ptr<DynamicAsyncCongestionWindow>>>
      windows_;
};


class ProtocolClientNetwork final : public TamselService {
 public:
  struct Parts {
    std::shared_ptr<auth::mount::AuthenticationClient> auth_client;  // null for a direct connection
    kelvane_common::types::FileSystemId file_system_id;
    std::uint32_t max_congestion_window = MAX_CONGESTION_WINDOW;
    std::shared_ptr<kelvane_common::network::client::MultiplexingNetworkClient> network_client;
    std::shared_ptr<std::atomic<std::uint64_t>> next_operation_id;
    std::shared_ptr<CongestionWindows> congestion_windows;
    std::shared_ptr<SlotPool> slot_pool;
    std::shared_ptr<ResponseHintProcessor> hints;
    bool crc_disabled = false;
  };

  explicit ProtocolClientNetwork(Parts parts, std::shared_ptr<BackgroundTasks> tasks = nullptr);

  [[nodiscard]] std::unique_ptr<TamselService> clone_box() const override;

  // The remote operations (see TamselService).
  [[nodiscard]] ServiceResult<ReservedInodes> reserve_inodes(std::uint64_t count) const override;
  [[nodiscard]] ServiceResult<AttributesWithNonce> get_attributes(InodeIdV1 inode, OptionalUser user) const override;
  [[nodiscard]] ServiceResult<LookupResponse> lookup_inode(InodeIdV1 parent, DirectoryEntryName name,
                                                           OptionalUser user) const override;
  [[nodiscard]] ServiceResult<LookupWithDirectory> lookup_inode_with_readdir(InodeIdV1 parent, DirectoryEntryName name,
                                                                             OptionalUser user) const override;
  [[nodiscard]] ServiceResult<ReadDirectoryPage> read_directory(InodeIdV1 inode, std::optional<std::uint64_t> offset,
                                                                std::optional<std::uint64_t> verifier,
                                                                OptionalUser user) const override;
  [[nodiscard]] ServiceResult<std::optional<std::string>> get_extended_attribute(InodeIdV1 inode, std::string name,
                                                                                 OptionalUser user) const override;
  [[nodiscard]] ServiceResult<void> list_extended_attributes(InodeIdV1 inode, std::set<std::string>& names,
                                                             OptionalUser user) const override;
  [[nodiscard]] ServiceResult<kelvane_common::network::raw::ArcAttachment> read_inode(InodeIdV1 inode,
                                                                                      std::uint64_t offset,
                                                                                      std::uint64_t length,
                                                                                      bool leaderless,
                                                                                      OptionalUser user) const override;
  [[nodiscard]] ServiceResult<void> checkout(InodeIdV1 inode, bool force, OptionalUser user) const override;
  [[nodiscard]] ServiceResult<void> checkin(InodeIdV1 inode, OptionalUser user) const override;
  [[nodiscard]] ServiceResult<std::uint32_t> checkin_all() const override;
  [[nodiscard]] ServiceResult<CreateResult> conditional_create(InodeIdV1 parent, DirectoryEntryName name,
                                                               InodeIdV1 new_inode, vfs::InodeAttributes attributes,
                                                               OptionalUser user) const override;
  [[nodiscard]] ServiceResult<vfs::JournalNonce> conditional_write(InodeIdV1 inode, std::uint64_t offset,
                                                                   std::vector<std::byte> data,
                                                                   OptionalUser user) const override;
  [[nodiscard]] ServiceResult<NonceWithAttributes> conditional_unlink(InodeIdV1 parent, DirectoryEntryName name,
                                                                      InodeIdV1 inode,
                                                                      OptionalUser user) const override;
  [[nodiscard]] ServiceResult<vfs::JournalNonce> conditional_rename(InodeIdV1 old_parent, DirectoryEntryName old_name,
                                                                    InodeIdV1 new_parent, DirectoryEntryName new_name,
                                                                    OptionalUser user) const override;
  [[nodiscard]] ServiceResult<NonceWithAttributes> conditional_setattr(InodeIdV1 inode,
                                                                       ConditionalSetattrFields fields,
                                                                       OptionalUser user) const override;
  [[nodiscard]] ServiceResult<NonceWithAttributes> conditional_link(InodeIdV1 parent, DirectoryEntryName name,
                                                                    InodeIdV1 inode, OptionalUser user) const override;
  [[nodiscard]] ServiceResult<vfs::JournalNonce> conditional_setxattr(InodeIdV1 inode, std::string name,
                                                                      std::string value, std::uint32_t flags,
                                                                      OptionalUser user) const override;
  [[nodiscard]] ServiceResult<vfs::JournalNonce> conditional_removexattr(InodeIdV1 inode, std::string name,
                                                                         OptionalUser user) const override;
  [[nodiscard]] ServiceResult<std::vector<vfs::JournalNonce>> commit_unconditional(
      std::vector<UnconditionalTransactionBatch>& batches, std::uint64_t batch_num) const override;
  [[nodiscard]] ServiceResult<void> set_immutable(InodeIdV1 inode) const override;
  [[nodiscard]] ServiceResult<void> set_mutable(InodeIdV1 inode) const override;
  [[nodiscard]] ServiceResult<std::vector<ImmutableSubtree>> list_immutable_subtrees() const override;
  [[nodiscard]] ServiceResult<std::vector<EndpointPingResult>> ping_all_endpoints(
      std::uint32_t ping_count) const override;
  [[nodiscard]] ServiceResult<vfs::JournalNonce> create_checkpoint(std::string checkpoint_name) const override;

  // One request with a slot; see the header. `request` carries the request
  // data; fields 1, 3, 4 and 11 are set here. The trace context is the
  // caller's, taken at the call.
  [[nodiscard]] asio::awaitable<MessageResult> send_request_with_retry(
      kelvane_common::network::NetworkLocationId location, std::string operation,
      kelvane_common::proto::file_protocol::RequestOperation request,
      std::optional<kelvane_common::types::UnixUserV1> user,
      std::optional<std::string> traceparent = tracing::current_traceparent()) const;

  // A batch, resent until usable; one result per reply message in the
  // order received, or one FileError for the whole batch.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<std::vector<MessageResult>, err::FileError>>
  send_batch_with_retry(kelvane_common::network::NetworkLocationId location, std::string operation,
                        RequestMessages messages) const;

  // Pings `location` `count` times, one after another.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<EndpointPingResult, err::FileError>> ping_endpoint(
      kelvane_common::network::NetworkLocationId location, std::string name, std::uint32_t count) const;

  // Stops the background tasks (by cancellation) for a clean exit.
  void close() const;

  [[nodiscard]] const Parts& parts() const { return parts_; }
  // The background tasks this copy holds (null in the tasks' own copies).
  [[nodiscard]] const std::shared_ptr<BackgroundTasks>& background_tasks() const { return tasks_; }

  // "[dsk-...]"
  [[nodiscard]] std::string disk_prefix() const;

 private:
  enum class Verdict { Success, Retry, Failure };
  struct AttemptOutcome {
    Verdict verdict = Verdict::Retry;
    std::vector<MessageResult> results;
    std::optional<err::FileError> failure;
  };

  asio::awaitable<AttemptOutcome> judge(kelvane_common::network::client::Response response,
                                        std::string_view operation, std::uint64_t retry,
                                        ResponseHintTicket sent) const;
  asio::awaitable<kelvane_common::Result<void, err::FileError>> handle_filesystem_unowned() const;
  // Where a leaderless read of `inode` goes: inode id mod (read endpoints + 1).
  [[nodiscard]] kelvane_common::network::NetworkLocationId leaderless_location(InodeIdV1 inode) const;

  Parts parts_;
  std::shared_ptr<BackgroundTasks> tasks_;  // shared by the copies callers hold; null in the tasks' own copies
};

}  // namespace tamsel_client::service::network
