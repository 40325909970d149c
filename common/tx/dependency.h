// TransactionList: the dependency list of the keyed transaction engine.
//
// It holds the submitted, unfinished transactions, the per-key chains that
// order them, and the weak groups that let transactions sharing a key run
// side by side. Transactions on one key run in submission order, except that
// an unbroken run of Weak transactions on a key forms one weak group whose
// members may run concurrently; the group as a whole waits for the Strong
// transaction before it and is waited for by the transaction after it. A new
// transaction whose keys all end at one still-unstarted transaction with the
// same key set (on a Weak key: at the open weak group holding it) is merged
// into it instead of being appended.
//
// The list decides when a transaction may run and which transactions become
// runnable when another one finishes; it runs nothing itself. A transaction
// moves WaitingForDependencies -> ReadyToQueue -> Queued (set_transaction_queued)
// -> Running (start_transaction, which hands it out) -> removed
// (finish_transaction). The list owns the transactions until they start;
// `drain` removes everything at once and hands out those not started (the
// manager's shutdown).
//
// Invariants (each checked where it is relied on; a breach throws
// BrokenInvariant with the message quoted in the code):
//   - per key, `head` and `tail` are both present or both absent, and a key
//     with neither is not in `key_states`; the chain from tail to head runs
//     through `dependents` and weak groups' `next`, one link per key;
//   - `waiting_on` counts the distinct unfinished predecessors of an entry
//     (a transaction or a weak group counts once however many keys it
//     shares);
//   - a weak group has at most one `next`; once it has one, it is no longer
//     its key's head and no member joins it;
//   - indices are generation-checked: a stale index is a broken invariant.
//
// Cost: every operation is proportional to the keys of the transactions
// involved and the members of the weak groups involved; none scans the list.
//
// Threading: not synchronised. The manager guards it with one mutex, held
// for the whole of each operation; no operation blocks or waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "common/tx/slot_list.h"
#include "common/tx/transaction.h"
#include "common/types/value_text.h"

namespace kelvane_common::tx::dependency {

using transaction::CombineableTransaction;
using transaction::KeyRelationship;
using transaction::PendingTransactionState;
using transaction::SortedSet;
using transaction::TransactionIndex;
using transaction::TransactionSubmissionIndex;

struct WeakGroupSlotTag;
using WeakGroupIndex = slot_list::SlotIndex<WeakGroupSlotTag>;

inline constexpr std::string_view TRANSACTION_TARGET = "kelvane_common::tx::transaction";
inline constexpr std::string_view DEPENDENCY_TARGET = "kelvane_common::tx::dependency";

// A hash seeded per map, so that the layout of a map does not follow from
// keys alone.
template <typename K>
class SeededHash {
 public:
  SeededHash() : seed_(random_seed()) {}
  std::size_t operator()(const K& key) const noexcept {
    // One multiply-xorshift round spreads the seed over every bit.
    std::uint64_t h = (static_cast<std::uint64_t>(std::hash<K>{}(key)) ^ seed_) * 0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }

 private:
  static std::uint64_t random_seed() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return generator();
  }
  std::uint64_t seed_;
};

// Either a transaction or a weak group of one list.
template <typename TransactionIndexT, typename WeakIndexT>
class EitherTransaction {
 public:
  [[nodiscard]] static EitherTransaction transaction(TransactionIndexT index) { return EitherTransaction(index); }
  [[nodiscard]] static EitherTransaction weak(WeakIndexT index) { return EitherTransaction(index); }

  [[nodiscard]] bool is_transaction() const { return std::holds_alternative<TransactionIndexT>(value_); }
  [[nodiscard]] bool is_weak() const { return std::holds_alternative<WeakIndexT>(value_); }
  [[nodiscard]] const TransactionIndexT* as_transaction() const { return std::get_if<TransactionIndexT>(&value_); }
  [[nodiscard]] const WeakIndexT* as_weak() const { return std::get_if<WeakIndexT>(&value_); }

  friend bool operator==(const EitherTransaction&, const EitherTransaction&) = default;

  // "Transaction(3v0)" or "Weak(1v2)"
  [[nodiscard]] std::string debug_text() const {
    if (const auto* t = as_transaction()) return fmt::format("Transaction({})", t->debug_text());
    return fmt::format("Weak({})", as_weak()->debug_text());
  }

 private:
  explicit EitherTransaction(TransactionIndexT index) : value_(index) {}
  explicit EitherTransaction(WeakIndexT index) : value_(index) {}

  std::variant<TransactionIndexT, WeakIndexT> value_;
};

