/*
 * Tests the dependency TransactionList, which orders transactions by their Strong and Weak key
 * relationships and may merge a new transaction into an existing one. Scripted scenarios are lists
 * of Steps that ScenarioRunner plays against one list, recording a name for each created entry.
 * After the steps it drains the rest and checks that no entries, key states or weak groups remain.
 * Direct tests cover the dependents record, duplicate-queue logging, BrokenInvariant on misuse,
 * stale indices after slot reuse and visit order. A randomized test over 300 seeds checks that no
 * conflicting changes run together and that each key keeps submission order.
 */
#include "common/tx/dependency.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "common/tx/testing/test_transaction.h"

namespace kelvane_common::tx::dependency {
namespace {

using testing::strong;
using testing::TestTransaction;
using testing::weak;
using transaction::TransactionKey;
using List = TransactionList<TestTransaction>;
using Rel = KeyRelationship<TransactionKey>;
using State = PendingTransactionState;

// One step of a scripted scenario over named transactions.
struct Step {
  // Run both queues and starts a transaction; Expect changes nothing and only checks the named
  // entry.
  enum class Op { Add, Queue, Start, Run, Finish, Expect };
  Op op;
  std::string name;
  std::vector<Rel> rels = {};
  // Add: the outcome (Created in `state`, or merged into `combined_into`).
  // Expect: the current state.
  std::optional<State> state = std::nullopt;
  // Expected number of predecessors the entry waits on; checked on Add and Expect only when set.
  std::optional<std::uint64_t> waiting_on = std::nullopt;
  // Name of an existing entry the new transaction must be merged into; when set, the Add step
  // records no new name in the runner's indices.
  std::optional<std::string> combined_into = std::nullopt;
  // Finish: the transactions that became ready, in any order.
  std::vector<std::string> ready = {};
  // Expect only: the expected submission_index.inner of the named entry.
  std::optional<std::uint64_t> submission = std::nullopt;
  // Add: the new transaction refuses to merge.
  bool refuse = false;
};

// Requires a Created outcome even though the test transaction would accept a merge, so it also
// checks that no merge happened.
Step add(std::string name, std::vector<Rel> rels, State state, std::optional<std::uint64_t> waiting_on = {}) {
  return {.op = Step::Op::Add, .name = std::move(name), .rels = std::move(rels), .state = state, .waiting_on = waiting_on};
}
// The refusing test transaction forces a separate entry where a merge would otherwise be possible,
// as in StrongThenStrongOnOneKey.
Step add_separate(std::string name, std::vector<Rel> rels, State state, std::optional<std::uint64_t> waiting_on = {}) {
  Step step = add(std::move(name), std::move(rels), state, waiting_on);
  step.refuse = true;
  return step;
}
// Requires a Combined outcome whose index equals the target's; the given state is that of the
// merged entry.
Step merge(std::string name, std::vector<Rel> rels, std::string into, State state) {
  return {.op = Step::Op::Add, .name = std::move(name), .rels = std::move(rels), .state = state,
          .combined_into = std::move(into)};
}
Step queue(std::string name) { return {.op = Step::Op::Queue, .name = std::move(name)}; }
Step start(std::string name) { return {.op = Step::Op::Start, .name = std::move(name)}; }
// Queue and start.
Step run(std::string name) { return {.op = Step::Op::Run, .name = std::move(name)}; }
// The expected names are compared as a sorted list, so their order here does not matter.
Step finish(std::string name, std::vector<std::string> ready) {
  return {.op = Step::Op::Finish, .name = std::move(name), .ready = std::move(ready)};
}
Step expect(std::string name, State state, std::optional<std::uint64_t> waiting_on = {},
            std::optional<std::uint64_t> submission = {}) {
  return {.op = Step::Op::Expect, .name = std::move(name), .state = state, .waiting_on = waiting_on,
          .submission = submission};
}

struct Scenario {
  std::string name;
  std::vector<Step> steps;
  // After the steps, every transaction left is run to completion and the
  // list must end empty.
};

// Lets gtest print a failing parameter as its scenario name.
void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

// Plays Steps against one list, mapping scenario names to indices so steps and expectations can
// refer to transactions by name.
class ScenarioRunner {
 public:
  void play(const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i) + " (" + steps[i].name + ")");
      apply(steps[i]);
      // Later steps look up names with indices.at, so continuing after a failed Created assertion
      // could throw on a name that was never recorded.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  // Runs what is left, oldest ready first, and checks that the list empties.
  void drain() {
    // Each pass finishes one transaction; the 1000-pass cap keeps the loop finite if finishing
    // ever stops shrinking the list.
    for (int guard = 0; guard < 1000 && list.size() > 0; ++guard) {
      std::optional<TransactionIndex> ready;
      // Entries are visited in submission order, so the first match is the oldest entry that can
      // make progress.
      list.for_each_transaction([&](TransactionIndex index, const auto& entry) {
        if (!ready && (entry.state == State::ReadyToQueue || entry.state == State::Queued)) ready = index;
      });
      // Entries left with none ReadyToQueue or Queued can never progress, so this fails instead of
      // looping.
      ASSERT_TRUE(ready.has_value()) << "nothing ready with " << list.size() << " transactions left";
      // A ReadyToQueue entry must be queued before it can start; a Queued one goes straight to
      // start.
      if (list.transaction(*ready).state == State::ReadyToQueue) (void)list.set_transaction_queued(*ready);
      (void)list.start_transaction(*ready);
      (void)list.finish_transaction(*ready);
    }
    // An empty list must also have released every per-key state and weak group, checked by the
    // next two lines.
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.key_state_count(), 0u);
    EXPECT_EQ(list.weak_group_count(), 0u);
  }

