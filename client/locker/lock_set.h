// LockSet: the cache-entry write locks one changing operation holds
// together, taken in LockId order and reached by name.
//
// The operation names every lock it needs with a fixed text of its own
// ("parent_attributes", "lookup_entry", ...) and its key; `acquire`
// sorts the requests by key (stably; names play no part), then takes the
// locks one by one in ascending order through the operation's chooser, which
// picks the lock of a name (the write lock of the cache entry the operation
// already holds a reference to) and raises `unknown_lock_name()` for a name
// it does not know. The operation then reaches each guard by name through a
// typed accessor, changes the cached values, queues its transaction and drops
// the set, which releases every guard (the last taken first).
//
// Equal keys are merged: a key that several names ask for is locked once,
// through the chooser called with the first of those names in sorted order,
// and every one of the names reaches that one held guard. (Taking the same
// write lock twice would wait for itself for ever.) Nothing keys take no
// lock and are never merged: each such name reaches an Empty value, without
// a call to the chooser.
//
// Broken invariants: a name given twice ("Duplicate lock name {}"), a chooser
// whose value does not fit its key (an Inode key must give InodeMetadata, a
// DirectoryEntry key DirectoryEntry)
// ("Lock value {} does not match lock key {}"), a name not in the set
// ("Guard not found"), a typed accessor of the wrong kind ("Invalid lock
// value"). A failure while acquiring releases the locks already taken, without
// poisoning them: nothing was changed under them.
//
// Lock names are fixed texts of the operations (string literals or
// constants): the set keeps views of them, not copies.
//
// Threading: the guards are blocking locks. Acquire, use and drop a LockSet
// on one thread, with no co_await while it holds anything.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/locker/lock_id.h"
#include "client/locker/lock_value.h"

namespace tamsel_client::locker {

class LockSet {
 public:
  struct Request {
    std::string_view name;  // a text that outlives the set
    LockId key;
  };
  // Takes the lock of one name; never called for a Nothing key.
  using Chooser = std::function<LockValue(std::string_view name, const LockId& key)>;

  // `choose` is any callable of the Chooser's form; it is called during
  // `acquire` only.
  template <typename Choose>
  [[nodiscard]] static LockSet acquire(std::vector<Request> requests, Choose&& choose) {
    return acquire_with(std::move(requests), ChooseRef(choose));
  }

  LockSet(LockSet&&) noexcept = default;
  LockSet& operator=(LockSet&&) = delete;
  LockSet(const LockSet&) = delete;
  LockSet& operator=(const LockSet&) = delete;
  ~LockSet() { release(); }

  // The guard of a name whose value is InodeMetadata.
  [[nodiscard]] InodeMetadataWriteGuard& inode_metadata(std::string_view name);
  // The guard of a name whose value is InodeMetadata, or nullptr for Empty.
  [[nodiscard]] InodeMetadataWriteGuard* optional_inode_metadata(std::string_view name);
  // The guard of a name whose value is DirectoryEntry.
  [[nodiscard]] DirectoryEntryWriteGuard& directory_entry(std::string_view name);
  // The value a name reaches (read-only).
  [[nodiscard]] const LockValue& value(std::string_view name) const;

  // The number of locks held (merged keys count once, Nothing keys not).
  [[nodiscard]] std::size_t held_count() const;

  // Drops every guard now, the last taken first; the names stay and reach
  // Empty values.
  void release() noexcept;

  // `LockSet { child_attributes: InodeMetadata(..), .. }` in acquisition order.
  [[nodiscard]] std::string debug_text() const;

 private:
  // A borrowed chooser, called without copying it.
  class ChooseRef {
   public:
    template <typename Choose>
    explicit ChooseRef(Choose& choose)
        : target_(&choose), call_([](void* target, std::string_view name, const LockId& key) {
            return (*static_cast<Choose*>(target))(name, key);
          }) {}
    LockValue operator()(std::string_view name, const LockId& key) const { return call_(target_, name, key); }

   private:
    void* target_;
    LockValue (*call_)(void*, std::string_view, const LockId&);
  };

  LockSet() = default;
  [[nodiscard]] static LockSet acquire_with(std::vector<Request> requests, ChooseRef choose);
  void take_in_order(const std::vector<Request>& sorted, ChooseRef choose);
  [[nodiscard]] LockValue& slot(std::string_view name);
  [[nodiscard]] const LockValue& slot(std::string_view name) const;

  std::vector<LockValue> values_;                           // in acquisition order
  std::vector<std::pair<std::string_view, std::size_t>> names_;  // name -> index into values_, in sorted order
};

}  // namespace tamsel_client::locker