using TransactionPointer = EitherTransaction<TransactionIndex, WeakGroupIndex>;

// A later transaction or weak group waiting for an earlier one, and the keys
// through which it waits (at least one).
template <typename K>
struct DependencyRelationship {
  TransactionPointer transaction_pointer;
  SortedSet<K> keys;
};

// One weak group: members sharing a key that may run concurrently.
template <typename K>
struct WeakExecutableGroup {
  // The one later transaction that waits for the whole group.
  std::optional<DependencyRelationship<K>> next;
  // 1 while the group waits for its predecessor on the key, then 0.
  std::uint64_t waiting_on = 0;
  // The unfinished members; present from creation, cleared when the last
  // member finishes.
  std::optional<std::unordered_set<TransactionIndex>> members;
  // WaitingForDependencies while waiting_on is 1, ReadyToQueue afterwards.
  PendingTransactionState state = PendingTransactionState::ReadyToQueue;
};

// The chain of unfinished work on one key.
struct KeyedTransactionState {
  // The transaction or weak group most recently added on the key.
  std::optional<TransactionPointer> head;
  // The oldest unfinished transaction or weak group on the key.
  std::optional<TransactionPointer> tail;
};

// What add_transaction did with a transaction.
struct AddTransactionOutcome {
  enum class Kind : std::uint8_t { Combined, Created };
  // Combined: merged into the transaction at `index`, whose state is `state`.
  // Created: appended at `index` in `state` (ReadyToQueue or
  // WaitingForDependencies).
  Kind kind;
  TransactionIndex index;
  PendingTransactionState state;
};

}  // namespace kelvane_common::tx::dependency

namespace kelvane_common::tx::transaction {

// One entry of a dependency list.
template <CombineableTransaction T>
struct PendingExecutable {
  using Key = typename T::Key;

  // Present until the transaction starts running.
  std::optional<T> executable;
  // Fixed at creation.
  SortedSet<KeyRelationship<Key>> affected_keys;
  // The later transactions and weak groups waiting for this one (a handful:
  // at most one per key).
  std::vector<dependency::DependencyRelationship<Key>> dependents;
  TransactionSubmissionIndex submission_index;
  // Unfinished predecessors, each counted once.
  std::uint64_t waiting_on = 0;
  PendingTransactionState state = PendingTransactionState::ReadyToQueue;
};

}  // namespace kelvane_common::tx::transaction

namespace kelvane_common::tx::dependency {

template <CombineableTransaction T>
class TransactionList {
 public:
  using Key = typename T::Key;
  using Relationship = KeyRelationship<Key>;
  using KeySet = SortedSet<Relationship>;
  using Executable = transaction::PendingExecutable<T>;
  using Group = WeakExecutableGroup<Key>;

  TransactionList() = default;
  TransactionList(const TransactionList&) = delete;
  TransactionList& operator=(const TransactionList&) = delete;

  // Adds `transaction`: merges it into the pending transaction at the head
  // of all its keys when that one accepts it, else appends it behind the
  // transactions and weak groups it depends on.
  AddTransactionOutcome add_transaction(T transaction) {
    KeySet new_keys(transaction.get_key_relationships());

    if (auto candidate = merge_candidate(new_keys)) {
      Executable& entry = transactions_.get(*candidate);
      auto combined = entry.executable->try_combine(std::move(transaction));
      if (combined) return {AddTransactionOutcome::Kind::Combined, *candidate, entry.state};
      transaction = std::move(combined.error());
    }

    const TransactionSubmissionIndex submission_index{next_submission_index_++};
    const TransactionIndex index = transactions_.push_back(Executable{
        .executable = std::move(transaction),
        .affected_keys = std::move(new_keys),
        .dependents = {},
        .submission_index = submission_index,
        .waiting_on = 0,
        .state = PendingTransactionState::ReadyToQueue,
    });
    const auto self = TransactionPointer::transaction(index);
    std::uint64_t total = 0;

    // Entries never move while they are in the list.
    for (const Relationship& relationship : transactions_.get(index).affected_keys) {
      const Key& key = relationship.key();
      KeyedTransactionState& state = key_states_[key];
      const std::optional<TransactionPointer> previous = state.head;

      if (relationship.is_strong()) {
        state.head = self;
        if (previous) {
          KELVANE_ENSURE(state.tail.has_value(), "assertion failed: the key's tail is present");
          if (add_dependency_relationship(*previous, self, key)) ++total;
        } else {
          KELVANE_ENSURE(!state.tail.has_value(), "assertion failed: the key's tail is absent");
          state.tail = self;
        }
        continue;
      }

      if (previous && previous->is_weak()) {
        Group& group = weak_groups_.get(*previous->as_weak());
        if (group.members) {
          group.members->insert(index);
          total += group.waiting_on;
          continue;
        }
      }
      const WeakGroupIndex group_index = weak_groups_.push_back(Group{
          .next = std::nullopt,
          .waiting_on = previous ? 1u : 0u,
          .members = std::unordered_set<TransactionIndex>{index},
          .state = previous ? PendingTransactionState::WaitingForDependencies : PendingTransactionState::ReadyToQueue,
      });
      const auto group_pointer = TransactionPointer::weak(group_index);
      state.head = group_pointer;
      if (previous) {
        KELVANE_ENSURE(state.tail.has_value(), "assertion failed: the key's tail is present");
        const bool linked = add_dependency_relationship(*previous, group_pointer, key);
        KELVANE_ENSURE(linked, "assertion failed: linking a new weak group records a new relationship");
        ++total;
      } else {
        KELVANE_ENSURE(!state.tail.has_value(), "assertion failed: the key's tail is absent");
        state.tail = group_pointer;
      }
    }

    Executable& entry = transactions_.get(index);
    if (total > 0) {
      entry.waiting_on = total;
      entry.state = PendingTransactionState::WaitingForDependencies;
    }
    return {AddTransactionOutcome::Kind::Created, index, entry.state};
  }

