#include "client/operations/write_gate.h"

#include <exception>
#include <optional>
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
    std::optional<GateMap::node_type> dropped;  // freed outside the lock
    auto gates = table_->lock();
    auto it = gates->open.find(inode_);
    if (it != gates->open.end() && --it->second->users == 0) {
      auto node = gates->open.extract(it);
      if (gates->spare.size() < MAX_SPARE_GATES) {
        gates->spare.push_back(std::move(node));
      } else {
        dropped.emplace(std::move(node));
      }
    }
  } catch (const std::exception& error) {
    KELVANE_LOG_ERROR(LOG_TARGET, "Write gate of inode {:?} not given back: {}", inode_, error.what());
  }
}

std::shared_ptr<WriteGates::Gate> WriteGates::join_locked(Gates& gates, kelvane_common::types::InodeIdV1 inode) {
  auto it = gates.open.find(inode);
  if (it == gates.open.end()) {
    if (gates.spare.empty()) {
      it = gates.open.emplace(inode, std::make_shared<Gate>()).first;
    } else {
      GateMap::node_type node = std::move(gates.spare.back());
      gates.spare.pop_back();
      node.key() = inode;
      it = gates.open.insert(std::move(node)).position;
    }
  }
  ++it->second->users;
  return it->second;
}

std::optional<WriteGates::Pass> WriteGates::try_enter(kelvane_common::types::InodeIdV1 inode) const {
  std::optional<Pass> pass;
  {
    auto gates = table_->lock();
    if (gates->open.contains(inode)) return std::nullopt;
    std::shared_ptr<Gate> gate = join_locked(*gates, inode);
    auto permit = gate->semaphore.try_acquire();
    if (!permit) {
      // A permit still on its way back from a waiter that went away: this
      // gate is not free after all. It leaves the table; `enter` makes a
      // new one.
      gates->open.erase(inode);
      return std::nullopt;
    }
    pass.emplace(Pass(table_, inode));
    pass->permit_ = *std::move(permit);
  }
  return pass;
}

asio::awaitable<WriteGates::Pass> WriteGates::enter(kelvane_common::types::InodeIdV1 inode) const {
  std::shared_ptr<Gate> gate;
  {
    auto gates = table_->lock();
    gate = join_locked(*gates, inode);
  }
  // Counted from here: a wait that throws leaves through the pass.
  Pass pass(table_, inode);
  auto permit = co_await gate->semaphore.acquire();
  if (!permit) throw std::system_error(permit.error());
  pass.permit_ = *std::move(permit);
  co_return std::move(pass);
}

}  // namespace tamsel_client::operations
