#include "client/cache/engine/node_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tamsel_client::cache::engine::storage {
namespace {

// Keys whose hashes collide in groups of four, so chains hold several nodes.
struct CollidingHash {
  std::size_t operator()(std::uint64_t key) const noexcept { return key / 4; }
};

using Table = NodeTable<std::uint64_t, std::string, CollidingHash>;

std::map<std::uint64_t, std::string> contents(const Table& table) {
  std::map<std::uint64_t, std::string> seen;
  for (const auto& node : table) EXPECT_TRUE(seen.emplace(node.first, node.second).second) << node.first;
  return seen;
}

// Random inserts (new nodes and reused ones), finds, extractions and erasures
// through growth, checked against a map after every step.
TEST(NodeTableTest, AgreesWithAMapThroughGrowthReuseAndRemoval) {
  std::mt19937_64 random(7);
  Table table;
  std::map<std::uint64_t, std::string> expected;
  Table::NodeHandle spare;
  for (int step = 0; step < 20000; ++step) {
    const std::uint64_t key = random() % 600;
    const std::string value = std::to_string(step);
    switch (random() % 5) {
      case 0:
      case 1:
        if (table.find(key) == nullptr) {
          // Every other insert reuses the node last taken out.
          table.insert_new(key, value, step % 2 == 0 ? std::move(spare) : Table::NodeHandle());
          expected[key] = value;
        }
        break;
      case 2: {
        auto [node, made] = table.try_emplace(key);
        EXPECT_EQ(made, !expected.contains(key));
        node->second = value;
        expected[key] = value;
        break;
      }
      case 3: {
        Table::NodeHandle taken = table.extract(key);
        ASSERT_EQ(taken.empty(), !expected.contains(key));
        if (!taken.empty()) {
          EXPECT_EQ(taken.key(), key);
          EXPECT_EQ(taken.mapped(), expected[key]);
          expected.erase(key);
          spare = std::move(taken);
        }
        break;
      }
      case 4:
        // Erase every node of the key's bucket group while iterating.
        for (auto it = table.begin(); it != table.end();) {
          if (it->first / 4 == key / 4) {
            expected.erase(it->first);
            it = table.erase(it);
          } else {
            ++it;
          }
        }
        break;
    }
    ASSERT_EQ(table.size(), expected.size());
    if (step % 97 == 0) ASSERT_EQ(contents(table), expected) << "at step " << step;
    const Table::Node* found = table.find(key);
    ASSERT_EQ(found != nullptr, expected.contains(key));
    if (found != nullptr) EXPECT_EQ(found->second, expected[key]);
  }
  // A moved table keeps its nodes, and its chains still unlink.
  Table moved = std::move(table);
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(contents(moved), expected);
  for (const auto& [key, value] : expected) ASSERT_FALSE(moved.extract(key).empty());
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved.begin(), moved.end());
}

}  // namespace
}  // namespace tamsel_client::cache::engine::storage