  // Records that `waiting` waits for `predecessor` through `key`. True when
  // this is a new relationship, false when an existing one gained the key.
  bool add_dependency_relationship(TransactionPointer predecessor, TransactionPointer waiting, const Key& key) {
    if (const auto* group_index = predecessor.as_weak()) {
      Group& group = weak_groups_.get(*group_index);
      KELVANE_ENSURE(!group.next.has_value(), "Weak group cannot have more than one next transaction.");
      group.next = DependencyRelationship<Key>{waiting, SortedSet<Key>({key})};
      return true;
    }
    Executable& entry = transactions_.get(*predecessor.as_transaction());
    for (auto& dependent : entry.dependents) {
      if (dependent.transaction_pointer == waiting) {
        dependent.keys.insert(key);
        return false;
      }
    }
    entry.dependents.push_back(DependencyRelationship<Key>{waiting, SortedSet<Key>({key})});
    return true;
  }

  // One predecessor of `waiting` finished; adds the transactions that became
  // ready to `newly_ready`.
  void complete_dependency(TransactionPointer waiting, std::vector<TransactionIndex>& newly_ready) {
    if (const auto* index = waiting.as_transaction()) {
      Executable& entry = transactions_.get(*index);
      KELVANE_ENSURE(entry.state == PendingTransactionState::WaitingForDependencies && entry.waiting_on > 0,
                     "assertion failed: transaction {} is WaitingForDependencies (state {}, waiting_on {})", *index,
                     to_string(entry.state), entry.waiting_on);
      if (--entry.waiting_on == 0) {
        entry.state = PendingTransactionState::ReadyToQueue;
        KELVANE_LOG_TRACE(TRANSACTION_TARGET,
                          "Transaction {}/{} had all dependencies completed, and is ready to queue",
                          entry.submission_index.debug_text(), executable_debug_text(entry));
        newly_ready.push_back(*index);
      }
      return;
    }
    const WeakGroupIndex group_index = *waiting.as_weak();
    Group& group = weak_groups_.get(group_index);
    KELVANE_ENSURE(group.state == PendingTransactionState::WaitingForDependencies && group.waiting_on == 1,
                   "assertion failed: weak group {} is WaitingForDependencies (state {}, waiting_on {})", group_index,
                   to_string(group.state), group.waiting_on);
    group.waiting_on = 0;
    group.state = PendingTransactionState::ReadyToQueue;
    KELVANE_ENSURE(group.members.has_value(), "assertion failed: weak group {} has members", group_index);
    for (const TransactionIndex member : *group.members) {
      complete_dependency(TransactionPointer::transaction(member), newly_ready);
    }
  }