  List list;
  // Only Created outcomes are recorded; a merged transaction's name stays absent and resolves to
  // the entry it joined.
  std::map<std::string, TransactionIndex> indices;

 private:
  // Reverse lookup by linear scan; an unnamed index yields "?", which then fails the comparison
  // with the expected names.
  std::string name_of(TransactionIndex index) const {
    for (const auto& [name, i] : indices) {
      if (i == index) return name;
    }
    return "?";
  }

  void apply(const Step& step) {
    switch (step.op) {
      case Step::Op::Add: {
        // The first argument is the same for every scripted transaction; names in indices tell
        // them apart.
        auto outcome = list.add_transaction(TestTransaction(0, step.rels, step.refuse));
        if (step.combined_into) {
          // ASSERT rather than EXPECT, so a wrong outcome kind stops before the index is used or
          // recorded.
          ASSERT_EQ(outcome.kind, AddTransactionOutcome::Kind::Combined);
          EXPECT_EQ(outcome.index, indices.at(*step.combined_into));
        } else {
          ASSERT_EQ(outcome.kind, AddTransactionOutcome::Kind::Created);
          indices[step.name] = outcome.index;
        }
        if (step.state) EXPECT_EQ(outcome.state, *step.state);
        // Read from the stored entry, so for a merge this is the combined entry's count.
        if (step.waiting_on) EXPECT_EQ(list.transaction(outcome.index).waiting_on, *step.waiting_on);
        break;
      }
      case Step::Op::Queue:
        // Queueing returns the submission index, or nullopt when the entry was already queued or
        // running, as DuplicateQueueIsLoggedAndIgnored shows.
        ASSERT_TRUE(list.set_transaction_queued(indices.at(step.name)).has_value());
        break;
      case Step::Op::Start:
        (void)list.start_transaction(indices.at(step.name));
        break;
      case Step::Op::Run:
        ASSERT_TRUE(list.set_transaction_queued(indices.at(step.name)).has_value());
        (void)list.start_transaction(indices.at(step.name));
        break;
      case Step::Op::Finish: {
        std::vector<std::string> ready;
        // finish_transaction returns the indices that became ready; they are mapped back to names.
        for (TransactionIndex index : list.finish_transaction(indices.at(step.name))) ready.push_back(name_of(index));
        std::vector<std::string> expected = step.ready;
        // The list gives no order for newly ready entries, so both sides are sorted before
        // comparing.
        std::sort(ready.begin(), ready.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ready, expected);
        break;
      }
      case Step::Op::Expect: {
        const auto& entry = list.transaction(indices.at(step.name));
        if (step.state) EXPECT_EQ(entry.state, *step.state);
        if (step.waiting_on) EXPECT_EQ(entry.waiting_on, *step.waiting_on);
        if (step.submission) EXPECT_EQ(entry.submission_index.inner, *step.submission);
        break;
      }
    }
  }
};

