/*
 * Implements the in-process scripted service: attribute builders for its inode table, a Gate that
 * can hold coroutines, and the three requests it answers. Every copy shares one State through
 * state_. Each request counts itself and passes its operation's gate where it has one, and only
 * then takes the state mutex, so a held call holds no lock. Reservations come from the script
 * queue first and then from consecutive blocks. Attribute answers and lookups read the table and
 * advance one shared journal position.
 */
#include "client/operations/testing/scripted_service.h"

#include <utility>

namespace tamsel_client::operations::testing {

vfs::InodeAttributes directory_attributes(InodeIdV1 inode, InodeIdV1 parent, std::string name, std::uint32_t mode,
                                          std::uint32_t uid, std::uint32_t gid) {
  vfs::InodeAttributes attributes;
  attributes.inode_id = inode;
  attributes.inode_type = vfs::InodeType::Directory;
  attributes.size = 4096;
  // Every directory gets a size of 4096 and two links, whatever it holds.
  attributes.nlink = 2;
  attributes.mode = mode;
  attributes.uid = uid;
  attributes.gid = gid;
  attributes.backpointers.push_back(vfs::InodeBackpointer{parent, std::move(name)});
  return attributes;
}

vfs::InodeAttributes file_attributes(InodeIdV1 inode, std::vector<vfs::InodeBackpointer> backpointers,
                                     std::uint32_t mode, std::uint32_t uid, std::uint32_t gid) {
  vfs::InodeAttributes attributes;
  attributes.inode_id = inode;
  attributes.inode_type = vfs::InodeType::File;
  // The link count is the number of back-pointers, so a file given two (parent, name) pairs
  // reports an nlink of 2.
  attributes.nlink = static_cast<std::uint32_t>(backpointers.size());
  attributes.mode = mode;
  attributes.uid = uid;
  attributes.gid = gid;
  attributes.backpointers = std::move(backpointers);
  return attributes;
}

void ScriptedService::Gate::close() {
  std::lock_guard lock(mutex_);
  // Only calls that reach pass after this wait; calls already through the gate are unaffected.
  closed_ = true;
}

void ScriptedService::Gate::open() {
  {
    std::lock_guard lock(mutex_);
    closed_ = false;
  }
  // pass takes its Notified under the same mutex while closed_ is true, so that happens before
  // this open clears the flag.
  opened_.notify_waiters();
}

asio::awaitable<void> ScriptedService::Gate::pass() {
  std::optional<kelvane_common::async::Notified> opened;
  {
    std::lock_guard lock(mutex_);
    if (!closed_) co_return;
    // The Notified is taken under the mutex but awaited outside it, so a waiting call blocks
    // neither close nor open.
    opened.emplace(opened_.notified());
  }
  // waiting_ counts only the calls that actually found the gate closed.
  ++waiting_;
  co_await opened->wait();
  --waiting_;
}

void ScriptedService::put(vfs::InodeAttributes attributes) const {
  std::lock_guard lock(state_->mutex);
  const InodeIdV1 inode = attributes.inode_id;
  // Replaces any earlier entry for the same inode.
  state_->inodes.insert_or_assign(inode, std::move(attributes));
}

void ScriptedService::fail_attributes(InodeIdV1 inode, err::FileError error) const {
  std::lock_guard lock(state_->mutex);
  // Once set, an inode's error takes precedence over its table entry in get_attributes; nothing
  // here removes it again.
  state_->attribute_errors.insert_or_assign(inode, std::move(error));
}

void ScriptedService::script_reservation(kelvane_common::Result<service::ReservedInodes, err::FileError> answer) const {
  std::lock_guard lock(state_->mutex);
  state_->reservation_script.push_back(std::move(answer));
}

service::ServiceResult<service::ReservedInodes> ScriptedService::reserve_inodes(std::uint64_t count) const {
  // The local copy of the shared pointer keeps State alive across the suspension at the gate.
  auto state = state_;
  // The count goes up before the gate, so a held call already shows in reserve_calls and
  // requests().
  ++state->reserve_calls;
  co_await state->reserve_gate.pass();
  std::lock_guard lock(state->mutex);
  if (!state->reservation_script.empty()) {
    auto answer = std::move(state->reservation_script.front());
    state->reservation_script.pop_front();
    // A scripted answer is used once and leaves the block counter untouched.
    co_return answer;
  }
  // With next_block_start at 1000, reserve_inodes(10) grants {1000, 10} and moves the start to
  // 1010.
  service::ReservedInodes granted{state->next_block_start, count};
  state->next_block_start += count;
  co_return granted;
}

service::ServiceResult<service::AttributesWithNonce> ScriptedService::get_attributes(InodeIdV1 inode,
                                                                                    service::OptionalUser) const {
  auto state = state_;
  ++state->get_attributes_calls;
  co_await state->attributes_gate.pass();
  std::lock_guard lock(state->mutex);
  if (auto error = state->attribute_errors.find(inode); error != state->attribute_errors.end()) {
    co_return kelvane_common::fail(error->second);
  }
  auto found = state->inodes.find(inode);
  if (found == state->inodes.end()) co_return kelvane_common::fail(err::FileError(err::FileError::Kind::NoSuchFile));
  // Without a fixed nonce, each answer takes the next position: 1 for the first answer, 2 for the
  // second, and so on. Lookups draw from the same counter.
  const vfs::JournalNonce nonce =
      state->fixed_journal_nonce ? *state->fixed_journal_nonce : vfs::JournalNonce{1, ++state->journal_position};
  co_return service::AttributesWithNonce{found->second, nonce};
}

service::ServiceResult<service::LookupResponse> ScriptedService::lookup_inode(InodeIdV1 parent,
                                                                             service::DirectoryEntryName name,
                                                                             service::OptionalUser) const {
  // Lookup has no gate. It scans the table in inode order and answers the first back-pointer that
  // matches, so if two inodes name the same entry, the lower id wins.
  auto state = state_;
  ++state->lookup_calls;
  std::lock_guard lock(state->mutex);
  for (const auto& [inode, attributes] : state->inodes) {
    for (const auto& backpointer : attributes.backpointers) {
      if (backpointer.parent_inode_id == parent && backpointer.entry_name == name.bytes()) {
        co_return service::LookupResponse{inode, attributes, std::nullopt,
                                          vfs::JournalNonce{1, ++state->journal_position}};
      }
    }
  }
  // When nothing matches, the answer is a default-built LookupResponse, not an error.
  co_return service::LookupResponse{};
}

}  // namespace tamsel_client::operations::testing