  // Marks a ReadyToQueue transaction Queued and returns its submission
  // index; nothing (with a warning) when it is already Queued or Running.
  std::optional<TransactionSubmissionIndex> set_transaction_queued(TransactionIndex index) {
    Executable& entry = transactions_.get(index);
    switch (entry.state) {
      case PendingTransactionState::ReadyToQueue:
        entry.state = PendingTransactionState::Queued;
        return entry.submission_index;
      case PendingTransactionState::Queued:
      case PendingTransactionState::Running:
        KELVANE_LOG_WARN(
            DEPENDENCY_TARGET,
            "Transaction {} already in {} state, skipping duplicate queue attempt. Nonce: {}, affected_keys: {}",
            index.debug_text(), to_string(entry.state), entry.submission_index.debug_text(),
            entry.affected_keys.debug_text());
        return std::nullopt;
      case PendingTransactionState::WaitingForDependencies:
        break;
    }
    error::broken_invariant(
        "Attempted to queue transaction {} with nonce {} but it was in {} state. Transaction details: waiting_on={}, "
        "affected_keys={}",
        index.debug_text(), entry.submission_index.debug_text(), to_string(entry.state), entry.waiting_on,
        entry.affected_keys.debug_text());
  }

  // Marks a Queued transaction Running and hands out the transaction.
  T start_transaction(TransactionIndex index) {
    Executable& entry = transactions_.get(index);
    KELVANE_ENSURE(entry.state == PendingTransactionState::Queued,
                   "assertion failed: transaction {} is Queued (state {})", index, to_string(entry.state));
    KELVANE_ENSURE(entry.waiting_on == 0, "assertion failed: transaction {} has waiting_on 0 (waiting_on {})", index,
                   entry.waiting_on);
    entry.state = PendingTransactionState::Running;
    KELVANE_ENSURE(entry.executable.has_value(), "Transaction was queued twice and is currently being run.");
    T taken = std::move(*entry.executable);
    entry.executable.reset();
    return taken;
  }

  // Removes a Running transaction and advances the chains of its keys;
  // returns the transactions that became ReadyToQueue.
  std::vector<TransactionIndex> finish_transaction(TransactionIndex index) {
    Executable removed = transactions_.remove(index);
    KELVANE_ENSURE(removed.waiting_on == 0,
                   "assertion failed: finished transaction {} has waiting_on 0 (waiting_on {})", index,
                   removed.waiting_on);
    KELVANE_ENSURE(!removed.executable.has_value(),
                   "assertion failed: finished transaction {} no longer holds its transaction", index);
    KELVANE_ENSURE(removed.state == PendingTransactionState::Running,
                   "assertion failed: finished transaction {} is Running (state {})", index, to_string(removed.state));

    Successors successors;
    std::vector<TransactionIndex> newly_ready;
    for (const auto& dependent : removed.dependents) {
      complete_dependency(dependent.transaction_pointer, newly_ready);
      for (const Key& key : dependent.keys) successors.record(key, dependent.transaction_pointer);
    }

    const auto self = TransactionPointer::transaction(index);
    for (const Relationship& relationship : removed.affected_keys) {
      const Key& key = relationship.key();
      if (relationship.is_strong()) {
        remove_executed_transaction(key, self, successors.find(key));
        continue;
      }
      auto state = key_states_.find(key);
      KELVANE_ENSURE(state != key_states_.end() && state->second.tail && state->second.tail->is_weak(),
                     "Key state must have a weak tail");
      const WeakGroupIndex group_index = *state->second.tail->as_weak();
      Group& group = weak_groups_.get(group_index);
      KELVANE_ENSURE(group.state == PendingTransactionState::ReadyToQueue,
                     "assertion failed: weak group {} is ReadyToQueue (state {})", group_index, to_string(group.state));
      KELVANE_ENSURE(group.members.has_value() && group.members->erase(index) == 1,
                     "Attempted to complete a transaction which was not part of this weak group.");
      if (!group.members->empty()) continue;

      group.members.reset();
      if (auto next = std::exchange(group.next, std::nullopt)) {
        complete_dependency(next->transaction_pointer, newly_ready);
        KELVANE_ENSURE(next->keys == SortedSet<Key>({key}),
                       "assertion failed: the next transaction of weak group {} waits through its key only",
                       group_index);
        successors.record(key, next->transaction_pointer);
      }
      remove_executed_transaction(key, TransactionPointer::weak(group_index), successors.find(key));
      weak_groups_.remove(group_index);
    }
    return newly_ready;
  }

  // Advances `key`'s chain past `finished` to `next`; forgets the key when
  // nothing is left on it.
  void remove_executed_transaction(const Key& key, TransactionPointer finished,
                                   std::optional<TransactionPointer> next) {
    auto it = key_states_.find(key);
    KELVANE_ENSURE(it != key_states_.end(), "assertion failed: key {} has a state", key);
    KeyedTransactionState& state = it->second;
    if (state.head == finished) state.head.reset();
    if (state.tail != finished) [[unlikely]] {
      error::broken_invariant("assertion failed: the tail of key {} is the finished {} (tail {})", key, finished,
                              debug::optional(state.tail, [](const TransactionPointer& p) { return p.debug_text(); }));
    }
    state.tail = next;
    if (!state.head && !next) key_states_.erase(it);
  }