// Builds the fixed scenarios plus one ThreeWeakThenStrong scenario per order of finishing the
// three Weak transactions.
std::vector<Scenario> scenarios() {
  std::vector<Scenario> all = {
      {"StrongThenStrongOnOneKey",
       {add("a", {strong(1)}, State::ReadyToQueue), add_separate("b", {strong(1)}, State::WaitingForDependencies, 1),
        run("a"), finish("a", {"b"}), expect("b", State::ReadyToQueue, 0)}},
      {"TwoSharedKeysOnePredecessor",
       {add("a", {strong(1), strong(2)}, State::ReadyToQueue),
        add_separate("b", {strong(2), strong(1)}, State::WaitingForDependencies, 1), run("a"), finish("a", {"b"})}},
      {"StrongWeakWeakStrong",
       {add("a", {strong(1)}, State::ReadyToQueue), add("b", {weak(1)}, State::WaitingForDependencies, 1),
        add("c", {weak(1)}, State::WaitingForDependencies, 1), add("d", {strong(1)}, State::WaitingForDependencies, 1),
        run("a"), finish("a", {"b", "c"}), run("c"), run("b"), finish("b", {}), expect("d", State::WaitingForDependencies),
        finish("c", {"d"})}},
      {"WeakJoinsARunningGroup",
       {add("a", {weak(1)}, State::ReadyToQueue), run("a"), add("b", {weak(1)}, State::ReadyToQueue),
        add("c", {strong(1)}, State::WaitingForDependencies, 1), finish("a", {}), run("b"), finish("b", {"c"})}},
      {"WeakGroupBehindAStrongWaitsForIt",
       {add("a", {strong(1)}, State::ReadyToQueue), add("b", {weak(1), strong(2)}, State::WaitingForDependencies, 1),
        add("c", {weak(1)}, State::WaitingForDependencies, 1), run("a"), finish("a", {"b", "c"})}},
      {"MergeIntoAReadyHead",
       {add("a", {strong(1)}, State::ReadyToQueue), merge("b", {strong(1)}, "a", State::ReadyToQueue),
        add("c", {strong(2)}, State::ReadyToQueue), expect("c", State::ReadyToQueue, 0, 1)}},
      {"MergeIntoAQueuedHead",
       {add("a", {strong(1), strong(2)}, State::ReadyToQueue), queue("a"),
        merge("b", {strong(2), strong(1)}, "a", State::Queued), start("a"), finish("a", {})}},
      {"NoMergeIntoARunningHead",
       {add("a", {strong(1)}, State::ReadyToQueue), run("a"), add("b", {strong(1)}, State::WaitingForDependencies, 1),
        finish("a", {"b"})}},
      {"NoMergeWithADifferentKeySet",
       {add("a", {strong(1)}, State::ReadyToQueue), add("b", {strong(1), strong(2)}, State::WaitingForDependencies, 1)}},
      {"NoMergeWhenTheHeadsDiffer",
       {add("a", {strong(1)}, State::ReadyToQueue), add("b", {strong(2)}, State::ReadyToQueue),
        add("c", {strong(1), strong(2)}, State::WaitingForDependencies, 2), run("a"), finish("a", {}), run("b"),
        finish("b", {"c"})}},
      {"WeakOnlyNeverMerges",
       {add("a", {weak(1)}, State::ReadyToQueue), add("b", {weak(1)}, State::ReadyToQueue),
        add("c", {weak(1), weak(2)}, State::ReadyToQueue), add("d", {weak(1), weak(2)}, State::ReadyToQueue)}},
      // C{Strong 1, Weak 4}, X{Strong 4}, N{Strong 1, Weak 4}: N must not be
      // folded into C, which would run it before X.
      {"MergeRespectsALaterStrongOnAWeakKey",
       {add("c", {strong(1), weak(4)}, State::ReadyToQueue), add("x", {strong(4)}, State::WaitingForDependencies, 1),
        add("n", {strong(1), weak(4)}, State::WaitingForDependencies, 2), run("c"), finish("c", {"x"}),
        expect("n", State::WaitingForDependencies, 1), run("x"), finish("x", {"n"})}},
      // With nothing after C on either key, the same change merges.
      {"MergeWithAWeakKeyInTheOpenGroup",
       {add("c", {strong(1), weak(4)}, State::ReadyToQueue), add("w", {weak(4)}, State::ReadyToQueue),
        merge("n", {weak(4), strong(1)}, "c", State::ReadyToQueue)}},
      {"SubmissionIndicesHaveNoGaps",
       {add("a", {strong(1)}, State::ReadyToQueue), merge("a2", {strong(1)}, "a", State::ReadyToQueue),
        add("b", {strong(2)}, State::ReadyToQueue), merge("b2", {strong(2)}, "b", State::ReadyToQueue),
        add_separate("c", {strong(2)}, State::WaitingForDependencies, 1), expect("a", State::ReadyToQueue, 0, 0),
        expect("b", State::ReadyToQueue, 0, 1), expect("c", State::WaitingForDependencies, 1, 2)}},
  };
  // Three Weak, then a Strong that becomes ready only after the last of the
  // three finishes, whatever the order.
  std::vector<std::string> order = {"w1", "w2", "w3"};
  // order starts sorted as w1,w2,w3, so next_permutation yields all six orders, e.g.
  // ThreeWeakThenStrong_w2w3w1, before returning false.
  do {
    Scenario scenario{"ThreeWeakThenStrong_" + order[0] + order[1] + order[2],
                      {add("w1", {weak(1)}, State::ReadyToQueue), add("w2", {weak(1)}, State::ReadyToQueue),
                       add("w3", {weak(1)}, State::ReadyToQueue), add("s", {strong(1)}, State::WaitingForDependencies, 1),
                       run("w1"), run("w2"), run("w3"), finish(order[0], {}), finish(order[1], {}),
                       finish(order[2], {"s"})}};
    all.push_back(std::move(scenario));
  } while (std::next_permutation(order.begin(), order.end()));
  return all;
}

