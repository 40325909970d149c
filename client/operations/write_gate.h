// WriteGates: one first-come gate per inode that makes a write a single
// step for the other changes of its file.
//
// A write too large for one locked step is carried out in pieces, each
// under the inode's attribute lock, with waits for cache room between them
// (write_data.h). The gate spans the whole call: a write passes it before its
// first piece and leaves after its last, and `setattr` passes it before its
// own locked step. So a truncate, a size change or another write of the same
// inode lands wholly before or wholly after a write, never between two of
// its pieces. Changes that leave a file's data and size alone (names, links,
// extended attributes) do not pass it: landing between pieces changes nothing
// they or the write see.
//
// Deadlock freedom: the holder waits only for cache room, which the sync
// frees; the sync takes no gate. A task waiting at a gate holds no page
// reservation and no blocking lock, and no task holds two gates.
//
// A gate exists while some task holds or awaits it; the table forgets it
// when the last one leaves, so it keeps nothing for idle inodes. Forgotten
// gates (a few, with their table nodes) are kept aside and handed to the
// next inode that needs one, so that a write to a file nobody else changes
// (`try_enter`) neither allocates nor suspends.
//
// Threading: every member is safe from any thread. The table's mutex is
// held only to find, create or drop a gate, never across a wait. A Pass may
// be dropped on any thread and may outlive its WriteGates.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/async/semaphore.h"
#include "common/sync/blocking.h"
#include "common/types/inode_id.h"

namespace tamsel_client::operations {

class WriteGates {
  struct Gate {
    kelvane_common::async::Semaphore semaphore{1};
    std::size_t users = 0;  // tasks holding or awaiting it; guarded by the table's mutex
  };
  using GateMap = std::unordered_map<kelvane_common::types::InodeIdV1, std::shared_ptr<Gate>>;
  struct Gates {
    GateMap open;                           // gates held or awaited
    std::vector<GateMap::node_type> spare;  // forgotten gates, free and unawaited, for reuse
  };
  using Table = kelvane_common::sync::blocking::Mutex<Gates>;
  // Forgotten gates kept for reuse; more are freed.
  static constexpr std::size_t MAX_SPARE_GATES = 64;

 public:
  // The right to change one inode's data and size; opens the gate for the
  // next task when dropped. Move-only.
  class Pass {
   public:
    Pass(Pass&& other) noexcept = default;
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass();

   private:
    friend class WriteGates;
    Pass(std::shared_ptr<Table> table, kelvane_common::types::InodeIdV1 inode) noexcept
        : table_(std::move(table)), inode_(inode) {}

    std::shared_ptr<Table> table_;  // null once moved from
    kelvane_common::types::InodeIdV1 inode_;
    kelvane_common::async::SemaphorePermit permit_;  // empty while awaiting the gate
  };

  WriteGates() : table_(std::make_shared<Table>()) {}

  // Waits until no other task holds `inode`'s gate (in arrival order) and
  // takes it. A cancelled wait throws its error and leaves nothing behind.
  [[nodiscard]] asio::awaitable<Pass> enter(kelvane_common::types::InodeIdV1 inode) const;

  // Takes `inode`'s gate at once when no other task holds or awaits it;
  // nothing otherwise (then `enter` queues).
  [[nodiscard]] std::optional<Pass> try_enter(kelvane_common::types::InodeIdV1 inode) const;

  // The number of gates alive (held or awaited), for tests.
  [[nodiscard]] std::size_t gates() const { return table_->lock()->open.size(); }

 private:
  // Under the table's lock: `inode`'s gate, made (or taken from the spares)
  // when it has none, with one more user counted.
  static std::shared_ptr<Gate> join_locked(Gates& gates, kelvane_common::types::InodeIdV1 inode);

  std::shared_ptr<Table> table_;
};

}  // namespace tamsel_client::operations
