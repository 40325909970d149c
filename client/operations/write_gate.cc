#include "client/operations/write_gate.h"

#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/log/log.h"

namespace tamsel_client::operations {

namespace {
constexpr std::string_view LOG_TARGET = "tamsel_client::operations::write";
}  // namespace

WriteGates::Pass::~Pass() {
  if (!table_) return;
  // Opened before the count drops, so that a gate forgotten here has nobody
  // left in its queue.
  permit_.release();
  try {
    auto gates = table_->lock();
    auto it = gates->find(inode_);
    if (it != gates->end() && --it->second->users == 0) gates->erase(it);
  } catch (const std::exception& error) {
    KELVANE_LOG_ERROR(LOG_TARGET, "Write gate of inode {:?} not given back: {}", inode_, error.what());
  }
}

asio::awaitable<WriteGates::Pass> WriteGates::enter(kelvane_common::types::InodeIdV1 inode) const {
  std::shared_ptr<Gate> gate;
  {
    auto gates = table_->lock();
    auto& slot = (*gates)[inode];
    if (!slot) slot = std::make_shared<Gate>();
    ++slot->users;
    gate = slot;
  }
  // Counted from here: a wait that throws leaves through the pass.
  Pass pass(table_, inode);
  auto permit = co_await gate->semaphore.acquire();
  if (!permit) throw std::system_error(permit.error());
  pass.permit_ = *std::move(permit);
  co_return std::move(pass);
}

}  // namespace tamsel_client::operations