class TransactionListScenario : public ::testing::TestWithParam<Scenario> {};

// Drain is skipped after a fatal failure, since the list may be left in a state the scenario never
// meant.
TEST_P(TransactionListScenario, Plays) {
  ScenarioRunner runner;
  runner.play(GetParam().steps);
  if (HasFatalFailure()) return;
  runner.drain();
}

// Test names come from the scenario names, which must stay unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TransactionListScenario, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// b refuses to merge, so a holds one dependents record for b carrying both shared keys instead of
// one record per key.
TEST(TransactionListTest, SharedPredecessorHoldsOneRelationshipWithBothKeys) {
  List list;
  auto a = list.add_transaction(TestTransaction(1, {strong(1), strong(2)}));
  auto b = list.add_transaction(TestTransaction(2, {strong(1), strong(2)}, /*refuse_combine=*/true));
  ASSERT_EQ(b.kind, AddTransactionOutcome::Kind::Created);
  const auto& dependents = list.transaction(a.index).dependents;
  ASSERT_EQ(dependents.size(), 1u);
  EXPECT_EQ(dependents[0].transaction_pointer, TransactionPointer::transaction(b.index));
  EXPECT_EQ(dependents[0].keys, SortedSet<TransactionKey>({testing::key(1), testing::key(2)}));
  const auto* state = list.key_state(testing::key(1));
  ASSERT_NE(state, nullptr);
  // On key 1 the head is the newest transaction, b, and the tail the oldest, a.
  EXPECT_EQ(state->head, TransactionPointer::transaction(b.index));
  EXPECT_EQ(state->tail, TransactionPointer::transaction(a.index));
}

TEST(TransactionListTest, DuplicateQueueIsLoggedAndIgnored) {
  log::Capture capture;
  List list;
  auto a = list.add_transaction(TestTransaction(1, {strong(7)}));
  // The first transaction added gets submission index 0, returned by its first queue.
  EXPECT_EQ(list.set_transaction_queued(a.index), TransactionSubmissionIndex{0});
  // A second queue returns nullopt and leaves the state Queued; queueing after start does the
  // same, and both attempts are logged.
  EXPECT_EQ(list.set_transaction_queued(a.index), std::nullopt);
  EXPECT_EQ(list.transaction(a.index).state, State::Queued);
  (void)list.start_transaction(a.index);
  EXPECT_EQ(list.set_transaction_queued(a.index), std::nullopt);
  EXPECT_TRUE(capture.contains(
      "Transaction 0v0 already in Queued state, skipping duplicate queue attempt. Nonce: TransactionSubmissionIndex { "
      "inner: 0 }, affected_keys: {Strong((InodeId(0x7), None))}"));
  EXPECT_TRUE(capture.contains("already in Running state"));
}