  // Empties the list: every entry, weak group and key chain goes, and the
  // transactions that had not started running are handed out in submission
  // order (those Running belong to their batch already). Every index given
  // out before is stale from now on, also if the list is used again. The
  // caller destroys what it gets outside its lock.
  [[nodiscard]] std::vector<T> drain() {
    std::vector<T> taken;
    taken.reserve(transactions_.size());
    while (const std::optional<TransactionIndex> front = transactions_.front()) {
      Executable removed = transactions_.remove(*front);
      if (removed.executable) taken.push_back(std::move(*removed.executable));
    }
    while (const std::optional<WeakGroupIndex> front = weak_groups_.front()) (void)weak_groups_.remove(*front);
    key_states_.clear();
    return taken;
  }

  // Read access, for the manager's queue strategy and for tests.
  [[nodiscard]] std::size_t size() const { return transactions_.size(); }
  [[nodiscard]] const Executable& transaction(TransactionIndex index) const { return transactions_.get(index); }
  [[nodiscard]] const Executable* find_transaction(TransactionIndex index) const {
    return transactions_.find(index);
  }
  [[nodiscard]] const Group& weak_group(WeakGroupIndex index) const { return weak_groups_.get(index); }
  [[nodiscard]] std::size_t weak_group_count() const { return weak_groups_.size(); }
  [[nodiscard]] const KeyedTransactionState* key_state(const Key& key) const {
    auto it = key_states_.find(key);
    return it == key_states_.end() ? nullptr : &it->second;
  }
  [[nodiscard]] std::size_t key_state_count() const { return key_states_.size(); }
  [[nodiscard]] std::uint64_t next_submission_index() const { return next_submission_index_; }

  // Calls `fn(index, entry)` for every entry in submission order.
  template <typename F>
  void for_each_transaction(F&& fn) const {
    transactions_.for_each(std::forward<F>(fn));
  }

 private:
  // The per-key successors found while finishing one transaction (a handful).
  struct Successors {
    std::vector<std::pair<Key, TransactionPointer>> entries;

    void record(const Key& key, TransactionPointer pointer) {
      KELVANE_ENSURE(find(key) == std::nullopt, "assertion failed: key {} receives at most one successor", key);
      entries.emplace_back(key, pointer);
    }
    [[nodiscard]] std::optional<TransactionPointer> find(const Key& key) const {
      for (const auto& [k, pointer] : entries) {
        if (k == key) return pointer;
      }
      return std::nullopt;
    }
  };

  // The one pending transaction `new_keys` may merge into: it heads every
  // Strong key of the new set, holds the same key set, has not started
  // running, and on every Weak key sits in the open weak group that heads
  // the key (otherwise a later transaction on that key would be overtaken).
  // A set with only Weak keys never merges.
  std::optional<TransactionIndex> merge_candidate(const KeySet& new_keys) const {
    std::optional<TransactionIndex> candidate;
    for (const Relationship& relationship : new_keys) {
      if (!relationship.is_strong()) continue;
      auto state = key_states_.find(relationship.key());
      if (state == key_states_.end() || !state->second.head || !state->second.head->is_transaction()) {
        return std::nullopt;
      }
      const TransactionIndex head = *state->second.head->as_transaction();
      if (candidate && *candidate != head) return std::nullopt;
      if (!candidate && transactions_.get(head).affected_keys != new_keys) return std::nullopt;
      candidate = head;
    }
    if (!candidate || !transactions_.get(*candidate).executable) return std::nullopt;
    for (const Relationship& relationship : new_keys) {
      if (relationship.is_strong()) continue;
      auto state = key_states_.find(relationship.key());
      if (state == key_states_.end() || !state->second.head || !state->second.head->is_weak()) return std::nullopt;
      const Group& group = weak_groups_.get(*state->second.head->as_weak());
      if (!group.members || !group.members->contains(*candidate)) return std::nullopt;
    }
    return candidate;
  }

  static std::string executable_debug_text(const Executable& entry) {
    return debug::optional(entry.executable, [](const T& t) { return types::debug_text_of(t); });
  }

  slot_list::SlotList<Executable, transaction::TransactionSlotTag> transactions_;
  slot_list::SlotList<Group, WeakGroupSlotTag> weak_groups_;
  std::unordered_map<Key, KeyedTransactionState, SeededHash<Key>> key_states_;
  std::uint64_t next_submission_index_ = 0;
};

}  // namespace kelvane_common::tx::dependency
