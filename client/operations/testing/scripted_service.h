// ScriptedService: an in-process TamselService for the tests of the
// facade's building blocks, answering the three requests they make:
//   - `reserve_inodes`: scripted answers first (grants or refusals), then
//     consecutive blocks of the requested count from `next_block_start`;
//   - `get_attributes`: from a table of inodes (NoSuchFile otherwise, or the
//     error scripted for the inode), at a journal nonce that grows with each
//     answer (or a fixed one);
//   - `lookup_inode`: a name is found through the back-pointers of the
//     table's inodes.
// Every call is counted, so that a test can say "no request was made". Each
// operation can be held: calls then wait (counted in `held_*`) until the
// test releases them. Every other operation fails as in
// UnimplementedService.
//
// Copies (clone_box) share one state. Threading: safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/service/testing/unimplemented_service.h"
#include "client/vfs/inode_attributes.h"
#include "common/async/notification.h"

namespace tamsel_client::operations::testing {

using kelvane_common::types::InodeIdV1;

// Attributes of a directory or file with the given back-pointers
// (parent, name), mode and owner.
[[nodiscard]] vfs::InodeAttributes directory_attributes(InodeIdV1 inode, InodeIdV1 parent, std::string name,
                                                        std::uint32_t mode = 0755, std::uint32_t uid = 0,
                                                        std::uint32_t gid = 0);
[[nodiscard]] vfs::InodeAttributes file_attributes(InodeIdV1 inode, std::vector<vfs::InodeBackpointer> backpointers,
                                                   std::uint32_t mode = 0644, std::uint32_t uid = 0,
                                                   std::uint32_t gid = 0);

class ScriptedService : public service::testing::UnimplementedService {
 public:
  // One gate per operation: while closed, calls wait.
  class Gate {
   public:
    void close();
    void open();
    // Calls waiting at the gate right now.
    [[nodiscard]] int waiting() const { return waiting_.load(); }
    asio::awaitable<void> pass();

   private:
    mutable std::mutex mutex_;
    bool closed_ = false;  // guarded by mutex_
    kelvane_common::async::Notification opened_;
    std::atomic<int> waiting_{0};
  };

  struct State {
    std::mutex mutex;
    std::map<InodeIdV1, vfs::InodeAttributes> inodes;              // guarded by mutex
    std::map<InodeIdV1, err::FileError> attribute_errors;          // guarded by mutex
    std::deque<kelvane_common::Result<service::ReservedInodes, err::FileError>> reservation_script;  // guarded
    std::uint64_t next_block_start = 1000;                         // guarded by mutex
    std::uint64_t journal_position = 0;                            // guarded by mutex
    // When set, every attribute answer carries this nonce (an unchanged disk).
    std::optional<vfs::JournalNonce> fixed_journal_nonce;          // guarded by mutex

    std::atomic<int> reserve_calls{0};
    std::atomic<int> get_attributes_calls{0};
    std::atomic<int> lookup_calls{0};
    Gate reserve_gate;
    Gate attributes_gate;
  };

  ScriptedService() : state_(std::make_shared<State>()) {}

  [[nodiscard]] std::unique_ptr<service::TamselService> clone_box() const override {
    return std::make_unique<ScriptedService>(*this);
  }

  // The table of inodes the service knows.
  void put(vfs::InodeAttributes attributes) const;
  void fail_attributes(InodeIdV1 inode, err::FileError error) const;
  // The next reservation answers, in order.
  void script_reservation(kelvane_common::Result<service::ReservedInodes, err::FileError> answer) const;

  [[nodiscard]] State& state() const { return *state_; }
  // Requests of any kind made so far.
  [[nodiscard]] int requests() const {
    return state_->reserve_calls + state_->get_attributes_calls + state_->lookup_calls;
  }

  service::ServiceResult<service::ReservedInodes> reserve_inodes(std::uint64_t count) const override;
  service::ServiceResult<service::AttributesWithNonce> get_attributes(InodeIdV1 inode,
                                                                     service::OptionalUser user) const override;
  service::ServiceResult<service::LookupResponse> lookup_inode(InodeIdV1 parent, service::DirectoryEntryName name,
                                                               service::OptionalUser user) const override;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tamsel_client::operations::testing
