/*
 * Counts, for each directory under watch, the live watches and the names entered so far; a watch
 * saves the entry count when it starts and compares it with the current count later. The last
 * watch to drop erases the directory's row, so the table holds only directories that are being
 * watched.
 */
#include "client/operations/emptiness_watch.h"

#include <optional>

#include "common/error/broken_invariant.h"

namespace tamsel_client::operations {

EmptinessWatches::Watch EmptinessWatches::watch(InodeIdV1 directory) const {
  auto table = watched_.lock();
  Watched& watched = (*table)[directory];
  ++watched.watches;
  // `watch` and `note_entry_added` share one lock, so a note is counted either before the start
  // value or after it; it is never lost.
  return Watch(this, directory, watched.additions);
}

void EmptinessWatches::note_entry_added(InodeIdV1 directory) const {
  auto table = watched_.lock();
  // A note for a directory with no watch is dropped, since no watch could ever read that count.
  if (auto found = table->find(directory); found != table->end()) ++found->second.additions;
}

EmptinessWatches::Watch::Watch(Watch&& other) noexcept
    : table_(other.table_), directory_(other.directory_), additions_at_start_(other.additions_at_start_) {
  // Nulling the source makes its destructor skip the decrement, so each watch lowers the count
  // once.
  other.table_ = nullptr;
}

EmptinessWatches::Watch::~Watch() {
  if (table_ == nullptr) return;
  auto table = table_->watched_.lock();
  auto found = table->find(directory_);
  if (found != table->end() && --found->second.watches == 0) table->erase(found);
}

bool EmptinessWatches::Watch::entry_added() const {
  KELVANE_ENSURE(table_ != nullptr, "an emptiness watch used after it was moved");
  std::optional<std::uint64_t> additions;
  {
    auto table = table_->watched_.lock();
    if (auto found = table->find(directory_); found != table->end()) additions = found->second.additions;
  }
  // Raised outside the lock, which a broken invariant would poison.
  KELVANE_ENSURE(additions.has_value(), "a live emptiness watch has no table entry");
  return *additions != additions_at_start_;
}

}  // namespace tamsel_client::operations