// b waits on a, so queueing it throws; a is only ReadyToQueue, so starting or finishing it also
// throws.
TEST(TransactionListTest, MisuseIsABrokenInvariant) {
  List list;
  auto a = list.add_transaction(TestTransaction(1, {strong(1)}));
  auto b = list.add_transaction(TestTransaction(2, {strong(1)}, true));
  try {
    (void)list.set_transaction_queued(b.index);
    FAIL() << "queueing a waiting transaction must throw";
  } catch (const error::BrokenInvariant& e) {
    EXPECT_STREQ(e.what(),
                 "Attempted to queue transaction 1v0 with nonce TransactionSubmissionIndex { inner: 1 } but it was in "
                 "WaitingForDependencies state. Transaction details: waiting_on=1, affected_keys={Strong((InodeId(0x1), "
                 "None))}");
  }
  EXPECT_THROW((void)list.start_transaction(a.index), error::BrokenInvariant);   // not queued
  EXPECT_THROW((void)list.finish_transaction(a.index), error::BrokenInvariant);  // not running
}

// a finishes and frees its slot, which b then takes; the old index must not resolve to b.
TEST(TransactionListTest, StaleIndexNeverHitsAReusedSlot) {
  List list;
  auto a = list.add_transaction(TestTransaction(1, {strong(1)}));
  (void)list.set_transaction_queued(a.index);
  (void)list.start_transaction(a.index);
  (void)list.finish_transaction(a.index);
  auto b = list.add_transaction(TestTransaction(2, {strong(1)}));
  EXPECT_EQ(b.index.slot, a.index.slot);  // the slot is reused...
  // find_transaction returns null for the stale index even though its slot is occupied again.
  EXPECT_EQ(list.find_transaction(a.index), nullptr);
  EXPECT_THROW((void)list.set_transaction_queued(a.index), error::BrokenInvariant);  // ...the old index is not
  EXPECT_EQ(list.transaction(b.index).state, State::ReadyToQueue);
}

// Four entries on disjoint keys get submissions 0 to 3; 0 and 2 finish and free slots, and the two
// new entries may take them.
TEST(TransactionListTest, EntriesAreVisitedInSubmissionOrderDespiteSlotReuse) {
  List list;
  std::vector<TransactionIndex> added;
  for (int i = 0; i < 4; ++i) added.push_back(list.add_transaction(TestTransaction(i, {strong(10 + i)})).index);
  for (int i : {0, 2}) {
    (void)list.set_transaction_queued(added[i]);
    (void)list.start_transaction(added[i]);
    (void)list.finish_transaction(added[i]);
  }
  (void)list.add_transaction(TestTransaction(4, {strong(20)}));
  (void)list.add_transaction(TestTransaction(5, {strong(21)}));
  std::vector<std::uint64_t> order;
  list.for_each_transaction([&](TransactionIndex, const auto& entry) { order.push_back(entry.submission_index.inner); });
  // Visiting yields 1, 3, 4, 5 by submission, whatever slots the entries occupy.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 3, 4, 5}));
}

// Random Strong/Weak sets on four keys, random merges, random queueing,
// starting and finishing. Checks, at every start, that nothing conflicting
// runs at once and that each key's changes run in submission order, and
// that the list ends empty.
TEST(TransactionListTest, RandomSchedulesKeepKeyOrder) {
  constexpr int KEYS = 4;
  // mt19937 seeded with the loop counter gives the same sequence each run, so a failing seed named
  // in the trace reproduces.
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // True when rng() % 100 falls below percent, e.g. chance(40) for 40 of the 100 possible
    // remainders.
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    List list;
    // Per logical change: its relationships (Strong true) by key.
    std::vector<std::map<int, bool>> changes;
    std::set<int> finished;
    // One carrier can hold several changes after merges, so its ids list every change it runs.
    std::map<TransactionIndex, std::vector<int>> running;  // carrier -> its changes

    // Two changes conflict when they share a key on which at least one is Strong: weak(1) with
    // weak(1) does not conflict, weak(1) with strong(1) does.
    auto conflicts = [&](int a, int b) {
      for (const auto& [key, strong_a] : changes[a]) {
        auto it = changes[b].find(key);
        if (it != changes[b].end() && (strong_a || it->second)) return true;
      }
      return false;
    };
    auto start_one = [&](TransactionIndex index) {
      // The started transaction's ids list every change it carries, including those merged into
      // it.
      TestTransaction t = list.start_transaction(index);
      for (int id : t.ids) {
        // Ids grow in submission order, so each lower id is an earlier change; any earlier
        // conflicting change in another carrier must already have finished.
        for (int earlier = 0; earlier < id; ++earlier) {
          bool same_carrier = std::find(t.ids.begin(), t.ids.end(), earlier) != t.ids.end();
          if (!same_carrier && conflicts(id, earlier)) {
            ASSERT_TRUE(finished.count(earlier)) << "change " << id << " started before earlier change " << earlier;
          }
        }
        // No change in any other running carrier may conflict with a change being started.
        for (const auto& [other, ids] : running) {
          for (int r : ids) ASSERT_FALSE(conflicts(id, r)) << "changes " << id << " and " << r << " run at once";
        }
      }
      running[index] = t.ids;
    };
    // Picks uniformly among entries in the given state, or nullopt when there are none.
    auto pick = [&](State state) -> std::optional<TransactionIndex> {
      std::vector<TransactionIndex> found;
      list.for_each_transaction([&](TransactionIndex index, const auto& entry) {
        if (entry.state == state) found.push_back(index);
      });
      if (found.empty()) return std::nullopt;
      return found[rng() % found.size()];
    };
    auto finish_one = [&] {
      // Chooses a running carrier at random; its changes count as finished before the list is
      // told, so later start checks see them.
      auto it = std::next(running.begin(), static_cast<long>(rng() % running.size()));
      for (int id : it->second) finished.insert(id);
      (void)list.finish_transaction(it->first);
      running.erase(it);
    };

    for (int step = 0; step < 200; ++step) {
      // Four equally likely actions: add, queue, start, or finish.
      const int action = static_cast<int>(rng() % 4);
      // Adds are capped at 60 changes so the run also spends steps on scheduling.
      if (action == 0 && changes.size() < 60) {
        std::map<int, bool> rels;
        std::vector<Rel> relationships;
        for (int k = 0; k < KEYS; ++k) {
          // Each key is used with 40% chance, and is Strong with 50% chance.
          if (!chance(40)) continue;
          rels[k] = chance(50);
          relationships.push_back(rels[k] ? strong(k) : weak(k));
        }
        // A change that drew no keys falls back to strong(0), so every change touches at least one
        // key.
        if (rels.empty()) {
          rels[0] = true;
          relationships.push_back(strong(0));
        }
        // The id is the change's position in changes; chance(25) makes the test transaction refuse
        // to merge.
        const int id = static_cast<int>(changes.size());
        changes.push_back(rels);
        (void)list.add_transaction(TestTransaction(id, relationships, chance(25)));
      } else if (action == 1) {
        if (auto index = pick(State::ReadyToQueue)) (void)list.set_transaction_queued(*index);
      } else if (action == 2) {
        if (auto index = pick(State::Queued)) start_one(*index);
      } else if (!running.empty()) {
        finish_one();
      }
      if (HasFatalFailure()) return;
    }
    // Drain: finish whatever runs, then run whatever is ready, until empty.
    for (int guard = 0; guard < 10000 && (list.size() > 0 || !running.empty()); ++guard) {
      // Finishing at random half the time interleaves finishes with starts; otherwise starting
      // beats queueing, which beats finishing.
      if (!running.empty() && chance(50)) {
        finish_one();
      } else if (auto queued = pick(State::Queued)) {
        start_one(*queued);
      } else if (auto ready = pick(State::ReadyToQueue)) {
        (void)list.set_transaction_queued(*ready);
      } else if (!running.empty()) {
        finish_one();
      }
      if (HasFatalFailure()) return;
    }
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.key_state_count(), 0u);
    EXPECT_EQ(list.weak_group_count(), 0u);
    // Every change, merged or not, must have been finished exactly once through its carrier.
    EXPECT_EQ(finished.size(), changes.size());
  }
}

}  // namespace
}  // namespace kelvane_common::tx::dependency
